#include "narration/speech_finder.h"
#include "support/spoken_narration.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace rb {
namespace {

constexpr double kPi = 3.14159265358979323846;

// A voice of sentences of six 300 ms words, 40 ms apart, 700 ms between
// sentences, 500 ms before the first and after the last, peaking at
// `peak_db` below full scale; a white noise `noise_below_db` under its
// loudness (none when 0); the passage [quiet_from_ms, quiet_to_ms) said
// `quieter_db` more quietly.
struct Said {
  double peak_db = -1;
  double noise_below_db = 25;
  std::uint64_t quiet_from_ms = 0;
  std::uint64_t quiet_to_ms = 0;
  double quieter_db = 0;
  int sentences = 6;
  // The voice dying away into each pause (the room's echo): from this far
  // under its peak, 30 dB fainter 400 ms on; none when 0.
  double dies_away_below_db = 0;
  // Music as loud as the voice for this long before it and after it.
  std::uint64_t music_around_ms = 0;
  // Music this far under the voice beneath all of it; none when 0.
  double music_under_db = 0;
  // Whether the music has its drum, or only its held chords.
  bool drum = true;
  // A microphone's steady offset, in samples.
  double offset = 0;
};

// Music: chords held for 2 s each, pulsing on every beat (120 bpm), over a
// drum on every other beat that stands out of them; about as loud as a word
// of the voice.
double Music(double t, bool drum = true) {
  static constexpr double kChords[4][3] = {
      {261.63, 329.63, 392.00}, {220.00, 261.63, 329.63}, {174.61, 220.00, 261.63}, {196.00, 246.94, 293.66}};
  const auto* chord = kChords[static_cast<int>(t / 2) % 4];
  double notes = 0;
  for (int k = 0; k < 3; ++k) notes += std::sin(2 * kPi * chord[k] * t);
  const double pulse = 0.55 + 0.45 * std::exp(-6 * std::fmod(t, 0.5));
  return 0.5 * pulse * notes + (drum ? 0.8 * std::sin(2 * kPi * 55 * t) * std::exp(-10 * std::fmod(t, 1.0)) : 0);
}

struct SaidAloud {
  std::vector<std::int16_t> samples;
  std::vector<Pause> pauses;  // between sentences, and before and after the voice
};

SaidAloud Say(const Said& said) {
  constexpr std::uint32_t kRate = SpeechFinder::kSampleRate;
  const auto at = [](std::uint64_t ms) { return ms * kRate / 1000; };
  SaidAloud out;
  std::vector<double> voice;
  double phase = 0;
  std::uint64_t ms = 500;
  out.pauses.push_back({0, ms});
  for (int s = 0; s < said.sentences; ++s) {
    for (int w = 0; w < 6; ++w) {
      voice.resize(at(ms), 0);
      const double gain = ms >= said.quiet_from_ms && ms < said.quiet_to_ms
                              ? std::pow(10, -said.quieter_db / 20)
                              : 1.0;
      const std::uint64_t length = at(300);
      for (std::uint64_t k = 0; k < length; ++k) {
        // A syllable: rising and falling over 30 ms at either end, a low
        // voice with its second harmonic, its pitch never still.
        const double ramp =
            std::min({1.0, static_cast<double>(k) / at(30), static_cast<double>(length - k) / at(30)});
        const double t = static_cast<double>(voice.size()) / kRate;
        phase += 2 * kPi * 140 * (1 + 0.2 * std::sin(2 * kPi * 6 * t)) / kRate;
        voice.push_back(gain * ramp * (0.7 * std::sin(phase) + 0.3 * std::sin(2 * phase)));
      }
      ms += 300 + (w == 5 ? 0 : 40);
    }
    out.pauses.push_back({ms, ms + (s + 1 == said.sentences ? 500 : 700)});
    if (said.dies_away_below_db > 0) {
      for (std::uint64_t k = 0; k < at(400); ++k) {
        const double t = static_cast<double>(voice.size()) / kRate;
        const double db = -said.dies_away_below_db - 30.0 * static_cast<double>(k) / at(400);
        voice.push_back(std::pow(10, db / 20) * std::sin(2 * kPi * 140 * t));
      }
    }
    ms += 700;
  }
  const std::uint64_t around = said.music_around_ms;
  if (around > 0) {
    voice.insert(voice.begin(), at(around), 0.0);
    for (Pause& pause : out.pauses) {
      pause.start_ms += around;
      pause.end_ms += around;
    }
    out.pauses.front().start_ms = 0;
    out.pauses.back().end_ms += around;
  }
  const std::uint64_t length_ms = out.pauses.back().end_ms;
  voice.resize(at(length_ms), 0);
  // The voice's loudness over a word, before the level: the music's gain.
  const double voice_level = std::sqrt((0.7 * 0.7 + 0.3 * 0.3) / 2);
  for (std::uint64_t k = 0; k < voice.size(); ++k) {
    const double t = static_cast<double>(k) / kRate;
    const bool around_it = k < at(around) || k >= at(length_ms - around);
    const double gain = around_it ? 1.0 : said.music_under_db > 0 ? std::pow(10, -said.music_under_db / 20) : 0.0;
    if (gain > 0) voice[k] += gain * voice_level * Music(t, around_it || said.drum);
  }
  const double peak = 32767 * std::pow(10, said.peak_db / 20);
  // The voice's loudness: its mean square over a word.
  const double voice_rms = voice_level * peak;
  const double noise_rms =
      said.noise_below_db > 0 ? voice_rms * std::pow(10, -said.noise_below_db / 20) : 0;
  std::mt19937 random(7);
  std::normal_distribution<double> noise(0, 1);
  for (const double v : voice) {
    out.samples.push_back(static_cast<std::int16_t>(
        std::lround(std::clamp(peak * v + noise_rms * noise(random) + said.offset, -32768.0, 32767.0))));
  }
  return out;
}

std::vector<Pause> Find(const SaidAloud& recording, std::uint64_t min_ms = 250) {
  SpeechFinder finder;
  // In uneven pieces, as a pipe hands them over.
  std::size_t k = 0;
  for (std::size_t piece = 1; k < recording.samples.size(); piece = piece * 3 % 1001 + 1) {
    const std::size_t n = std::min(piece, recording.samples.size() - k);
    finder.Feed(std::span(recording.samples).subspan(k, n));
    k += n;
  }
  return finder.Silences(min_ms);
}

std::string Text(const std::vector<Pause>& pauses) {
  std::string out;
  for (const Pause& p : pauses) out += fmt::format("{}-{} ", p.start_ms, p.end_ms);
  return out;
}

// Each pause found within 60 ms of where it lies, and nothing else.
void ExpectPauses(const std::vector<Pause>& found, const std::vector<Pause>& pauses) {
  ASSERT_EQ(found.size(), pauses.size()) << Text(found);
  for (std::size_t k = 0; k < found.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(static_cast<double>(found[k].start_ms), static_cast<double>(pauses[k].start_ms), 60);
    EXPECT_NEAR(static_cast<double>(found[k].end_ms), static_cast<double>(pauses[k].end_ms), 60);
  }
}

// The pauses between sentences are found whatever the recording's level,
// the noise under it and the music around it or under it, and a passage
// said 25 dB more quietly is still a voice: the same pauses, within 20 ms,
// however loud. Music, even with a beat that stands out of it, is no voice.
TEST(SpeechFinder, FindsThePausesAtAnyLevel) {
  const struct {
    const char* name;
    Said said;
  } rows[] = {
      {"loud, noise 25 dB under", {}},
      {"30 dB down", {.peak_db = -31}},
      {"peaking at -42 dBFS", {.peak_db = -42}},
      {"no noise", {.noise_below_db = 0}},
      {"no noise, peaking at -42 dBFS", {.peak_db = -42, .noise_below_db = 0}},
      {"no noise, the voice dying away into its pauses",
       {.noise_below_db = 0, .dies_away_below_db = 55}},
      {"noise 15 dB under", {.noise_below_db = 15}},
      {"20 s of music before it and after it", {.music_around_ms = 20000}},
      {"20 s of music before it and after it, 30 dB down", {.peak_db = -31, .music_around_ms = 20000}},
      {"music 15 dB under it", {.music_under_db = 15}},
      {"a microphone's steady offset", {.peak_db = -31, .offset = 3000}},
      {"a passage 25 dB quieter",
       {.noise_below_db = 50, .quiet_from_ms = 2500, .quiet_to_ms = 10000, .quieter_db = 25}},
  };
  const std::vector<Pause> loud = Find(Say({}));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const SaidAloud recording = Say(row.said);
    const std::vector<Pause> found = Find(recording);
    ExpectPauses(found, recording.pauses);
    if (row.said.quieter_db == 0 && row.said.noise_below_db == 25 && row.said.music_around_ms == 0 &&
        row.said.music_under_db == 0) {
      ASSERT_EQ(found.size(), loud.size());
      for (std::size_t k = 0; k < found.size(); ++k) {
        EXPECT_NEAR(static_cast<double>(found[k].start_ms), static_cast<double>(loud[k].start_ms), 20);
        EXPECT_NEAR(static_cast<double>(found[k].end_ms), static_cast<double>(loud[k].end_ms), 20);
      }
    }
  }
}

