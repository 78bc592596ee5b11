/*
 * Builds the lists of image models a provider offers. Most providers are answered from the
 * constant tables here; ai33 is asked over HTTP, its elements are read into records, and each
 * record becomes one option per value of its variant. image_list_models reads the stored key only
 * when the tables have no answer, then goes through list_image_models to fetch_ai33_models. The
 * one piece of changing state is the ai33 list kept in the app's caches, which is guarded by a
 * mutex that is released while the request runs.
 */
#include "visuals/models.h"

#include <charconv>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "core/cache_shelf.h"
#include "core/http.h"
#include "core/poisonable_mutex.h"
#include "core/clock.h"
#include "core/text.h"
#include "visuals/keys.h"

namespace rb {
namespace {

// Options come out in row order, and a lookup takes the first row with a matching id, so ids must
// stay unique. A zero default_steps or price means there is nothing to show for it, not a real
// zero.
constexpr RunwareModel kRunware[] = {
    {"bfl:5@1", "FLUX.2 Pro", "Black Forest Labs flagship. Keeps faces and style from up to 9 references.", 2, 0, 9, 4500, false, 0, 0, true},
    {"bfl:flux@3-image-klein", "FLUX 3 Klein", "Distilled FLUX 3. Fast, cheap, reads references.", 1, 16, 4, 1490, false, 0, 0, true},
    {"bfl:flux@3-image-klein-base", "FLUX 3 Klein Base", "Undistilled FLUX 3. Slower, takes a negative prompt.", 0, 50, 4, 2380, false, 0, 0, true},
    {"runware:400@1", "FLUX.2 Dev", "Full FLUX.2. Slowest and most detailed.", 0, 32, 0, 0, false, 0, 0, true},
    {"runware:400@2", "FLUX.2 Klein 9B", "Distilled 9B FLUX.2. The cheapest model that reads references.", 0, 4, 4, 78, false, 0, 0, true},
    {"runware:400@6", "FLUX.2 Klein 9B KV", "9B Klein, KV-cached variant.", 0, 4, 0, 0, false, 0, 0, true},
    {"runware:400@3", "FLUX.2 Klein 9B Base", "Undistilled 9B base. Needs more steps.", 0, 28, 0, 338, false, 0, 0, true},
    {"runware:400@4", "FLUX.2 Klein 4B", "Distilled 4B FLUX.2. Quickest FLUX.2.", 0, 4, 4, 60, false, 0, 0, true},
    {"runware:400@5", "FLUX.2 Klein 4B Base", "Undistilled 4B base. Needs more steps.", 0, 28, 0, 130, false, 0, 0, true},
    {"runware:101@1", "FLUX.1 Dev", "Previous-generation FLUX, high quality.", 0, 28, 0, 0, false, 0, 0, true},
    {"runware:100@1", "FLUX.1 Schnell", "Previous-generation FLUX, fast.", 0, 4, 0, 0, false, 0, 0, true},
    {"bfl:3@1", "FLUX.1 Kontext Pro", "Reference-guided editing. 2 references at most.", 2, 0, 2, 4000, true, 752, 1392, true},
    {"rundiffusion:110@101", "Juggernaut Lightning", "Photoreal RunDiffusion tune.", 0, 5, 0, 0, false, 0, 0, true},
    {"runware:97@3", "HiDream-i1 Fast", "HiDream, speed-tuned.", 0, 4, 0, 0, false, 0, 0, true},
    {"runware:97@2", "HiDream-i1 Dev", "HiDream, quality-tuned.", 0, 28, 0, 0, false, 0, 0, true},
    {"runware:z-image@turbo", "Z-Image Turbo", "Z-Image, few-step turbo.", 0, 4, 0, 0, false, 0, 0, true},
    {"runware:z-image@0", "Z-Image", "Full Z-Image.", 0, 32, 0, 0, false, 0, 0, true},
    {"runware:twinflow-z-image-turbo@0", "TwinFlow Z-Image Turbo", "TwinFlow turbo variant.", 0, 4, 0, 0, false, 0, 0, true},
    {"runware:glm-image@0", "GLM-Image", "GLM image model. Very high step count.", 0, 100, 0, 0, false, 0, 0, true},
    {"ideogram:4.5@0", "Ideogram 4.5", "Ideogram's newest. Clean, faithful pictures; the dearest here.", 2, 0, 0, 20000, true, 720, 1280, true},
    {"recraft:v4.1@flash", "Recraft V4.1 Flash", "Recraft's fast tier, about 4s a picture. Very cheap.", 2, 0, 0, 700, true, 768, 1344, false},
    {"google:2@3", "Imagen 4 Fast", "Google Imagen 4, speed tier.", 0, 4, 0, 0, false, 0, 0, false},
    {"google:4@1", "Nano Banana", "Gemini 2.5 Flash Image. Up to 8 references.", 2, 0, 8, 3900, true, 768, 1344, false},
    {"google:4@3", "Nano Banana 2", "Gemini 3.1 Flash Image. Strong identity hold, up to 14 references.", 2, 0, 14, 6900, true, 768, 1376, true},
    {"bytedance:5@0", "Seedream 4.0", "ByteDance Seedream, 2K. Up to 14 references.", 2, 0, 14, 3000, true, 1440, 2560, true},
    {"bytedance:seedream@4.5", "Seedream 4.5", "ByteDance Seedream 4.5, 2K. Faces and style from up to 14 references.", 2, 0, 14, 4000, true, 1440, 2560, true},
    {"meta:muse@image", "Muse Image", "Meta's reasoning image model, about 19s a picture. Up to 10 references.", 2, 0, 10, 1000, true, 1152, 2048, false},
    {"klingai:kling-image@3", "Kling Image 3.0", "KlingAI image model.", 0, 4, 0, 0, false, 0, 0, false},
    {"xai:grok-imagine@image-pro", "Grok Imagine Pro", "xAI Grok Imagine, pro tier.", 0, 4, 0, 0, false, 0, 0, false},
};

// A model of a provider without a table of its own. cost is already the figure per thousand
// images, unlike price in the Runware rows: 15.4 goes with "About $0.015 per image".
struct BuiltinRow {
  std::string_view provider;
  std::string_view id;
  std::string_view label;
  std::string_view description;
  std::uint32_t max_refs;
  std::optional<float> cost;
};

// A provider counts as built in when it has at least one row here; removing its last row makes
// builtin_model_options answer none for it.
const BuiltinRow kBuiltin[] = {
    {"modal", "flux-schnell-4", "Flux Schnell · 4 steps", "Deployment default. Fastest, and what Schnell is tuned for.", 0, std::nullopt},
    {"modal", "flux-schnell-8", "Flux Schnell · 8 steps", "Slightly more detail for about twice the GPU time.", 0, std::nullopt},
    {"modal", "flux-schnell-12", "Flux Schnell · 12 steps", "Diminishing returns — use only if 8 steps looks soft.", 0, std::nullopt},
    {"together", "black-forest-labs/FLUX.2-dev", "FLUX.2 Dev", "Open FLUX.2 model, detailed and affordable. About $0.015 per image.", 0, 15.4f},
    {"together", "black-forest-labs/FLUX.2-pro", "FLUX.2 Pro", "Black Forest Labs flagship. Top FLUX quality. About $0.03 per image.", 0, 30.0f},
    {"together", "RunDiffusion/Juggernaut-pro-flux", "Juggernaut Pro Flux", "Photoreal FLUX fine-tune by RunDiffusion. Cheapest, about $0.005 per image.", 0, 5.06f},
    {"together", "Rundiffusion/Juggernaut-Lightning-Flux", "Juggernaut Lightning Flux", "Few-step Juggernaut. Fastest and cheapest, about $0.002 per image.", 0, 1.75f},
    {"replicate", "black-forest-labs/flux-schnell", "FLUX.1 Schnell", "Fast, low-cost FLUX model (4 steps).", 0, std::nullopt},
    {"replicate", "black-forest-labs/flux-dev", "FLUX.1 Dev", "Higher-quality FLUX model.", 0, std::nullopt},
    {"replicate", "black-forest-labs/flux-1.1-pro", "FLUX 1.1 Pro", "Top-tier FLUX quality.", 0, std::nullopt},
    {"reelbinder", "hd", "HD · 1344×768", "About 1 megapixel, what FLUX.2 klein is tuned for. A few seconds an image on a GPU.", 4, std::nullopt},
    {"reelbinder", "fast", "Fast · 1024×576", "Quickest — about half the time of HD. Fine for drafts and busy cuts.", 4, std::nullopt},
    {"reelbinder", "full-hd", "Full HD · 1920×1088", "Sharpest, for full-screen stills. About twice the time of HD.", 4, std::nullopt},
};

// listed_at stays empty until a fetch has succeeded, which tells "not asked yet" from a service
// that answered with an empty list. It is steady time, so changes to the wall clock don't alter
// the list's age.
struct Ai33Slot {
  std::optional<std::chrono::steady_clock::time_point> listed_at;
  std::vector<Ai33ImageModel> models;
};

// A type of its own, because the cache shelf is asked for its entries by type.
struct Ai33Cache {
  PoisonableMutex<Ai33Slot> slot;
};

PoisonableMutex<Ai33Slot>& Ai33Models(const AppContext& app) {
  return app.caches->Get<Ai33Cache>().slot;
}

// The age must be below this to count as fresh; at exactly 3600 seconds the list is fetched again.
constexpr auto kAi33CacheAge = std::chrono::seconds(3600);

// A JSON integer of 0 or more.
std::optional<std::uint64_t> NonNegativeInteger(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // Unsigned and signed integers are told apart, so both are tried. A negative number, a fraction
  // or a number written as text gives none.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

// Reads leniently: a missing key or a value that isn't an array gives an empty list, and elements
// that aren't strings are skipped, so ["1K", 2, "4K"] gives "1K" and "4K".
std::vector<std::string> TextElements(const Json& object, const char* key) {
  std::vector<std::string> out;
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return out;
  for (const Json& element : *it) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

}  // namespace

std::span<const RunwareModel> runware_models() { return kRunware; }

std::optional<RunwareModel> runware_model_by_id(std::string_view id) {
  for (const RunwareModel& row : kRunware) {
    if (row.id == id) return row;
  }
  return std::nullopt;
}

// None means "not a built-in provider" and sends the callers on to ai33; it is not an error.
std::optional<std::vector<ModelOption>> builtin_model_options(std::string_view provider) {
  std::vector<ModelOption> options;
  if (provider == "runware") {
    for (const RunwareModel& row : kRunware) {
      ModelOption option = model_option(
          row.id, row.label,
          row.default_steps == 0 ? std::string(row.note)
                                 : fmt::format("{} ({} steps)", row.note, row.default_steps));
      option.max_refs = row.reference_limit;
      // price is in hundredths of the shown figure: 4500 becomes 45.0 and 78 becomes 0.78. A zero
      // leaves the cost unset, so the model isn't presented as free.
      if (row.price != 0) option.cost_per_1k = static_cast<float>(row.price) / 100.0f;
      options.push_back(std::move(option));
    }
    return options;
  }
  for (const BuiltinRow& row : kBuiltin) {
    if (row.provider != provider) continue;
    ModelOption option = model_option(row.id, row.label, row.description);
    option.max_refs = row.max_refs;
    option.cost_per_1k = row.cost;
    options.push_back(std::move(option));
  }
  if (options.empty()) return std::nullopt;
  return options;
}

// Drops only sizes that can be read and are below 1024; whatever can't be read is kept. "720p",
// "512" and "0.5K" are dropped, "1080p" and "1K" are kept, and so are "auto" and "512x512", which
// isn't a plain number.
bool keeps_resolution(std::string_view value) {
  const std::string text = AsciiLower(TrimWhiteSpace(value));
  std::string_view number = text;
  if (number.ends_with('k')) {
    number.remove_suffix(1);
    // from_chars accepts no leading plus sign, so one is taken off first.
    if (number.starts_with('+')) number.remove_prefix(1);
    double read = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), read);
    // The whole text must be consumed, otherwise "1x2k" would be read as 1. A bare "k" and a
    // number out of range also end here and are kept.
    if (number.empty() || ec != std::errc() || end != number.data() + number.size()) return true;
    const double scaled = std::floor(read * 1024.0);
    // "1.5k" gives 1536. from_chars also reads "nan", which counts as 0 and is dropped, and a
    // negative size is clamped to 0 with the same result.
    const double size = std::isnan(scaled) ? 0.0 : std::clamp(scaled, 0.0, 4294967295.0);
    return size >= 1024.0;
  }
  if (number.ends_with('p')) number.remove_suffix(1);
  if (number.starts_with('+')) number.remove_prefix(1);
  std::uint32_t read = 0;
  // The target is unsigned, so a minus sign isn't read and "-720p" is kept as unreadable, whereas
  // "-1k" above is read and dropped.
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), read);
  if (number.empty() || ec != std::errc() || end != number.data() + number.size()) return true;
  return read >= 1024;
}

