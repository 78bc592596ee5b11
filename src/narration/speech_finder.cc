#include "narration/speech_finder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <utility>

namespace rb {
namespace {

// The loudness is read every 10 ms: shorter than any pause worth telling,
// long enough to hold a few periods of a low voice.
constexpr std::uint32_t kFrameMs = 10;
constexpr std::uint32_t kFrameSamples = SpeechFinder::kSampleRate / 1000 * kFrameMs;

// The quietest loudness told apart, in dB below full scale: a 16-bit
// recording's own rounding lies at about -101 dB, so digital silence and the
// faintest dither read alike.
constexpr float kQuietestDb = -100;

// The model's times in whole frames.
std::size_t FramesOf(std::uint64_t ms) { return static_cast<std::size_t>(ms / kFrameMs); }

// The loudness histogram's steps, in dB: fine enough for a background read
// to a quarter of the margins above.
constexpr float kBinDb = 0.5f;
constexpr std::size_t kBins = static_cast<std::size_t>(-kQuietestDb / kBinDb) + 1;

std::size_t BinOf(float db) {
  const float above = std::clamp(db - kQuietestDb, 0.0f, -kQuietestDb);
  return static_cast<std::size_t>(above / kBinDb);
}

// Of every frame, the loudness it must reach to last a sound (above the
// background around it, and not far under the voice around it), the voice
// around it and the background around it.
struct Levels {
  std::vector<float> lasts;
  std::vector<float> voice;
  std::vector<float> background;
};

Levels LevelsOf(const FinderModel& model, const std::vector<float>& frame_db) {
  const std::size_t reach = FramesOf(model.background_reach_ms);
  const std::size_t step = std::max<std::size_t>(FramesOf(model.background_step_ms), 1);
  const std::size_t n = frame_db.size();
  Levels out{std::vector<float>(n, kQuietestDb), std::vector<float>(n, kQuietestDb),
             std::vector<float>(n, kQuietestDb)};
  float voice = kQuietestDb;
  float background = kQuietestDb;
  std::array<std::uint32_t, kBins> histogram{};
  std::size_t counted = 0;
  // The window [in_from, in_to) of frames counted in the histogram.
  std::size_t in_from = 0;
  std::size_t in_to = 0;
  float held = kQuietestDb;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % step == 0) {
      const std::size_t from = i > reach ? i - reach : 0;
      const std::size_t to = std::min(n, i + reach + 1);
      for (; in_to < to; ++in_to, ++counted) ++histogram[BinOf(frame_db[in_to])];
      for (; in_from < from; ++in_from, --counted) --histogram[BinOf(frame_db[in_from])];
      // The loudness the quietest `share` of the frames counted reach.
      const auto reached = [&](double share) {
        const auto wanted = static_cast<std::size_t>(share * static_cast<double>(counted));
        std::size_t seen = 0;
        std::size_t bin = 0;
        while (bin + 1 < kBins && seen + histogram[bin] <= wanted) seen += histogram[bin++];
        return kQuietestDb + static_cast<float>(bin) * kBinDb;
      };
      voice = reached(model.voice_share);
      background = reached(model.background_share);
      held = std::max(background + model.lasts_db, voice - model.under_the_voice_db);
    }
    out.lasts[i] = held;
    out.voice[i] = voice;
    out.background[i] = background;
  }
  return out;
}

// Calls `visit(first, end)` for each run [first, end) of the frames below
// `n` where `in` holds, in order. `visit` may change what `in` reads within
// the run it is given.
template <typename In, typename Visit>
void ForEachRun(std::size_t n, In in, Visit visit) {
  for (std::size_t i = 0; i < n;) {
    if (!in(i)) {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < n && in(end)) ++end;
    visit(i, end);
    i = end;
  }
}

// Sets the frames [first, end) of `frames` to `value`.
void SetRun(std::vector<bool>& frames, std::size_t first, std::size_t end, bool value) {
  std::fill(frames.begin() + static_cast<std::ptrdiff_t>(first),
            frames.begin() + static_cast<std::ptrdiff_t>(end), value);
}

