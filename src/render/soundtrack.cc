#include "render/soundtrack.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include <fmt/format.h>

#include "core/ffmpeg.h"
#include "core/number_text.h"
#include "core/text.h"

namespace rb {
namespace {

constexpr double kEpsilon = 2.220446049250313e-16;
constexpr std::size_t kGroupInputs = 16;
constexpr std::uint64_t kGroupWeight = 6000;
constexpr std::size_t kChunkInputs = 32;
constexpr std::uint64_t kChunkWeight = 12000;

std::string S3(double seconds) { return FixedText(seconds, 3); }
double Secs(std::uint64_t ms) { return static_cast<double>(ms) / 1000.0; }
double Clamp(double value, double low, double high) {
  if (std::isnan(value)) return low;
  return std::clamp(value, low, high);
}

std::vector<std::string> VolumeUnlessOne(double volume) {
  const double v = Clamp(volume, 0, 2);
  if (std::abs(v - 1.0) > kEpsilon) return {fmt::format("volume={}", S3(v))};
  return {};
}

std::string Labels(const std::vector<std::string>& labels) { return JoinTexts(labels, ""); }

void AddInput(std::vector<std::string>& args, std::vector<std::string> options,
              const std::string& path) {
  for (std::string& option : options) args.push_back(std::move(option));
  args.push_back("-i");
  args.push_back(FfmpegInputPath(path));
}

}  // namespace

double mix_seconds(std::uint64_t total_ms) { return Secs(total_ms); }

std::vector<AudioInput> voice_group_inputs(const std::vector<NarrationClipSpec>& clips) {
  std::vector<AudioInput> inputs;
  for (const NarrationClipSpec& clip : clips) {
    if (IsBlank(clip.path)) continue;
    inputs.push_back({std::nullopt, seek_args(clip.source_in_ms), clip.path,
                      VolumeUnlessOne(clip.volume), clip.start_ms});
  }
  return inputs;
}

std::vector<AudioInput> layer_group_inputs(const std::vector<AudioClipSpec>& layers,
                                           std::uint64_t total_ms) {
  std::vector<AudioInput> inputs;
  for (const AudioClipSpec& layer : layers) {
    const std::uint64_t end = std::min(SaturatingAdd(layer.start_ms, layer.duration_ms), total_ms);
    const double length = std::max(Secs(end > layer.start_ms ? end - layer.start_ms : 0), 0.05);
    const double fade = std::min(Secs(layer.fade_ms), length / 2);
    AudioInput input;
    input.end_ms = end;
    if (layer.repeat) input.input_options = {"-stream_loop", "-1"};
    for (std::string& arg : seek_args(layer.source_in_ms)) input.input_options.push_back(arg);
    input.input_options.push_back("-t");
    input.input_options.push_back(S3(length));
    input.path = layer.path;
    input.filters.push_back(fmt::format("volume={}", S3(Clamp(layer.volume, 0, 2))));
    if (fade > 0.01) {
      input.filters.push_back(fmt::format("afade=t=in:st=0:d={}", S3(fade)));
      input.filters.push_back(
          fmt::format("afade=t=out:st={}:d={}", S3(std::max(length - fade, 0.0)), S3(fade)));
    }
    input.delay_ms = layer.start_ms;
    inputs.push_back(std::move(input));
  }
  return inputs;
}

std::vector<AudioInput> pen_group_inputs(const std::vector<PenClipSpec>& pens) {
  std::vector<AudioInput> inputs;
  for (const PenClipSpec& pen : pens) {
    inputs.push_back({std::nullopt, seek_args(pen.source_in_ms), pen.path,
                      {fmt::format("volume={}", S3(Clamp(pen.volume, 0, 2)))}, pen.start_ms});
  }
  return inputs;
}

bool group_needs_premix(const std::vector<AudioInput>& inputs) {
  return inputs.size() > kGroupInputs || input_weight(inputs) > kGroupWeight;
}

namespace {

// A premix piece back as a record of its group's own type: at its place, at
// full volume (the piece already carries every volume), and for a sound
// layer as long as the piece sounds.
template <typename Spec>
std::vector<Spec> FromPieces(const std::vector<AudioInput>& pieces, std::uint64_t total_ms) {
  std::vector<Spec> records;
  for (const AudioInput& piece : pieces) {
    Spec record;
    record.path = piece.path;
    record.start_ms = piece.delay_ms;
    record.volume = 1.0;
    if constexpr (requires { record.duration_ms; }) {
      const std::uint64_t end = piece.end_ms.value_or(total_ms);
      record.duration_ms = std::max<std::uint64_t>(end > piece.delay_ms ? end - piece.delay_ms : 0, 1);
    }
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace

std::vector<NarrationClipSpec> voice_clips_from_pieces(const std::vector<AudioInput>& pieces) {
  return FromPieces<NarrationClipSpec>(pieces, 0);
}

std::vector<AudioClipSpec> layers_from_pieces(const std::vector<AudioInput>& pieces,
                                              std::uint64_t total_ms) {
  return FromPieces<AudioClipSpec>(pieces, total_ms);
}

std::vector<PenClipSpec> pens_from_pieces(const std::vector<AudioInput>& pieces) {
  return FromPieces<PenClipSpec>(pieces, 0);
}

std::vector<std::vector<AudioInput>> premix_chunks(std::vector<AudioInput> inputs) {
  std::stable_sort(inputs.begin(), inputs.end(),
                   [](const AudioInput& a, const AudioInput& b) { return a.delay_ms < b.delay_ms; });
  std::vector<std::vector<AudioInput>> chunks;
  std::uint64_t weight = 0;
  for (AudioInput& input : inputs) {
    const std::uint64_t w = input_weight({input});
    if (chunks.empty() || chunks.back().size() >= kChunkInputs || weight + w > kChunkWeight) {
      chunks.emplace_back();
      weight = 0;
    }
    chunks.back().push_back(std::move(input));
    weight += w;
  }
  return chunks;
}

namespace {

struct ChunkSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool ends_known = true;
};

ChunkSpan SpanOf(const std::vector<AudioInput>& chunk) {
  ChunkSpan span;
  span.start = chunk.front().delay_ms;
  std::uint64_t last_end = 0;
  for (const AudioInput& input : chunk) {
    span.start = std::min(span.start, input.delay_ms);
    if (!input.end_ms) {
      span.ends_known = false;
    } else {
      last_end = std::max(last_end, *input.end_ms);
    }
  }
  span.end = span.ends_known ? last_end : SaturatingAdd(span.start, 1000);
  return span;
}

}  // namespace

std::vector<std::string> premix_piece_args(const std::vector<AudioInput>& chunk,
                                           const std::string& piece_path) {
  const std::uint64_t start = SpanOf(chunk).start;
  std::vector<std::string> args = {"-y"};
  std::vector<std::string> statements;
  std::vector<std::string> labels;
  for (std::size_t j = 0; j < chunk.size(); ++j) {
    const AudioInput& input = chunk[j];
    AddInput(args, input.input_options, input.path);
    std::vector<std::string> filters = input.filters;
    if (input.delay_ms != start) filters.push_back(fmt::format("adelay={}:all=1", input.delay_ms - start));
    if (filters.empty()) filters.push_back("anull");
    statements.push_back(fmt::format("[{}:a]{}[s{}]", j, JoinTexts(filters, ","), j));
    labels.push_back(fmt::format("[s{}]", j));
  }
  if (chunk.size() == 1) {
    statements.push_back("[s0]anull[out]");
  } else {
    statements.push_back(fmt::format("{}amix=inputs={}:duration=longest:normalize=0[out]",
                                     Labels(labels), chunk.size()));
  }
  args.insert(args.end(), {"-filter_complex", JoinTexts(statements, ";"), "-map", "[out]", "-c:a",
                           "pcm_f32le", "-ar", "44100", "-ac", "2", "-rf64", "auto", piece_path});
  return args;
}

Result<std::vector<AudioInput>> premix_audio_inputs(const PremixJob& job) {
  std::vector<AudioInput> inputs = job.inputs;
  for (std::uint64_t pass = 0; group_needs_premix(inputs); ++pass) {
    std::vector<std::vector<AudioInput>> chunks = premix_chunks(std::move(inputs));
    std::vector<AudioInput> pieces;
    for (std::size_t k = 0; k < chunks.size(); ++k) {
      if (job.state->IsCancelled()) return Fail("cancelled");
      const ChunkSpan span = SpanOf(chunks[k]);
      const std::string piece =
          (job.segments_dir / fmt::format("{}_{}_{:05}.wav", job.prefix, pass, k)).string();
      ProgressStep step = *job.step;
      step.scene = std::make_pair(static_cast<std::uint64_t>(k + 1),
                                  static_cast<std::uint64_t>(chunks.size()));
      step.seconds = std::max(Secs(span.end > span.start ? span.end - span.start : 0), 0.5);
      TRY_VOID(run_audio_mix(premix_piece_args(chunks[k], piece), *job.app, *job.state, &step));
      AudioInput made;
      if (span.ends_known) made.end_ms = span.end;
      made.path = piece;
      made.delay_ms = span.start;
      pieces.push_back(std::move(made));
    }
    inputs = std::move(pieces);
  }
  return inputs;
}

namespace {

// The loudness treatment after the final amix, when the job asks for it: the
// mix is measured once by a cheap meter run, then brought to the target by
// a constant gain, with a limiter holding its true peak under the ceiling
// (it works on the sound at four times the rate, where the peaks between
// samples show). One gain for the whole mix keeps its own dynamics, and the
// meter costs a small part of a levelling filter's run. Both runs convert the
// mix to the encoder's rate and channels first, so they measure and treat
// the same stream.
//
// The ceiling is promised of the encoded file, and the AAC encoder adds peaks
// of its own (its band limit and its quantisation: 0.3 to 0.5 dB over speech
// and music limited to the ceiling), so the limiter holds the mix half a
// decibel under it. Its release is shorter than the filter's default so the
// lower limit takes no more loudness from speech than the ceiling did.
constexpr double kTargetLufs = -14.0;
constexpr double kCeilingDbtp = -1.0;
constexpr double kEncoderHeadroomDb = 0.5;
constexpr int kLimiterReleaseMs = 30;
// A true peak is told in hundredths of a decibel, as the meters read it.
constexpr double kTruePeakReadingDb = 0.005;
// In a make again the encoder keeps a narrower band than its usual 19 kHz
// or so: at 192 kb/s, full-band noise starves it of bits, and its error at
// the onset of a burst reached 2.5 dB over the mix's peak with the band it
// keeps by itself, under 1 dB with this one. The limiter sees the mix as the
// encoder carries it, cut to the same band, since cutting a band off a mix
// raises its peaks: a resampler's low-pass, down to twice the band and up
// again to the limiter's rate, cuts it as steeply as the encoder.
constexpr int kRemakeBandHz = 16000;
// The meter's absolute gate: a mix measured this low has nothing to lift.
constexpr double kGateLufs = -70.0;
constexpr std::string_view kMixFormat = "aformat=sample_rates=44100:channel_layouts=stereo";

// The true peak of a sound: its samples upsampled as the EBU R128 meter's
// true-peak mode does it (ffmpeg's resampler to 192 kHz) and their peak
// read at full precision; the meter itself prints it to a tenth of a
// decibel only, and costs more for the loudness it also weighs. The
// upsampled samples stay in floating point: in 16 bits the peaks over full
// scale, those that matter most, would be clipped to it.
constexpr std::string_view kTruePeakFilter =
    "aresample=192000,aformat=sample_fmts=fltp,astats=measure_perchannel=none:measure_overall=Peak_level";

std::string LoudnessFilter(const AudioMixRequest& r) {
  if (!r.loudness) return "";
  // The meter's lines for every tenth of a second go to the verbose log.
  if (r.measure_loudness) return fmt::format(",{},ebur128=framelog=verbose", kMixFormat);
  const double gain = (r.measured ? kTargetLufs - r.measured->integrated : 0.0) + (r.remake ? r.remake->lift_db : 0.0);
  const double limit = std::pow(10.0, limiter_ceiling_db(r) / 20.0);
  const std::string band = r.remake ? fmt::format("aresample={},", 2 * kRemakeBandHz) : "";
  return fmt::format(
      ",{},volume={}dB,{}aresample=176400,alimiter=limit={}:level=0:latency=1:release={},aresample=44100",
      kMixFormat, FixedText(gain, 2), band, FixedText(limit, 6), kLimiterReleaseMs);
}

// The mix's samples as raw bytes: 16-bit stereo at 44.1 kHz.
constexpr const char* kRawSamples[] = {"-f", "s16le", "-ar", "44100", "-ac", "2"};

// The AAC stream every mix writes, cut at `seconds`, into `output`. The sound
// encoded apart from its mix must come out byte for byte as the mix's own.
void AddAacOutput(std::vector<std::string>& args, const std::string& seconds, const std::filesystem::path& output,
                  AacCoding coding) {
  args.insert(args.end(), {"-c:a", "aac", "-b:a", "192k"});
  if (coding == AacCoding::kWaveform) {
    args.insert(args.end(), {"-aac_pns", "0", "-aac_is", "0", "-aac_tns", "0", "-cutoff", std::to_string(kRemakeBandHz)});
  }
  args.insert(args.end(), {"-ar", "44100", "-ac", "2", "-t", seconds, output.string()});
}

}  // namespace

std::vector<std::string> build_audio_mix(const AudioMixRequest& r) {
  const double d = mix_seconds(r.total_ms);
  const std::string ds = S3(d);
  // The silent bed is input 0 and the others follow it.
  std::vector<std::string> args = {"-y", "-f", "lavfi", "-t", ds, "-i", "anullsrc=r=44100:cl=stereo"};
  std::vector<std::string> statements;
  std::vector<std::string> finals = {"[0:a]"};
  std::size_t index = 1;

  std::vector<std::string> voice_labels;
  if (r.narration) {
    const NarrationSpec& n = *r.narration;
    std::vector<std::string> options;
    if (n.source_in_ms > 0) options = {"-ss", S3(Secs(n.source_in_ms))};
    options.insert(options.end(), {"-t", ds});
    AddInput(args, options, n.path);
    std::vector<std::string> chain = {fmt::format("volume={}", S3(Clamp(n.volume, 0, 2)))};
    for (const NarrationGain& gain : n.gains) {
      chain.push_back(fmt::format("volume={}:enable='between(t,{},{})'", S3(Clamp(gain.gain, 0, 2)),
                                  S3(Secs(gain.start_ms)), S3(Secs(gain.end_ms))));
    }
    if (n.start_ms > 0) chain.push_back(fmt::format("adelay={}:all=1", n.start_ms));
    chain.push_back(fmt::format("apad=whole_dur={}", ds));
    statements.push_back(fmt::format("[{}:a]{}[narr]", index++, JoinTexts(chain, ",")));
    voice_labels.push_back("[narr]");
  } else {
    for (const NarrationClipSpec& clip : r.voice_clips) {
      if (IsBlank(clip.path)) continue;
      std::vector<std::string> options;
      if (clip.source_in_ms > 0) options = {"-ss", S3(Secs(clip.source_in_ms))};
      AddInput(args, options, clip.path);
      std::vector<std::string> chain = VolumeUnlessOne(clip.volume);
      if (clip.start_ms > 0) chain.push_back(fmt::format("adelay={}:all=1", clip.start_ms));
      if (chain.empty()) chain.push_back("anull");
      statements.push_back(fmt::format("[{}:a]{}[narr{}]", index, JoinTexts(chain, ","), index));
      voice_labels.push_back(fmt::format("[narr{}]", index));
      ++index;
    }
  }

  const bool voicekey = r.music && Clamp(r.music->duck, 0, 1) > 0.01 && !voice_labels.empty();
  const bool penkey = !r.pens.empty() && !voice_labels.empty();
  if (!voicekey && !penkey) {
    finals.insert(finals.end(), voice_labels.begin(), voice_labels.end());
  } else {
    std::string stream = voice_labels.front();
    if (voice_labels.size() > 1) {
      statements.push_back(fmt::format("{}amix=inputs={}:duration=longest:normalize=0[voicejoin]",
                                       Labels(voice_labels), voice_labels.size()));
      stream = "[voicejoin]";
    }
    std::vector<std::string> keys;
    if (voicekey) keys.push_back("voicekey");
    if (penkey) keys.push_back("penkey");
    std::string split = fmt::format("{}asplit={}[voice]", stream, 1 + keys.size());
    for (const std::string& key : keys) split += fmt::format("[{}0]", key);
    for (const std::string& key : keys) split += fmt::format(";[{}0]apad=whole_dur={}[{}]", key, ds, key);
    statements.push_back(split);
    finals.push_back("[voice]");
  }

  for (const AudioClipSpec& layer : r.layers) {
    const double length =
        std::max(std::min(Secs(SaturatingAdd(layer.start_ms, layer.duration_ms)), d) - Secs(layer.start_ms),
                 0.05);
    std::vector<std::string> options;
    if (layer.repeat) options = {"-stream_loop", "-1"};
    if (layer.source_in_ms > 0) options.insert(options.end(), {"-ss", S3(Secs(layer.source_in_ms))});
    options.insert(options.end(), {"-t", S3(length)});
    AddInput(args, options, layer.path);
    std::vector<std::string> chain = {fmt::format("volume={}", S3(Clamp(layer.volume, 0, 2)))};
    const double fade = std::min(Secs(layer.fade_ms), length / 2);
    if (fade > 0.01) {
      chain.push_back(fmt::format("afade=t=in:st=0:d={}", S3(fade)));
      chain.push_back(fmt::format("afade=t=out:st={}:d={}", S3(std::max(length - fade, 0.0)), S3(fade)));
    }
    if (layer.start_ms > 0) chain.push_back(fmt::format("adelay={}:all=1", layer.start_ms));
    statements.push_back(fmt::format("[{}:a]{}[a{}]", index, JoinTexts(chain, ","), index));
    finals.push_back(fmt::format("[a{}]", index));
    ++index;
  }

  if (r.music) {
    const MusicSpec& m = *r.music;
    AddInput(args, {"-stream_loop", "-1"}, m.path);
    const double span = std::max(d - std::min(Secs(m.start_ms), d), 0.0);
    const double fade = std::min(1.5, std::max(0.1, 0.05 * span));
    const std::string delay = m.start_ms > 0 ? fmt::format(",adelay={}:all=1", m.start_ms) : "";
    statements.push_back(fmt::format(
        "[{}:a]volume={},afade=t=in:st=0:d={},afade=t=out:st={}:d={}{}[bg{}]", index,
        S3(Clamp(m.volume, 0, 1)), S3(fade), S3(std::max(span - fade, 0.0)), S3(fade), delay,
        voicekey ? "dry" : ""));
    if (voicekey) {
      statements.push_back(fmt::format(
          "[bgdry][voicekey]sidechaincompress=threshold=0.015:ratio=20:attack=20:release=400:mix={}[bg]",
          S3(Clamp(m.duck, 0, 1))));
    }
    finals.push_back("[bg]");
    ++index;
  }

  if (r.sfx_track) {
    AddInput(args, {}, r.sfx_track->first.string());
    statements.push_back(fmt::format("[{}:a]volume={}[sfx]", index++, S3(Clamp(r.sfx_track->second, 0, 1))));
    finals.push_back("[sfx]");
  }

  if (!r.pens.empty()) {
    std::vector<std::string> pen_labels;
    for (const PenClipSpec& pen : r.pens) {
      std::vector<std::string> options;
      if (pen.source_in_ms > 0) options = {"-ss", S3(Secs(pen.source_in_ms))};
      AddInput(args, options, pen.path);
      statements.push_back(fmt::format(
          "[{}:a]aformat=sample_rates=44100:channel_layouts=stereo,highpass=f=250,lowpass=f=5500,"
          "volume={},adelay={}:all=1,apad=whole_dur={},atrim=0:{}[pen{}]",
          index, S3(Clamp(pen.volume, 0, 2)), pen.start_ms, ds, ds, index));
      pen_labels.push_back(fmt::format("[pen{}]", index));
      ++index;
    }
    std::string bus = pen_labels.front();
    if (pen_labels.size() > 1) {
      statements.push_back(fmt::format("{}amix=inputs={}:duration=longest:normalize=0[pens]",
                                       Labels(pen_labels), pen_labels.size()));
      bus = "[pens]";
    }
    statements.push_back(penkey ? fmt::format("{}[penkey]sidechaincompress=threshold=0.08:ratio=2.5:"
                                              "attack=20:release=300[pen]",
                                              bus)
                                : fmt::format("{}anull[pen]", bus));
    finals.push_back("[pen]");
  }

  const bool measure = r.loudness && r.measure_loudness;
  // A make again also prints the true peak of the samples it hands the
  // encoder, from a branch beside them: the mix is the quicker of the two
  // runs, so the measure adds no wait.
  const bool remake = r.loudness && r.remake && !measure;
  // The AAC encoder takes several times longer over the float mix (its
  // near-silent stretches) than over the same sound in 16-bit samples, which
  // hold more than a 192 kb/s AAC stream keeps; so the mix is handed to it in
  // 16 bits.
  statements.push_back(fmt::format("{}amix=inputs={}:duration=first:normalize=0{}{}{}", Labels(finals),
                                   finals.size(), LoudnessFilter(r), measure ? "" : ",aformat=sample_fmts=s16",
                                   remake ? "[mixed]" : "[aout]"));
  if (remake) statements.push_back(fmt::format("[mixed]asplit=2[aout][mixpeak];[mixpeak]{}[mixpeakout]", kTruePeakFilter));
  if (measure) {
    args.insert(args.end(), {"-filter_complex", JoinTexts(statements, ";"), "-map", "[aout]", "-t",
                             ds, "-f", "null", "-"});
    return args;
  }
  args.insert(args.end(), {"-filter_complex", JoinTexts(statements, ";"), "-map", "[aout]"});
  if (r.raw_samples) {
    args.insert(args.end(), std::begin(kRawSamples), std::end(kRawSamples));
    args.insert(args.end(), {"-t", ds, r.output.string()});
  } else {
    AddAacOutput(args, ds, r.output, remake ? AacCoding::kWaveform : AacCoding::kUsual);
  }
  if (remake) args.insert(args.end(), {"-map", "[mixpeakout]", "-f", "null", "-"});
  return args;
}

std::vector<std::string> sound_encode_args(const std::filesystem::path& samples, std::uint64_t total_ms,
                                           const std::filesystem::path& output, AacCoding coding) {
  std::vector<std::string> args = {"-y"};
  args.insert(args.end(), std::begin(kRawSamples), std::end(kRawSamples));
  args.insert(args.end(), {"-i", samples.string()});
  AddAacOutput(args, S3(mix_seconds(total_ms)), output, coding);
  return args;
}

std::vector<std::string> sound_mux_args(const std::filesystem::path& video, const std::filesystem::path& sound,
                                        std::uint64_t total_ms, const std::filesystem::path& output) {
  return {"-y", "-i", video.string(), "-i", sound.string(), "-map", "0:v", "-map", "1:a", "-c", "copy", "-t",
          S3(mix_seconds(total_ms)), output.string()};
}

double true_peak_ceiling_db() { return kCeilingDbtp; }

double loudness_target_lufs() { return kTargetLufs; }

double limiter_ceiling_db(const AudioMixRequest& request) {
  return kCeilingDbtp - kEncoderHeadroomDb - (request.remake ? request.remake->limit_cut_db : 0.0);
}

std::vector<std::string> true_peak_measure_args(const std::filesystem::path& sound) {
  // Only the sound is decoded.
  return {"-i", sound.string(), "-map", "0:a", "-af", std::string(kTruePeakFilter), "-f", "null", "-"};
}

std::vector<std::string> sound_make_measure_args(const std::filesystem::path& sound) {
  // The meter passes the samples on; its lines for every tenth of a second
  // go to the verbose log.
  return {"-i", sound.string(), "-map", "0:a", "-af", fmt::format("ebur128=framelog=verbose,{}", kTruePeakFilter),
          "-f", "null", "-"};
}

bool under_true_peak_ceiling(const SoundMake& make) {
  return make.true_peak_db <= kCeilingDbtp + kTruePeakReadingDb;
}

std::size_t pick_sound_make(const std::vector<SoundMake>& makes) {
  const auto distance = [](const SoundMake& make) {
    return make.loudness_lufs ? std::abs(*make.loudness_lufs - kTargetLufs) : HUGE_VAL;
  };
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < makes.size(); ++i) {
    if (!under_true_peak_ceiling(makes[i])) continue;
    if (!best || distance(makes[i]) < distance(makes[*best])) best = i;
  }
  if (best) return *best;
  best = 0;
  for (std::size_t i = 1; i < makes.size(); ++i) {
    if (makes[i].true_peak_db < makes[*best].true_peak_db) best = i;
  }
  return *best;
}

std::optional<double> read_true_peak(std::string_view log) {
  // ffmpeg sets the graph up once before the run too: the run's figure is the last.
  constexpr std::string_view kLabel = "Peak level dB:";
  const std::size_t label = log.rfind(kLabel);
  if (label == std::string_view::npos) return std::nullopt;
  std::string_view figure = log.substr(label + kLabel.size());
  figure = TrimWhiteSpace(figure.substr(0, figure.find('\n')));
  const std::optional<double> value = ParsePlainDecimal(figure);
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

std::optional<LoudnessMeasure> read_loudness_measure(std::string_view log) {
  const std::size_t summary = log.rfind("Summary:");
  if (summary == std::string_view::npos) return std::nullopt;
  const std::size_t label = log.find("I:", summary);
  if (label == std::string_view::npos) return std::nullopt;
  std::string_view figure = log.substr(label + 2);
  figure = figure.substr(0, figure.find('\n'));
  const std::size_t unit = figure.find("LUFS");
  if (unit == std::string_view::npos) return std::nullopt;
  const std::optional<double> value = ParsePlainDecimal(TrimWhiteSpace(figure.substr(0, unit)));
  if (!value || !std::isfinite(*value) || *value <= kGateLufs) return std::nullopt;
  return LoudnessMeasure{*value};
}

}  // namespace rb