// Splits the id at each '-' or '_' and joins the pieces with spaces: "gpt-image-1" becomes "GPT
// Image 1" and "flux_pro" becomes "FLUX Pro". Empty pieces still add their space, so "a--b" has
// two spaces in its label.
std::string model_label_from_id(std::string_view model_id) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = model_id.find_first_of("-_", start);
    const std::string_view piece = model_id.substr(start, at == std::string_view::npos ? at : at - start);
    if (start != 0) out += ' ';
    if (piece == "ai" || piece == "gpt" || piece == "flux") {
      // Plain ASCII arithmetic is enough, since the three words matched are all lower-case a to z.
      for (char c : piece) out += static_cast<char>(c - 'a' + 'A');
    } else if (piece.empty() || (piece.front() >= '0' && piece.front() <= '9')) {
      out += piece;
    } else {
      // first_end is moved past the first whole character, so a letter of several bytes is
      // upper-cased as one and not cut. The rest of the piece keeps its case.
      std::size_t first_end = 0;
      NextChar(piece, first_end);
      out += UppercaseUnicode(piece.substr(0, first_end));
      out += piece.substr(first_end);
    }
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// Only a text model_id is required; without it the element gives none and the caller skips it. At
// most one parameter becomes the variant, the choice offered to the user, and the others are
// settled by their defaults.
std::optional<Ai33ImageModel> read_ai33_image_model(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  auto id = element.find("model_id");
  if (id == element.end() || !id->is_string()) return std::nullopt;
  Ai33ImageModel model;
  model.model_id = id->get<std::string>();
  model.aspect_ratios = TextElements(element, "aspect_ratios");
  struct Triple {
    const char* parameter;
    const char* list;
    const char* fallback;
  };
  // The order is the priority: the first parameter with values left becomes the variant, so
  // resolution goes before quality and quality before creativity.
  static constexpr Triple kTriples[] = {
      {"resolution", "resolutions", "default_resolution"},
      {"quality", "qualities", "default_quality"},
      {"creativity", "creativities", "default_creativity"},
  };
  for (const Triple& triple : kTriples) {
    std::vector<std::string> values = TextElements(element, triple.list);
    // If no resolution survives the filter, the loop goes on to quality.
    if (std::string_view(triple.parameter) == "resolution") {
      std::erase_if(values, [](const std::string& v) { return !keeps_resolution(v); });
    }
    if (!values.empty()) {
      model.variant = std::pair{std::string(triple.parameter), std::move(values)};
      break;
    }
  }
  for (const Triple& triple : kTriples) {
    // The variant's value comes from the user's choice, so its default isn't recorded as well.
    if (model.variant && model.variant->first == triple.parameter) continue;
    auto fallback = element.find(triple.fallback);
    // A default counts only if the element also lists values for that parameter. The list is read
    // unfiltered here: with resolutions ["720p"], default "720p" and qualities ["low", "high"],
    // the variant is quality and the defaults hold resolution 720p.
    if (TextElements(element, triple.list).empty() || fallback == element.end() ||
        !fallback->is_string()) {
      continue;
    }
    model.defaults.emplace_back(triple.parameter, fallback->get<std::string>());
  }
  // 2000 also stands in for a limit that is present but not a non-negative integer. The two
  // numbers after it stay unset instead, and the description leaves them out.
  model.max_prompt_length = NonNegativeInteger(element, "max_prompt_length").value_or(2000);
  model.eta_seconds = NonNegativeInteger(element, "eta_seconds");
  model.presented_credits = NonNegativeInteger(element, "presented_credits");
  return model;
}