// Calls `visit(first, end, stands_out)` for each run [first, end) of the
// frames at least as loud as `lasts(i)`, in order; `stands_out` tells
// whether one of them reaches `stands_out_db` over what `lasts` is
// `lasts_db` over.
template <typename Lasts, typename Visit>
void ForEachSound(const FinderModel& model, const std::vector<float>& frame_db, Lasts lasts,
                  Visit visit) {
  const float over = model.stands_out_db - model.lasts_db;
  ForEachRun(
      frame_db.size(), [&](std::size_t i) { return frame_db[i] >= lasts(i); },
      [&](std::size_t first, std::size_t end) {
        bool stands_out = false;
        for (std::size_t i = first; i < end && !stands_out; ++i) {
          stands_out = frame_db[i] >= lasts(i) + over;
        }
        visit(first, end, stands_out);
      });
}

// How much louder each frame is than the one 20 ms before, up to a
// syllable's rise over its background (OnABeat says why), counted half
// again in the frames either side. Before the recording nothing sounds: a
// beat struck at its start is an onset like any other.
// A tempo seldom keeps to the frames: at 90 bpm a beat is 66.7 frames, and
// its strokes fall a frame early or late of one another, so that sharp
// onsets a whole number of frames apart meet only in part (a swung loop's
// stretches correlated at most 0.73, under the beat's likeness). Spread
// over three frames they meet again (up to 0.85).
std::vector<double> OnsetsOf(const FinderModel& model, const std::vector<float>& frame_db) {
  constexpr std::size_t kOnsetFrames = 2;
  const std::size_t n = frame_db.size();
  std::vector<double> rise(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const float before = i >= kOnsetFrames ? frame_db[i - kOnsetFrames] : kQuietestDb;
    rise[i] = std::clamp(frame_db[i] - before, 0.0f, model.stands_out_db);
  }
  std::vector<double> onset(rise);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) onset[i] += 0.5 * rise[i - 1];
    if (i + 1 < n) onset[i] += 0.5 * rise[i + 1];
  }
  return onset;
}

