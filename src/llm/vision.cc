/*
 * Sends pictures to a vision model in batches and collects the things it finds, with their boxes,
 * into one JSON answer. A provider is chosen first, by preference and by which keys can be read,
 * and it fixes the batch size, the prompt's box format and the address. Each picture is shrunk to
 * a small JPEG and sent beside its narration and description, and the reply is read against the
 * same batch list. Pictures that cannot be read or whose request fails are listed as missed, so a
 * partial answer is still returned.
 */
#include "llm/vision.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "core/digest.h"
#include "core/keychain.h"
#include "core/log.h"
#include "core/pool.h"
#include "core/text.h"
#include "llm/vision_reply.h"
#include "picture/picture.h"
#include "picture/picture_file.h"

namespace rb {
namespace {

constexpr std::string_view kLogTarget = "reelbinder_lib::providers::vision";
constexpr std::uint32_t kPictureBox = 384;
constexpr int kJpegQuality = 80;

constexpr std::string_view kFinderPrompt =
    R"txt(You find things in pictures for a video editor, so the camera can move to what is being sa)txt"
    R"txt(id. For each picture you get its number, the narration said over it and the description it)txt"
    R"txt( was made from. Find the main things that the narration or the description names and that )txt"
    R"txt(can really be seen in the picture: people, objects, places. For each, give the word the na)txt"
    R"txt(rration uses for it when it uses one (otherwise the description's word), and its box. Also)txt"
    R"txt( box every person or face that can be seen, named or not (the description's word, else "pe)txt"
    R"txt(rson"), so words put on the screen can keep clear of them. At most 6 things per picture. A)txt"
    R"txt(nswer JSON only: {"pictures":[{"n":<number>,"things":[{"label":"<word>","box_2d":[ymin,xmi)txt"
    R"txt(n,ymax,xmax]}]}]} with every coordinate normalised to 0-1000. Leave out a thing you cannot)txt"
    R"txt( see; never guess a place for it. List every picture, with an empty list when nothing name)txt"
    R"txt(d can be seen.)txt";
// This text must occur word for word in the finder prompt, since VisionFinderPrompt searches for
// it and swaps it out. If the prompt is edited and this is not, the search gives npos and replace
// throws std::out_of_range.
constexpr std::string_view kCornerForm =
    R"txt("box_2d":[ymin,xmin,ymax,xmax]}]}]} with every coordinate normalised to 0-1000)txt";
constexpr std::string_view kXyForm =
    R"txt("box_2d":[x1,y1,x2,y2]}]}]}, x from the left edge and y from the top edge, each from 0 to 1000)txt";

void Warn(std::string_view message) { Log(LogLevel::kWarn, kLogTarget, message); }

// The key itself is discarded here; the chosen provider's key is read again at the end of the
// choice.
bool KeyReadable(const AppContext& app, std::string_view name) {
  return keychain_read(app.keys, name).has_value();
}

}  // namespace

const RecordSpec<VisionItem>& VisionItem::Spec() {
  static const RecordSpec<VisionItem> spec(
      "VisionItem", {
                        Required("id", &VisionItem::id),
                        Required("path", &VisionItem::path),
                        Defaulted("line", &VisionItem::line, std::string()),
                        Defaulted("prompt", &VisionItem::prompt, std::string()),
                    });
  return spec;
}

const RecordSpec<VisionRequest>& VisionRequest::Spec() {
  static const RecordSpec<VisionRequest> spec("VisionRequest",
                                              {
                                                  Required("items", &VisionRequest::items),
                                                  Defaulted("prefer", &VisionRequest::prefer),
                                                  Defaulted("model", &VisionRequest::model),
                                              });
  return spec;
}

// Row order is the order of preference when the caller names no usable provider, and the first
// model of a row is its default. The list is a function static, so the pointer kept in a
// VisionChoice stays valid. The number is the most pictures put in one request and must be at
// least 1, because the batch loop advances by it; the flag selects the x-first box format.
const std::vector<VisionProvider>& vision_providers() {
  static const std::vector<VisionProvider> rows = {
      {"gemini",
       {"gemini-3.5-flash-lite", "gemini-3.1-flash-lite", "gemini-3.5-flash", "gemini-3.8-flash"},
       "/v1beta/openai/chat/completions",
       "GEMINI_API_KEY",
       10,
       false},
      {"groq", {"qwen/qwen3.8-27b"}, "/openai/v1/chat/completions", "GROQ_API_KEY", 1, true},
      {"openai",
       {"gpt-6-luna", "gpt-5.6-luna"},
       "/v1/chat/completions",
       "OPENAI_API_KEY",
       8,
       false},
      {"deepseek", {"deepseek-flash"}, "/chat/completions", "DEEPSEEK_API_KEY", 8, false},
  };
  return rows;
}

