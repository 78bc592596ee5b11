/*
 * Lets the numbers of a HearingModel be listed and set by name from text. One constant table pairs
 * each name with a setter made for that member; ModelNumberNames reads the names from it, and
 * SetModelNumber finds the row and calls its setter, which parses the text in the member's own
 * type. The member is written only after the whole text has been accepted.
 */
#include "narration/hearing_model.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <system_error>
#include <type_traits>

namespace rb {
namespace {

// `text` read whole as a number of the member's own type into `out`.
template <typename T>
Result<void> ReadInto(std::string_view name, std::string_view text, T& out) {
  // Parsed into a local first, so `out` keeps its value on failure.
  T value{};
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first character that does not fit, hence the test against `end`:
  // "12.5" for a whole number stops at the point and is refused, as are trailing spaces. An empty
  // text, a leading '+' and a value out of range fail too.
  bool read = !text.empty() && error == std::errc() && stop == end;
  // from_chars accepts "inf" and "nan" as floating-point values; they are refused here.
  if constexpr (std::is_floating_point_v<T>) read = read && std::isfinite(value);
  if (!read) {
    return Fail(fmt::format(
        "{} takes {}, not \"{}\"", name,
        std::is_floating_point_v<T> ? "a number" : "a whole number of 0 or more", text));
  }
  out = value;
  return Ok();
}

// The member is a template argument, so each instance is a plain function of the same signature
// and fits the table's pointer.
template <auto Member>
Result<void> SetNumber(HearingModel& model, std::string_view name, std::string_view text) {
  return ReadInto(name, text, model.*Member);
}

// Separate from SetNumber because a pointer to a member of HearingModel cannot name a member
// inside `finder`.
template <auto Member>
Result<void> SetFinderNumber(HearingModel& model, std::string_view name, std::string_view text) {
  return ReadInto(name, text, model.finder.*Member);
}

struct ModelNumber {
  std::string_view name;
  Result<void> (*set)(HearingModel&, std::string_view name, std::string_view text);
};

// Each name written once, by the member it names, so that the two never part.
#define RB_NUMBER(member) ModelNumber{#member, SetNumber<&HearingModel::member>}
// Neighbouring literals join, so music_share becomes "finder.music_share".
#define RB_FINDER_NUMBER(member) \
  ModelNumber{"finder." #member, SetFinderNumber<&FinderModel::member>}

// A member without a row here can be neither listed nor set. The order of the rows is the order
// ModelNumberNames answers, so a new row belongs where its member stands in the struct.
constexpr ModelNumber kModelNumbers[] = {
    RB_NUMBER(shortest_sound_ms),
    RB_NUMBER(silence_margin_ms),
    RB_NUMBER(chance_reach_ms),
    RB_NUMBER(stray_word_share),
    RB_NUMBER(stray_word_letters),
    RB_NUMBER(whole_word_letters),
    RB_NUMBER(one_wrong_letters),
    RB_NUMBER(two_wrong_letters),
    RB_NUMBER(letters_a_wrong_one),
    RB_NUMBER(slack_ms),
    RB_NUMBER(drift_ms),
    RB_NUMBER(fastest),
    RB_NUMBER(most_cost),
    RB_NUMBER(most_at_the_edges),
    RB_NUMBER(keeps_the_pace),
    RB_NUMBER(pace_span_ms),
    RB_NUMBER(pace_letters),
    RB_NUMBER(far_more_speech),
    RB_NUMBER(most_letters_a_ms),
    RB_NUMBER(chance_pairs_spread),
    RB_NUMBER(pairs_granted),
    RB_NUMBER(least_heard_right),
    RB_NUMBER(most_heard_right),
    RB_NUMBER(order_floor),
    RB_NUMBER(added_or_lost),
    RB_NUMBER(look_back),
    RB_NUMBER(nearby_ms),
    RB_NUMBER(most_nearby),
    RB_NUMBER(most_beside),
    RB_NUMBER(long_word),
    RB_NUMBER(beside_weight),
    RB_NUMBER(fewest_phrases),
    RB_NUMBER(phrases_a_word),
    RB_NUMBER(most_phrases_lost),
    RB_NUMBER(gain_free_words),
    RB_NUMBER(over_chance),
    RB_NUMBER(least_evidence),
    RB_NUMBER(least_heard_in_order),
    RB_NUMBER(far_more_entries),
    RB_NUMBER(fewest_entry_steps),
    RB_NUMBER(off_script_entries),
    RB_NUMBER(entries_a_word_at_most),
    RB_NUMBER(mid_phrase_stray),
    RB_NUMBER(sentence_said_on),
    RB_NUMBER(clause_paused),
    RB_NUMBER(breath),
    RB_NUMBER(break_reach),
    RB_NUMBER(break_beam),
    RB_NUMBER(most_breaths),
    RB_FINDER_NUMBER(background_reach_ms),
    RB_FINDER_NUMBER(background_share),
    RB_FINDER_NUMBER(background_step_ms),
    RB_FINDER_NUMBER(stands_out_db),
    RB_FINDER_NUMBER(lasts_db),
    RB_FINDER_NUMBER(voice_share),
    RB_FINDER_NUMBER(under_the_voice_db),
    RB_FINDER_NUMBER(steady_likeness),
    RB_FINDER_NUMBER(lowest_bin),
    RB_FINDER_NUMBER(music_reach_ms),
    RB_FINDER_NUMBER(music_share),
    RB_FINDER_NUMBER(music_under_the_voice_db),
    RB_FINDER_NUMBER(music_edge_ms),
    RB_FINDER_NUMBER(beat_window_ms),
    RB_FINDER_NUMBER(beat_edge_window_ms),
    RB_FINDER_NUMBER(shortest_beat_ms),
    RB_FINDER_NUMBER(longest_beat_ms),
    RB_FINDER_NUMBER(beat_likeness),
    RB_FINDER_NUMBER(beat_sound_share),
    RB_FINDER_NUMBER(beat_held_ms),
    RB_FINDER_NUMBER(over_the_loop_db),
    RB_FINDER_NUMBER(bed_within_db),
    RB_FINDER_NUMBER(bed_share),
};

#undef RB_NUMBER
#undef RB_FINDER_NUMBER

}  // namespace

std::vector<std::string_view> ModelNumberNames() {
  std::vector<std::string_view> names;
  // The views point at string literals and stay valid after the vector is gone.
  for (const ModelNumber& number : kModelNumbers) names.push_back(number.name);
  return names;
}

Result<void> SetModelNumber(HearingModel& model, std::string_view name, std::string_view value) {
  for (const ModelNumber& number : kModelNumbers) {
    // The name must match exactly, case and the "finder." prefix included.
    if (number.name == name) return number.set(model, name, value);
  }
  return Fail(fmt::format("no model number is called \"{}\"", name));
}

}  // namespace rb
