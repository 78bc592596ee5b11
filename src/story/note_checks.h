// The text rules behind the editor notes: the word tokenizer, figures said in
// digits or words, word-run tests, and the check of one note ("chart: five
// languages", "map: Paris to Vienna", ...) against one scene's narration,
// which turns a note the narration bears out into the scene's editor line.
// Thread-safe: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rb {

// Lower-case words: runs of ASCII letters and digits, '%', and letters or
// numbers of any script from U+00AA up; '.', ',' and ':' only between two
// ASCII digits. Each character is lower-cased on its own, fully.
std::vector<std::string> tokenize_words(std::string_view text);

struct NumberMention {
  std::string phrase;  // tokens joined by single spaces
  double value = 0;
};

// Amounts said in the text, in order: digit tokens (with a following
// multiplier word) and spoken numbers; years, dates, clock times, spoken years
// and a lone "one" are no amounts.
std::vector<NumberMention> number_mentions(std::string_view text);

// The first position of `run` in `tokens`; none when absent, empty or longer.
std::optional<std::size_t> find_token_run(const std::vector<std::string>& tokens,
                                          const std::vector<std::string>& run);

// The phrase's tokens occur as one run in the text's tokens.
bool phrase_in_text(std::string_view phrase, std::string_view text);
// Some run of the phrase's tokens over the text's words ends the text or ends
// at a break mark.
bool phrase_ends_at_break(std::string_view phrase, std::string_view text);
// The note's text before its first ':' (all of it without one), trimmed.
std::string note_kind(std::string_view note);

// The editor line for `note` in a scene, or none when the note's kind is not
// in the palette or the narration does not bear it out. `context` is up to
// five scenes before it, joined by single spaces.
std::optional<std::string> editor_line_for_note(const std::optional<std::string>& note,
                                                std::string_view narration,
                                                std::string_view context,
                                                const std::vector<std::string>& palette);

}  // namespace rb
