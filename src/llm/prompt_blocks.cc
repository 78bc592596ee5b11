/*
 * Supplies fixed prompt texts and the small text rules that go with them when shots are described
 * to a model. Bible text is parsed into two id lists, cast members become bullet lines inside a
 * ready-made block, and a wordy stock query is cut at punctuation, stripped at word edges and
 * thinned of stop words. Malformed or blank input leads to an empty result or to the trimmed
 * original, not to an error. The functions share only constant data, so they can be called in any
 * order.
 */
#include "llm/prompt_blocks.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "core/text.h"
#include "core/util.h"
#include "llm/reply.h"

namespace rb {

// The adjacent raw literals join into one string with nothing between them, and they break in the
// middle of words. A space at a seam therefore has to stand inside one of the two pieces, and a
// line break typed inside a piece would become part of the prompt.
const std::string_view SHOT_EDITOR_BRIEF =
    R"txt(You are the editor of a narrated video, deciding what is on screen while each line is spok)txt"
    R"txt(en. For every scene you return a list of shots. A scene may be one shot held for the whole)txt"
    R"txt( line, or several cutting inside it. Choose each shot's footage type only from the footage)txt"
    R"txt( types you are given, on what the line actually needs, and write its "visual" exactly the )txt"
    R"txt(way that footage type asks for — an image description, a stock search query and on-screen )txt"
    R"txt(text are three different things, never interchangeable. Cut for a reason. A new shot earns)txt"
    R"txt( its place when the line turns to a new subject, a new place, or a new beat — never on a f)txt"
    R"txt(ixed rhythm, and never to use up a shot budget. Holding one strong image across a whole li)txt"
    R"txt(ne is the right answer where that scene asks for a single shot; where it asks for more, it)txt"
    R"txt( needs that many genuinely different pictures, because no one picture can stay on screen f)txt"
    R"txt(or the whole of a long line. A shot is placed on the words, not on a share of the time: it)txt"
    R"txt( comes on screen at the word where the line turns to what it shows, and stays until the ne)txt"
    R"txt(xt shot's word.Hold the video together: keep palette and lighting consistent across ai-ima)txt"
    R"txt(ge shots, keep a recurring character looking the same wherever they appear, never put a pe)txt"
    R"txt(rson in a shot the line does not call for, light every ai-image so its subject is clearly )txt"
    R"txt(visible (daylight, bright interiors, golden hour and well-lit rooms by default; night, can)txt"
    R"txt(dlelight, dim or low-key light only when the line itself is about darkness or the video's )txt"
    R"txt(look is a dark one, and even then keep the subject lit), and never name an art style — the)txt"
    R"txt( project's own style is applied afterwards. Use only standard ASCII, and never ask for tex)txt"
    R"txt(t inside a picture (motion-graphic text excepted, since there the text IS the picture).)txt";

const std::string_view VOICE_OVER_RULE =
    R"txt(The narration is a voice-over, not a person on screen: never invent a narrator, host, spea)txt"
    R"txt(ker or protagonist to act it out. Put a person in a shot only when the line is about a per)txt"
    R"txt(son, or about something a person has to be seen doing; otherwise show the subject itself, )txt"
    R"txt(the object, place, event or idea the line is about. A script that tells a story about peop)txt"
    R"txt(le shows them where the story puts them; a script that talks to the viewer about ideas nee)txt"
    R"txt(ds no face in most shots.)txt";

const std::string_view STOCK_QUERY_INSTRUCTION =
    R"txt(a SHORT stock-footage search query of 2-5 concrete nouns (e.g. "stormy ocean cliff") — key)txt"
    R"txt(words only, no style adjectives, no sentences)txt";

// Entries are compared with a lower-cased word, so one containing a capital could not match. The
// array size is part of the type here and in the header: adding a word means changing both
// numbers, while removing one without doing so leaves an empty entry at the end.
const std::array<std::string_view, 60> STOCK_STOP_WORDS = {
    "a",       "an",       "the",        "of",       "and",        "or",          "with",
    "beside",  "against",  "on",         "in",       "at",         "into",        "onto",
    "over",    "under",    "between",    "while",    "as",         "by",          "for",
    "from",    "to",       "its",        "their",    "is",         "are",         "stays",
    "appears", "clean",    "clear",      "simple",   "graphic",    "composition", "subtle",
    "soft",    "warm",     "cool",       "muted",    "restrained", "cinematic",   "dramatic",
    "moody",   "vivid",    "accents",    "accent",   "highlights", "details",     "tones",
    "light",   "lighting", "glow",       "contrast", "navy",       "cream",       "amber",
    "teal",    "golden",   "background", "backdrop",
};

namespace {

// Gathers the "id" strings of one array member, passing over entries that are not objects or have
// no usable id, so one bad entry does not cost the others. Duplicates are kept.
std::vector<std::string> IdsOf(const Json& object, const char* member) {
  std::vector<std::string> ids;
  auto it = object.find(member);
  if (it == object.end() || !it->is_array()) return ids;
  for (const Json& entry : *it) {
    if (!entry.is_object()) continue;
    auto id = entry.find("id");
    if (id == entry.end()) continue;
    // Trimming happens inside json_string_value; ReadShots reads a shot's "loc" through the same
    // function, so stray spaces on either side do not prevent a match.
    if (std::optional<std::string> text = json_string_value(*id)) ids.push_back(std::move(*text));
  }
  return ids;
}

// Letters and digits in the Unicode sense: the Alphabetic property or a
// numeric general category, so "²" and "½" count as digits.
bool KeepsInQuery(char32_t c) {
  // Hyphen and apostrophe count as part of a word even at its edge, so "-fog" keeps its hyphen.
  if (c == '-' || c == '\'') return true;
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Narrows the view from both ends to the first and last character worth keeping; punctuation
// between them stays. "(rock'n'roll!)" becomes "rock'n'roll", and a word made only of punctuation
// becomes empty. The result points into the caller's text.
std::string_view StripEdges(std::string_view word) {
  std::size_t begin = 0;
  while (begin < word.size()) {
    std::size_t next = begin;
    if (KeepsInQuery(NextChar(word, next))) break;
    begin = next;
  }
  std::size_t end = word.size();
  while (end > begin) {
    // UTF-8 continuation bytes look like 10xxxxxx, so the step back goes on until it meets a lead
    // byte. Testing the last byte alone would split a multi-byte letter such as "é" and judge a
    // fragment of it.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(word[start]) & 0xC0) == 0x80) --start;
    std::size_t probe = start;
    if (KeepsInQuery(NextChar(word, probe))) break;
    end = start;
  }
  return word.substr(begin, end - begin);
}

bool IsStopWord(std::string_view word) {
  const std::string lower = LowercaseUnicode(word);
  return std::find(STOCK_STOP_WORDS.begin(), STOCK_STOP_WORDS.end(), lower) !=
         STOCK_STOP_WORDS.end();
}

}  // namespace

// A missing bible, text that does not parse and a bible that is not an object all give the same
// empty lists, so callers cannot tell these cases apart.
BibleIds bible_cast_and_places(const std::optional<std::string>& bible) {
  BibleIds ids;
  if (!bible) return ids;
  Result<Json> value = ParseJson(*bible);
  if (!value || !value->is_object()) return ids;
  ids.location_ids = IdsOf(*value, "locations");
  ids.character_ids = IdsOf(*value, "characters");
  return ids;
}

std::optional<std::string> cast_line(const CastMember& member) {
  const std::string_view name = TrimWhiteSpace(member.name);
  if (name.empty()) return std::nullopt;
  const std::string_view description = TrimWhiteSpace(member.description);
  if (description.empty()) return "- " + std::string(name);
  return "- " + std::string(name) + ": " + std::string(description);
}

// Members with a blank name are left out, and the usage rule is added only if at least one line
// remains. The block closes with its own blank line, so a caller can append the next paragraph
// directly, even when the block is empty.
std::string recurring_characters_block(const std::vector<CastMember>& cast) {
  std::vector<std::string> lines;
  for (const CastMember& member : cast) {
    if (std::optional<std::string> line = cast_line(member)) lines.push_back(std::move(*line));
  }
  if (lines.empty()) return "";
  std::string block = "Recurring characters:\n";
  for (const std::string& line : lines) block += line + "\n";
  block +=
      "Put one of them in an ai-image shot only when the line is about them; every other shot "
      "leaves them out. When they do appear, call them by name exactly as written above, never "
      "\"the man\" or \"she\", and do not describe how they look; their appearance is applied "
      "later.\n\n";
  return block;
}

bool is_stock_footage(std::string_view footage) {
  return footage == "stock-image" || footage == "stock-video";
}

// Example: "stormy ocean cliff with crashing waves under dark clouds" has nine words, so it is
// shortened: "with" and "under" are dropped, five words are kept and the result is "stormy ocean
// cliff crashing waves".
std::string tidy_stock_query(std::string_view query) {
  // A comma sends even a short query through the shortening: "fog, harbor" comes out as "fog".
  if (split_words(query).size() <= 6 && query.find(',') == std::string_view::npos) {
    return std::string(TrimWhiteSpace(query));
  }
  // With no separator present, find_first_of gives npos and substr then takes the whole query. A
  // query that starts with a separator has an empty head and ends in the fallback below.
  const std::string_view head = query.substr(0, query.find_first_of(",;:.("));
  std::string out;
  int kept = 0;
  for (std::string_view word : split_words(head)) {
    // Edges go first so that a quoted or bracketed stop word is still recognised.
    const std::string_view stripped = StripEdges(word);
    if (stripped.empty() || IsStopWord(stripped)) continue;
    if (kept == 5) break;
    if (kept > 0) out += ' ';
    out += stripped;
    ++kept;
  }
  // Without this fallback a head of nothing but stop words would give an empty search: "a moody,
  // stormy cliff" has the head "a moody", keeps no word and is returned whole.
  if (kept == 0) return std::string(TrimWhiteSpace(query));
  return out;
}

}  // namespace rb
