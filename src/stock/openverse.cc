/*
 * Sends one picture search and turns the "results" of the answer into stock items, composing a
 * licence label and a credit line for each. The label is built before the credit, because the
 * credit falls back on it when a result has no attribution text of its own. Request faults take
 * the shared provider wording, except status faults, which are worded here so that a 429 can be
 * explained. A result without a text id and url is skipped; the other fields fall back to
 * defaults.
 */
#include "stock/openverse.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"
#include "core/util.h"

namespace rb {
namespace {

constexpr std::string_view kDash = " \xE2\x80\x94 ";  // an em dash between blanks

// A non-blank attribution wins. Otherwise the credit is put together from what is there: title
// "Dawn", creator "Ana" and license "CC BY 4.0" give "Dawn" in quotes, then by Ana, the dash and
// CC BY 4.0.
std::string CreditLine(const Json& result, const std::string& license) {
  if (auto attribution = json_text(result, "attribution");
      attribution && !TrimWhiteSpace(*attribution).empty()) {
    return trim_openverse_attribution(*attribution);
  }
  const std::string title = json_text_or_empty(result, "title");
  const std::string creator = json_text_or_empty(result, "creator");
  if (!title.empty() && !creator.empty()) {
    return fmt::format("\"{}\" by {}{}{}", title, creator, kDash, license);
  }
  if (!title.empty()) return fmt::format("\"{}\"{}{}", title, kDash, license);
  if (!creator.empty()) return fmt::format("{}{}{}", creator, kDash, license);
  return fmt::format("Openverse{}{}", kDash, license);
}

std::string TagsText(const Json& result) {
  std::string names;
  if (const Json* tags = json_array(result, "tags")) {
    for (const std::string& name : openverse_tag_names(*tags)) {
      if (!names.empty()) names += ' ';
      names += name;
    }
  }
  // The title goes first so that the length cut drops tag names before it. With no names the text
  // ends in a blank, which cut_tags trims.
  return cut_tags(fmt::format("{} {}", json_text_or_empty(result, "title"), names));
}

}  // namespace

std::string openverse_license_label(std::string_view license, std::string_view version,
                                    std::string_view url) {
  // Lower-cased so that "CC0" and "cc0" take the same branch below.
  std::string code = AsciiLower(license);
  std::string label;
  if (code.empty()) {
    label = "Unknown licence";
  } else if (code == "cc0") {
    label = "CC0";
  } else if (code == "pdm") {
    label = "Public Domain Mark";
  } else {
    std::transform(code.begin(), code.end(), code.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
    label = "CC " + code;
  }
  // Version and address are added independently of the branch taken, so "pdm" with "1.0" becomes
  // "Public Domain Mark 1.0".
  if (!version.empty()) label = fmt::format("{} {}", label, version);
  if (!url.empty()) label = fmt::format("{} ({})", label, url);
  return label;
}

std::vector<std::string> openverse_tag_names(const Json& tags) {
  std::vector<std::string> names;
  for (const Json& tag : tags) {
    if (auto name = json_text(tag, "name")) names.push_back(std::move(*name));
  }
  return names;
}

std::string trim_openverse_attribution(std::string_view text) {
  // Without the notice, find answers npos and substr keeps the whole text.
  const std::size_t notice = text.find("To view a copy of this license");
  return std::string(TrimWhiteSpace(text.substr(0, notice)));
}

Result<std::vector<StockItem>> search_openverse(const StockProviderContext& context,
                                                const StockSearchParams& params) {
  std::vector<StockItem> items;
  if (params.kind == "video") return items;
  ProviderRequest request;
  // A per_page of 50 asks for 20 and a page of 0 asks for 1. Every aspect ratio other than exactly
  // "16:9" asks for tall pictures.
  request.url = fmt::format("{}?q={}&page_size={}&page={}&aspect_ratio={}",
                            context.bases.Url("openverse", "/v1/images/"),
                            form_urlencode(params.query), std::clamp<std::uint32_t>(params.per_page, 1, 20),
                            std::max<std::uint32_t>(params.page, 1),
                            params.aspect_ratio == "16:9" ? "wide" : "tall");
  auto answer = provider_get_json(context, request);
  if (!answer) {
    const ProviderFault& fault = answer.error();
    if (fault.step != ProviderFault::Step::kStatus) {
      return Fail(ProviderFaultText("openverse", fault));
    }
    return Fail(fmt::format(
        "openverse {}{}: {}", fault.status,
        fault.status == 429 ? " (daily limit reached \xE2\x80\x94 it resets tomorrow)" : "",
        FirstCodePoints(fault.text, 160)));
  }

  const Json* results = json_array(*answer, "results");
  // An answer without a results array counts as an empty search, not as a failure.
  if (results == nullptr) return items;
  for (const Json& result : *results) {
    auto id = json_text(result, "id");
    auto url = json_text(result, "url");
    if (!id || !url) continue;
    StockItem item;
    item.id = std::move(*id);
    item.kind = "image";
    // Must precede the move of url below, since the fallback copies it.
    item.thumb_url = json_text(result, "thumbnail").value_or(*url);
    item.full_url = std::move(*url);
    item.width = json_count(result, "width");
    item.height = json_count(result, "height");
    item.license = openverse_license_label(json_text_or_empty(result, "license"),
                                           json_text_or_empty(result, "license_version"),
                                           json_text_or_empty(result, "license_url"));
    item.attribution = CreditLine(result, item.license);
    item.source_url = json_text_or_empty(result, "foreign_landing_url");
    item.tags = TagsText(result);
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace rb
