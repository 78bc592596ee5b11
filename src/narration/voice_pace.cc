#include "narration/voice_pace.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "core/number_text.h"
#include "core/util.h"
#include "narration/character_match.h"

namespace rb {

VoiceClock::VoiceClock(std::uint64_t length_ms, std::vector<Pause> silences,
                       std::vector<Pause> unknown, const HearingModel& model)
    : silence_margin_ms_(model.silence_margin_ms) {
  const auto by_start = [](const Pause& x, const Pause& y) { return x.start_ms < y.start_ms; };
  std::sort(unknown.begin(), unknown.end(), by_start);
  silences.insert(silences.end(), unknown.begin(), unknown.end());
  std::sort(silences.begin(), silences.end(), by_start);
  // A sound of a few milliseconds between two silences, or after the last
  // one, is no voice.
  const std::uint64_t shortest_sound_ms = model.shortest_sound_ms;
  std::uint64_t at = 0;
  for (const Pause& quiet : silences) {
    const std::uint64_t from = std::min(quiet.start_ms, length_ms);
    if (from >= at + shortest_sound_ms) sounds_.emplace_back(at, from);
    at = std::max(at, std::min(quiet.end_ms, length_ms));
  }
  if (length_ms >= at + shortest_sound_ms) sounds_.emplace_back(at, length_ms);
  std::uint64_t total = 0;
  for (const auto& [from, to] : sounds_) {
    before_.push_back(total);
    total += to - from;
    through_.push_back(total);
  }
  // The time between the sounds, less what cannot be told.
  constexpr std::uint64_t kEver = std::numeric_limits<std::uint64_t>::max();
  std::size_t u = 0;
  const auto quiet_between = [&](std::uint64_t from, std::uint64_t to) {
    while (u < unknown.size() && unknown[u].end_ms <= from) ++u;
    for (std::size_t k = u; k < unknown.size() && unknown[k].start_ms < to; ++k) {
      if (unknown[k].start_ms > from) quiet_.emplace_back(from, unknown[k].start_ms);
      from = std::max(from, unknown[k].end_ms);
    }
    if (to > from) quiet_.emplace_back(from, to);
  };
  std::uint64_t after = 0;
  for (const auto& [from, to] : sounds_) {
    if (from > after) quiet_between(after, from);
    after = to;
  }
  quiet_between(after, kEver);
}

std::uint64_t VoiceClock::Voiced(std::uint64_t t) const {
  const auto after =
      std::upper_bound(sounds_.begin(), sounds_.end(), t,
                       [](std::uint64_t time, const auto& sound) { return time < sound.first; });
  if (after == sounds_.begin()) return 0;
  const auto i = static_cast<std::size_t>(after - sounds_.begin()) - 1;
  return before_[i] + std::min(t, sounds_[i].second) - sounds_[i].first;
}

std::uint64_t VoiceClock::At(std::uint64_t v, bool start) const {
  const auto in = start ? std::upper_bound(through_.begin(), through_.end(), v)
                        : std::lower_bound(through_.begin(), through_.end(), v);
  if (in == through_.end()) return End();
  const auto i = static_cast<std::size_t>(in - through_.begin());
  return sounds_[i].first + (v > before_[i] ? v - before_[i] : 0);
}

std::pair<std::uint64_t, std::uint64_t> VoiceClock::Span(std::uint64_t from_v,
                                                       std::uint64_t to_v) const {
  std::uint64_t start = At(from_v, true);
  std::uint64_t end = std::max(start, At(to_v, false));
  // The sound each lies in: the last that starts at or before it.
  const auto sound_of = [&](std::uint64_t t) {
    const auto after =
        std::upper_bound(sounds_.begin(), sounds_.end(), t,
                         [](std::uint64_t time, const auto& sound) { return time < sound.first; });
    return static_cast<std::size_t>(std::max<std::ptrdiff_t>(after - sounds_.begin() - 1, 0));
  };
  const std::size_t first = sound_of(start);
  const std::size_t last = sound_of(end);
  if (first == last) return {start, end};
  std::size_t most = first;
  std::uint64_t most_ms = 0;
  for (std::size_t k = first; k <= last; ++k) {
    const std::uint64_t from = std::max(start, sounds_[k].first);
    const std::uint64_t to = std::min(end, sounds_[k].second);
    const std::uint64_t held = to > from ? to - from : 0;
    if (held > most_ms) {
      most = k;
      most_ms = held;
    }
  }
  start = std::max(start, sounds_[most].first);
  end = std::min(end, sounds_[most].second);
  return {start, end};
}

std::vector<std::uint64_t> VoiceClock::PausesIn(std::uint64_t from_v, std::uint64_t to_v) const {
  std::vector<std::uint64_t> out;
  if (through_.size() < 2) return out;
  for (auto at = std::upper_bound(through_.begin(), through_.end() - 1, from_v);
       at != through_.end() - 1 && *at < to_v; ++at)
    out.push_back(*at);
  return out;
}

bool VoiceClock::Silent(std::uint64_t from, std::uint64_t to) const {
  const std::uint64_t low = from > silence_margin_ms_ ? from - silence_margin_ms_ : 0;
  const std::uint64_t high = SaturatingAdd(std::max(from, to), silence_margin_ms_);
  const auto after = std::upper_bound(
      quiet_.begin(), quiet_.end(), low,
      [](std::uint64_t time, const auto& quiet) { return time < quiet.first; });
  return after != quiet_.begin() && (after - 1)->second >= high;
}

namespace {

// The transcript's own order: between two words heard right lie about as
// many entries as the words between them call for (a service adds a filler
// or leaves out a word now and then). A hearing by chance is as far from
// its place in the entries as in time, so the order only costs; what its
// time says is counted once, by the pace.
struct Order {
  const HearingModel& model;
  double entries_per_word = 1;

