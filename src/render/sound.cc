#include "render/sound.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/files.h"
#include "core/settings.h"
#include "render/soundtrack.h"

namespace rb {
namespace {

namespace fs = std::filesystem;

// An encoded sound over the true-peak ceiling is made again at most this
// many times: first with the limiter this much lower, then lower by the
// excess and this margin.
constexpr int kTruePeakRemakes = 2;
constexpr double kFirstRemakeCutDb = 0.5;
constexpr double kTruePeakMarginDb = 0.3;
// A make again under the ceiling but more than this under the loudness
// target is made once more, lifted, when it can be by at least this much.
constexpr double kQuietRemakeLu = 1.0;
constexpr double kLeastLiftDb = 0.1;

// Where the k-th make again of the sound goes: beside the usual make, which
// it replaces when it is kept.
fs::path RemakePath(const fs::path& output, int k) {
  fs::path path = output;
  path.replace_filename(fmt::format("{}_{}{}", output.stem().string(), k, output.extension().string()));
  return path;
}

// The sound-effect track, when the job has cues and the library is
// installed: its path and volume for the mix.
Result<std::optional<std::pair<fs::path, double>>> EffectsTrack(const RenderSoundJob& job,
                                                                const RenderStages& stages,
                                                                const std::function<Result<void>()>& stopped) {
  const RenderFacts& d = *job.facts;
  if (d.effects == nullptr) return std::nullopt;
  const std::optional<fs::path> library = find_sfx_library(job.app->resource_dir);
  if (!library) return std::nullopt;
  TRY_VOID(stopped());
  emit_render_progress(*job.app, "audio", "Placing sound effects…", "", job.spans.effects.start);
  const SfxTrackJob track{*library, d.effects->cues, job.dir / "sfx.wav", d.total_ms};
  Result<bool> wrote = [&]() -> Result<bool> {
    try {
      return stages.build_sfx_track(track);
    } catch (const std::exception& e) {
      return Fail(fmt::format("sound-effect track failed: {}", e.what()));
    } catch (...) {
      return Fail("sound-effect track failed: task panicked");
    }
  }();
  if (!wrote) return Fail(wrote.error());
  if (!*wrote) return std::nullopt;
  return std::make_pair(track.output, d.effects->volume);
}

// How long a failed mix lets its encoder end by itself before ending it.
constexpr auto kEncoderOwnEnd = std::chrono::seconds(2);

// The mix into a pipe and its encoder reading it, side by side. Either run
// failing ends the other, which would otherwise wait on the pipe for good;
// the answer is the run that failed first: an encoder that could not write
// (a full disk) makes the mix fail for want of its pipe, and a mix that
// failed ends the encoder. That encoder is given a moment to end by itself
// first: it closes its end of the pipe before it has ended, and ended by the
// mix it would no longer tell its own failure.
Result<void> MixBesideItsEncoder(const RenderSoundJob& job, const RenderStages& stages, StepRun mix,
                                 StepRun encode) {
  CancelToken pair;
  CancelToken encoder_ended;
  const CancelCallback link(job.stop, [pair] { pair.Cancel(); });
  bool mix_stopped = false, encode_stopped = false;
  mix.stop = encode.stop = pair;
  mix.stopped = &mix_stopped;
  encode.stopped = &encode_stopped;
  Result<std::uint64_t> mixed = std::uint64_t{0};
  Result<std::uint64_t> encoded = std::uint64_t{0};
  try {
    std::jthread mixer([&] {
      try {
        mixed = stages.run_step(mix);
      } catch (const std::exception& e) {
        mixed = Fail(e.what());
      }
      if (!mixed) {
        encoder_ended.WaitFor(kEncoderOwnEnd);
        pair.Cancel();
      }
    });
    try {
      encoded = stages.run_step(encode);
    } catch (...) {
      // Before the mixer is joined: a mix still waiting for its reader would
      // wait for good.
      encoder_ended.Cancel();
      pair.Cancel();
      throw;
    }
    encoder_ended.Cancel();
    if (!encoded) pair.Cancel();
  } catch (const std::exception& e) {
    encoded = Fail(fmt::format("the sound's runs could not go on: {}", e.what()));
  }
  if (job.state->IsCancelled() || job.stop.IsCancelled()) return Fail("cancelled");
  if (!encoded && !encode_stopped) return Fail(encoded.error());
  if (!mixed) return Fail(mixed.error());
  if (!encoded) return Fail(encoded.error());
  return Ok();
}

}  // namespace

Result<void> make_render_sound(const RenderSoundJob& job, const RenderStages& stages) {
  const AppContext& app = *job.app;
  const RenderRequest& req = *job.req;
  const RenderFacts& d = *job.facts;
  const auto stopped = [&]() -> Result<void> {
    if (job.stop.IsCancelled()) return Fail("cancelled");
    return CheckCancelled(*job.state);
  };
  const std::optional<std::pair<fs::path, double>> effects = TRY(EffectsTrack(job, stages, stopped));

  // Groups with too many inputs premixed, the loudness measured when asked,
  // and the mix encoded into the sound file.
  TRY_VOID(stopped());
  const ProgressStep mix("audio", "Mixing the sound…", job.spans.audio.start, job.spans.audio.end,
                         d.total_s);
  const ProgressStep prepare("audio", "Preparing the sound…", mix.start,
                             mix.start + 0.4 * (mix.end - mix.start),
                             std::max(static_cast<double>(d.total_ms) / 1000.0, 0.5));
  bool premixed = false;
  auto premix = [&](std::vector<AudioInput> inputs,
                    std::string_view prefix) -> Result<std::optional<std::vector<AudioInput>>> {
    if (!group_needs_premix(inputs)) return std::optional<std::vector<AudioInput>>();
    premixed = true;
    PremixJob premix_job{std::move(inputs), std::string(prefix), job.dir, &prepare, &app, job.state};
    return std::optional<std::vector<AudioInput>>(TRY(stages.premix_audio_inputs(premix_job)));
  };
  AudioMixRequest request;
  request.narration = req.narration;
  request.voice_clips = req.narration_clips;
  if (auto pieces = TRY(premix(voice_group_inputs(req.narration_clips), "voice"))) {
    request.voice_clips = voice_clips_from_pieces(*pieces);
  }
  if (d.has_music) request.music = req.music;
  request.layers = d.layers;
  if (auto pieces = TRY(premix(layer_group_inputs(d.layers, d.total_ms), "layers"))) {
    request.layers = layers_from_pieces(*pieces, d.total_ms);
  }
  request.sfx_track = effects;
  request.pens = req.pen_clips;
  if (auto pieces = TRY(premix(pen_group_inputs(req.pen_clips), "pens"))) {
    request.pens = pens_from_pieces(*pieces);
  }
  request.total_ms = d.video_ms;
  request.loudness = req.loudness;
  ProgressStep mix_step = mix;
  if (premixed) mix_step.start = prepare.end;
  StepRun run;
  run.app = &app;
  run.state = job.state;
  run.encoder = Encoder::kCpu;
  run.stop = job.stop;
  if (req.loudness) {
    // The mix is measured first, so the final run's gain reaches the
    // loudness target. The meter's run takes the first fifth of the mix's
    // span: it only decodes and mixes, while the final run also encodes.
    ProgressStep measure_step = mix_step;
    measure_step.end = mix_step.start + (mix_step.end - mix_step.start) / 5;
    mix_step.start = measure_step.end;
    AudioMixRequest measure = request;
    measure.measure_loudness = true;
    std::string log;
    run.args = TRY(stages.build_audio_mix(measure));
    run.step = &measure_step;
    run.log = &log;
    TRY(stages.run_step(run));
    run.log = nullptr;
    request.measured = read_loudness_measure(log);
    TRY_VOID(stopped());
  }
  run.step = &mix_step;
  // Makes the sound of `mixed` into its output. With a log, the mix's run
  // (not its encoder's) writes its standard error there.
  const auto encode = [&](AudioMixRequest mixed, std::string* mix_log) -> Result<void> {
    const fs::path output = mixed.output;
    const AacCoding coding = mixed.remake ? AacCoding::kWaveform : AacCoding::kUsual;
    const fs::path samples = job.dir / "sound.pcm";
    std::error_code ec;
    fs::remove(samples, ec);
    StepRun mix_run = run;
    mix_run.log = mix_log;
    if (::mkfifo(samples.c_str(), 0600) == 0) {
      const TempFileGuard pipe(samples);
      mixed.output = samples;
      mixed.raw_samples = true;
      mix_run.args = TRY(stages.build_audio_mix(mixed));
      StepRun encode_run = run;
      encode_run.step = nullptr;
      encode_run.args = sound_encode_args(samples, d.video_ms, output, coding);
      return MixBesideItsEncoder(job, stages, std::move(mix_run), std::move(encode_run));
    }
    // No pipe here: the mix encodes its sound itself.
    mix_run.args = TRY(stages.build_audio_mix(mixed));
    TRY(stages.run_step(mix_run));
    return Ok();
  };
  request.output = job.output;
  TRY_VOID(encode(request, nullptr));
  if (!req.loudness) return Ok();

  // The AAC encoder adds peaks of its own over the limited mix, some sounds
  // (noise and square bursts) several decibels, so the encoded sound is
  // measured; one over the true-peak ceiling is made again, at most twice,
  // and the best make is kept (pick_sound_make). A make again lowers the
  // peaks, not the whole sound: the encoder codes the waveform itself in a
  // narrower band (its noise substitution and intensity stereo made most of
  // the excess, its bits spread over the full band most of the rest), the
  // limiter sees the mix in that band, and the limit is lowered only by what
  // the encoder still adds: half a decibel in the first make again; in the
  // second, the last make's excess and a margin below where that mix's own
  // peaks reached (a limiter that never touched them would otherwise leave
  // them as they were). The encoder's excess varies from burst to burst by
  // about a decibel, hence the margin.
  const auto measure = [&](std::vector<std::string> args, bool loudness) -> Result<SoundMake> {
    std::string log;
    StepRun measuring = run;
    measuring.step = nullptr;
    measuring.log = &log;
    measuring.args = std::move(args);
    TRY(stages.run_step(measuring));
    SoundMake make;
    make.true_peak_db = read_true_peak(log).value_or(-HUGE_VAL);
    if (loudness) {
      if (const std::optional<LoudnessMeasure> heard = read_loudness_measure(log)) {
        make.loudness_lufs = heard->integrated;
      }
    }
    return make;
  };
  TRY_VOID(stopped());
  // The usual make's loudness is never weighed: it is made again only when
  // it is over the ceiling.
  std::vector<SoundMake> makes = {TRY(measure(true_peak_measure_args(job.output), false))};
  std::vector<TempFileGuard> remade;
  AudioMixRequest again = request;
  again.remake = SoundRemake{kFirstRemakeCutDb};
  std::optional<double> again_reach;  // where the last make again's mix peaked
  for (int k = 1; k <= kTruePeakRemakes; ++k) {
    const SoundMake& last = makes.back();
    if (under_true_peak_ceiling(last)) {
      if (k == 1) break;
      // The band the encoder drops took loudness with it (noise most). A
      // make that came out quiet with room under the ceiling is made once
      // more lifted by the shortfall, as far as that room goes, its limit
      // lifted as much: the same sound, louder, so the encoder treats it as
      // it did (a limiter that held it harder gave onsets the encoder took
      // over the ceiling again).
      const double shortfall = loudness_target_lufs() - last.loudness_lufs.value_or(loudness_target_lufs());
      const double room = std::min(true_peak_ceiling_db() - kTruePeakMarginDb - last.true_peak_db,
                                   true_peak_ceiling_db() - limiter_ceiling_db(again));
      const double lift = std::min(shortfall, room);
      if (shortfall <= kQuietRemakeLu || lift < kLeastLiftDb) break;
      again.remake->lift_db += lift;
      again.remake->limit_cut_db -= lift;
    } else if (k > 1) {
      const double limit = limiter_ceiling_db(again);
      const double reach = std::min(limit, again_reach.value_or(limit));
      const double next = reach - (last.true_peak_db - true_peak_ceiling_db()) - kTruePeakMarginDb;
      again.remake->limit_cut_db += limit - next;
    }
    TRY_VOID(stopped());
    again.output = RemakePath(job.output, k);
    remade.emplace_back(again.output);
    std::string mix_log;
    TRY_VOID(encode(again, &mix_log));
    again_reach = read_true_peak(mix_log);
    TRY_VOID(stopped());
    makes.push_back(TRY(measure(sound_make_measure_args(again.output), true)));
  }
  const std::size_t kept = pick_sound_make(makes);
  if (kept > 0) {
    if (Result<void> moved = remade[kept - 1].MoveOver(job.output); !moved) {
      return Fail(fmt::format("failed to write output: {}", moved.error().message));
    }
  }
  return Ok();
}

}  // namespace rb
