/*
 * Searches Wikimedia Commons for pictures or videos over two routes. `search_wikimedia` turns the
 * query into up to three search texts, from the full query down to one keyword, and asks the
 * action API with them until one gives hits. If that route fails, the same texts go to the API
 * gateway from the start. An action answer carries all that a hit is built from, while a gateway
 * result needs a follow-up request per file, run as pool jobs.
 */
#include "stock/wikimedia.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "core/text.h"
#include "core/util.h"
#include "stock/stock_json.h"

namespace rb {
namespace {

// Words `query_keywords` drops. They must be lower case, as they are compared with lowered words,
// and the array size must follow the list: too large a size would add empty entries.
constexpr std::array<std::string_view, 41> kListedWords = {
    "the",     "and",   "for",   "with",   "that",   "this",  "from",    "into",  "its",
    "their",   "about", "over",  "under",  "while",  "during", "your",   "you",   "our",
    "are",     "was",   "were",  "have",   "has",    "been",  "some",    "when",  "then",
    "than",    "they",  "them",  "footage", "stock", "broll", "b-roll",  "clip",  "clips",
    "video",   "shot",  "scene", "archive", "archival"};

bool IsKeywordChar(char32_t c) {
  if (c == '-') return true;
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool AllAsciiDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An integer that fits 64 signed bits, in decimal.
std::optional<std::string> SignedId(const Json* value) {
  if (value == nullptr) return std::nullopt;
  // The signed test below accepts unsigned numbers too, so this one must come first: past 2^63 - 1
  // the conversion would otherwise wrap to a negative id.
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return std::to_string(n);
  }
  if (value->is_number_integer()) return std::to_string(value->get<std::int64_t>());
  return std::nullopt;
}

// Builds the result in one pass and does not look again at text it has put in. `from` must not be
// empty: the search position would never advance.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(from, start)) != std::string::npos; start = at + from.size()) {
    out.append(text, start, at - start);
    out.append(to);
  }
  out.append(text, start);
  text = std::move(out);
}

ProviderRequest Request(std::string url, std::uint64_t cap = kStockAnswerCap,
                        std::uint64_t timeout_secs = kStockClientTimeoutSecs) {
  ProviderRequest request;
  request.url = std::move(url);
  request.headers.emplace_back("User-Agent", std::string(kUserAgent));
  request.body_cap = cap;
  request.timeout_secs = timeout_secs;
  return request;
}

// "wikimedia …" or "wikimedia gateway …".
std::string RouteFaultText(std::string_view route, const ProviderFault& fault,
                           std::size_t status_chars) {
  if (fault.step == ProviderFault::Step::kRequest) {
    return fmt::format("{} unreachable: {}", route, fault.chain);
  }
  return ProviderFaultText(route, fault, status_chars);
}

// What one search asks for, the same for every text it tries. `offset` counts files, not pages.
struct Wanted {
  bool videos;
  std::uint32_t limit;
  std::uint32_t offset;
  std::string_view hit_kind;
};

// Exact matches only, so other formats, such as SVG or TIFF pictures, are dropped and a search may
// give fewer hits than its limit.
bool AcceptedMime(std::string_view mime, bool videos) {
  if (videos) return mime == "video/mp4" || mime == "video/webm";
  return mime == "image/jpeg" || mime == "image/png" || mime == "image/webp" || mime == "image/gif";
}

std::optional<StockItem> PageHit(const Json& page, const Wanted& wanted) {
  const Json* infos = json_array(page, "imageinfo");
  if (infos == nullptr || infos->empty() || !(*infos)[0].is_object()) return std::nullopt;
  const Json& file = (*infos)[0];
  auto url = json_text(file, "url");
  auto mime = json_text(file, "mime");
  if (!url || !mime || !AcceptedMime(*mime, wanted.videos)) return std::nullopt;
  const std::string name = wikimedia_file_name(json_text_or_empty(page, "title"));
  const Json empty;
  const Json* extmetadata = JsonMember(file, "extmetadata");
  const Json& meta = extmetadata ? *extmetadata : empty;
  const std::string artist = decode_html_entities(meta, "Artist");
  const std::string licence = decode_html_entities(meta, "LicenseShortName");
  const std::string description = decode_html_entities(meta, "ImageDescription");

  StockItem hit;
  hit.id = SignedId(JsonMember(page, "pageid")).value_or(name);
  hit.kind = std::string(wanted.hit_kind);
  // Read before the next line moves `url` away; without a thumbnail the full file's address is
  // used.
  hit.thumb_url = json_text(file, "thumburl").value_or(*url);
  hit.full_url = std::move(*url);
  if (!artist.empty() && !licence.empty()) {
    hit.attribution = fmt::format("{} / Wikimedia Commons ({})", artist, licence);
  } else if (!artist.empty()) {
    hit.attribution = fmt::format("{} / Wikimedia Commons", artist);
  } else if (!licence.empty()) {
    hit.attribution = fmt::format("Wikimedia Commons ({})", licence);
  } else {
    hit.attribution = "Wikimedia Commons";
  }
  hit.license = licence.empty() ? "See the Commons file page" : licence;
  hit.source_url = json_text_or_empty(file, "descriptionurl");
  hit.tags = cut_tags(fmt::format("{} {}", name, description));
  hit.width = json_count(file, "width");
  hit.height = json_count(file, "height");
  hit.duration = json_number(file, "duration");
  return hit;
}

