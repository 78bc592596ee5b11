#include "render/caption_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/text.h"
#include "render/words.h"

namespace rb {
// Named apart: the test files of a binary are compiled in batches.
namespace caption_layout_test {
namespace {

namespace fs = std::filesystem;
const fs::path kFonts = fs::path(RB_RUNTIME_DIR) / "fonts";

// The lines of a layout as text, joined by '|'; a space where one goes
// between two words on a line.
std::string LinesText(const CaptionWords& words, const CaptionLines& lines) {
  std::string out;
  for (std::size_t l = 0; l < lines.size(); ++l) {
    if (l > 0) out += '|';
    for (std::size_t p = 0; p < lines[l].size(); ++p) {
      const LinePiece& piece = lines[l][p];
      if (p > 0 && piece.begin == 0 && words.spaces[piece.word]) out += ' ';
      out += words.text[piece.word].substr(piece.begin, piece.end - piece.begin);
    }
  }
  return out;
}

// The words of `texts`, which must outlive them.
CaptionWords Words(const std::vector<std::string>& texts, bool pop = false) {
  CaptionWords words;
  words.text.assign(texts.begin(), texts.end());
  words.spaces = SpacesBefore(words.text);
  words.pop = pop;
  return words;
}

// The characters of a text, each a word of its own, as the offline voices
// cut Chinese.
std::vector<std::string> Characters(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    NextChar(text, i);
    out.emplace_back(text.substr(at, i - at));
  }
  return out;
}

std::vector<std::string> Split(const std::string& text, char by) {
  std::vector<std::string> out(1);
  for (char c : text) {
    if (c == by) {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

TEST(CaptionLayoutTest, FontMetrics) {
  const auto metrics = build_caption_font_metrics(kFonts / "DejaVuSans.ttf", 48);
  ASSERT_TRUE(metrics.has_value());
  EXPECT_EQ(metrics->units_per_em, 2048);
  EXPECT_EQ(metrics->font_size, 48);
  ASSERT_TRUE(metrics->advances.contains(U'0'));
  EXPECT_EQ(metrics->default_advance, metrics->advances.at(U'0'));
  EXPECT_FALSE(metrics->advances.contains(U'\u4E00'));
  EXPECT_EQ(measure_text(*metrics, "\xE4\xB8\x80"), metrics->default_advance);
  EXPECT_EQ(measure_text(*metrics, "i i"), 2 * metrics->advances.at(U'i') + metrics->advances.at(U' '));
  EXPECT_FALSE(build_caption_font_metrics(kFonts / "LICENSE-DejaVu.txt", 48));
  EXPECT_FALSE(build_caption_font_metrics(kFonts / "missing.ttf", 48));
}

// Without the faces libass falls back to: the font's own advances where it
// has the glyph, at libass's scale (the caption size over the face's ascent
// plus descent, 2,384 units in DejaVu Sans); where it has not, one em for a
// wide character and the default advance for any other. The estimate keeps
// 0.55 em a character. Marks drawn on other characters take no room in
// either.
TEST(CaptionLayoutTest, WidthsWithoutFallbackFaces) {
  const auto metrics = build_caption_font_metrics(kFonts / "DejaVuSans.ttf", 100);
  ASSERT_TRUE(metrics.has_value());
  ASSERT_FALSE(metrics->advances.contains(U'\u0915'));  // Devanagari: not in the font
  const double scale = 100.0 / 2384, em = metrics->units_per_em * scale;
  const WidthMeasure font{&*metrics, 100};
  const WidthMeasure estimate{nullptr, 100};
  struct Row {
    const char* name;
    std::string text;
    double font_width;
    double estimate_width;
  };
  const Row rows[] = {
      {"han", "骨", em, 55},
      {"han and full-width marks", "好，。", 3 * em, 165},
      {"full-width latin", "\uFF21", em, 55},
      {"kana", "コー", 2 * em, 110},
      {"a narrow character the font lacks", "\u0915", metrics->default_advance * scale, 55},
      {"characters the font has", "ab", (metrics->advances.at(U'a') + metrics->advances.at(U'b')) * scale,
       110},
      {"digits beside han", "3个", metrics->advances.at(U'3') * scale + em, 110},
      {"right-to-left marks take no room", "\u200F天\u200F", em, 55},
      {"thai marks take no room", "\u0E01\u0E35\u0E48", metrics->default_advance * scale, 55},
      {"an escaped brace's back-slash is not drawn", "\\{", metrics->advances.at(U'{') * scale, 55},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_NEAR(CaptionTextWidth(font, row.text), row.font_width, 1e-9);
    EXPECT_NEAR(CaptionTextWidth(estimate, row.text), row.estimate_width, 1e-9);
  }
}

// A character the caption font lacks is as wide as the face libass falls
// back to draws it, at the scale libass gives that face (its ascent and
// descent together make the caption size): Han and Kana 0.69 em in the CJK
// face, Thai in its own face with its marks taking no room. A line with a
// fallback face is as high as the faces reach above and below, Myanmar's
// tall face drawn larger (its letters as tall as the caption font's) with
// its line.
TEST(CaptionLayoutTest, WidthsAsTheFallbackFacesDrawThem) {
  const auto metrics = build_caption_font_metrics(kFonts / "DejaVuSans.ttf", 100);
  ASSERT_TRUE(metrics.has_value());
  FallbackFaces fallbacks(100);
  const WidthMeasure drawn{&*metrics, 100, nullptr, &fallbacks};
  const WidthMeasure font{&*metrics, 100};
  struct Row {
    const char* name;
    std::string text;
    double low, high;                // width, script pixels
    double lowest = 100, highest = 130;  // line height
  };
  const Row rows[] = {
      {"han", "骨", 68, 70},
      {"kana", "カ", 68, 70},
      {"the ideographic full stop", "。", 68, 70},
      {"a thai consonant", "ก", 30, 80},
      {"devanagari", "क", 30, 90},
      {"myanmar", "က", 60, 120, 160, 220},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const double width = CaptionTextWidth(drawn, row.text);
    EXPECT_GE(width, row.low);
    EXPECT_LE(width, row.high);
    EXPECT_GE(CaptionLineHeight(drawn, row.text), row.lowest);
    EXPECT_LE(CaptionLineHeight(drawn, row.text), row.highest);
  }
  EXPECT_DOUBLE_EQ(CaptionTextWidth(drawn, "\u0E2A\u0E27\u0E31\u0E2A\u0E14\u0E35"),
                   CaptionTextWidth(drawn, "\u0E2A\u0E27\u0E2A\u0E14"));
  EXPECT_DOUBLE_EQ(CaptionTextWidth(drawn, "\u0E48"), 0);
  // What the caption font has is measured in it, as before.
  EXPECT_DOUBLE_EQ(CaptionTextWidth(drawn, "Hello"), CaptionTextWidth(font, "Hello"));
  EXPECT_DOUBLE_EQ(CaptionLineHeight(drawn, "Hello"), 100);
  EXPECT_DOUBLE_EQ(CaptionLineHeight(WidthMeasure{nullptr, 56}, "骨"), 56);
}

// The fewest lines, the widest as narrow as they allow, then as even as can
// be, with the last line as full as the others where the breaks allow: no
// last line of a character or two under full ones. The estimate measures
// 55 a character and a space at size 100.
TEST(CaptionLayoutTest, BalancedLines) {
  const WidthMeasure estimate{nullptr, 100};
  struct Row {
    const char* name;
    std::vector<std::string> words;
    double width;
    std::string lines;
  };
  const Row rows[] = {
      {"one line", {"一二三"}, 220, "一二三"},
      {"five characters in two lines of four", {"一二三四五"}, 220, "一二|三四五"},
      {"ten characters in three lines of four", {"一二三四五六七八九十"}, 220, "一二三|四五六|七八九十"},
      {"a full stop stays with its character", {"一二三四五六七。"}, 220, "一二三四|五六七。"},
      {"nor goes alone on a line", {"一二三四五六七八。"}, 220, "一二三|四五六|七八。"},
      {"words cut by character", Characters("今天天气很好我们去海边"), 330, "今天天气很|好我们去海边"},
      {"spaced words", {"aaaa", "bb", "cc", "dddd", "e"}, 440, "aaaa|bb cc|dddd e"},
      {"a spaced word never breaks when a join will do", {"aaaaaa", "bbbbbb", "c"}, 450,
       "aaaaaa|bbbbbb c"},
      {"no words", {}, 100, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CaptionWords words = Words(row.words);
    EXPECT_EQ(LinesText(words, LayOutCaptionLines(words, estimate, row.width)), row.lines);
  }
}

// A caption with Kana breaks between the phrases of Japanese; one phrase
// wider than a line breaks inside where the root rules allow. Chinese keeps
// the root rules, which break between any two Han.
TEST(CaptionLayoutTest, JapaneseBreaksBetweenPhrases) {
  const WidthMeasure estimate{nullptr, 100};
  const std::string sentence =
      "東京駅の近くにある小さなカフェで、友人と3時間ほど話しながら、地図を見て来週の予定を決めました。"
      "コーヒーも美味しかったです。";
  // (美味しかったです。 is a phrase wider than the narrow lines: it breaks inside.)
  const std::string whole_words[] = {"東京駅", "カフェ", "友人", "3時間", "地図", "来週", "コーヒー", "予定"};
  for (const bool by_character : {false, true}) {
    const std::vector<std::string> texts =
        by_character ? Characters(sentence) : std::vector<std::string>{sentence};
    const CaptionWords words = Words(texts);
    for (double width = 300; width <= 1500; width += 110) {
      SCOPED_TRACE(std::string(by_character ? "by character, " : "one word, ") + std::to_string(width));
      const std::vector<std::string> lines =
          Split(LinesText(words, LayOutCaptionLines(words, estimate, width)), '|');
      std::string joined;
      for (const std::string& line : lines) {
        EXPECT_LE(CaptionTextWidth(estimate, line), width) << line;
        joined += line;
      }
      EXPECT_EQ(joined, sentence);
      for (std::size_t l = 1; l < lines.size(); ++l) {
        const std::string seam = lines[l - 1] + "|" + lines[l];
        for (const std::string& word : whole_words) {
          for (std::size_t cut = 1; cut < word.size(); ++cut) {
            const std::string broken = word.substr(0, cut) + "|" + word.substr(cut);
            EXPECT_EQ(seam.find(broken), std::string::npos) << seam;
          }
        }
      }
    }
  }
  const std::vector<std::string> phrase_text = {"東京駅の"}, chinese_text = Characters("我们去海边");
  const CaptionWords phrase = Words(phrase_text);
  EXPECT_EQ(LinesText(phrase, LayOutCaptionLines(phrase, estimate, 120)), "東京|駅の");
  const CaptionWords chinese = Words(chinese_text);
  EXPECT_EQ(LinesText(chinese, LayOutCaptionLines(chinese, estimate, 120)), "我们|去|海边");
}

// The offline voice times Japanese in clause-long words. ICU parts its
// phrases between two Han inside compounds (観光|客が): such a place is used
// only when what lies around it is too wide for a line, and a phrase too
// wide breaks where a word of the dictionary ends before it breaks between
// any two characters.
TEST(CaptionLayoutTest, JapaneseCompoundsStayWhole) {
  const WidthMeasure estimate{nullptr, 100};
  const std::vector<std::string> clauses = {"日本の伝統的な祭りは、", "地域によってさまざまな特徴があり、",
                                            "毎年多くの観光客が全国各地から訪れて、",
                                            "夜遅くまで賑やかな雰囲気を楽しんでいます。"};
  const std::string compounds[] = {"観光客", "伝統的", "全国各地", "雰囲気", "夜遅く"};
  const CaptionWords words = Words(clauses);
  for (double width = 440; width <= 1600; width += 23) {
    SCOPED_TRACE(width);
    const std::vector<std::string> lines = Split(LinesText(words, LayOutCaptionLines(words, estimate, width)), '|');
    for (std::size_t l = 1; l < lines.size(); ++l) {
      const std::string seam = lines[l - 1] + "|" + lines[l];
      for (const std::string& compound : compounds) {
        for (std::size_t cut = 3; cut < compound.size(); cut += 3) {
          EXPECT_EQ(seam.find(compound.substr(0, cut) + "|" + compound.substr(cut)), std::string::npos) << seam;
        }
      }
    }
  }
  struct Row {
    const char* name;
    std::string phrase;
    double width;
    std::string lines;
  };
  const Row rows[] = {
      {"a compound too wide breaks where ICU parts it", "観光客が", 165, "観光|客が"},
      {"a phrase too wide breaks where a word ends", "地域によって", 220, "地域|によって"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<std::string> texts = {row.phrase};
    const CaptionWords phrase = Words(texts);
    EXPECT_EQ(LinesText(phrase, LayOutCaptionLines(phrase, estimate, row.width)), row.lines);
  }
}

// A word wider than the line with no place Unicode's line rules allow a
// break inside it breaks between grapheme clusters, never before a mark
// that sits on a letter; with pop, every line leaves room for its widest
// word at 125 %; an escape is never broken.
TEST(CaptionLayoutTest, WordsWithNowhereToBreak) {
  const WidthMeasure estimate{nullptr, 100};
  struct Row {
    const char* name;
    std::vector<std::string> words;
    bool pop;
    double width;
  };
  const Row rows[] = {
      {"a german compound", {"Donaudampfschifffahrtsgesellschaftskapita\u0308nsmu\u0308tzenabzeichen", "fährt."},
       false, 1000},
      {"the compound, popping", {"Donaudampfschifffahrtsgesellschaftskapitänsmützenabzeichen", "fährt."}, true,
       1000},
      {"an arabic word with its vowel marks",
       {"\u0648\u064E\u0627\u0644\u0652\u0645\u064F\u0633\u0652\u062A\u064E\u0634\u0652\u0641\u064E\u064A\u064E\u0627\u062A\u064F"},
       false, 300},
      {"a hebrew word", {"\u05D1\u05D9\u05EA\u05D4\u05E1\u05E4\u05E8\u05E9\u05DC\u05E0\u05D5"}, false, 250},
      {"escapes", {"a\\\u2060b\\{c\\}d\\\u2060e\\{f"}, false, 120},
      {"words that fit pop within their lines", {"aaaa", "bbbb", "cccc", "dddd"}, true, 500},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CaptionWords words = Words(row.words, row.pop);
    const std::vector<std::string> lines =
        Split(LinesText(words, LayOutCaptionLines(words, estimate, row.width)), '|');
    EXPECT_GE(lines.size(), 2u);
    for (const std::string& line : lines) {
      double widest = 0;
      for (const std::string& word : Split(line, ' ')) widest = std::max(widest, CaptionTextWidth(estimate, word));
      EXPECT_LE(CaptionTextWidth(estimate, line) + (row.pop ? 0.25 * widest : 0), row.width) << line;
      std::size_t i = 0;
      EXPECT_FALSE(TakesNoRoom(NextChar(line, i))) << line;
      EXPECT_FALSE(line.ends_with('\\')) << line;
    }
  }
  // A word exactly as wide as the line fits it, until it pops.
  const std::vector<std::string> abcd = {"abcd"};
  const CaptionWords exact = Words(abcd);
  EXPECT_EQ(LinesText(exact, LayOutCaptionLines(exact, estimate, 220)), "abcd");
  const CaptionWords popped = Words(abcd, true);
  EXPECT_EQ(LinesText(popped, LayOutCaptionLines(popped, estimate, 220)), "ab|cd");
}

// A caption taller than its lines allow is cut at word joins into the
// fewest pieces of at most that many lines, as even as the joins allow; one
// that fits stays whole; a word taller alone than the lines allow is cut
// inside, where its lines may start, into pieces that fit.
TEST(CaptionLayoutTest, CutForHeight) {
  const WidthMeasure estimate{nullptr, 100};
  std::vector<std::string> run_on;
  for (int i = 0; i < 150; ++i) run_on.push_back(i % 3 == 0 ? "sentence" : i % 3 == 1 ? "on" : "goes");
  struct Row {
    const char* name;
    std::vector<std::string> words;
    std::size_t max_lines;
    std::size_t pieces;
  };
  const Row rows[] = {
      {"a run-on sentence of 150 words", run_on, 3, 0},
      {"the same, eleven lines a piece", run_on, 11, 0},
      {"a caption that fits", {"a", "few", "words"}, 2, 1},
      {"thai without a full stop", Split("สวัสดีครับ วันนี้อากาศดีมาก เราจะไปเที่ยวทะเลกัน ที่นั่นมีปลามากมาย "
                                          "และทรายขาวสะอาด เด็กๆชอบเล่นน้ำ ผู้ใหญ่ชอบนั่งพัก "
                                          "ตอนเย็นเรากินข้าวริมหาด แล้วดูพระอาทิตย์ตก",
                                          ' '),
       2, 0},
      {"no words", {}, 1, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CaptionWords words = Words(row.words);
    const std::size_t total = LayOutCaptionLines(words, estimate, 1000).size();
    const std::vector<TextPlace> places = CutCaptionForHeight(words, estimate, 1000, row.max_lines);
    const std::size_t expected = row.pieces > 0 ? row.pieces : (total + row.max_lines - 1) / row.max_lines;
    ASSERT_EQ(places.size(), expected) << total << " lines";
    EXPECT_EQ(places.front(), (TextPlace{0, 0}));
    std::vector<double> widths;
    for (std::size_t p = 0; p < places.size(); ++p) {
      EXPECT_EQ(places[p].offset, 0u);
      const std::size_t end = p + 1 < places.size() ? places[p + 1].word : row.words.size();
      ASSERT_LT(places[p].word, std::max<std::size_t>(end, 1));
      const std::vector<std::string> piece(row.words.begin() + static_cast<std::ptrdiff_t>(places[p].word),
                                           row.words.begin() + static_cast<std::ptrdiff_t>(end));
      const CaptionWords piece_words = Words(piece);
      EXPECT_LE(LayOutCaptionLines(piece_words, estimate, 1000).size(), row.max_lines);
      widths.push_back(CaptionTextWidth(estimate, JoinAsWritten(piece, 0, piece.size())));
    }
    if (widths.size() > 1) {
      // As even as the joins allow: within a line of one another.
      EXPECT_LE(*std::max_element(widths.begin(), widths.end()) -
                    *std::min_element(widths.begin(), widths.end()),
                1000);
    }
  }
}

// One word taller alone than the lines allow (a URL, Han or Thai written
// as one word, a long Latin word) is cut inside, at the places its lines
// may start, into pieces of at most that many lines that hold the word once,
// in order; the words around it keep their own pieces.
TEST(CaptionLayoutTest, CutInsideAWordTooTall) {
  const WidthMeasure estimate{nullptr, 100};
  std::string han, thai, url = "https://example.com/", latin;
  for (int i = 0; i < 336; ++i) han += i % 2 ? "\u6C34" : "\u706B";
  for (int i = 0; i < 100; ++i) thai += "\u0E2A\u0E27\u0E31\u0E2A";
  while (url.size() < 120) url += "path/";
  for (int i = 0; i < 300; ++i) latin += static_cast<char>('a' + i % 26);
  struct Row {
    const char* name;
    std::vector<std::string> words;
    std::size_t max_lines;
  };
  const Row rows[] = {
      {"a url", {"see", url, "now"}, 2},
      {"336 han", {han}, 3},
      {"400 thai letters", {"a", thai}, 2},
      {"300 latin letters", {latin, "end"}, 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CaptionWords words = Words(row.words);
    const std::vector<TextPlace> places = CutCaptionForHeight(words, estimate, 1000, row.max_lines);
    ASSERT_GT(places.size(), 2u);
    EXPECT_EQ(places.front(), (TextPlace{0, 0}));
    std::string joined;
    for (std::size_t p = 0; p < places.size(); ++p) {
      const TextPlace to = p + 1 < places.size() ? places[p + 1] : TextPlace{row.words.size(), 0};
      std::vector<std::string> piece;
      for (std::size_t w = places[p].word; w < row.words.size() && (w < to.word || (w == to.word && to.offset > 0)); ++w) {
        const std::size_t begin = w == places[p].word ? places[p].offset : 0;
        const std::size_t end = w == to.word ? to.offset : row.words[w].size();
        piece.push_back(row.words[w].substr(begin, end - begin));
      }
      ASSERT_FALSE(piece.empty());
      const CaptionWords piece_words = Words(piece);
      EXPECT_LE(LayOutCaptionLines(piece_words, estimate, 1000).size(), row.max_lines);
      joined += JoinAsWritten(piece, 0, piece.size());
    }
    std::string whole;
    for (const std::string& word : row.words) whole += word;
    std::string unspaced = joined;
    std::erase(unspaced, ' ');
    std::erase(whole, ' ');
    EXPECT_EQ(unspaced, whole);
  }
}


// The marks stacked on one letter are kept while the stack stands no
// taller than a line and a quarter as its face draws it: real text keeps
// every mark (a Hebrew letter with four, vocalised Arabic over a lam,
// decomposed Vietnamese, Tibetan's stacked consonants in their own face),
// while a pile of fifty marks that the face stacks keeps the first few;
// marks the face draws one over another stand no taller for their number.
// Without a face, a letter keeps four marks.
TEST(CaptionLayoutTest, MarksKeptWhileTheirStackFitsALine) {
  const auto metrics = build_caption_font_metrics(kFonts / "DejaVuSans-Bold.ttf", 72);
  ASSERT_TRUE(metrics.has_value());
  FallbackFaces fallbacks(72, &*metrics);
  const WidthMeasure measured{&*metrics, 72, nullptr, &fallbacks};
  const WidthMeasure estimate{nullptr, 72};
  const auto pile = [](std::string letter, std::string_view mark, int count) {
    for (int i = 0; i < count; ++i) letter += mark;
    return letter;
  };
  struct Row {
    const char* name;
    const WidthMeasure* measure;
    std::string word;
    std::size_t fewest, most;  // characters kept: with both the word's, all
    std::string after = {};    // the letters after the pile, kept
  };
  const std::string hebrew = "\u05DC\u05B0\u05D0\u05B4\u05E9\u05B8\u05BC\u05C1\u0591\u05D4";
  const std::string allah = "\u0671\u0644\u0644\u0651\u064E\u0647\u0650";
  const std::string vietnamese = "Vie\u0323\u0302t E\u0323\u0302 A\u0306\u0323";
  const std::string tibetan = "\u0F56\u0F66\u0F92\u0FB2\u0F74\u0F56\u0F66";
  const Row rows[] = {
      {"a hebrew letter with four marks", &measured, hebrew, 10, 10},
      {"vocalised arabic over a lam", &measured, allah, 7, 7},
      {"decomposed vietnamese", &measured, vietnamese, 14, 14},
      {"tibetan stacked consonants", &measured, tibetan, 7, 7},
      {"fifty marks on a letter", &measured, pile("a", "\u0301", 50) + "b", 3, 7, "b"},
      // The face draws these over one another, not stacked.
      {"marks above and below, drawn in one place", &measured, pile("x", "\u0301\u0316", 25) + "y", 52, 52},
      {"marks before any letter, drawn in one place", &measured, pile("", "\u0301", 30) + "a", 31, 31},
      {"the estimate: four marks", &estimate, pile("a", "\u0301", 50) + "b", 6, 6, "b"},
      {"the estimate: hebrew whole", &estimate, hebrew, 10, 10},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string kept = KeepMarksThatFit(*row.measure, row.word);
    if (row.fewest == CountChars(row.word)) {
      EXPECT_EQ(kept, row.word);
      continue;
    }
    EXPECT_GE(CountChars(kept), row.fewest);
    EXPECT_LE(CountChars(kept), row.most);
    // The first marks of the pile, then the letters after it.
    ASSERT_TRUE(kept.ends_with(row.after)) << kept;
    EXPECT_TRUE(row.word.starts_with(kept.substr(0, kept.size() - row.after.size()))) << kept;
  }
}

}  // namespace
}  // namespace caption_layout_test
}  // namespace rb
