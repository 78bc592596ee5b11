#include "render/words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rb {
namespace {

TEST(WordsTest, JoinedAsWritten) {
  struct Row {
    const char* name;
    std::vector<std::string> words;
    std::string joined;
  };
  const Row rows[] = {
      {"english keeps its spaces", {"Hello", "big", "world."}, "Hello big world."},
      {"french keeps its spaces", {"Il", "faut", "pas\u00a0:", "jamais\u202f!"},
       "Il faut pas\u00a0: jamais\u202f!"},
      {"arabic keeps its spaces", {"مرحبا", "بالعالم."}, "مرحبا بالعالم."},
      {"han characters side by side", {"今", "天", "天", "气", "很", "好，", "我", "们"},
       "今天天气很好，我们"},
      {"a sentence mark between two han words", {"吧。", "你"}, "吧。你"},
      {"kana and its long-vowel mark", {"コーヒー", "を", "飲みます。"}, "コーヒーを飲みます。"},
      {"thai keeps the space its writer put", {"สวัสดีครับ", "วันนี้อากาศดีมาก"},
       "สวัสดีครับ วันนี้อากาศดีมาก"},
      {"lao, khmer and myanmar keep theirs", {"ສະບາຍດີ", "សួស្តី", "မင်္ဂလာပါ"},
       "ສະບາຍດີ សួស្តី မင်္ဂလာပါ"},
      {"thai beside han keeps the space", {"你好", "สวัสดี", "朋友"}, "你好 สวัสดี 朋友"},
      {"a number inside chinese", {"果，", "2024", "年", "有3", "个"}, "果，2024年有3个"},
      {"latin beside han keeps the space", {"我", "用", "Python", "写"}, "我用 Python 写"},
      {"a number between latin and han", {"Python", "3", "很", "好"}, "Python 3 很好"},
      {"a dash after han", {"好", "——", "是"}, "好——是"},
      {"a dash between latin words", {"end", "—", "then"}, "end — then"},
      {"numbers alone", {"3", "4"}, "3 4"},
      {"one word", {"今天"}, "今天"},
      {"no words", {}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(JoinAsWritten(row.words, 0, row.words.size()), row.joined);
  }
}

TEST(WordsTest, SentenceEnds) {
  struct Row {
    const char* name;
    const char* word;
    bool ends;
  };
  const Row rows[] = {
      {"full stop", "late.", true},
      {"inside straight quotes", "\"stop.\"", true},
      {"inside curly quotes and a bracket", "(why?\u201D)", true},
      {"an apostrophe after the mark", "end.\u2019'", true},
      {"french guillemet after no-break spaces", "fin\u00a0!\u00a0\u00bb", true},
      {"narrow no-break space before the mark", "jamais\u202f!", true},
      {"figure space before a guillemet", "non\u2007?\u2007\u00bb", true},
      {"spaces the narration kept inside a word", "fin ! \u00bb", true},
      {"trailing white space", "late. \n", true},
      {"japanese corner brackets", "\u300C\u884C\u3053\u3046\u3002\u300D", true},
      {"white corner brackets", "\u300E\u7D42\u308F\u308A\uFF01\u300F", true},
      {"full-width bracket", "\uFF08\u672C\u5F53\uFF1F\uFF09", true},
      {"ellipsis", "so\u2026", true},
      {"arabic question mark", "\u062D\u0627\u0644\u0643\u061F", true},
      {"urdu full stop", "\u06D4", true},
      {"no mark", "late", false},
      {"a clause mark inside quotes", "\"late,\"", false},
      {"quoted word without a mark", "\u00ab\u00a0bien\u00a0\u00bb", false},
      {"colon after a no-break space", "pas\u00a0:", false},
      {"bracketed word", "(late)", false},
      {"mark before letters", ".x", false},
      {"a guillemet either way round is a quotation mark", "fin.\u00ab", true},
      {"an opening bracket is not passed over", "fin.(", false},
      {"devanagari danda", "\u0939\u0948\u0964", true},
      {"double danda", "\u0939\u0948\u0965", true},
      {"bengali text with the danda", "\u0986\u099B\u09C7\u0964", true},
      {"burmese full stop", "\u1000\u102C\u104B", true},
      {"ethiopic full stop", "\u1230\u120B\u121D\u1362", true},
      {"armenian full stop", "\u0561\u0575\u0578\u0589", true},
      {"inside double angle brackets", "\u300A\u6D3B\u7740\u3002\u300B", true},
      {"inside a single guillemet after a no-break space", "Non.\u00a0\u203A", true},
      {"a bracket after a question mark", "\u5462\uFF1F\u3011", true},
      {"devanagari comma-like abbreviation sign", "\u0970", false},
      {"a fullwidth comma", "\u597D\uFF0C", false},
      {"ideographic comma", "\u597D\u3001", false},
      {"only closers", "\"\u00bb)", false},
      {"empty", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(EndsSentence(row.word), row.ends);
  }
}

TEST(WordsTest, PartOfTheWordsJoinedWithTheirNeighboursInView) {
  const std::vector<std::string> words = {"果，", "2024", "年", "Python", "3"};
  EXPECT_EQ(JoinAsWritten(words, 1, 3), "2024年");
  EXPECT_EQ(JoinAsWritten(words, 2, 5), "年 Python 3");
  // Tags around a word do not change its script: spaces come from the plain words.
  const std::vector<std::string> decorated = {"{\\1c&H00FF&}今{\\1c&HFFFF&}", "天", "Hi"};
  EXPECT_EQ(JoinWithSpaces(decorated, SpacesBefore(std::vector<std::string>{"今", "天", "Hi"}), 0, 3),
            "{\\1c&H00FF&}今{\\1c&HFFFF&}天 Hi");
}

}  // namespace
}  // namespace rb