// Of every frame, whether it lies in a stretch whose onsets come again at a
// steady lag: music with a beat. An onset is how much louder a frame is than
// the one 20 ms before (a beat's attack, a note's or a syllable's), counted
// up to a syllable's rise over its background: a drum struck out of near
// silence would otherwise outweigh everything else in the stretch, and a
// voice that begins on the beat would read as part of it. Every 100 ms a
// stretch is compared with the one each lag later, half by half, so that a
// voice in either half breaks the likeness. Stretches of `beat_window_ms`
// find the beat; shorter ones, of `beat_edge_window_ms`, come closer to a
// voice beside it and tell how far it reaches. Correlations come from
// running sums, the lag's shared by both lengths: an hour costs about a
// tenth of a second.
std::vector<bool> OnABeat(const FinderModel& model, const std::vector<double>& onset,
                          const std::vector<bool>& sounding) {
  const std::size_t n = onset.size();
  const std::size_t shortest = std::max<std::size_t>(FramesOf(model.shortest_beat_ms), 1);
  const std::size_t longest = FramesOf(model.longest_beat_ms);
  const std::size_t step = std::max<std::size_t>(FramesOf(model.background_step_ms), 1);
  std::vector<double> sums(n + 1, 0.0);
  std::vector<double> squares(n + 1, 0.0);
  std::vector<std::uint32_t> sounds(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    sums[i + 1] = sums[i] + onset[i];
    squares[i + 1] = squares[i] + onset[i] * onset[i];
    sounds[i + 1] = sounds[i] + (sounding[i] ? 1 : 0);
  }
  // One length of stretch: of every stretch compared (one each `step`),
  // the furthest frame a stretch alike to it at some lag reaches (none
  // when none is).
  struct Stretches {
    std::size_t half;
    std::vector<std::size_t> reach;
  };
  std::array<Stretches, 2> lengths{Stretches{FramesOf(model.beat_window_ms) / 2, {}},
                                   Stretches{FramesOf(model.beat_edge_window_ms) / 2, {}}};
  for (Stretches& length : lengths) {
    const std::size_t window = 2 * length.half;
    if (length.half > 0 && n >= window + shortest) {
      length.reach.assign((n - window - shortest) / step + 1, 0);
    }
  }
  if (lengths[0].reach.empty() && lengths[1].reach.empty()) return std::vector<bool>(n, false);
  // The sums of the onsets' products at the lag are kept only every
  // `block` frames, where stretches begin and end: they take a fraction of
  // the adds one after another that every frame's would.
  std::size_t block = step;
  for (const Stretches& length : lengths) block = std::gcd(block, length.half);
  std::vector<double> both(n / block + 2, 0.0);
  // Whether the `half` frames from `a` and those from `b` (the lag later)
  // are alike in their onsets.
  const auto alike = [&](std::size_t half, std::size_t a, std::size_t b) {
    const double h = static_cast<double>(half);
    const double sum_a = sums[a + half] - sums[a];
    const double sum_b = sums[b + half] - sums[b];
    const double spread_a = squares[a + half] - squares[a] - sum_a * sum_a / h;
    const double spread_b = squares[b + half] - squares[b] - sum_b * sum_b / h;
    const double together = both[(a + half) / block] - both[a / block] - sum_a * sum_b / h;
    return spread_a > 0 && spread_b > 0 &&
           together >= model.beat_likeness * std::sqrt(spread_a * spread_b);
  };
  const auto sound_enough = [&](std::size_t window, std::size_t from) {
    return sounds[from + window] - sounds[from] >=
           model.beat_sound_share * static_cast<double>(window);
  };
  for (std::size_t lag = shortest; lag <= longest && lag < n; ++lag) {
    for (std::size_t j = 0; j * block < n; ++j) {
      double sum = 0;
      for (std::size_t i = j * block; i < std::min(j * block + block, n - lag); ++i) {
        sum += onset[i] * onset[i + lag];
      }
      both[j + 1] = both[j] + sum;
    }
    for (Stretches& length : lengths) {
      const std::size_t half = length.half;
      const std::size_t window = 2 * half;
      for (std::size_t k = 0; k < length.reach.size() && k * step + lag + window <= n; ++k) {
        const std::size_t i = k * step;
        if (sound_enough(window, i) && sound_enough(window, i + lag) && alike(half, i, i + lag) &&
            alike(half, i + half, i + half + lag)) {
          length.reach[k] = std::max(length.reach[k], i + lag + window);
        }
      }
    }
  }
  // A beat holds for a while: a voice's words may come evenly for a
  // sentence (a list read out, a synthesizer's even pace), music keeps its
  // beat for bars. And it holds on: the stretches that find it follow one
  // another, each beginning within half a stretch of the one before. A
  // voice as even as a metronome is alike to itself sentence by sentence,
  // and what the stretches found in one sentence reach overlaps the next
  // sentence's, but no stretch that begins over the pause between them is
  // alike to another.
  std::array<std::vector<bool>, 2> marked;
  const std::size_t held = FramesOf(model.beat_held_ms);
  for (std::size_t l = 0; l < lengths.size(); ++l) {
    marked[l].assign(n, false);
    std::size_t first = 0;  // the run's first stretch
    std::size_t last = 0;   // and its latest
    std::size_t furthest = 0;
    const auto close = [&] {
      if (furthest >= first + held) SetRun(marked[l], first, furthest, true);
      furthest = 0;
    };
    for (std::size_t k = 0; k < lengths[l].reach.size(); ++k) {
      if (lengths[l].reach[k] == 0) continue;
      const std::size_t i = k * step;
      if (furthest > 0 && i > last + lengths[l].half) close();
      if (furthest == 0) first = i;
      last = i;
      furthest = std::max(furthest, lengths[l].reach[k]);
    }
    if (furthest > 0) close();
  }
  // Where the shorter stretches find the beat go on from where the longer
  // ones found it, it goes on.
  std::vector<bool>& out = marked[0];
  const std::vector<bool>& edges = marked[1];
  ForEachRun(
      n, [&](std::size_t i) { return edges[i]; },
      [&](std::size_t first, std::size_t end) {
        bool found = false;
        for (std::size_t i = first; i < end && !found; ++i) found = out[i];
        if (found) SetRun(out, first, end, true);
      });
  return out;
}

// The correlation of pairs of values, added a pair at a time.
struct Likeness {
  double count = 0;
  double sum_a = 0;
  double sum_b = 0;
  double squares_a = 0;
  double squares_b = 0;
  double together = 0;

