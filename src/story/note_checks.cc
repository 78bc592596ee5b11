/*
 * Pulls words, amounts and dates out of narration and uses them to decide whether an editor note
 * may become a scene's line. The matching rests on tokenize_words: both sides of a comparison pass
 * through it, so letter case and spacing make no difference. editor_line_for_note splits the note
 * at its first colon, looks for the kind in the palette and then asks the narration for proof: a
 * place for a map, a phrase for a card, an amount for a chart, two dates for a timeline. No state
 * is kept between calls.
 */
#include "story/note_checks.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include <unicode/uchar.h>

#include "core/text.h"
#include "core/util.h"

namespace rb {
namespace {

struct WordValue {
  std::string_view word;
  double value;
};

// Holds the teens as well, so code that wants a single digit after a tens word must also test for
// a value below 10.
constexpr std::array<WordValue, 19> kUnits = {{
    {"one", 1},        {"two", 2},        {"three", 3},      {"four", 4},      {"five", 5},
    {"six", 6},        {"seven", 7},      {"eight", 8},      {"nine", 9},      {"ten", 10},
    {"eleven", 11},    {"twelve", 12},    {"thirteen", 13},  {"fourteen", 14}, {"fifteen", 15},
    {"sixteen", 16},   {"seventeen", 17}, {"eighteen", 18},  {"nineteen", 19},
}};
constexpr std::array<WordValue, 8> kTens = {{
    {"twenty", 20}, {"thirty", 30}, {"forty", 40}, {"fifty", 50},
    {"sixty", 60},  {"seventy", 70}, {"eighty", 80}, {"ninety", 90},
}};
constexpr std::array<WordValue, 4> kMultipliers = {{
    {"hundred", 100}, {"thousand", 1000}, {"million", 1000000}, {"billion", 1000000000},
}};
constexpr std::array<std::string_view, 12> kMonths = {
    "january", "february", "march",     "april",   "may",      "june",
    "july",    "august",   "september", "october", "november", "december"};

// Compares exactly, so the word has to be a lower-case token from tokenize_words.
template <std::size_t N>
std::optional<double> ValueOf(const std::array<WordValue, N>& table, std::string_view word) {
  for (const WordValue& row : table) {
    if (row.word == word) return row.value;
  }
  return std::nullopt;
}

bool IsMonth(std::string_view word) {
  return std::find(kMonths.begin(), kMonths.end(), word) != kMonths.end();
}

bool IsAsciiDigit(char32_t c) { return c >= '0' && c <= '9'; }

bool BelongsToWord(char32_t c) {
  if (c < 0x80) return IsAsciiAlnum(static_cast<char>(c)) || c == '%';
  // 170 is U+00AA, the first letter past ASCII, so this early answer loses no letter or digit.
  if (c < 170) return false;
  return IsUnicodeAlphanumeric(c);
}

void AppendLower(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += AsciiLower(static_cast<char>(c));
    return;
  }
  // One code point alone: the full mapping without the context rules
  // (final sigma) that lower-casing a whole word would apply.
  std::string one;
  AppendUtf8(one, c);
  out += LowercaseUnicode(one);
}

// The whole text as a decimal number; none for anything from_chars does not
// read to its end (or cannot hold).
std::optional<double> WholeDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  // "1.2.3" is read up to its second dot and therefore refused, as is a number too large for a
  // double.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Whole numbers from 1000 to 2099: 1999 is a year, 2100 and 1999.5 are not. An amount such as 1500
// counts as a year too.
bool IsYear(double value) {
  return value >= 1000 && value < 2100 && value == std::floor(value);
}

// Splits at every occurrence of `separator`.
std::vector<std::string> SplitAt(std::string_view text, std::string_view separator) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // N separators give N + 1 pieces, empty ones included. The separator must not be empty, or start
  // would never advance and the loop would not end.
  for (;;) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, at - start));
    start = at + separator.size();
  }
}