// Joins the known parts, for instance "5 ratios · resolution 2K · ~20s · 8 credits"; the ratio
// count is there even when it is 0.
std::string ai33_model_description(
    const Ai33ImageModel& model, const std::optional<std::pair<std::string, std::string>>& variant) {
  std::string out = fmt::format("{} ratios", model.aspect_ratios.size());
  if (variant) out += fmt::format(" · {} {}", variant->first, variant->second);
  if (model.eta_seconds) out += fmt::format(" · ~{}s", *model.eta_seconds);
  if (model.presented_credits) out += fmt::format(" · {} credits", *model.presented_credits);
  return out;
}

std::string ai33_status_text(int status, std::string_view body, std::string_view key) {
  // The key is redacted before the text is cut. Cutting first could leave part of a key at the
  // end, which redaction would no longer match. The limit counts code points, so no character is
  // split.
  const auto quoted = [&] { return std::string(FirstCodePoints(RedactSecret(body, key), 300)); };
  switch (status) {
    case 401:
      return "ai33: API key rejected, or not enough credits";
    case 403:
      return "ai33: API key rejected (403)";
    case 422:
      return fmt::format("ai33: the model rejected those parameters — {}", quoted());
    case 429:
      return "ai33: rate limited or the queue is full — retry shortly";
    default:
      return fmt::format("ai33 returned {}: {}", status, quoted());
  }
}

