/*
 * Turns a search for video into a list of downloadable clips in two rounds of requests. The first
 * round collects candidates with their title, creator and licence; the second fetches each
 * candidate's file list and picks one MP4. Results of the second round are matched to the
 * candidates by index, so both lists must keep the same order. A failed first request fails the
 * whole search, while a failed follow-up only drops its own item. Numbers in the answers are
 * untrusted input and are clamped or read as 0 rather than rejected.
 */
#include "stock/archive.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/ascii.h"
#include "core/util.h"
#include "stock/stock_json.h"

namespace rb {
namespace {

constexpr std::string_view kFallbackLicense =
    "Public domain / open collection \xE2\x80\x94 see the item page";
constexpr std::uint64_t kLargestFile = 209'715'200;

// Converts with clamping, since casting a double outside the target's range is undefined
// behaviour. Fractions are cut off: 12.9 gives 12, -3 gives 0, and 1e30 gives the type's maximum.
template <typename U>
U SaturatingUnsigned(double value) {
  if (!(value > 0)) return 0;  // negative, zero and NaN
  // For 64 bits the maximum rounds up to 2^64 as a double, which no longer fits the type, so
  // equality has to be caught here too.
  if (value >= static_cast<double>(std::numeric_limits<U>::max())) {
    return std::numeric_limits<U>::max();
  }
  return static_cast<U>(value);
}

// The whole text must be a number, otherwise the result is 0: "12.5" gives 12.5, but "12s" gives
// 0. A leading plus is removed because from_chars doesn't accept one; "+-5" keeps its plus and
// therefore reads as 0.
float ReadF32(std::string_view text) {
  if (text.starts_with('+') && !text.starts_with("+-")) text.remove_prefix(1);
  float value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

struct ArchivePendingHit {
  std::string identifier;
  std::string title;
  std::string tags;
  std::string creator;
  std::string license;
};

}  // namespace

bool is_mp4_file(const Json& file) {
  auto name = json_text(file, "name");
  // The length check also keeps the subtraction below from wrapping around. The ending is compared
  // without regard to case, so "CLIP.MP4" qualifies.
  if (!name || name->size() < 4) return false;
  return AsciiLower(std::string_view(*name).substr(name->size() - 4)) == ".mp4";
}

float archive_length_seconds(const Json* value) {
  if (value == nullptr) return 0;
  if (!value->is_string()) {
    const double number = json_number_or_text(value);
    // A double beyond float's range is mapped to infinity by hand, because the plain cast is
    // undefined there. NaN fails this comparison and goes through the cast as NaN.
    if (std::abs(number) > std::numeric_limits<float>::max()) {
      return number > 0 ? std::numeric_limits<float>::infinity()
                        : -std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(number);
  }
  const std::string_view text = value->get_ref<const std::string&>();
  if (text.find(':') == std::string_view::npos) return ReadF32(text);
  float total = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = text.find(':', start);
    // Each further part multiplies the total so far by 60: "1:02:03" runs through 1, 62 and 3723.
    // A part that doesn't read counts as 0 but keeps its place, so "1:xx" is 60.
    total = total * 60 + ReadF32(text.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return total;
}

std::optional<ArchiveFileChoice> archive_choose_file(const Json& metadata) {
  const Json* files = json_array(metadata, "files");
  if (files == nullptr) return std::nullopt;
  const Json* chosen = nullptr;
  std::uint64_t chosen_size = 0;
  for (const Json& file : *files) {
    if (!is_mp4_file(file)) continue;
    // Truncation happens before the range check, so a size of 0.5 becomes 0 and the file is
    // skipped.
    const auto size = SaturatingUnsigned<std::uint64_t>(json_number_or_text(JsonMember(file, "size")));
    if (size < 1 || size > kLargestFile) continue;
    // With >= a later file of the same size replaces the earlier one; the null test lets the first
    // qualifying file in.
    if (chosen == nullptr || size >= chosen_size) {
      chosen = &file;
      chosen_size = size;
    }
  }
  if (chosen == nullptr) return std::nullopt;
  auto name = json_text(*chosen, "name");
  if (!name) return std::nullopt;
  ArchiveFileChoice choice;
  choice.name = std::move(*name);
  choice.width = SaturatingUnsigned<std::uint32_t>(json_number_or_text(JsonMember(*chosen, "width")));
  choice.height = SaturatingUnsigned<std::uint32_t>(json_number_or_text(JsonMember(*chosen, "height")));
  choice.duration = archive_length_seconds(JsonMember(*chosen, "length"));
  return choice;
}

std::optional<ArchiveFileChoice> archive_pick_file(const StockProviderContext& context,
                                                   const std::string& identifier) {
  ProviderRequest request;
  // The identifier comes from a search answer, so it is encoded before it becomes part of the
  // path.
  request.url = context.bases.Url("archive", "/metadata/") + encode_path_segment(identifier);
  request.body_cap = kStockFollowUpCap;
  request.timeout_secs = 20;
  auto answer = provider_get_json(context, request);
  if (!answer) return std::nullopt;
  return archive_choose_file(*answer);
}

Result<std::vector<StockItem>> search_archive(const StockProviderContext& context,
                                              const StockSearchParams& params) {
  std::vector<StockItem> hits;
  // Other kinds get an empty success, not an error, and no request is sent.
  if (params.kind != "video") return hits;
  const std::string text = fmt::format("({}) AND mediatype:(movies) AND collection:({})",
                                       params.query, "prelinger OR home_movies");
  ProviderRequest request;
  // The encoded brackets make "fl[]" a repeated parameter, one for each field wanted. The row
  // count is held between 1 and 50 (0 becomes 1, 80 becomes 50), and page 0 becomes 1.
  request.url = fmt::format(
      "{}?q={}&fl%5B%5D=identifier&fl%5B%5D=title&fl%5B%5D=description&fl%5B%5D=creator"
      "&fl%5B%5D=licenseurl&rows={}&page={}&output=json",
      context.bases.Url("archive", "/advancedsearch.php"), form_urlencode(text),
      params.per_page == 0 ? 1 : std::min<std::uint32_t>(params.per_page, 50),
      std::max<std::uint32_t>(params.page, 1));
  auto answer = provider_get_json(context, request);
  if (!answer) return Fail(ProviderFaultText("archive", answer.error()));

  const Json* response = json_object(*answer, "response");
  const Json* docs = response ? json_array(*response, "docs") : nullptr;
  // An answer without the expected structure counts as no hits rather than as a failure.
  if (docs == nullptr) return hits;
  std::vector<ArchivePendingHit> pending;
  for (const Json& doc : *docs) {
    auto identifier = json_text(doc, "identifier");
    // An identifier from the peer that walks out of its path is not requested.
    if (!identifier || has_dot_segment(*identifier)) continue;
    ArchivePendingHit hit;
    hit.identifier = std::move(*identifier);
    hit.title = json_text_or_list(JsonMember(doc, "title"));
    hit.tags = cut_tags(fmt::format("{} {}", hit.title, json_text_or_list(JsonMember(doc, "description"))));
    hit.creator = json_text_or_list(JsonMember(doc, "creator"));
    hit.license = json_text_or_list(JsonMember(doc, "licenseurl"));
    if (hit.license.empty()) hit.license = kFallbackLicense;
    pending.push_back(std::move(hit));
  }
  std::vector<std::function<std::optional<ArchiveFileChoice>()>> jobs;
  for (const ArchivePendingHit& hit : pending) {
    // The context and the identifier are captured by value, so a job holds no reference to this
    // loop's variables.
    jobs.push_back([context, identifier = hit.identifier] {
      return archive_pick_file(context, identifier);
    });
  }
  auto files = RunFollowUps(std::move(jobs));
  for (std::size_t i = 0; i < pending.size(); ++i) {
    // No suitable file was found for this candidate, so there is nothing to download and it is
    // left out.
    if (!files[i]) continue;
    const std::string encoded = encode_path_segment(pending[i].identifier);
    StockItem hit;
    hit.id = pending[i].identifier;
    hit.kind = "video";
    hit.thumb_url = context.bases.Url("archive", "/services/img/") + encoded;
    hit.full_url = context.bases.Url("archive", "/download/") + encoded + "/" +
                   encode_path_segment(files[i]->name);
    hit.attribution = pending[i].creator.empty()
                          ? "Internet Archive"
                          : fmt::format("{} / Internet Archive", pending[i].creator);
    hit.license = pending[i].license;
    hit.source_url = context.bases.Url("archive", "/details/") + encoded;
    // The tags are built with a space between title and description, and the title stands in when
    // cut_tags leaves nothing.
    hit.tags = pending[i].tags.empty() ? pending[i].title : pending[i].tags;
    hit.width = files[i]->width;
    hit.height = files[i]->height;
    hit.duration = files[i]->duration;
    hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace rb
