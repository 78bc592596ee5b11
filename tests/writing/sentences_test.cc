/*
 * Pins down where sentences and clauses end in many scripts, and how a sentence is shortened for a
 * message. Each test is a table of named rows run through one function: EndsSentence judges a
 * single word, SplitSentences and SplitClauses cut a whole text, and QuotedSentence limits its
 * length. The rows come in contrasting pairs, such as a full stop inside quotes against a comma
 * inside quotes, so a change to one rule tends to show up in the row beside it.
 */
#include "writing/sentences.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rb {
namespace {

TEST(Sentences, EndsSentence) {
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
      {"chinese midline ellipsis", "\u7B49\u7B49\u22EF\u22EF", true},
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
      {"the burmese little section is a comma", "\u101E\u103D\u102C\u1038\u1019\u101A\u103A\u104A", false},
      {"khmer khan", "\u1791\u17C1\u17C7\u17D4", true},
      {"khmer bariyoosan", "\u1785\u1794\u17CB\u17D5", true},
      {"khmer khan inside quotes", "\u00AB\u1791\u17C1\u17C7\u17D4\u00BB", true},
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
    // Names the row in a failure, since the words themselves are hard to tell apart in a log.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(EndsSentence(row.word), row.ends);
  }
}

// Sentences and clauses cover the text, each with the white space after it.
TEST(Sentences, SplitSentencesAndClauses) {
  // Clauses are the finer cut: in these rows each place where a sentence ends also ends a clause,
  // and commas add more.
  struct Row {
    const char* name;
    std::string text;
    std::vector<std::string> sentences;
    std::vector<std::string> clauses;
  };
  const Row rows[] = {
      {"english", "Dr. Smith paid $3.50, then left. Why?\"  Fine\u2026",
       {"Dr. ", "Smith paid $3.50, then left. ", "Why?\"  ", "Fine\u2026"},
       {"Dr. ", "Smith paid $3.50, ", "then left. ", "Why?\"  ", "Fine\u2026"}},
      {"chinese sentences meet without spaces",
       "\u300C\u8BFB\u8FC7\u4E09\u904D\u3002\u300D\u300A\u6625\u5929\u6765\u4E86\u3002\u300B\u4ED6\u8BF4\uFF0C\u597D\u3002",
       {"\u300C\u8BFB\u8FC7\u4E09\u904D\u3002\u300D", "\u300A\u6625\u5929\u6765\u4E86\u3002\u300B",
        "\u4ED6\u8BF4\uFF0C\u597D\u3002"},
       {"\u300C\u8BFB\u8FC7\u4E09\u904D\u3002\u300D", "\u300A\u6625\u5929\u6765\u4E86\u3002\u300B",
        "\u4ED6\u8BF4\uFF0C", "\u597D\u3002"}},
      {"burmese: the little section parts clauses, not sentences",
       "\u101E\u103D\u102C\u1038\u1019\u101A\u103A\u104A \u1005\u102C\u1038\u1019\u101A\u103A\u104B \u1000\u102C",
       {"\u101E\u103D\u102C\u1038\u1019\u101A\u103A\u104A \u1005\u102C\u1038\u1019\u101A\u103A\u104B ", "\u1000\u102C"},
       {"\u101E\u103D\u102C\u1038\u1019\u101A\u103A\u104A ", "\u1005\u102C\u1038\u1019\u101A\u103A\u104B ", "\u1000\u102C"}},
      {"khmer", "\u1791\u17C1\u17C7\u17D4 \u1785\u1794\u17CB\u17D5",
       {"\u1791\u17C1\u17C7\u17D4 ", "\u1785\u1794\u17CB\u17D5"},
       {"\u1791\u17C1\u17C7\u17D4 ", "\u1785\u1794\u17CB\u17D5"}},
      {"numbers and initials stay whole", "U.S.A 3.5% 1,000 so\u2026what",
       {"U.S.A 3.5% 1,000 so\u2026what"}, {"U.S.A 3.5% 1,000 so\u2026what"}},
      {"the midline ellipsis ends a sentence as the ellipsis does",
       "\u4ED6\u60F3\u4E86\u60F3\u22EF\u22EF \u7B97\u4E86\u3002\u7B49\u22EF\u22EF\u7B49",
       {"\u4ED6\u60F3\u4E86\u60F3\u22EF\u22EF ", "\u7B97\u4E86\u3002",
        "\u7B49\u22EF\u22EF\u7B49"},
       {"\u4ED6\u60F3\u4E86\u60F3\u22EF\u22EF ", "\u7B97\u4E86\u3002",
        "\u7B49\u22EF\u22EF\u7B49"}},
      {"leading white space goes with the first", "  Hi. ", {"  Hi. "}, {"  Hi. "}},
      {"empty", "", {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The pieces are views, so the text they were cut from has to stay alive while they are read;
    // the row does.
    const std::vector<std::string_view> sentences = SplitSentences(row.text);
    // Copied into strings because a vector of views cannot be compared with the row's vector of
    // strings.
    EXPECT_EQ(std::vector<std::string>(sentences.begin(), sentences.end()), row.sentences);
    const std::vector<std::string_view> clauses = SplitClauses(row.text);
    EXPECT_EQ(std::vector<std::string>(clauses.begin(), clauses.end()), row.clauses);
  }
}

// Zero times gives an empty string.
std::string Repeated(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// A sentence quoted back in a message: whole up to 100 characters, else cut
// between grapheme clusters (never inside one, nor inside a character's
// bytes) with '…' after it.
TEST(Sentences, QuotedSentence) {
  // Four characters a copy, so 25 copies make exactly 100 and the cut falls neatly between two of
  // them.
  const std::string burmese = "\u1000\u1019\u103A\u1038";  // ကမ်း: က, မ with its mark, း
  struct Row {
    const char* name;
    std::string sentence;
    std::string quoted;
  };
  // The limit counts characters, not bytes: 150 Han characters are 450 bytes and still keep 100.
  // When a cluster would cross the limit it is dropped whole. "ab" and 24 copies make 98
  // characters and the next letter 99, but the letter after it carries a mark and would end at
  // 101, so 99 remain. The flag after 99 letters likewise covers 100 and 101 and goes altogether.
  const Row rows[] = {
      {"short", "Just stop now.", "Just stop now."},
      {"100 characters", std::string(100, 'a'), std::string(100, 'a')},
      {"101 characters", std::string(101, 'a'), std::string(100, 'a') + "\u2026"},
      {"30,000 burmese characters without a space", Repeated(burmese, 7500) + "\u104B",
       Repeated(burmese, 25) + "\u2026"},
      {"a cluster across the cut goes whole", "ab" + Repeated(burmese, 100),
       "ab" + Repeated(burmese, 24) + "\u1000\u2026"},
      {"han, three bytes a character", Repeated("\u8BF4", 150), Repeated("\u8BF4", 100) + "\u2026"},
      {"a flag is two characters and one cluster", std::string(99, 'a') + "\U0001F1EF\U0001F1F5",
       std::string(99, 'a') + "\u2026"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(QuotedSentence(row.sentence), row.quoted);
  }
}

}  // namespace
}  // namespace rb
