/*
 * Searches for images or videos and resolves each result to one media file. The search answer
 * yields pending hits, each with the address of an asset list; a follow-up job for each hit
 * fetches that list, picks a rendition and returns its address. The follow-up results line up with
 * the pending hits by index, and hits without a usable file are dropped. Only a failed search
 * request fails the call. List addresses come from the answer itself, so they are compared with
 * the configured hosts before they are requested.
 */
#include "stock/nasa.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/text.h"
#include "core/util.h"
#include "stock/stock_json.h"

namespace rb {
namespace {

constexpr std::string_view kNasaLicense =
    "NASA media guidelines \xE2\x80\x94 public domain, except third-party material";

// "host[:port]" of an address, lower-cased, a default port left out; none
// when it has no authority. The scheme is not compared: the library lists its
// files under http and https alike.
std::optional<std::string> AuthorityOf(std::string_view url) {
  // The default port is dropped only for its own scheme: "Media:443" under https becomes "media",
  // but under http the port stays. This lets the same host match whether or not its port is
  // spelled out.
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const std::string scheme = AsciiLower(url.substr(0, scheme_end));
  const std::size_t start = scheme_end + 3;
  const std::size_t end = url.find_first_of("/?#", start);
  // Anything before an "@" stays in the compared text, so an address with a user name doesn't
  // match a plain host.
  std::string authority = AsciiLower(url.substr(start, end == std::string_view::npos ? end : end - start));
  if (scheme == "https" && authority.ends_with(":443")) authority.resize(authority.size() - 4);
  if (scheme == "http" && authority.ends_with(":80")) authority.resize(authority.size() - 3);
  return authority;
}

bool IsHttpUrl(std::string_view url) {
  const std::string lower = AsciiLower(url.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

// Asset lists come from the peer's answer; only the library's own hosts are
// asked for them, so an answer cannot point the program at another machine.
bool IsNasaListAddress(const ServiceBases& bases, std::string_view url) {
  if (!IsHttpUrl(url)) return false;
  const auto authority = AuthorityOf(url);
  if (!authority) return false;
  // The permitted hosts are taken from the service bases, so moving a service to another origin
  // moves the permission with it. A base without an authority matches nothing, because the address
  // is known to have one by now.
  for (std::string_view id : {"nasa-assets", "nasa"}) {
    if (AuthorityOf(bases.Base(id)) == authority) return true;
  }
  return false;
}

struct NasaPendingHit {
  std::string nasa_id;
  std::string title;
  std::string tags;
  std::string attribution;
  std::string thumb_url;
  std::string asset_list_url;
};

// Reads one search item, using only the first entry of its "data" list. Without a list address or
// an id the item can't be resolved, so it yields nothing; the other fields may be missing.
std::optional<NasaPendingHit> Pending(const Json& item) {
  const Json* data = json_array(item, "data");
  if (data == nullptr || data->empty() || !(*data)[0].is_object()) return std::nullopt;
  const Json& record = (*data)[0];
  auto href = json_text(item, "href");
  auto nasa_id = json_text(record, "nasa_id");
  if (!href || !nasa_id) return std::nullopt;
  NasaPendingHit pending;
  pending.nasa_id = std::move(*nasa_id);
  pending.title = json_text_or_empty(record, "title");
  std::string keywords;
  if (const Json* list = json_array(record, "keywords")) {
    for (const std::string& word : json_text_items(*list)) {
      if (!keywords.empty()) keywords += ' ';
      keywords += word;
    }
  }
  pending.tags = cut_tags(
      fmt::format("{} {} {}", pending.title, json_text_or_empty(record, "description"), keywords));
  std::string credit = "NASA";
  // The presence of the key decides, not its value: a photographer that doesn't read as text gives
  // "NASA" and does not fall through to the center.
  if (record.contains("photographer")) {
    credit = json_text(record, "photographer").value_or("NASA");
  } else if (record.contains("center")) {
    credit = json_text(record, "center").value_or("NASA");
  }
  // Keeps the credit from becoming "NASA / NASA", whatever the case of the name. A center "JPL"
  // gives "JPL / NASA".
  pending.attribution = AsciiLower(credit) == "nasa" ? "NASA" : fmt::format("{} / NASA", credit);
  if (const Json* links = json_array(item, "links")) {
    for (const Json& link : *links) {
      // The first preview link wins, even when it has no address; the thumbnail is then empty.
      if (link.is_object() && json_text(link, "rel") == "preview") {
        pending.thumb_url = json_text_or_empty(link, "href");
        break;
      }
    }
  }
  pending.asset_list_url = std::move(*href);
  return pending;
}

}  // namespace

// Picks by rendition first and list position second. For video, a list of "a~orig.mp4" and
// "a~medium.mp4" gives the second, since medium ranks before orig. If no known rendition is
// present, the first address with a suitable ending is taken. Matching uses lower-cased copies,
// but the address is returned in its own spelling.
std::optional<std::string> pick_nasa_asset(const std::vector<std::string>& addresses,
                                           std::string_view media_type) {
  static constexpr std::array<std::string_view, 3> kImageRenditions = {"orig", "large", "medium"};
  static constexpr std::array<std::string_view, 4> kVideoRenditions = {"large", "medium", "orig",
                                                                       "small"};
  static constexpr std::array<std::string_view, 3> kImageEndings = {".jpg", ".jpeg", ".png"};
  static constexpr std::array<std::string_view, 3> kVideoEndings = {".mp4", ".mov", ".m4v"};
  const bool video = media_type == "video";
  // Both ending lists must have the same length, since the reference binds to either array and the
  // length is part of the type.
  const auto& endings = video ? kVideoEndings : kImageEndings;
  std::vector<std::string> lower;
  std::vector<bool> qualifies;
  for (const std::string& address : addresses) {
    lower.push_back(AsciiLower(address));
    qualifies.push_back(std::any_of(endings.begin(), endings.end(), [&](std::string_view ending) {
      return lower.back().ends_with(ending);
    }));
  }
  const auto try_rendition = [&](std::string_view rendition) -> std::optional<std::string> {
    // The tilde and the dot tie the match to a rendition suffix, so a folder or title that merely
    // contains "large" doesn't count.
    const std::string mark = fmt::format("~{}.", rendition);
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      if (qualifies[i] && lower[i].find(mark) != std::string::npos) return addresses[i];
    }
    return std::nullopt;
  };
  if (video) {
    for (std::string_view r : kVideoRenditions) {
      if (auto found = try_rendition(r)) return found;
    }
  } else {
    for (std::string_view r : kImageRenditions) {
      if (auto found = try_rendition(r)) return found;
    }
  }
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (qualifies[i]) return addresses[i];
  }
  return std::nullopt;
}

std::optional<std::string> nasa_asset_url(const StockProviderContext& context,
                                          const std::string& asset_list_url, bool wants_clips) {
  // This check has to come before the request is built, because the address was supplied by the
  // search answer.
  if (!IsNasaListAddress(context.bases, asset_list_url)) return std::nullopt;
  ProviderRequest request;
  request.url = asset_list_url;
  request.body_cap = kStockFollowUpCap;
  request.timeout_secs = 20;
  auto answer = provider_get_json(context, request);
  if (!answer || !answer->is_array()) return std::nullopt;
  std::vector<std::string> addresses;
  for (const Json& element : *answer) {
    // One element that isn't a string discards the whole list, whereas a string with another
    // scheme is merely skipped.
    if (!element.is_string()) return std::nullopt;
    // Only web addresses are files we could hand on.
    if (IsHttpUrl(element.get_ref<const std::string&>())) addresses.push_back(element.get<std::string>());
  }
  auto chosen = pick_nasa_asset(addresses, wants_clips ? "video" : "image");
  if (!chosen) return std::nullopt;
  std::string address = std::move(*chosen);
  if (address.starts_with("http://")) address = "https://" + address.substr(7);
  const std::size_t scheme_end = address.find("://");
  if (scheme_end != std::string::npos) {
    // The search starts after "://" so that its slashes aren't taken for the start of the path.
    // Scheme and host stay as they are, and only the rest is encoded.
    const std::size_t path = address.find('/', scheme_end + 3);
    if (path != std::string::npos) {
      address = address.substr(0, path) + encode_path_segment(std::string_view(address).substr(path));
    }
  }
  return address;
}

// Reduces an id to ASCII letters, digits, "-", "." and "_". Each run of other characters becomes a
// single "_", and an underscore in the input counts as one of them. For example, "AS11 (40)_x."
// first becomes "AS11_40_x." and, after trimming, "AS11_40_x".
std::string sanitize_nasa_id(std::string_view nasa_id) {
  const std::string_view trimmed = TrimWhiteSpace(nasa_id);
  std::string out;
  bool in_run = false;
  std::size_t i = 0;
  while (i < trimmed.size()) {
    const std::size_t start = i;
    // NextChar moves i past the whole character, so a multi-byte character is replaced as one
    // unit.
    const char32_t c = NextChar(trimmed, i);
    if (c < 0x80 && (IsAsciiAlnum(static_cast<char>(c)) || c == '-' || c == '.')) {
      out.append(trimmed.substr(start, i - start));
      in_run = false;
    } else if (!in_run) {
      out += '_';
      in_run = true;
    }
  }
  // Trimming both ends means no id starts with a dot. Input that leaves only dots and underscores,
  // such as "..", or nothing at all, becomes "unknown".
  const std::size_t first = out.find_first_not_of("_.");
  if (first == std::string::npos) return "unknown";
  out = out.substr(first, out.find_last_not_of("_.") - first + 1);
  // Only ASCII is left, so characters are bytes here.
  if (out.size() > 120) out.resize(120);
  return out;
}

Result<std::vector<StockItem>> search_nasa(const StockProviderContext& context,
                                           const StockSearchParams& params) {
  // Any kind other than "video" is searched as images.
  const bool videos = params.kind == "video";
  const std::string_view media_type = videos ? "video" : "image";
  ProviderRequest request;
  // The page size is held between 1 and 100 (0 becomes 1, 250 becomes 100), and pages start at 1.
  request.url = fmt::format(
      "{}?q={}&media_type={}&page_size={}&page={}", context.bases.Url("nasa", "/search"),
      form_urlencode(params.query), media_type,
      params.per_page == 0 ? 1 : std::min<std::uint32_t>(params.per_page, 100),
      std::max<std::uint32_t>(params.page, 1));
  auto answer = provider_get_json(context, request);
  if (!answer) return Fail(ProviderFaultText("nasa", answer.error()));

  std::vector<StockItem> hits;
  const Json* collection = json_object(*answer, "collection");
  const Json* items = collection ? json_array(*collection, "items") : nullptr;
  if (items == nullptr) return hits;
  std::vector<NasaPendingHit> pending;
  for (const Json& item : *items) {
    // Unusable items are left out here, before the jobs are made, so that the indices of pending
    // and files agree.
    if (auto hit = Pending(item)) pending.push_back(std::move(*hit));
  }
  std::vector<std::function<std::optional<std::string>()>> jobs;
  for (const NasaPendingHit& hit : pending) {
    // Captured by value, so the job doesn't depend on the loop variable or on the pending list.
    jobs.push_back([context, url = hit.asset_list_url, videos] {
      return nasa_asset_url(context, url, videos);
    });
  }
  auto files = RunFollowUps(std::move(jobs));
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (!files[i]) continue;
    StockItem hit;
    // The cleaned id can differ from the library's own, so the details address below is built from
    // the original one.
    hit.id = sanitize_nasa_id(pending[i].nasa_id);
    hit.kind = std::string(media_type);
    hit.thumb_url = pending[i].thumb_url;
    hit.full_url = std::move(*files[i]);
    hit.attribution = pending[i].attribution;
    hit.license = kNasaLicense;
    hit.source_url = context.bases.Url("nasa-site", "/details/") + form_urlencode(pending[i].nasa_id);
    // The separators in the format string are present even when title, description and keywords
    // are all empty; the title is used if cut_tags returns nothing.
    hit.tags = pending[i].tags.empty() ? pending[i].title : pending[i].tags;
    hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace rb