  void Add(double a, double b) {
    count += 1;
    sum_a += a;
    sum_b += b;
    squares_a += a * a;
    squares_b += b * b;
    together += a * b;
  }
  // -1 when either side holds one value throughout: nothing to compare.
  double Of() const {
    if (count == 0) return -1;
    const double spread_a = squares_a - sum_a * sum_a / count;
    const double spread_b = squares_b - sum_b * sum_b / count;
    if (spread_a <= 0 || spread_b <= 0) return -1;
    return (together - sum_a * sum_b / count) / std::sqrt(spread_a * spread_b);
  }
};

// The lag, in frames, at which the onsets of the frames on a beat come
// again most alike, when they correlate there by the beat's likeness (0
// when they do nowhere): the length of the music's loop, or of a part of it
// that repeats. Read between whole frames from the likeness on either side
// (a parabola through the three): over the background's reach, a loop of
// 66.7 frames read as 67 drifts by five.
// `on_beat` lists the frames `beat` marks, in order: the beat is seldom
// more than an intro and an outro, so only they are visited for each lag.
double LoopLag(const FinderModel& model, const std::vector<double>& onset,
               const std::vector<bool>& beat, const std::vector<std::size_t>& on_beat) {
  const std::size_t n = onset.size();
  if (on_beat.empty()) return 0;
  const std::size_t shortest = std::max<std::size_t>(FramesOf(model.shortest_beat_ms), 2);
  const std::size_t longest = FramesOf(model.longest_beat_ms);
  const auto likeness_at = [&](std::size_t lag) {
    Likeness likeness;
    for (const std::size_t i : on_beat) {
      if (i + lag >= n) break;
      if (beat[i + lag]) likeness.Add(onset[i], onset[i + lag]);
    }
    // At least two lags' worth of frames, or a lag as long as the beat
    // compares nothing.
    return likeness.count < 2 * static_cast<double>(lag) ? -1.0 : likeness.Of();
  };
  std::vector<double> likeness(longest + 2, 0.0);
  std::size_t best = 0;
  for (std::size_t lag = shortest - 1; lag <= longest + 1 && lag < n; ++lag) {
    likeness[lag] = likeness_at(lag);
    if (lag >= shortest && lag <= longest && likeness[lag] >= model.beat_likeness &&
        (best == 0 || likeness[lag] > likeness[best])) {
      best = lag;
    }
  }
  if (best == 0) return 0;
  const double before = likeness[best - 1];
  const double at = likeness[best];
  const double after = likeness[best + 1];
  const double bend = before - 2 * at + after;
  const double shift = bend < 0 ? std::clamp(0.5 * (before - after) / bend, -0.5, 0.5) : 0.0;
  return static_cast<double>(best) + shift;
}

// How long the loop of music whose onsets come again every `lag` frames
// is: the number of those lags, up to a bar's four, after which the
// loudness of the frames on a beat comes again most alike (a kick and a
// snare a beat apart both strike, but the two sound nothing alike), the
// fewest when more are hardly more alike (a loop's double is as alike as
// the loop).
double LoopLength(const std::vector<float>& frame_db, const std::vector<bool>& beat,
                  const std::vector<std::size_t>& on_beat, double lag) {
  constexpr int kMostLags = 4;
  constexpr double kHardlyMore = 0.02;
  const std::size_t n = frame_db.size();
  double best_likeness = -1;
  double best = lag;
  for (int lags = 1; lags <= kMostLags; ++lags) {
    const double loop = lag * lags;
    Likeness alike;
    for (const std::size_t i : on_beat) {
      const auto j = static_cast<std::size_t>(std::lround(static_cast<double>(i) + loop));
      if (j >= n) break;
      if (beat[j]) alike.Add(frame_db[i], frame_db[j]);
    }
    if (alike.count < 2 * loop) break;
    const double likeness = alike.Of();
    if (likeness > best_likeness + kHardlyMore) {
      best_likeness = likeness;
      best = loop;
    }
  }
  return best;
}