// A voice on a bed of music it hardly stands out of (from 8 dB under it to
// nearly its own level) is a voice all the same: no silence inside a
// sentence, and every pause between sentences found. Where the bed changes
// chord or swells on a beat its edge may come a little late.
TEST(SpeechFinder, NoSilenceInsideAVoiceOnABed) {
  for (const bool drum : {false, true}) {
    for (const double under_db : {8.0, 5.0, 2.0}) {
      SCOPED_TRACE(fmt::format("{} dB under it{}", under_db, drum ? ", with a drum" : ""));
      const SaidAloud recording = Say({.music_under_db = under_db, .drum = drum});
      const std::vector<Pause> found = Find(recording);
      // Within 60 ms of a pause, as the finder's frames and the voice's
      // rise and fall allow.
      const auto within = [](const Pause& silence, const Pause& pause) {
        return silence.start_ms + 60 >= pause.start_ms && silence.end_ms <= pause.end_ms + 60;
      };
      for (const Pause& silence : found) {
        EXPECT_TRUE(std::any_of(recording.pauses.begin(), recording.pauses.end(),
                                [&](const Pause& pause) { return within(silence, pause); }))
            << Text({silence});
      }
      for (const Pause& pause : recording.pauses) {
        EXPECT_TRUE(std::any_of(found.begin(), found.end(),
                                [&](const Pause& silence) { return within(silence, pause); }))
            << Text({pause}) << "in " << Text(found);
      }
    }
  }
}