// Keeps the places of a map note that the narration names. The starting point of a journey may
// come from the earlier scenes instead: "Paris to Vienna" holds when this scene says only Vienna
// and the context says Paris.
std::optional<std::string> MapLine(std::string_view what, std::string_view narration,
                                   std::string_view context) {
  std::vector<std::string> places;
  std::string piece;
  const auto flush_piece = [&places](std::string_view text) {
    // Cuts a piece at " to " and each leg at " and ", so "Paris, Rome and Vienna" arrives here as
    // two pieces and yields three places.
    for (const std::string& leg : SplitAt(text, " to ")) {
      for (const std::string& part : SplitAt(leg, " and ")) {
        const std::string_view trimmed = TrimWhiteSpace(part);
        if (!trimmed.empty()) places.emplace_back(trimmed);
      }
    }
  };
  for (const char c : what) {
    if (c == ',' || c == '&' || c == ';') {
      flush_piece(piece);
      piece.clear();
    } else {
      piece += c;
    }
  }
  // The text after the last separator has no mark behind it to flush it.
  flush_piece(piece);

  const bool journey = what.find(" to ") != std::string_view::npos;
  std::vector<std::string> kept;
  bool in_narration = false;
  for (std::size_t k = 0; k < places.size(); ++k) {
    if (phrase_in_text(places[k], narration)) {
      kept.push_back(places[k]);
      in_narration = true;
    } else if (k == 0 && journey && phrase_in_text(places[k], context)) {
      // Leaves in_narration alone: a place known from the context cannot carry the line by itself.
      kept.push_back(places[k]);
    }
  }
  if (!in_narration) return std::nullopt;
  // With one place left there is no journey to show: "Paris to Vienna" with Paris unproved becomes
  // "map: Vienna".
  const std::string_view separator = journey && kept.size() >= 2 ? " to " : ", ";
  return "map: " + JoinTexts(kept, separator);
}

// Counts mentions of dates, not distinct ones: the same year said twice gives two. A month and the
// numbers after it are one date, so "March 3, 1848" counts once.
std::size_t DateCount(std::string_view narration) {
  const std::vector<std::string> tokens = tokenize_words(narration);
  std::size_t dates = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    if (token.size() == 4 && std::all_of(token.begin(), token.end(),
                                         [](char c) { return c >= '0' && c <= '9'; })) {
      // Four ASCII digits always fit an int, so stoi cannot throw here.
      const int value = std::stoi(token);
      if (value >= 1000 && value < 2100) ++dates;
    } else if (IsMonth(token) && token != "may") {
      ++dates;
      // Swallows the day and year behind the month, which would otherwise let 1848 count as a
      // second date.
      while (i + 1 < tokens.size() && !tokens[i + 1].empty() &&
             std::all_of(tokens[i + 1].begin(), tokens[i + 1].end(),
                         [](char c) { return c >= '0' && c <= '9'; })) {
        ++i;
      }
    }
  }
  return dates;
}

bool IsBreakMark(char32_t c) {
  return c == '.' || c == ',' || c == ';' || c == ':' || c == '!' || c == '?' || c == U'\u2014' ||
         c == '-';
}

// Marks that can stand after the punctuation of a sentence; TextWords strips them to reach the
// mark beneath.
bool IsClosingMark(char32_t c) {
  return c == '"' || c == '\'' || c == ')' || c == U'\u201D' || c == U'\u2019';
}

// One word of the text as split_words cuts it, kept with the character it ends on, which
// tokenizing alone would lose.
struct TextWord {
  std::string text;  // its tokens joined by single spaces
  // The last character of the word, often just a letter; it matters only when IsBreakMark accepts
  // it.
  char32_t end_mark = ' ';
};

// For a piece such as Vienna followed by a full stop and a closing quote, the quote is stripped,
// and the result is the text "vienna" with the end mark '.'.
std::vector<TextWord> TextWords(std::string_view text) {
  std::vector<TextWord> words;
  for (const std::string_view piece : split_words(text)) {
    std::vector<std::string> tokens = tokenize_words(piece);
    if (tokens.empty()) continue;
    std::vector<char32_t> chars;
    for (std::size_t i = 0; i < piece.size();) chars.push_back(NextChar(piece, i));
    while (!chars.empty() && IsClosingMark(chars.back())) chars.pop_back();
    words.push_back({JoinSkippingLeadingEmpty(tokens, " "), chars.empty() ? U' ' : chars.back()});
  }
  return words;
}

}  // namespace

std::optional<std::size_t> find_token_run(const std::vector<std::string>& tokens,
                                          const std::vector<std::string>& run) {
  // An empty run would match at position 0, so it is turned away here.
  if (run.empty() || run.size() > tokens.size()) return std::nullopt;
  for (std::size_t p = 0; p + run.size() <= tokens.size(); ++p) {
    if (std::equal(run.begin(), run.end(), tokens.begin() + static_cast<std::ptrdiff_t>(p))) {
      return p;
    }
  }
  return std::nullopt;
}