// Of every frame, the loudness of the quietest `background_share` of the
// frames a whole number of loops away within the background's reach: the
// loop plays the same at the same point of it, so where the voice pauses
// the loop alone sounds, and that is the background the voice stands out
// of there.
std::vector<float> LoopBackground(const FinderModel& model, const std::vector<float>& frame_db,
                                  double lag) {
  const std::size_t n = frame_db.size();
  const auto reach = static_cast<double>(FramesOf(model.background_reach_ms));
  const auto loops = static_cast<std::ptrdiff_t>(reach / lag);
  std::vector<float> out(n, kQuietestDb);
  std::vector<float> alike;
  for (std::size_t i = 0; i < n; ++i) {
    alike.clear();
    for (std::ptrdiff_t k = -loops; k <= loops; ++k) {
      const double j = std::round(static_cast<double>(i) + static_cast<double>(k) * lag);
      if (j >= 0 && j < static_cast<double>(n)) alike.push_back(frame_db[static_cast<std::size_t>(j)]);
    }
    const auto quietest = static_cast<std::ptrdiff_t>(model.background_share *
                                                      static_cast<double>(alike.size()));
    std::nth_element(alike.begin(), alike.begin() + quietest, alike.end());
    out[i] = alike[static_cast<std::size_t>(quietest)];
  }
  return out;
}

}  // namespace

void SpeechFinder::ReadSpectrum() {
  static const std::vector<float> window = HannWindow(kSpectrumSamples);
  float* in = transform_.input();
  for (std::size_t k = 0; k < kSpectrumSamples; ++k) {
    in[k] = recent_[(recent_at_ + k) % kSpectrumSamples] * window[k];
  }
  transform_.Run();
  const std::size_t bins = transform_.bins() - model_.lowest_bin;
  if (spectra_.empty()) spectra_.assign(bins * kSpectraKept, 0.0f);
  const std::size_t frame = steady_.size();
  float* now = &spectra_[(frame % kSpectraKept) * bins];
  double now_power = 0;
  for (std::size_t b = 0; b < bins; ++b) {
    now[b] = std::sqrt(transform_.Power(model_.lowest_bin + b));
    now_power += static_cast<double>(now[b]) * now[b];
  }
  powers_[frame % kSpectraKept] = now_power;
  if (frame < kSteadyLagFrames) {
    steady_.push_back(false);
    return;
  }
  const float* then = &spectra_[((frame - kSteadyLagFrames) % kSpectraKept) * bins];
  const double then_power = powers_[(frame - kSteadyLagFrames) % kSpectraKept];
  double both = 0;
  for (std::size_t b = 0; b < bins; ++b) both += static_cast<double>(now[b]) * then[b];
  steady_.push_back(now_power > 0 && then_power > 0 &&
                    both >= model_.steady_likeness * std::sqrt(now_power * then_power));
}

void SpeechFinder::Feed(std::span<const std::int16_t> samples) {
  for (const std::int16_t sample : samples) {
    const double in = sample;
    recent_[recent_at_] = static_cast<float>(in);
    recent_at_ = (recent_at_ + 1) % kSpectrumSamples;
    frame_sum_ += in;
    frame_energy_ += in * in;
    if (++frame_samples_ == kFrameSamples) {
      ReadSpectrum();
      // Without the frame's mean: a microphone's steady offset is no sound.
      const double energy = frame_energy_ - frame_sum_ * frame_sum_ / kFrameSamples;
      constexpr double kFullScale = 32768.0 * 32768.0;
      const double mean = energy / kFrameSamples / kFullScale;
      frame_db_.push_back(
          mean > 0 ? std::max(kQuietestDb, static_cast<float>(10 * std::log10(mean))) : kQuietestDb);
      frame_sum_ = 0;
      frame_energy_ = 0;
      frame_samples_ = 0;
    }
  }
}

std::uint64_t SpeechFinder::FedMs() const {
  return static_cast<std::uint64_t>(frame_db_.size()) * kFrameMs +
         frame_samples_ * 1000ULL / kSampleRate;
}