  double Cost(double words, double entries, double most_cost) const {
    const double expected = words * entries_per_word;
    const double stray = entries - expected;
    return std::min(most_cost,
                    stray * stray / (2 * (model.order_floor + model.added_or_lost * expected)));
  }
  // The cost of hearing `b` after `a`, by the words and entries between,
  // uncapped: a step caps it together with what it strays from the pace.
  double Cost(const HeardWord& a, const HeardWord& b) const {
    return Cost(static_cast<double>(b.word - a.word - 1),
                static_cast<double>(b.first_entry - a.last_entry) - 1,
                std::numeric_limits<double>::infinity());
  }
};

// KeepThePace with the share of the narration heard right given.
std::vector<bool> KeepThePaceOf(const std::vector<HeardWord>& timed, const Narrated& narrated,
                                const VoiceClock& clock, const HearingModel& model,
                                double heard_right, double* gain) {
  const std::vector<double>& letters_before = narrated.letters_before;
  const Order order{model, narrated.entries_per_word};
  const std::size_t count = timed.size();
  const double total_letters = letters_before.back();
  std::vector<bool> kept(count, false);
  if (gain != nullptr) *gain = 0;
  if (count == 0) return kept;
  const auto voiced = [&](std::uint64_t t) { return static_cast<double>(clock.Voiced(t)); };
  const auto span = static_cast<double>(clock.Total());
  const Pace pace{model, narrated.letters_per_ms};
  const double prior = std::log(heard_right);
  constexpr double kNone = -std::numeric_limits<double>::infinity();
  constexpr double kUncapped = std::numeric_limits<double>::infinity();
  std::vector<double> best(count, kNone);
  std::vector<std::size_t> from(count, kUnmatched);
  std::vector<double> after(count);
  std::vector<double> end_at(count);
  for (std::size_t k = 0; k < count; ++k) {
    const HeardWord& b = timed[k];
    const double before = letters_before[b.word];
    const double start_at = voiced(b.start);
    // A word heard in a phrase that chance seldom gives is as good as heard
    // right, however little of the transcript is. Any other word the
    // transcript holds many times in a pace's reach ("the" all through a
    // stretch the service heard wrong) lies near where the pace puts it that
    // many times likelier by chance, and counts for so much less.
    const double own = (b.in_phrase ? 0 : prior - narrated.crowd(b.word)) + b.evidence;
    after[k] = letters_before[b.word + 1];
    end_at[k] = voiced(b.end);
    if (const auto score = pace.Score(before, start_at, model.most_at_the_edges))
      best[k] = own + *score -
                order.Cost(static_cast<double>(b.word), static_cast<double>(b.first_entry),
                           model.most_at_the_edges);
    // The nearest first: a step costs more the longer it is, so once the
    // best chain before `k` could no longer win by the most a step of that
    // length scores, none further back can.
    const std::size_t first = k > model.look_back ? k - model.look_back : 0;
    double best_before = kNone;
    for (std::size_t j = first; j < k; ++j) best_before = std::max(best_before, best[j]);
    for (std::size_t j = k; j-- > first;) {
      const HeardWord& a = timed[j];
      if (best_before + pace.Most(before - after[j]) + own <= best[k]) break;
      if (best[j] == kNone || !CanFollow(a, b)) continue;
      const double letters = before - after[j];
      const auto score = pace.Score(letters, start_at - end_at[j], kUncapped);
      if (!score) continue;
      const double agreeing = pace.Most(letters);
      // A pause, or a stretch said off the script (entries and time but no
      // narration word), strays from the pace and from the transcript's
      // order at once: the two cost at most what a pause does, where a
      // sentence or a clause ends between the two words.
      const double strays = agreeing - *score + order.Cost(a, b);
      const bool may_pause = narrated.ends_before.empty() ||
                             narrated.ends_before[b.word] > narrated.ends_before[a.word];
      const double cost = may_pause ? std::min(model.most_cost, strays) : strays;
      const double through = best[j] + agreeing - cost + own;
      if (through > best[k]) {
        best[k] = through;
        from[k] = j;
      }
    }
  }
  // Into the end of the voice.
  const auto nothing_heard = pace.Score(total_letters, span, model.most_at_the_edges);
  double total = nothing_heard ? *nothing_heard : kNone;
  std::size_t last = kUnmatched;
  for (std::size_t k = 0; k < count; ++k) {
    if (best[k] == kNone) continue;
    const auto into_end =
        pace.Score(total_letters - after[k], span - end_at[k], model.most_at_the_edges);
    if (!into_end) continue;
    const double through =
        best[k] + *into_end -
        order.Cost(static_cast<double>(letters_before.size() - 2 - timed[k].word),
                   static_cast<double>(narrated.entries - 1 - timed[k].last_entry),
                   model.most_at_the_edges);
    if (through > total) {
      total = through;
      last = k;
    }
  }
  if (gain != nullptr && last != kUnmatched) {
    *gain = nothing_heard ? total - *nothing_heard : std::numeric_limits<double>::infinity();
  }
  std::vector<std::size_t> chain;
  for (std::size_t k = last; k != kUnmatched; k = from[k]) chain.push_back(k);
  std::reverse(chain.begin(), chain.end());
  for (const std::size_t k : chain) kept[k] = true;
  return kept;
}

}  // namespace

std::vector<bool> KeepThePace(const std::vector<HeardWord>& timed, const Narrated& narrated,
                              const VoiceClock& clock, const HearingModel& model, double* gain) {
  // Two neighbours heard in two neighbouring entries are seldom met by
  // chance, and a transcript that hears a share q of the words right hears
  // about q x q of the pairs. The pairs chance would give and a little more
  // are not counted, so that a transcript of other words is taken for one.
  // A hearing near where the words around it put it counts; one far off
  // was met by the character match gone astray.
  const std::size_t words = narrated.letters_before.size() - 1;
  double pairs = 0;
  double expected = 0;
  for (std::size_t k = 0, next = 0; k < timed.size(); ++k) {
    while (next < timed.size() && timed[next].word <= timed[k].word) ++next;
    bool paired = false;
    for (std::size_t j = next; j < timed.size() && timed[j].word == timed[k].word + 1 && !paired;
         ++j) {
      paired =
          timed[k].whole && timed[j].whole && timed[k].near && timed[j].near &&
          (timed[j].first_entry == timed[k].last_entry + 1 ||
           (timed[j].first_entry == timed[k].last_entry && timed[j].shared && timed[k].shared));
    }
    pairs += paired ? 1 : 0;
    if (timed[k].whole && timed[k].near) expected += narrated.by_chance(timed[k].word + 1);
  }
  pairs -= expected;
  const double heard_right = std::clamp(
      std::sqrt(std::max(pairs - model.chance_pairs_spread * std::sqrt(expected) +
                             model.pairs_granted,
                         0.0) /
                static_cast<double>(std::max<std::size_t>(words, 1))),
      model.least_heard_right, model.most_heard_right);
  return KeepThePaceOf(timed, narrated, clock, model, heard_right, gain);
}

}  // namespace rb
