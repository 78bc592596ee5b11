// Where a sentence ends, in every script: the one rule the captions, the
// subtitles and the offline voice read sentences by. Thread-safe: stateless.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace rb {

// A mark that ends a sentence: a full stop, question or exclamation mark
// of any script (the danda, the Burmese and Ethiopic stops, the Armenian
// full stop, '。', ...), or an ellipsis ('…', and '⋯' as Chinese writes it).
bool IsSentenceTerminal(char32_t c);

// Whether a mark that ends a sentence or a clause does so with no white
// space after it: a mark beyond ASCII but the ellipses. An ASCII '.' in
// "3.5%" or "U.S.A" ends nothing, nor does the ellipsis in "so…what".
bool EndsWithoutSpace(char32_t c);

// Whether a sentence closes with this word: once white space (no-break
// spaces included), closing brackets and quotation marks are passed over
// from its end, what is left ends in a sentence terminal: `said "stop."`,
// `fin\u00a0!\u00a0»`, `हूँ।` and `《活着。》` close their sentences.
bool EndsSentence(std::string_view word);

// The sentences of a text, in order and covering it whole: each ends after
// its terminal, the terminals and closing marks right after it, and then
// the white space. A terminal of a spaced script ends a sentence only where
// white space or the text's end follows ("3.5%" and "U.S.A" stay whole);
// '。' and the other terminals beyond ASCII end one wherever they stand.
std::vector<std::string_view> SplitSentences(std::string_view text);

// The same cut at every mark that ends a clause as well as a sentence
// (Unicode's Terminal_Punctuation: ',' ';' ':' '၊' '،' '、' '，' ...): the
// smaller pieces a sentence can be read in.
std::vector<std::string_view> SplitClauses(std::string_view text);

// A sentence as a message may quote it back: whole when it holds at most
// kQuotedCharacters characters (code points), else its start up to the last
// grapheme cluster that ends within them, and '…' after it. A sentence of
// 30,000 Burmese letters without a space would otherwise make the message
// that long.
inline constexpr std::size_t kQuotedCharacters = 100;
std::string QuotedSentence(std::string_view sentence);

}  // namespace rb