void SpeechFinder::Frames(std::vector<bool>& sounding, std::vector<bool>& music) const {
  const std::size_t n = frame_db_.size();
  const Levels levels = LevelsOf(model_, frame_db_);
  const std::vector<float>& lasts = levels.lasts;
  // Frames that last a sound, and the sounds: runs of them that stand out
  // somewhere, or that lie on a bed the voice hardly stands out of.
  sounding.assign(n, false);
  // Runs that stand out nowhere where the voice lies within
  // `bed_within_db` of the background: a voice if the quiet is a bed.
  std::vector<std::pair<std::size_t, std::size_t>> faint;
  ForEachSound(model_, frame_db_, [&](std::size_t i) { return lasts[i]; },
               [&](std::size_t first, std::size_t end, bool stands_out) {
                 if (stands_out) {
                   SetRun(sounding, first, end, true);
                 } else if (levels.voice[first] - levels.background[first] < model_.bed_within_db) {
                   faint.emplace_back(first, end);
                 }
               });
  // Of the frames that last nothing, how many up to each, and how many of
  // those hold their spectrum: a bed's notes do, noise and a room's hush
  // hardly ever. Read only where a faint run asks: a voice that stands well
  // out of its background leaves none.
  if (!faint.empty()) {
    std::vector<std::uint32_t> quiet_before(n + 1, 0);
    std::vector<std::uint32_t> held_quiet_before(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
      const bool quiet = frame_db_[i] < lasts[i];
      quiet_before[i + 1] = quiet_before[i] + (quiet ? 1 : 0);
      held_quiet_before[i + 1] = held_quiet_before[i] + (quiet && steady_[i] ? 1 : 0);
    }
    const std::size_t bed_reach = FramesOf(model_.background_reach_ms);
    for (const auto& [first, end] : faint) {
      const std::size_t from = first > bed_reach ? first - bed_reach : 0;
      const std::size_t to = std::min(n, end + bed_reach);
      const std::uint32_t quiet = quiet_before[to] - quiet_before[from];
      const std::uint32_t held_quiet = held_quiet_before[to] - held_quiet_before[from];
      if (quiet > 0 && held_quiet >= model_.bed_share * quiet) {
        std::fill(sounding.begin() + static_cast<std::ptrdiff_t>(first),
                  sounding.begin() + static_cast<std::ptrdiff_t>(end), true);
      }
    }
  }
  // Music is no speech: its sounds are taken out, and with them the beats
  // that stand out from the music around them.
  const auto held = [&](std::size_t i) { return sounding[i] && steady_[i]; };
  std::vector<std::uint32_t> steady_before(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) steady_before[i + 1] = steady_before[i] + (steady_[i] ? 1 : 0);
  const std::vector<double> onsets = OnsetsOf(model_, frame_db_);
  const std::vector<bool> beat = OnABeat(model_, onsets, sounding);
  // Drums under a voice fill its pauses, and a voice never stands out of
  // the 5% quietest of them: its background. But the drums play a loop, the
  // same at the same point of it, so a voice over them is what stands out
  // of the loop there (`LoopBackground`), by `over_the_loop_db` to last;
  // the rest is the loop alone. Read only where a beat was found, over the
  // loop its lag and loudness tell (`LoopLag`, `LoopLength`); none where
  // no loop is known.
  std::vector<std::size_t> on_beat;
  for (std::size_t i = 0; i < n; ++i) {
    if (beat[i]) on_beat.push_back(i);
  }
  std::vector<bool> over_loop;
  if (const double lag = LoopLag(model_, onsets, beat, on_beat); lag > 0) {
    const std::vector<float> loop =
        LoopBackground(model_, frame_db_, LoopLength(frame_db_, beat, on_beat, lag));
    over_loop.assign(n, false);
    ForEachSound(
        model_, frame_db_,
        [&](std::size_t i) { return std::max(lasts[i], loop[i] + model_.over_the_loop_db); },
        [&](std::size_t first, std::size_t end, bool stands_out) {
          if (stands_out) SetRun(over_loop, first, end, true);
        });
  }
  music.assign(n, false);
  const std::size_t music_reach = FramesOf(model_.music_reach_ms);
  for (std::size_t i = 0; i < n; ++i) {
    if (sounding[i] && beat[i]) {
      music[i] = true;
      continue;
    }
    // Music long enough is its own background and stands out of nothing:
    // held notes near the voice's loudness are music all the same, where a
    // hum far under it is the room's.
    if (!sounding[i] && frame_db_[i] < levels.voice[i] - model_.music_under_the_voice_db) continue;
    const std::size_t from = i > music_reach ? i - music_reach : 0;
    const std::size_t to = std::min(n, i + music_reach + 1);
    music[i] = steady_before[to] - steady_before[from] >=
               model_.music_share * static_cast<double>(to - from);
  }
  for (std::size_t i = 1; i < n; ++i) music[i] = music[i] || (music[i - 1] && held(i));
  for (std::size_t i = n; i-- > 1;) music[i - 1] = music[i - 1] || (music[i] && held(i - 1));
  // Where the music stops or starts at once, the spectra that straddle the
  // change hold nothing: the few frames there go with the music.
  ForEachRun(
      n, [&](std::size_t i) { return sounding[i] && !music[i]; },
      [&](std::size_t first, std::size_t end) {
        if (end - first < FramesOf(model_.music_edge_ms) &&
            ((first > 0 && music[first - 1]) || (end < n && music[end]))) {
          SetRun(music, first, end, true);
        }
      });
  // The stretches that find a beat reach a little way into a voice that
  // begins or ends over it, by up to half of the shorter stretch: there
  // the voice stands out of the loop, in one run with the voice beyond
  // (quiet between its words bridges it), where the music alone stands out
  // of itself nowhere.
  if (!over_loop.empty()) {
    const std::size_t reach = FramesOf(model_.beat_edge_window_ms) / 2;
    ForEachRun(
        n, [&](std::size_t i) { return over_loop[i] || !sounding[i]; },
        [&](std::size_t first, std::size_t end) {
          std::size_t voice_from = end;
          std::size_t voice_to = first;
          for (std::size_t i = first; i < end; ++i) {
            if (sounding[i] && !music[i]) {
              voice_from = std::min(voice_from, i);
              voice_to = i + 1;
            }
          }
          if (voice_from >= voice_to) return;
          const std::size_t from = voice_from > first + reach ? voice_from - reach : first;
          const std::size_t to = std::min(end, voice_to + reach);
          for (std::size_t i = from; i < to; ++i) music[i] = music[i] && !over_loop[i];
        });
  }
  for (std::size_t i = 0; i < n; ++i) {
    sounding[i] = sounding[i] && !music[i] && (over_loop.empty() || over_loop[i]);
  }
}