Result<VisionChoice> choose_vision_provider(const AppContext& app,
                                            const std::optional<std::string>& prefer,
                                            const std::optional<std::string>& model) {
  const VisionProvider* chosen = nullptr;
  std::string chosen_model;
  if (prefer) {
    for (const VisionProvider& row : vision_providers()) {
      // A preferred provider without a readable key is passed over and the general search below
      // takes over, so a preference is a wish and not a demand.
      if (row.id != *prefer || !KeyReadable(app, row.key_name)) continue;
      chosen = &row;
      const bool accepted =
          model && std::find(row.models.begin(), row.models.end(), *model) != row.models.end();
      // A model that the preferred row does not list is replaced by that row's first one. Without
      // a usable preferred provider the requested model is not looked at.
      chosen_model = accepted ? *model : std::string(row.models.front());
      break;
    }
  }
  if (chosen == nullptr) {
    for (const VisionProvider& row : vision_providers()) {
      if (!KeyReadable(app, row.key_name)) continue;
      chosen = &row;
      chosen_model = std::string(row.models.front());
      break;
    }
  }
  if (chosen == nullptr) {
    return Fail(
        "Finding things in pictures needs a Gemini, Groq or OpenAI key — add one in Settings.");
  }
  // This second read can still fail, for example if the key was removed since the check, and the
  // error then goes to the caller.
  std::string key = TRY(keychain_read(app.keys, chosen->key_name));
  return VisionChoice{chosen, std::move(chosen_model), app.bases.Url(chosen->id, chosen->path),
                      std::move(key)};
}

std::string VisionFinderPrompt(bool xy_boxes) {
  std::string prompt(kFinderPrompt);
  if (xy_boxes) prompt.replace(prompt.find(kCornerForm), kCornerForm.size(), kXyForm);
  return prompt;
}

// Opens, checks, decodes, shrinks and encodes one picture, and each failure message names the
// path.
Result<PreparedPicture> prepare_picture(const std::string& path) {
  const DecodeLimits limits;
  // The shared opener refuses a FIFO, a device or a folder at once, and the
  // decoder reads through a small buffer, so no path can block the command or
  // be read into memory whole; a file past the byte limit is not read at all.
  Result<PictureFile> file = PictureFile::Open(path);
  if (!file) return Fail(fmt::format("cannot read {}: {}", path, file.error().message));
  if (file->size() > limits.max_bytes) {
    return Fail(fmt::format("cannot read {}: the file is larger than {} bytes", path,
                            limits.max_bytes));
  }
  DecodeResult<Picture> picture = DecodePictureFile(*file, limits);
  if (!picture) return Fail(fmt::format("cannot read {}: {}", path, picture.error().message));
  const PictureSize size = FitWithin(picture->width, picture->height, kPictureBox);
  // JPEG has no alpha channel, so transparency is dropped before encoding.
  Result<std::string> jpeg = EncodeJpeg(DropAlpha(ResizeArea(*picture, size)), kJpegQuality);
  if (!jpeg) return Fail(fmt::format("cannot shrink {}: {}", path, jpeg.error().message));
  // The size returned is that of the decoded picture, not of the shrunken JPEG; it is handed on to
  // the reply reader with the picture's id.
  return PreparedPicture{std::move(*jpeg), picture->width, picture->height};
}