// Answers from the cache while the list is fresh, otherwise asks the service and stores what it
// read. A failure returns before the store, so the earlier entry is left as it was.
Result<std::vector<Ai33ImageModel>> fetch_ai33_models(AppContext& app, std::string_view key,
                                                      const CancelToken& cancel) {
  {
    // The inner block releases the lock before the request, so a slow answer doesn't hold up other
    // callers. Two callers that both find a stale list will both ask, and the later one to finish
    // sets the entry. A lock that can't be had counts as a cache miss.
    auto slot = Ai33Models(app).Lock();
    if (slot && (*slot)->listed_at && app.clock->SteadyNow() - *(*slot)->listed_at < kAi33CacheAge) {
      return (*slot)->models;
    }
  }
  HttpClient client = TRY(http_client(app.environment.certificates, 30));
  HttpRequest request = HttpRequest::Get(app.bases.Url("ai33", "/v1i/models"))
                            .WithHeader("xi-api-key", std::string(key));
  request.credential_in_header = true;
  auto answer = client.Send(request, cancel, JsonAnswerCap("ai33"));
  if (!answer) {
    // Cancellation is told apart first and keeps its bare word. Other transport errors are quoted
    // with their causes, so the key is redacted from that text.
    if (answer.error().kind == HttpErrorKind::kCancelled) return Fail("cancelled");
    if (AnswerRefused(answer.error())) return Fail(answer.error().message);
    return Fail(fmt::format("ai33 models request failed: {}",
                            RedactSecret(error_chain_text(answer.error()), key)));
  }
  if (!answer->IsSuccess()) return Fail(ai33_status_text(answer->status, answer->body, key));
  auto document = ParseJson(answer->body);
  if (!document) return Fail(fmt::format("ai33 models parse failed: {}", document.error().message));
  // An empty array passes this check and is cached as an empty list; only a missing or wrongly
  // typed "models" is a failure.
  if (!document->is_object() || !document->contains("models") || !(*document)["models"].is_array()) {
    return Fail("ai33 returned no image models");
  }
  std::vector<Ai33ImageModel> models;
  for (const Json& element : (*document)["models"]) {
    // An element that can't be read is left out without failing the rest of the list.
    if (auto model = read_ai33_image_model(element)) models.push_back(std::move(*model));
  }
  // The age counts from the end of the fetch, not from its start. If the lock can't be had, the
  // list is still returned, just not kept.
  if (auto slot = Ai33Models(app).Lock()) {
    (*slot)->listed_at = app.clock->SteadyNow();
    (*slot)->models = models;
  }
  return models;
}

