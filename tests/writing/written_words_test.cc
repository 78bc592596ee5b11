/*
 * Covers the cutting of Chinese and Japanese runs, which have no spaces, into words a reader would
 * accept. The first test asks which characters belong to such scripts; the two large tables send
 * whole runs through CutIntoWords by way of ExpectCut, which also demands that no byte is lost;
 * the last test takes the two helpers for opening marks by themselves. Those helpers explain much
 * of the tables: a word's start is moved back to the marks that open it, so brackets and quotes
 * are never left at the end of the word before.
 */
#include "writing/written_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text.h"

namespace rb {
namespace {

TEST(WrittenWords, ScriptsWrittenWithoutSpaces) {
  struct Row {
    const char* name;
    char32_t c;
    bool unspaced;
  };
  // The long-vowel mark and the ideographic full stop are shared between scripts, so their plain
  // script property is Common and only the script extensions tie them to Han or Kana. Thai answers
  // no because the test is whether spaces occur at phrases, not whether each word has one.
  const Row rows[] = {
      {"han", U'\u5929', true},
      {"hiragana", U'\u306E', true},
      {"katakana", U'\u30AB', true},
      {"the kana long-vowel mark, by its script extensions", U'\u30FC', true},
      {"the ideographic full stop, by its script extensions", U'\u3002', true},
      {"latin", U'a', false},
      {"hangul parts its words with spaces", U'\uB0A0', false},
      {"thai parts its phrases with spaces", U'\u0E2A', false},
      {"a digit", U'3', false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(WrittenWithoutSpaces(row.c), row.unspaced);
  }
  // One such character is enough, whatever stands beside it; Hangul and Latin together have none.
  EXPECT_TRUE(HasTextWrittenWithoutSpaces("AI\u65F6\u4EE3"));
  EXPECT_FALSE(HasTextWrittenWithoutSpaces("\uC624\uB298\uC740 hello"));
}

// A run and its words, joined by " | ".
struct CutRow {
  const char* name;
  std::string run;
  std::string words;
};

// The run is cut into the words of the row, which joined give the run back
// byte for byte.
void ExpectCut(const CutRow& row) {
  // Stays in force to the end of the function, so both checks below name the row.
  SCOPED_TRACE(row.name);
  const std::vector<std::string_view> cut = CutIntoWords(row.run);
  const std::vector<std::string> words(cut.begin(), cut.end());
  EXPECT_EQ(JoinTexts(words, " | "), row.words);
  // Separate from the check above so that a failure tells a cut in the wrong place from text that
  // was dropped or doubled. It also catches a row whose words do not add up to its run.
  EXPECT_EQ(JoinTexts(words, ""), row.run);
}

// Each run cut into the words its readers see.
TEST(WrittenWords, RunsCutIntoTheirWords) {
  // Stops and closing marks stay with the word before them and opening marks go with the word
  // after. A cut may fall between Han and a digit, but not between Han and a Latin letter, nor
  // between a number and its counter: "价格3.5%的ChatGPT" is cut once, before the 3, and "用5G网络" not
  // at all. An ideographic full stop does part Latin from Han, as in "用iPhone。" and "它"; an
  // ellipsis or the point in 3.5 does not. Where there is no word to join, a mark stays with what
  // there is.
  const CutRow rows[] = {
      {"chinese, each word with its full stop",
       "\u4ECA\u5929\u5929\u6C14\u5F88\u597D\u3002\u6211\u4EEC\u53BB\u516C\u56ED\u6563\u6B65\u5427\u3002",
       "\u4ECA\u5929 | \u5929\u6C14 | \u5F88\u597D\u3002 | \u6211\u4EEC | \u53BB | \u516C\u56ED | "
       "\u6563\u6B65 | \u5427\u3002"},
      {"japanese: the opening bracket with the first phrase, the closing one with the last",
       "「東京駅の近くにあるカフェで、友人と話しました。」",
       "「東京 | 駅の | 近くに | ある | カフェで、 | 友人と | 話しました。」"},
      {"an opening mark after a closing one goes with the next sentence",
       "\u300C\u8BFB\u8FC7\u4E09\u904D\u3002\u300D\u300A\u6625\u5929\u6765\u4E86\u3002\u300B"
       "\u4ED6\u8BF4\u3002",
       "\u300C\u8BFB | \u8FC7 | \u4E09 | \u904D\u3002\u300D | \u300A\u6625\u5929 | \u6765 | "
       "\u4E86\u3002\u300B | \u4ED6 | \u8BF4\u3002"},
      {"dialogue after a full stop", "雨が降りました。「大丈夫？」", "雨が | 降りました。 | 「大丈夫？」"},
      {"an initial quote opens, a final one closes",
       "\u4E86\u3002\u201C\u597D\u201D", "\u4E86\u3002 | \u201C\u597D\u201D"},
      {"straight quotes open and close in turn",
       "\u4ED6\u8BF4\"\u4F60\u597D\"\u7136\u540E",
       "\u4ED6 | \u8BF4 | \"\u4F60\u597D\" | \u7136\u540E"},
      {"brackets inside a run", "\uFF08\u6CE8\u610F\uFF09\u8BF7\u770B",
       "\uFF08\u6CE8\u610F\uFF09 | \u8BF7\u770B"},
      {"two opening marks in a row", "\u597D\u3002\u300C\u300E\u4F60\u300F\u300D",
       "\u597D\u3002 | \u300C\u300E\u4F60\u300F\u300D"},
      // Nothing parted these from the Han or Kana around them, so no space
      // may come between them where the caption writer joins words.
      {"numbers and latin words stay glued to han", "\u4EF7\u683C3.5%\u7684ChatGPT",
       "\u4EF7\u683C | 3.5%\u7684ChatGPT"},
      {"an apostrophe inside a latin word", "\u7528ChatGPT's\u529F\u80FD", "\u7528ChatGPT's\u529F\u80FD"},
      {"a model name", "这是GPT-4o模型。", "这 | 是GPT-4o模型。"},
      {"a hyphenated name", "我用Wi-Fi上网。", "我 | 用Wi-Fi上网。"},
      {"a formula", "e=mc²很有名。", "e=mc²很有 | 名。"},
      {"a latin letter before han", "B站的UP主很多。", "B站 | 的UP主 | 很多。"},
      {"a date", "2024年12月は寒い。", "2024年 | 12月は | 寒い。"},
      {"numbers go with the counters after them", "我在2023年5月1日出生。",
       "我在 | 2023年 | 5月 | 1日出生。"},
      {"full-width digits", "我有２０２３个苹果。", "我有 | ２０２３个 | 苹果。"},
      {"a number before a latin unit stays glued", "用5G网络", "用5G网络"},
      {"japanese with a latin name", "コンピューターのOSはWindows", "コンピューターのOSはWindows"},
      {"a sentence ends between latin and han", "我用iPhone。它很好。", "我 | 用iPhone。 | 它 | 很好。"},
      {"a sentence ends between han and latin", "他说。「AI时代」来了！", "他 | 说。 | 「AI时代」 | 来 | 了！"},
      {"an ascii full stop inside a number ends nothing", "版本3.5发布", "版本 | 3.5发布"},
      {"nor does an ellipsis", "等等…OK吧", "等等…OK吧"},
      {"a curly single quote opens", "她说‘好的。’然后走了。", "她 | 说 | ‘好的。’ | 然后 | 走了。"},
      {"marks alone are one word", "\u3002\u3002\u300D", "\u3002\u3002\u300D"},
      {"an opening mark at the end stays with the word before", "\u4ED6\u8BF4\u300C",
       "\u4ED6 | \u8BF4\u300C"},
      {"empty", "", ""},
  };
  for (const CutRow& row : rows) ExpectCut(row);
}

// Japanese is cut between its phrases: each word holds its particles and
// its verb's or adjective's endings, never an ending alone.
TEST(WrittenWords, JapaneseWordsAreItsPhrases) {
  // Much here turns on で, which closes a phrase as a particle but sits inside a verb's te-form.
  // What comes before it decides: after ん or い it belongs to the verb, so "住んでいる" and "泳いでいます"
  // stay whole, while after a noun it is a particle, so "電車でいきました" is cut after で although い
  // follows in both. In the same way が before い is a particle, giving "犬が" and "います". Auxiliaries
  // such as いる, しまう and おく stay with their verb, but いい after ても starts a phrase of its own.
  const CutRow rows[] = {
      {"particles stay with their words", "昨日、私は新幹線で大阪へ行きました。",
       "昨日、 | 私は | 新幹線で | 大阪へ | 行きました。"},
      {"a suru-verb", "インターネットで新しいスマートフォンを注文しました。",
       "インターネットで | 新しい | スマートフォンを | 注文しました。"},
      {"the te-form with いる, and a particle after a quotation",
       "駅前の店はとても混んでいました。「大丈夫？」と聞きました。",
       "駅前の | 店は | とても | 混んでいました。 | 「大丈夫？」と | 聞きました。"},
      {"katakana words, a number with its counter",
       "サンドイッチを探しました。2019年に母へのプレゼントを買いました。",
       "サンドイッチを | 探しました。 | 2019年に | 母への | プレゼントを | 買いました。"},
      {"ている", "私はご飯を食べています。", "私は | ご飯を | 食べています。"},
      {"てください", "見てください。", "見てください。"},
      {"てしまう", "行ってしまいました。", "行ってしまいました。"},
      {"a suru-verb with ている", "毎日勉強しています。", "毎日 | 勉強しています。"},
      {"で after ん is no particle", "東京に住んでいる友達に会いに行きました。",
       "東京に | 住んでいる | 友達に | 会いに | 行きました。"},
      {"で after い is no particle", "彼は泳いでいます。", "彼は | 泳いでいます。"},
      {"たい", "食べたいです。", "食べたいです。"},
      {"a suffix after han", "私たちはサンドイッチを食べました。", "私たちは | サンドイッチを | 食べました。"},
      {"an adjective's past", "ここでとても楽しかった。", "ここで | とても | 楽しかった。"},
      {"で after a noun is a particle", "電車でいきました。", "電車で | いきました。"},
      {"ません", "今日は雨が降っていません。", "今日は | 雨が | 降っていません。"},
      {"ので before a comma", "明日は会議があるので、早く寝ます。", "明日は | 会議が | あるので、 | 早く | 寝ます。"},
      {"a latin name stays glued", "田中さんはGoogleで働いています。", "田中さんはGoogleで | 働いています。"},
      {"never across a comma", "部屋を掃除してから、出かけました。", "部屋を | 掃除してから、 | 出かけました。"},
      {"って after a quotation", "先生に「ありがとう」って言いました。", "先生に | 「ありがとう」って | 言いました。"},
      {"ませんか", "コーヒーを飲みませんか。", "コーヒーを | 飲みませんか。"},
      {"an adjective ends its phrase", "すごくおいしいりんごを食べました。",
       "すごく | おいしい | りんごを | 食べました。"},
      {"が before い is a particle", "小さい犬がいます。", "小さい | 犬が | います。"},
      {"ないでください", "宿題を忘れないでください。", "宿題を | 忘れないでください。"},
      {"an adjective's negative past", "昨日は寒くなかったです。", "昨日は | 寒くなかったです。"},
      {"てもいい", "窓を開けてもいいですか。", "窓を | 開けても | いいですか。"},
      {"numbers with counters", "このケーキは3個で500円です。", "この | ケーキは | 3個で | 500円です。"},
      {"a time", "午後3時30分に会いましょう。", "午後 | 3時 | 30分に | 会いましょう。"},
      {"a passive", "この映画は去年公開されました。", "この | 映画は | 去年 | 公開されました。"},
      {"ておく", "手紙を書いておきました。", "手紙を | 書いておきました。"},
      {"a latin word before a particle", "ChatGPTを使って文章を書きました。",
       "ChatGPTを | 使って | 文章を | 書きました。"},
      {"a quotation in brackets", "「すみません」と彼は言った。", "「すみません」と | 彼は | 言った。"},
      {"an exclamation", "ケーキを3つ食べました！", "ケーキを | 3つ | 食べました！"},
      {"ながら", "お茶を飲みながら話しました。", "お茶を | 飲みながら | 話しました。"},
  };
  for (const CutRow& row : rows) ExpectCut(row);
}

TEST(WrittenWords, OpeningMarks) {
  struct Row {
    const char* name;
    std::u32string run;
    // One flag for each character of the run, true where that character opens something.
    std::vector<bool> opening;
  };
  // Curly quotes and brackets tell their direction by themselves. Straight ones have to be
  // counted, each kind on its own: the first opens, the next closes. An apostrophe between Latin
  // letters is left out of this, so "it's" in double quotes has one opening mark; between Han
  // letters the same character is taken as a quote.
  const Row rows[] = {
      {"open punctuation and initial quotes", U"\u300A\u201C\u00AB(", {true, true, true, true}},
      {"closing marks and stops", U"\u300B\u201D\u00BB)\u3002", {false, false, false, false, false}},
      {"straight quotes in turn", U"\"a\"'b'", {true, false, false, true, false, false}},
      {"an apostrophe between latin letters", U"\"it's\"", {true, false, false, false, false, false}},
      {"a quote between han letters is a quote", U"\u8BF4'\u597D'", {false, true, false, false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(OpeningMarks(row.run), row.opening);
  }
  // A start is moved back over the opening marks right before it, never over
  // another start.
  std::vector<bool> starts = {false, false, false, false, true, false};
  // The start at index 4 moves to the opening bracket at 3 and stops there, because the character
  // at 2 is a closing one.
  StartWordsAtTheirOpeningMarks(U"\u904D\u3002\u300D\u300A\u6625\u5929", starts);
  // The extra parentheses keep the commas inside the braces from being read as further macro
  // arguments.
  EXPECT_EQ(starts, (std::vector<bool>{false, false, false, true, false, false}));
  starts = {false, true, true};
  // The bracket at index 1 is already a start, so the one at 2 stays put; moving it would merge
  // the two and lose a word.
  StartWordsAtTheirOpeningMarks(U"\u597D\u300C\u4F60", starts);
  EXPECT_EQ(starts, (std::vector<bool>{false, true, true}));
}

}  // namespace
}  // namespace rb