// One text of the action-API route: hits (maybe none) or the route's failure.
Result<std::vector<StockItem>> ActionSearch(const StockProviderContext& context,
                                            const std::string& text, const Wanted& wanted) {
  // Namespace 6 holds the File pages, and "%7C" is the "|" between the wanted properties.
  // `iiurlwidth` asks for the scaled address that `PageHit` reads as `thumburl`.
  const ProviderRequest request = Request(fmt::format(
      "{}?action=query&format=json&generator=search&gsrsearch={}&gsrnamespace=6&gsrlimit={}"
      "&gsroffset={}&prop=imageinfo&iiprop=url%7Csize%7Cmime%7Cextmetadata&iiurlwidth=640",
      context.bases.Url("wikimedia", "/w/api.php"), form_urlencode(text), wanted.limit,
      wanted.offset));
  auto answer = provider_get_json(context, request);
  if (!answer) return Fail(RouteFaultText("wikimedia", answer.error(), 200));
  std::vector<StockItem> hits;
  const Json* query = json_object(*answer, "query");
  const Json* pages = query ? json_object(*query, "pages") : nullptr;
  // An answer without pages is an empty result, not a failure: the caller goes on to the next text
  // instead of leaving this route.
  if (pages == nullptr) return hits;
  for (const Json* page : wikimedia_pages_by_index(*pages)) {
    if (auto hit = PageHit(*page, wanted)) hits.push_back(std::move(*hit));
  }
  return hits;
}

// Searches for pages first, then fetches each file's details, since the search answer is read just
// for titles and ids. A failed search request fails the route, while a failed follow-up costs one
// hit.
Result<std::vector<StockItem>> GatewaySearch(const StockProviderContext& context,
                                             const std::string& text, const Wanted& wanted) {
  const ProviderRequest request =
      Request(fmt::format("{}?q={}&limit={}",
                          context.bases.Url("wikimedia-gateway", "/core/v1/commons/search/page"),
                          form_urlencode(text), wanted.limit));
  auto answer = provider_get_json(context, request);
  if (!answer) return Fail(RouteFaultText("wikimedia gateway", answer.error(), 160));
  std::vector<StockItem> hits;
  const Json* pages = json_array(*answer, "pages");
  if (pages == nullptr) return hits;
  std::vector<GatewayPageRef> refs;
  for (const Json& page : *pages) {
    auto ref = gateway_page_ref(page);
    // A title from the peer that walks out of the file path is not requested.
    if (ref && !has_dot_segment(ref->title)) refs.push_back(std::move(*ref));
  }
  std::vector<std::function<std::optional<WikimediaFileInfo>()>> jobs;
  for (const GatewayPageRef& ref : refs) {
    jobs.push_back([context, title = ref.title] { return wikimedia_file_info(context, title); });
  }
  auto infos = RunFollowUps(std::move(jobs));
  // `infos[i]` belongs to `refs[i]`: `RunFollowUps` keeps the order and leaves an empty entry for
  // a failed job. Dropping entries before this loop would pair files with the wrong names.
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const auto& info = infos[i];
    if (!info || info->is_video != wanted.videos) continue;
    const std::string name = wikimedia_file_name(refs[i].title);
    StockItem hit;
    hit.id = refs[i].id;
    hit.kind = std::string(wanted.hit_kind);
    hit.thumb_url = info->thumb_url;
    hit.full_url = info->full_url;
    hit.source_url = info->source_url;
    hit.attribution = fmt::format("{} / Wikimedia Commons", name);
    hit.license = "See the Commons file page for licence and author";
    hit.tags = name;
    hit.width = info->width;
    hit.height = info->height;
    hit.duration = info->duration;
    hits.push_back(std::move(hit));
  }
  return hits;
}

}  // namespace