// The stretches without a voice told apart: music where music plays (it
// may hide a voice, so it is never taken for silence), silence elsewhere;
// together they are the stretches without a voice.
TEST(SpeechFinder, TellsMusicFromSilence) {
  const struct {
    const char* name;
    Said said;
    std::size_t music;  // stretches of music
  } rows[] = {
      {"no music", {}, 0},
      {"20 s of music before it and after it", {.music_around_ms = 20000}, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const SaidAloud recording = Say(row.said);
    SpeechFinder finder;
    finder.Feed(recording.samples);
    const SpeechFinder::Heard heard = finder.Read(250);
    ASSERT_EQ(heard.music.size(), row.music) << Text(heard.music);
    if (row.music == 2) {
      EXPECT_LE(heard.music[0].start_ms, 100u);
      EXPECT_NEAR(static_cast<double>(heard.music[0].end_ms), 20000, 150);
      EXPECT_NEAR(static_cast<double>(heard.music[1].start_ms),
                  static_cast<double>(recording.pauses.back().end_ms - 20000), 150);
    }
    for (const Pause& quiet : heard.silences) {
      for (const Pause& music : heard.music) {
        EXPECT_TRUE(quiet.end_ms <= music.start_ms || quiet.start_ms >= music.end_ms)
            << Text({quiet}) << "in " << Text({music});
      }
    }
    std::vector<Pause> both = heard.silences;
    both.insert(both.end(), heard.music.begin(), heard.music.end());
    std::sort(both.begin(), both.end(),
              [](const Pause& x, const Pause& y) { return x.start_ms < y.start_ms; });
    std::vector<Pause> merged;
    for (const Pause& p : both) {
      if (!merged.empty() && p.start_ms <= merged.back().end_ms) {
        merged.back().end_ms = std::max(merged.back().end_ms, p.end_ms);
      } else {
        merged.push_back(p);
      }
    }
    EXPECT_EQ(Text(merged), Text(finder.Silences(250)));
  }
}

// How much of [from, to) the stretches cover, in ms.
std::uint64_t MsWithin(const std::vector<Pause>& stretches, std::uint64_t from, std::uint64_t to) {
  std::uint64_t ms = 0;
  for (const Pause& stretch : stretches) {
    const std::uint64_t a = std::max(from, stretch.start_ms);
    const std::uint64_t b = std::min(to, stretch.end_ms);
    ms += b > a ? b - a : 0;
  }
  return ms;
}

// Drums: a kick (a falling sine) on the beats 1 and 3, a snare (noise and
// a tone) on 2 and 4, a hat (a burst of noise) every eighth, `swing` of
// the way from one eighth to the next on the offbeat.
struct DrumLoop {
  double bpm = 120;
  double swing = 0.5;

  double operator()(double t, std::mt19937& random) const {
    std::uniform_real_distribution<double> noise(-1, 1);
    const double beat = 60 / bpm;
    const double kick = std::fmod(t, 2 * beat);
    const double snare = std::fmod(t + beat, 2 * beat);
    const double hat = std::fmod(t, beat);
    const double offbeat = std::fmod(t + beat - swing * beat, beat);
    return 0.8 * std::exp(-8 * kick) *
               std::sin(2 * kPi * (50 * kick + 3.333 * (1 - std::exp(-30 * kick)))) +
           std::exp(-18 * snare) * (0.35 * noise(random) + 0.25 * std::sin(2 * kPi * 185 * snare)) +
           0.15 * (std::exp(-60 * hat) + std::exp(-60 * offbeat)) * noise(random);
  }
};

// The synthetic voice with drums alone for `alone_ms` before it and after
// it, and under it.
struct OverDrums {
  static constexpr std::uint32_t kRate = SpeechFinder::kSampleRate;
  testing::VoicedNarration said;
  std::vector<std::int16_t> voice;
  std::uint64_t alone_ms;

  explicit OverDrums(std::uint64_t alone)
      : said(testing::SayAloud(40, 5)), voice(testing::Record(said, {.peak_db = -1})), alone_ms(alone) {}
  std::uint64_t VoiceFrom() const { return alone_ms + said.said.front().start_ms; }
  std::uint64_t VoiceTo() const { return alone_ms + said.said.back().end_ms; }
  std::uint64_t EndMs() const { return Samples() * 1000 / kRate; }
  std::size_t Samples() const { return 2 * (alone_ms * kRate / 1000) + voice.size(); }

  // The voice peaks at -1 dBFS; the drums' loudest strokes `under_db` under
  // that, faded in over their first second when asked.
  std::vector<std::int16_t> Mix(const DrumLoop& drums, double under_db, bool fade_in) const {
    const double gain = 32767 * std::pow(10, (-1 - under_db) / 20);
    const std::size_t alone = alone_ms * kRate / 1000;
    std::mt19937 random(3);
    std::vector<std::int16_t> samples;
    for (std::size_t k = 0; k < Samples(); ++k) {
      const double t = static_cast<double>(k) / kRate;
      const double spoken = k >= alone && k < alone + voice.size() ? voice[k - alone] : 0.0;
      const double fade = fade_in ? std::min(1.0, t) : 1.0;
      const double mixed = spoken + fade * gain * drums(t, random);
      samples.push_back(static_cast<std::int16_t>(std::lround(std::clamp(mixed, -32768.0, 32767.0))));
    }
    return samples;
  }
};

// Drums hold no note, yet alone they are music: their strokes come again
// and again at one lag, whether or not that is a whole number of frames (90
// beats a minute is 66.7). A voice over them is heard: music covers all
// of the drums alone but for half a second beside the voice, and hardly
// any of the voice, and the voice's pauses are found though the drums fill
// them, none inside a word, however loud the drums under it.
TEST(SpeechFinder, DrumsAloneAreMusicAndAVoiceOverThemIsHeardWithItsPauses) {
  constexpr std::uint64_t kAloneMs = 6000;
  constexpr std::uint64_t kPauseMs = 250;
  const OverDrums over(kAloneMs);
  const testing::VoicedNarration& said = over.said;
  const std::uint64_t voice_from = over.VoiceFrom();
  const std::uint64_t voice_to = over.VoiceTo();
  // The voice's own pauses, long enough that one must be found in each.
  std::vector<Pause> pauses;
  for (std::size_t w = 0; w + 1 < said.said.size(); ++w) {
    const std::uint64_t from = kAloneMs + said.said[w].end_ms;
    const std::uint64_t to = kAloneMs + said.said[w + 1].start_ms;
    if (to >= from + 2 * kPauseMs) pauses.push_back({from, to});
  }
  ASSERT_GE(pauses.size(), 3u);
  for (const DrumLoop drums : {DrumLoop{120, 0.5}, DrumLoop{90, 0.66}}) {
    for (const double under_db : {6.0, 10.0, 15.0}) {
      SCOPED_TRACE(fmt::format("drums at {} bpm {} dB under the voice", drums.bpm, under_db));
      SpeechFinder finder;
      finder.Feed(over.Mix(drums, under_db, false));
      const SpeechFinder::Heard heard = finder.Read(kPauseMs);
      // Music from the start to within half a second of the voice, and
      // from there to the end; at most 0.6 s of the voice (a first word
      // said on the beat, as this voice's is, may go with the music).
      const auto music_within = [&](std::uint64_t from, std::uint64_t to) {
        return MsWithin(heard.music, from, to);
      };
      const std::uint64_t end_ms = over.EndMs();
      EXPECT_EQ(music_within(0, voice_from - 500), voice_from - 500) << Text(heard.music);
      EXPECT_EQ(music_within(voice_to + 500, end_ms), end_ms - voice_to - 500) << Text(heard.music);
      EXPECT_LE(music_within(voice_from, voice_to), 600u) << Text(heard.music);
      for (const Pause& pause : pauses) {
        EXPECT_TRUE(std::any_of(heard.silences.begin(), heard.silences.end(), [&](const Pause& s) {
          return s.start_ms < pause.end_ms && s.end_ms > pause.start_ms;
        })) << "no silence found in the pause " << pause.start_ms << "-" << pause.end_ms << ": "
            << Text(heard.silences);
      }
      for (const WordTiming& word : said.said) {
        for (const Pause& silence : heard.silences) {
          const std::uint64_t from = std::max(silence.start_ms, kAloneMs + word.start_ms);
          const std::uint64_t to = std::min(silence.end_ms, kAloneMs + word.end_ms);
          EXPECT_FALSE(to > from + 100) << "a silence " << silence.start_ms << "-" << silence.end_ms
                                        << " inside " << word.word;
        }
      }
    }
  }
}

// A tempo off the frames (90 bpm: a beat of 66.7) leaves its strokes a
// frame early or late of one another; a short intro that fades in still
// holds enough of them to tell the drums for music, up to the voice and
// hardly into it, however far under the voice they play.
TEST(SpeechFinder, ABeatOffTheFramesIsFoundInAShortIntro) {
  const OverDrums over(4500);
  const std::uint64_t voice_from = over.VoiceFrom();
  const std::uint64_t voice_to = over.VoiceTo();
  for (const double under_db : {6.0, 10.0, 15.0}) {
    SCOPED_TRACE(fmt::format("{} dB under the voice", under_db));
    SpeechFinder finder;
    finder.Feed(over.Mix(DrumLoop{90, 0.66}, under_db, true));
    const SpeechFinder::Heard heard = finder.Read(250);
    const auto music_within = [&](std::uint64_t from, std::uint64_t to) {
      return MsWithin(heard.music, from, to);
    };
    EXPECT_EQ(music_within(0, voice_from - 500), voice_from - 500) << Text(heard.music);
    EXPECT_LE(music_within(voice_from, voice_to), 600u) << Text(heard.music);
  }
}

// Nothing stands out of digital silence or of a steady noise: the whole
// recording is one silence, up to the length its header tells when that is
// later.
TEST(SpeechFinder, NoSoundWithoutAVoice) {
  const std::uint64_t n = 5 * SpeechFinder::kSampleRate;
  std::mt19937 random(3);
  std::normal_distribution<double> noise(0, 3000);
  const struct {
    const char* name;
    std::vector<std::int16_t> samples;
  } rows[] = {
      {"digital silence", std::vector<std::int16_t>(n, 0)},
      {"a steady offset", std::vector<std::int16_t>(n, 1200)},
      {"a steady noise", [&] {
         std::vector<std::int16_t> out;
         for (std::uint64_t k = 0; k < n; ++k) out.push_back(static_cast<std::int16_t>(std::lround(noise(random))));
         return out;
       }()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SpeechFinder finder;
    finder.Feed(row.samples);
    EXPECT_EQ(finder.FedMs(), 5000u);
    EXPECT_EQ(Text(finder.Silences(250, 5030)), "0-5030 ");
    EXPECT_EQ(Text(finder.Silences(250)), "0-5000 ");
  }
}

}  // namespace
}  // namespace rb