Result<Json> vision_find_things(const AppContext& app, ChatClient& client,
                                const VisionRequest& request) {
  if (request.items.empty()) return Fail("no pictures to look at");
  // Choosing a provider reads the keychain, so it runs on the blocking pool.
  const VisionChoice choice =
      TRY(RunBlocking<VisionChoice>([&app, prefer = request.prefer, model = request.model] {
        return choose_vision_provider(app, prefer, model);
      }));
  const VisionProvider& row = *choice.row;
  const std::string finder = VisionFinderPrompt(row.xy_boxes);

  std::vector<VisionResult> results;
  std::vector<std::string> missed;
  std::uint32_t prompt_tokens = 0;
  // With 23 pictures and 10 per request, the batches cover items 0-9, 10-19 and 20-22.
  for (std::size_t start = 0; start < request.items.size(); start += row.per_request) {
    const std::size_t end = std::min(request.items.size(), start + row.per_request);
    Json content = Json::array();
    content.push_back(Json{{"type", "text"}, {"text", finder}});
    std::vector<VisionPicture> batch;
    for (std::size_t i = start; i < end; ++i) {
      const VisionItem& item = request.items[i];
      // One unreadable picture is logged and counted as missed while the rest of the batch goes
      // on.
      Result<PreparedPicture> prepared = prepare_picture(item.path);
      if (!prepared) {
        Warn(fmt::format("vision: {}", prepared.error().message));
        missed.push_back(item.id);
        continue;
      }
      // The number is the picture's index in the batch, counted from 0 before it is added. If the
      // second of three pictures cannot be read, the others are still numbered 0 and 1. Numbering
      // by request position would break the match with the batch list given to the reply reader.
      content.push_back(Json{
          {"type", "text"},
          {"text", fmt::format("Picture {}. Narration: \"{}\". Description: \"{}\"", batch.size(),
                               TrimWhiteSpace(item.line), TrimWhiteSpace(item.prompt))}});
      Json image = Json::object();
      image["url"] = "data:image/jpeg;base64," + encode_base64(prepared->jpeg);
      content.push_back(Json{{"type", "image_url"}, {"image_url", std::move(image)}});
      batch.push_back(VisionPicture{item.id, prepared->width, prepared->height});
    }
    // When no picture of the batch could be prepared, no request is sent.
    if (batch.empty()) continue;
    Json message = Json::object();
    message["role"] = "user";
    message["content"] = std::move(content);
    const Json messages = Json::array({std::move(message)});
    // The room for the reply follows the pictures actually sent: 3 of them give 230 * 3 + 200 =
    // 890 tokens.
    const auto max_tokens = static_cast<std::uint32_t>(230 * batch.size() + 200);
    ChatResult<ChatReply> reply =
        client.SendWithRetries(choice.address, row.id, choice.model, choice.key, messages, 0.2f,
                               max_tokens, CancelToken::Never());
    if (reply) {
      prompt_tokens += reply->prompt_tokens;
      if (app.environment.trace) {
        std::fputs(fmt::format("vision {} raw: {}\n", choice.model, reply->content).c_str(),
                   stderr);
      }
      VisionReading reading = read_vision_reply(reply->content, batch, row.xy_boxes);
      for (VisionResult& result : reading.results) results.push_back(std::move(result));
      for (std::string& id : reading.missed) missed.push_back(std::move(id));
      continue;
    }
    // A failed request misses its whole batch. If the failure is not final, later batches are
    // still tried, so the call can succeed with an empty result list and every picture missed.
    for (const VisionPicture& picture : batch) missed.push_back(picture.id);
    if (!reply.error().final) {
      Warn(fmt::format("vision: a request failed: {}", reply.error().message));
      continue;
    }
    // A final failure ends the call: whatever was not told yet is missed once.
    std::set<std::string> told(missed.begin(), missed.end());
    for (const VisionResult& result : results) told.insert(result.id);
    for (const VisionItem& item : request.items) {
      // The insert succeeds only for an id not yet in the set, so a picture already answered or
      // missed is not listed again, and an id that occurs twice among the remaining items is added
      // once.
      if (told.insert(item.id).second) missed.push_back(item.id);
    }
    // Results from earlier batches are worth keeping, so the error is returned only if there are
    // none; otherwise the loop stops and the partial answer goes out.
    if (results.empty()) return Fail(reply.error().message);
    Warn(fmt::format("vision: stopped early: {}", reply.error().message));
    break;
  }

  Json answer = Json::object();
  answer["provider"] = std::string(row.id);
  answer["model"] = choice.model;
  answer["results"] = VisionResultsJson(results);
  answer["missed"] = missed;
  answer["promptTokens"] = prompt_tokens;
  return answer;
}

}  // namespace rb