std::vector<std::string> tokenize_words(std::string_view text) {
  // Decoded to code points first, because the rule for '.', ',' and ':' looks at the neighbour on
  // each side.
  std::vector<char32_t> chars;
  for (std::size_t i = 0; i < text.size();) chars.push_back(NextChar(text, i));
  std::vector<std::string> tokens;
  std::string current;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    bool belongs = BelongsToWord(c);
    // Keeps "3.5", "1,000" and "10:30" whole, while the full stop in "in 3. Then" ends its token.
    // Apostrophes and hyphens are not covered, so "twenty-five" becomes two tokens.
    if (!belongs && (c == '.' || c == ',' || c == ':')) {
      belongs = i > 0 && i + 1 < chars.size() && IsAsciiDigit(chars[i - 1]) &&
                IsAsciiDigit(chars[i + 1]);
    }
    if (belongs) {
      AppendLower(current, c);
    } else if (!current.empty()) {
      tokens.push_back(std::move(current));
      // Brings the moved-from string back to a known empty state before it is used again.
      current.clear();
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

// Walks the tokens once; each branch moves i past everything it used, so no word is counted in two
// amounts.
std::vector<NumberMention> number_mentions(std::string_view text) {
  const std::vector<std::string> tokens = tokenize_words(text);
  std::vector<NumberMention> out;
  const auto after_month = [&tokens](std::size_t i) { return i > 0 && IsMonth(tokens[i - 1]); };
  std::size_t i = 0;
  while (i < tokens.size()) {
    const std::string& token = tokens[i];
    // A colon survives only between digits, so such a token is a clock time like "10:30" and no
    // amount.
    if (token.find(':') != std::string::npos) {
      ++i;
      continue;
    }
    // tokenize_words returns no empty tokens, so reading the first character is within bounds.
    if (token[0] >= '0' && token[0] <= '9') {
      std::string digits;
      // Drops thousands commas, percent signs and letters: "1,000" reads as 1000, "50%" as 50 and
      // "20th" as 20. The phrase keeps the token as it was said.
      for (const char c : token) {
        if ((c >= '0' && c <= '9') || c == '.') digits += c;
      }
      while (!digits.empty() && digits.back() == '.') digits.pop_back();
      const std::optional<double> read = WholeDecimal(digits);
      std::size_t next = i + 1;
      if (!read) {
        i = next;
        continue;
      }
      NumberMention mention{token, *read};
      bool multiplied = false;
      if (i + 1 < tokens.size()) {
        // "3 million" becomes one mention with the value 3000000, and next skips the multiplier
        // word.
        if (const std::optional<double> times = ValueOf(kMultipliers, tokens[i + 1])) {
          mention.phrase += " " + tokens[i + 1];
          mention.value *= *times;
          multiplied = true;
          next = i + 2;
        }
      }
      // Covers both orders, "March 3" and "3 March". The limit of 31 lets "March 40" through as an
      // amount, and a multiplied number before a month, as in "3 million March", is not taken for
      // a day.
      const bool date = (after_month(i) && mention.value <= 31) ||
                        (!multiplied && i + 1 < tokens.size() && IsMonth(tokens[i + 1]));
      if (std::isfinite(mention.value) && !date && !IsYear(mention.value)) {
        out.push_back(std::move(mention));
      }
      i = next;
      continue;
    }
    const std::optional<double> unit = ValueOf(kUnits, token);
    const std::optional<double> tens = ValueOf(kTens, token);
    // A spoken year: in "nineteen eighty four" 19 is followed by a tens word, so both are skipped,
    // and the "four" behind them as well.
    if (unit && *unit >= 10 && i + 1 < tokens.size() && ValueOf(kTens, tokens[i + 1])) {
      i += 2;
      if (i < tokens.size()) {
        if (const std::optional<double> last = ValueOf(kUnits, tokens[i]); last && *last < 10) ++i;
      }
      continue;
    }
    if (unit || tens) {
      const std::size_t first = i;
      double value = unit ? *unit : *tens;
      std::vector<std::string> parts = {token};
      ++i;
      if (tens && i < tokens.size()) {
        // Adds 5 to 20 for "twenty five". A word worth 10 or more is left to start a mention of
        // its own.
        if (const std::optional<double> small = ValueOf(kUnits, tokens[i]); small && *small < 10) {
          value += *small;
          parts.push_back(tokens[i]);
          ++i;
        }
      }
      // Multipliers stack: "three hundred thousand" is 3 * 100 * 1000 = 300000.
      while (i < tokens.size()) {
        const std::optional<double> times = ValueOf(kMultipliers, tokens[i]);
        if (!times) break;
        value *= *times;
        parts.push_back(tokens[i]);
        ++i;
      }
      // A lone "one" is often a pronoun, so the value 1 is dropped, while "one hundred" stays as
      // 100. "March three" is a date.
      if (value != 1 && !(after_month(first) && value <= 31)) {
        out.push_back({JoinSkippingLeadingEmpty(parts, " "), value});
      }
      continue;
    }
    ++i;
  }
  return out;
}

bool phrase_in_text(std::string_view phrase, std::string_view text) {
  const std::string p = JoinSkippingLeadingEmpty(tokenize_words(phrase), " ");
  if (p.empty()) return false;
  // The spaces at both ends make the search match whole tokens, including the first and last:
  // "art" is not found in "start".
  const std::string t = " " + JoinSkippingLeadingEmpty(tokenize_words(text), " ") + " ";
  return t.find(" " + p + " ") != std::string::npos;
}

bool phrase_ends_at_break(std::string_view phrase, std::string_view text) {
  const std::vector<std::string> run = tokenize_words(phrase);
  if (run.empty()) return false;
  const std::vector<TextWord> words = TextWords(text);
  for (std::size_t j = 0; j + run.size() <= words.size(); ++j) {
    bool equal = true;
    for (std::size_t k = 0; k < run.size() && equal; ++k) equal = words[j + k].text == run[k];
    if (!equal) continue;
    const std::size_t end = j + run.size();
    // The end of the text counts as a break even without a mark. An occurrence in mid-clause does
    // not settle the matter, since a later one may still end at a break.
    if (end == words.size() || IsBreakMark(words[end - 1].end_mark)) return true;
  }
  return false;
}

std::string note_kind(std::string_view note) {
  // Without a colon find gives npos, and substr then takes the whole note.
  return std::string(TrimWhiteSpace(note.substr(0, note.find(':'))));
}

std::optional<std::string> editor_line_for_note(const std::optional<std::string>& note,
                                                std::string_view narration,
                                                std::string_view context,
                                                const std::vector<std::string>& palette) {
  if (!note) return std::nullopt;
  const std::size_t colon = note->find(':');
  // Stricter than note_kind: a note without a colon has a kind there but yields no line here.
  if (colon == std::string::npos) return std::nullopt;
  const std::string kind(TrimWhiteSpace(std::string_view(*note).substr(0, colon)));
  // A view into the note, which outlives this call. The quotes around it are stripped below so
  // that a card can add its own pair without doubling them.
  std::string_view what = TrimWhiteSpace(std::string_view(*note).substr(colon + 1));
  while (!what.empty() && what.front() == '"') what.remove_prefix(1);
  while (!what.empty() && what.back() == '"') what.remove_suffix(1);

  if (kind == "map") {
    if (!HoldsText(palette, "map")) return std::nullopt;
    return MapLine(what, narration, context);
  }
  if (kind == "card") {
    if (!HoldsText(palette, "motion-graphic")) return std::nullopt;
    const std::size_t words = tokenize_words(what).size();
    if (words < 2 || words > 10) return std::nullopt;
    // Being said is not enough: the phrase must also finish where the speech pauses, so one cut
    // off in mid-clause is refused.
    if (!phrase_in_text(what, narration) || !phrase_ends_at_break(what, narration)) {
      return std::nullopt;
    }
    // A card that states an amount, such as "five languages", is turned into a chart, or dropped
    // when the palette has no chart.
    if (number_mentions(what).empty()) return "card: \"" + std::string(what) + "\"";
    if (HoldsText(palette, "chart")) return "chart: " + std::string(what);
    return std::nullopt;
  }
  if (kind == "chart") {
    if (!HoldsText(palette, "chart")) return std::nullopt;
    const std::vector<NumberMention> said = number_mentions(narration);
    // One shared amount of 3 or more is enough. Values are compared rather than wording, so "5
    // languages" is borne out by a narration that says "five".
    for (const NumberMention& mention : number_mentions(what)) {
      if (mention.value < 3) continue;
      if (std::any_of(said.begin(), said.end(),
                      [&mention](const NumberMention& s) { return s.value == mention.value; })) {
        return "chart: " + std::string(what);
      }
    }
    return std::nullopt;
  }
  if (kind == "timeline") {
    // The narration has to hold two dates; the note's own wording is not compared with it.
    if (!HoldsText(palette, "timeline") || DateCount(narration) < 2) return std::nullopt;
    return "timeline: " + std::string(what);
  }
  return std::nullopt;
}

}  // namespace rb
