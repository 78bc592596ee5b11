/*
 * Checks how words are put back together into one text, with a space between two words where their
 * scripts call for one. One table joins whole lists: spaced scripts, Han and kana, Thai and its
 * neighbours, numbers and dashes. A second test joins part of a list, and words wrapped in tags.
 * Strings are compared whole, so an extra space fails as surely as a lost one.
 */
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

TEST(WordsTest, PartOfTheWordsJoinedWithTheirNeighboursInView) {
  const std::vector<std::string> words = {"果，", "2024", "年", "Python", "3"};
  // The end index is exclusive, so 1 to 3 takes "2024" and "年" and leaves out "Python".
  EXPECT_EQ(JoinAsWritten(words, 1, 3), "2024年");
  EXPECT_EQ(JoinAsWritten(words, 2, 5), "年 Python 3");
  // Tags around a word do not change its script: spaces come from the plain words.
  const std::vector<std::string> decorated = {"{\\1c&H00FF&}今{\\1c&HFFFF&}", "天", "Hi"};
  // The plain list matches the decorated one word for word, so the spaces found for 今, 天 and Hi
  // fit the tagged words at the same indexes.
  EXPECT_EQ(JoinWithSpaces(decorated, SpacesBefore(std::vector<std::string>{"今", "天", "Hi"}), 0, 3),
            "{\\1c&H00FF&}今{\\1c&HFFFF&}天 Hi");
}

}  // namespace
}  // namespace rb