std::vector<Pause> SpeechFinder::Silences(std::uint64_t min_ms, std::uint64_t length_ms) const {
  std::vector<bool> sounding;
  std::vector<bool> music;
  Frames(sounding, music);
  const std::size_t n = sounding.size();
  std::vector<Pause> out;
  const std::uint64_t fed = FedMs();
  std::uint64_t quiet_from = 0;
  bool quiet = true;
  const auto close = [&](std::uint64_t at) {
    if (quiet && at >= quiet_from + min_ms) out.push_back({quiet_from, at});
  };
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t at = static_cast<std::uint64_t>(i) * kFrameMs;
    if (sounding[i] && quiet) {
      close(at);
      quiet = false;
    } else if (!sounding[i] && !quiet) {
      quiet_from = at;
      quiet = true;
    }
  }
  if (quiet) close(std::max(fed, length_ms));
  return out;
}

SpeechFinder::Heard SpeechFinder::Read(std::uint64_t min_ms, std::uint64_t length_ms) const {
  std::vector<bool> sounding;
  std::vector<bool> music;
  Frames(sounding, music);
  const std::size_t n = sounding.size();
  const std::uint64_t end_ms = std::max(FedMs(), length_ms);
  const auto ms = [&](std::size_t i) {
    return i == n ? end_ms : static_cast<std::uint64_t>(i) * kFrameMs;
  };
  Heard out;
  const auto silence = [&](std::uint64_t from, std::uint64_t to) {
    if (to >= from + min_ms) out.silences.push_back({from, to});
  };
  // Each stretch without a voice: the music in it from its first frame to
  // its last, and the silence on either side of that.
  if (n == 0) silence(0, end_ms);
  ForEachRun(
      n, [&](std::size_t i) { return !sounding[i]; },
      [&](std::size_t i, std::size_t end) {
        std::size_t first = i;
        while (first < end && !music[first]) ++first;
        if (first == end) {
          silence(ms(i), ms(end));
          return;
        }
        std::size_t last = end;
        while (!music[last - 1]) --last;
        // Quiet too short to be a pause beside the music is the music's own
        // (a beat's gap, a fade's tail): no voice sounds there either.
        const std::uint64_t from = ms(first) < ms(i) + min_ms ? ms(i) : ms(first);
        const std::uint64_t to = ms(end) < ms(last) + min_ms ? ms(end) : ms(last);
        silence(ms(i), from);
        out.music.push_back({from, to});
        silence(to, ms(end));
      });
  return out;
}

}  // namespace rb