// Cuts the query at every character that is not a keyword character and keeps the useful runs in
// lower case and query order, repeats included. "The old b-roll of 3 cats" gives "old", "3" and
// "cats": "the" and "b-roll" are listed words, "of" is too short.
std::vector<std::string> query_keywords(std::string_view query) {
  std::vector<std::string> keywords;
  const auto take = [&keywords](std::string_view run) {
    const std::string word = LowercaseUnicode(TrimWhiteSpace(run));
    if (word.empty()) return;
    if (std::find(kListedWords.begin(), kListedWords.end(), word) != kListedWords.end()) return;
    // The size is in bytes, so two Cyrillic letters (4 bytes) pass while "tv" does not; numbers
    // such as "7" pass at any length.
    if (word.size() < 3 && !AllAsciiDigits(word)) return;
    keywords.push_back(word);
  };
  std::size_t run_start = 0;
  std::size_t i = 0;
  while (i < query.size()) {
    const std::size_t at = i;
    const char32_t c = NextChar(query, i);
    if (!IsKeywordChar(c)) {
      take(query.substr(run_start, at - run_start));
      run_start = i;
    }
  }
  take(query.substr(run_start));
  return keywords;
}

// Goes from narrow to broad. For "red fox at night" and "filetype:video" the keywords are night,
// red and fox, longest first, and the texts are "filetype:video red fox at night", "filetype:video
// night red" and "filetype:video night". A blank query gives no texts, and so no request.
std::vector<std::string> wikimedia_queries(std::string_view query, std::string_view file_type) {
  std::vector<std::string> keywords;
  for (std::string& word : query_keywords(query)) {
    if (std::find(keywords.begin(), keywords.end(), word) == keywords.end()) {
      keywords.push_back(std::move(word));
    }
  }
  std::stable_sort(keywords.begin(), keywords.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::vector<std::string> texts;
  const std::string_view trimmed = TrimWhiteSpace(query);
  if (!trimmed.empty()) texts.push_back(fmt::format("{} {}", file_type, trimmed));
  if (keywords.size() >= 2) {
    texts.push_back(fmt::format("{} {} {}", file_type, keywords[0], keywords[1]));
  }
  if (!keywords.empty()) {
    std::string single = fmt::format("{} {}", file_type, keywords[0]);
    if (std::find(texts.begin(), texts.end(), single) == texts.end()) {
      texts.push_back(std::move(single));
    }
  }
  // The first two texts are equal when the query is already its two keywords in this order, as for
  // "night red"; one request is enough.
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  return texts;
}

// The pages come as an object's members, so the search order has to be restored from each page's
// `index`. The returned pointers lead into `pages`, which must outlive them.
std::vector<const Json*> wikimedia_pages_by_index(const Json& pages) {
  std::vector<std::pair<std::string_view, const Json*>> named;
  for (auto it = pages.begin(); it != pages.end(); ++it) named.emplace_back(it.key(), &it.value());
  // Fixes the order of pages with equal or missing `index`, as the stable sort below keeps it.
  std::sort(named.begin(), named.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  const auto index_of = [](const Json* page) {
    const Json* index = JsonMember(*page, "index");
    // The conversion cannot overflow, since `SignedId` passes only what fits 64 signed bits. A
    // page without an index sorts last.
    if (auto id = SignedId(index)) return std::stoll(*id);
    return std::numeric_limits<long long>::max();
  };
  std::stable_sort(named.begin(), named.end(), [&index_of](const auto& a, const auto& b) {
    return index_of(a.second) < index_of(b.second);
  });
  std::vector<const Json*> ordered;
  for (const auto& [name, page] : named) ordered.push_back(page);
  return ordered;
}

std::string decode_html_entities(const Json& extmetadata, std::string_view key) {
  const Json* entry = json_object(extmetadata, key);
  if (entry == nullptr) return "";
  auto value = json_text(*entry, "value");
  if (!value) return "";
  std::string text;
  bool in_markup = false;
  // Everything from "<" to the next ">" is dropped, or to the end when none follows; a ">" on its
  // own goes too.
  for (const char c : *value) {
    if (in_markup) {
      if (c == '>') in_markup = false;
    } else if (c == '<') {
      in_markup = true;
    } else if (c != '>') {
      text += c;
    }
  }
  // Markup is removed before the entities are decoded; the other way round, an escaped "&lt;b&gt;"
  // would turn into a tag and be stripped.
  ReplaceAll(text, "&amp;", "&");
  ReplaceAll(text, "&lt;", "<");
  ReplaceAll(text, "&gt;", ">");
  ReplaceAll(text, "&quot;", "\"");
  ReplaceAll(text, "&#39;", "'");
  ReplaceAll(text, "&nbsp;", " ");
  std::string collapsed;
  for (std::string_view word : split_words(text)) {
    if (!collapsed.empty()) collapsed += ' ';
    collapsed += word;
  }
  return collapsed;
}

// "File:Red fox.webm" gives "Red fox". The last dot cuts, so "a.b.jpg" gives "a.b"; a title
// without a dot stays whole.
std::string wikimedia_file_name(std::string_view title) {
  if (title.starts_with("File:")) title.remove_prefix(5);
  const std::size_t dot = title.rfind('.');
  return std::string(dot == std::string_view::npos ? title : title.substr(0, dot));
}

std::optional<GatewayPageRef> gateway_page_ref(const Json& result) {
  auto title = json_text(result, "title");
  if (!title) return std::nullopt;
  GatewayPageRef ref;
  // Must precede the move below, because the title also serves as the id when there is no usable
  // number.
  ref.id = SignedId(JsonMember(result, "id")).value_or(*title);
  ref.title = std::move(*title);
  return ref;
}

std::string file_page_url(const Json& answer) {
  auto url = json_text(answer, "file_description_url");
  if (!url) return "";
  // An address that opens with two slashes has no scheme, so "https:" goes in front; others are
  // returned unchanged.
  if (url->size() >= 2 && url->starts_with("//")) return "https:" + *url;
  return *url;
}

// Every failure answers none, so the caller loses one hit and not the search. `title` must have
// passed `has_dot_segment`: the encoding keeps slashes and dots, and a ".." segment would change
// the path.
std::optional<WikimediaFileInfo> wikimedia_file_info(const StockProviderContext& context,
                                                     std::string_view title) {
  constexpr std::uint64_t kFileTimeoutSecs = 20;
  const ProviderRequest request =
      Request(context.bases.Url("wikimedia-gateway", "/core/v1/commons/file") + "/" +
                  encode_path_segment(title),
              kStockFollowUpCap, kFileTimeoutSecs);
  auto answer = provider_get_json(context, request);
  if (!answer) return std::nullopt;
  const Json* original = json_object(*answer, "original");
  if (original == nullptr) return std::nullopt;
  auto url = json_text(*original, "url");
  if (!url) return std::nullopt;
  WikimediaFileInfo info;
  const auto media = json_text(*original, "mediatype");
  info.is_video = media && media->size() == 5 && LowercaseUnicode(*media) == "video";
  std::optional<std::string> preferred;
  if (const Json* rendition = json_object(*answer, "preferred")) preferred = json_text(*rendition, "url");
  info.thumb_url = preferred.value_or(*url);
  info.full_url = std::move(*url);
  info.width = json_count(*original, "width");
  info.height = json_count(*original, "height");
  info.duration = json_number(*original, "duration");
  info.source_url = file_page_url(*answer);
  return info;
}

Result<std::vector<StockItem>> search_wikimedia(const StockProviderContext& context,
                                                const StockSearchParams& params) {
  const bool videos = params.kind == "video";
  // Between 1 and 50 files per request. With 24 per page, page 3 starts at offset 48.
  const std::uint32_t limit = params.per_page == 0 ? 1 : std::min<std::uint32_t>(params.per_page, 50);
  const Wanted wanted{videos, limit, params.page == 0 ? 0 : (params.page - 1) * limit,
                      videos ? "video" : "image"};
  const std::vector<std::string> texts =
      wikimedia_queries(params.query, videos ? "filetype:video" : "filetype:bitmap");

  std::optional<std::string> first_failure;
  for (const std::string& text : texts) {
    auto hits = ActionSearch(context, text, wanted);
    if (!hits) {
      first_failure = hits.error().message;
      break;
    }
    if (!hits->empty()) return hits;
  }
  if (!first_failure) return std::vector<StockItem>{};
  // A cancel can show up above as a failed request; without this test it would go on to the
  // gateway searches.
  if (context.cancel.IsCancelled()) return Fail("cancelled");
  for (const std::string& text : texts) {
    auto hits = GatewaySearch(context, text, wanted);
    if (!hits) {
      return Fail(fmt::format("{} - and the API gateway: {}", *first_failure, hits.error().message));
    }
    if (!hits->empty()) return hits;
  }
  return std::vector<StockItem>{};
}

}  // namespace rb
