/*
 * Checks the text rules that decide whether a note written for a scene becomes an editor line.
 * Splitting into words and finding numbers and phrases are tested first, on their own. Then
 * editor_line_for_note is tested on whole notes, where the kind before the colon picks the check
 * that the narration must pass. The calls share no state, so each table row stands alone.
 */
#include "story/note_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rb {
namespace {

using Tokens = std::vector<std::string>;

TEST(NoteChecks, Tokenizer) {
  struct Row {
    const char* name;
    std::string text;
    Tokens want;
  };
  // A point, comma or colon stays inside a word when it has a digit on both sides: 10:30 is one
  // word, x:2 is two. A percent sign stays with its number, a dollar sign is dropped. Lowering
  // ignores the place in the word, so a closing capital sigma does not take its final form, and
  // U+0130 turns into two code points.
  const Row rows[] = {
      {"the sentence", "It cost $3.5 million, or 45% of 1,000 units at 10:30.",
       {"it", "cost", "3.5", "million", "or", "45%", "of", "1,000", "units", "at", "10:30"}},
      {"marks not between digits", "a.b 3. .5 1,a x:2 3:", {"a", "b", "3", "5", "1", "a", "x", "2", "3"}},
      {"cedilla", "Façade", {"façade"}},
      {"sharp s", "STRAßE", {"straße"}},
      {"greek capitals without final sigma", "ΟΔΟΣ", {"οδοσ"}},
      {"superscript two", "x² m²", {"x²", "m²"}},
      {"U+00AA is a letter", "\u00AAb \u00A9c", {"\u00AAb", "c"}},
      {"no-break and em spaces", "a\u00A0b\u2003c", {"a", "b", "c"}},
      {"dotted capital I", "\u0130stanbul", {"i\u0307stanbul"}},
      {"apostrophe splits", "explorers' ship", {"explorers", "ship"}},
      {"empty", " ,. ", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(tokenize_words(row.text), row.want);
  }
}

// Joins phrases and values into one string, so a row checks their order and count as well.
// std::to_string writes six decimals, hence 45.000000.
std::string Mentions(std::string_view text) {
  std::string out;
  for (const NumberMention& mention : number_mentions(text)) {
    if (!out.empty()) out += "|";
    out += mention.phrase + "=" + std::to_string(mention.value);
  }
  return out;
}

TEST(NoteChecks, NumberMentions) {
  struct Row {
    std::string text;
    std::string want;
  };
  // Whole values from 1,000 to 2,000 give no mention in these rows however they are written (1998,
  // 1,500, 2 thousand), and neither does a bare "one" or a day such as march 3. But "three march"
  // keeps its 3, and "may 40" its 40, which is no day. In 1e5 the letter is skipped and the digits
  // read as 15. Four hundred nines exceed the range of a double and give nothing.
  const Row rows[] = {
      {"It cost $3.5 million, or 45% of 1,000 units at 10:30.",
       "3.5 million=3500000.000000|45%=45.000000"},
      {"In 1998 twenty five men left", "twenty five=25.000000"},
      {"On march 3 they met", ""},
      {"3 march", ""},
      {"march three", ""},
      {"three march", "three=3.000000"},
      {"one", ""},
      {"one hundred", "one hundred=100.000000"},
      {"nineteen eighty four", ""},
      {"nineteen", "nineteen=19.000000"},
      {"the 5th time", "5th=5.000000"},
      {"45% of them", "45%=45.000000"},
      {"1e5 cells", "1e5=15.000000"},
      {std::string(400, '9') + " stars", ""},
      {"two hundred thousand people", "two hundred thousand=200000.000000"},
      {"twenty five", "twenty five=25.000000"},
      {"1,500 workers and 2,000 more", ""},
      {"1.2.3 and 1.500", "1.500=1.500000"},
      {"2 thousand", ""},
      {"2.5 billion", "2.5 billion=2500000000.000000"},
      {"ten twenty", ""},
      {"may 40", "40=40.000000"},
      {"sixty seven thousand", "sixty seven thousand=67000.000000"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text.substr(0, 40));
    EXPECT_EQ(Mentions(row.text), row.want);
  }
}

TEST(NoteChecks, PhraseTests) {
  // Words must follow one another: the text splits into the, door, it, was, open, so "door was" is
  // not found there.
  EXPECT_TRUE(phrase_in_text("The Door", "the door, it was open"));
  EXPECT_FALSE(phrase_in_text("door was", "the door, it was open"));
  EXPECT_FALSE(phrase_in_text(" ", "anything"));
  struct Row {
    const char* phrase;
    const char* text;
    bool want;
  };
  // A break is the end of the text or a mark such as a full stop, exclamation mark or dash right
  // after the phrase; a closing quote or bracket alone is not one. A later occurrence can pass
  // when the first does not. Spaces in the phrase do not match hyphens in the text.
  const Row rows[] = {
      {"the door was open", "He came back. The door was open.", true},
      {"the door was open", "The door was open all night", false},
      {"was open", "It was open", true},
      {"was open", "It was open.\u201D and then", true},
      {"was open", "It was open\u201D and then", false},
      {"was open", "\"It was open!\") he said", true},
      {"was open", "It was open) he said", false},
      {"was open", "It was open\u2014 he said", true},
      {"rock and roll", "pure rock-and-roll.", false},
      {"pure rock and roll", "pure rock-and-roll.", false},
      {"", "anything", false},
      {"open", "open wide, open.", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(phrase_ends_at_break(row.phrase, row.text), row.want);
  }
  EXPECT_EQ(note_kind(" map : Rome"), "map");
  EXPECT_EQ(note_kind(" no colon "), "no colon");
}

TEST(NoteChecks, EditorLineForNote) {
  // "figures" is listed so that its row below fails because no rule handles the kind, not because
  // the palette lacks it.
  const std::vector<std::string> all = {"chart", "map", "timeline", "motion-graphic", "figures"};
  struct Row {
    const char* name;
    std::optional<std::string> note;
    std::string narration;
    std::string context;
    std::vector<std::string> palette;
    std::optional<std::string> want;
  };
  // A chart needs its number spoken, compared by value: 49,000 is not 49, but five equals 5. A
  // card must end at a break and needs motion-graphic in the palette; with a number in it, it
  // becomes a chart or nothing. In a map, the first place may come from the context, later ones
  // must be spoken, so Spain drops out of the list. A timeline needs two dates: 1914 and 1918
  // pass, while may 1914 gives one, as does march with days 5 and 12.
  const Row rows[] = {
      {"no note", std::nullopt, "x", "", all, std::nullopt},
      {"no colon", "chart 49 ships", "49 ships", "", all, std::nullopt},
      {"chart same value", "chart: 49,000 residents", "It has 49,000 people", "", all,
       "chart: 49,000 residents"},
      {"chart other value", "chart: 49,000 residents", "It has 49 people", "", all, std::nullopt},
      {"chart below three", "chart: 2 ships", "2 ships", "", all, std::nullopt},
      {"chart spoken and digits", "chart: \"five languages\"", "She spoke 5 languages", "", all,
       "chart: five languages"},
      {"chart wrong case", "Chart: 49 ships", "49 ships", "", all, std::nullopt},
      {"chart not in palette", "chart: 49 ships", "49 ships", "", {"map"}, std::nullopt},
      {"card at a break", "card: the door was open", "He came back. The door was open.", "", all,
       "card: \"the door was open\""},
      {"card not at a break", "card: the door was open", "The door was open all night", "", all,
       std::nullopt},
      {"card too short", "card: open", "It was open.", "", all, std::nullopt},
      {"card too long", "card: a b c d e f g h i j k", "a b c d e f g h i j k", "", all, std::nullopt},
      {"card without motion-graphic", "card: was open", "It was open.", "", {"chart"}, std::nullopt},
      {"card with a number goes to chart", "card: lost 300 ships", "They lost 300 ships.", "", all,
       "chart: lost 300 ships"},
      {"card with a number without chart", "card: lost 300 ships", "They lost 300 ships.", "",
       {"motion-graphic"}, std::nullopt},
      {"map from the context", "map: Paris to Vienna", "He reached Vienna", "He left Paris by train",
       all, "map: Paris to Vienna"},
      {"map only in the context", "map: Paris to Vienna", "He rested", "He left Paris", all,
       std::nullopt},
      {"map first place only in context", "map: Vienna to Paris", "He reached Vienna",
       "He left Paris", all, "map: Vienna"},
      {"map list", "map: France, Spain & Italy; Greece", "France and Italy and Greece", "", all,
       "map: France, Italy, Greece"},
      {"map and", "map: France and Spain", "France and Spain", "", all, "map: France, Spain"},
      // " TO " is no separator: the whole text is one place.
      {"map case-sensitive split", "map: Paris TO Vienna", "Paris to Vienna", "", all,
       "map: Paris TO Vienna"},
      {"timeline two years", "timeline: the war years", "From 1914 to 1918", "", all,
       "timeline: the war years"},
      {"timeline may", "timeline: the war years", "In may 1914", "", all, std::nullopt},
      {"timeline months", "timeline: spring", "In march 5 1999 and june", "", all,
       "timeline: spring"},
      {"timeline one month with days", "timeline: x", "On march 5 12", "", all, std::nullopt},
      {"unknown kind", "figures: knights", "knights", "", all, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(editor_line_for_note(row.note, row.narration, row.context, row.palette), row.want);
  }
}

}  // namespace
}  // namespace rb
