// Words of text written without spaces between them. Chinese and Japanese
// part no words with spaces, so a run of their text between white space
// holds many words; Chinese readers see the words that Unicode's word
// boundaries find with ICU's dictionary, Japanese ones its phrases. Wherever the
// program cuts such a run into words, punctuation and closing marks stay
// with the word before them and opening marks go with the word they open,
// so each word is written as in the text and the words, joined without
// spaces, give the run back byte for byte.
// Thread-safe: stateless (the ICU iterators are one per thread).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rb {

// Han, Hiragana and Katakana, with the marks they share by their script
// extensions (the Kana long-vowel mark, the ideographic full stop).
bool WrittenWithoutSpaces(char32_t c);

// Whether the text holds a character of those scripts.
bool HasTextWrittenWithoutSpaces(std::string_view text);

// Whether the text holds Hiragana or Katakana (the marks Han shares with
// them aside): Japanese.
bool HasKana(std::string_view text);

// For each character of a run of text (no white space in it), whether it
// opens what follows: open punctuation (Ps: 「 《 ( ...), initial quotes
// (Pi: “ ‘ «), and a quotation mark that opens and closes alike (" ' ＂)
// where it opens, the first of each pair in the run doing so. An
// apostrophe between two letters of a spaced script is no quotation mark.
std::vector<bool> OpeningMarks(std::u32string_view run);

// `starts[i]`: a word of `run` starts at character i (the two have one
// size). Moves each start back over the opening marks right before it, so
// that 「 《 “ begin the word they open instead of ending the one before.
void StartWordsAtTheirOpeningMarks(std::u32string_view run, std::vector<bool>& starts);

// The words of one run of text without white space, in order, as its
// readers see them. Japanese (a run holding Kana) is cut between its
// phrases, each a word with its particles and inflections ("駅前の",
// "混んでいました。"); Chinese between the words of ICU's dictionary. Either
// is cut only where the nearest letters or numbers on both sides are Han or
// Kana, or where a sentence ends between them ('。' '！'); a stretch of other
// letters, numbers and symbols stays glued to its neighbours
// ("这是GPT-4o模型。", "2024年"), since no space parted them. Each word has
// the punctuation after it; marks before the first word, and opening marks,
// go with the word after them. A run without a letter or a number is one
// word. Joined, the words are the run.
std::vector<std::string_view> CutIntoWords(std::string_view run);

}  // namespace rb