// key is used for ai33 alone; built-in providers are answered before it is looked at.
Result<std::vector<ModelOption>> list_image_models(AppContext& app, std::string_view provider,
                                                   std::string_view key, const CancelToken& cancel) {
  if (auto builtin = builtin_model_options(provider)) return *builtin;
  if (provider != "ai33") return Fail(fmt::format("unknown image provider: {}", provider));
  const std::vector<Ai33ImageModel> models = TRY(fetch_ai33_models(app, key, cancel));
  std::vector<ModelOption> options;
  for (const Ai33ImageModel& model : models) {
    const std::string label = model_label_from_id(model.model_id);
    // Without a variant the model is a single option under its plain id.
    if (!model.variant) {
      options.push_back(model_option(model.model_id, label, ai33_model_description(model, std::nullopt)));
      continue;
    }
    // One option per value, with the value in both id and label: "nano-banana" with "1K" and "2K"
    // gives "nano-banana@1K", labelled "Nano Banana · 1K", and the same for "2K".
    for (const std::string& value : model.variant->second) {
      options.push_back(model_option(
          fmt::format("{}@{}", model.model_id, value), fmt::format("{} · {}", label, value),
          ai33_model_description(model, std::pair{model.variant->first, value})));
    }
  }
  return options;
}

Result<Json> image_list_models(AppContext& app, std::string_view provider) {
  // Asked before the key store, so built-in lists can be shown when no key has been stored.
  if (auto builtin = builtin_model_options(provider)) return model_options_to_json(*builtin);
  // For an id without a key setting this fails with "unknown provider". An id that has a setting
  // but isn't an image service gets past it and is refused by list_image_models.
  const std::string key = TRY(provider_key_name(app.keys, provider));
  return model_options_to_json(TRY(list_image_models(app, provider, key, CancelToken::Never())));
}

}  // namespace rb
