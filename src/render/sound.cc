#include "render/sound.h"

#include <sys/stat.h>

#include <algorithm>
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
// many times, each with the limiter this much lower than the excess.
constexpr int kTruePeakRemakes = 2;
constexpr double kTruePeakMarginDb = 0.1;
// A true peak is told in hundredths of a decibel, as the meters read it: one
// that reads -1.00 dBTP is at the ceiling, not over it (speech often ends
// there, thousandths above it).
constexpr double kTruePeakReadingDb = 0.005;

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

// The mix into a pipe and its encoder reading it, side by side. Either run
// failing ends the other, which would otherwise wait on the pipe for good;
// the answer is the run that failed first: an encoder that could not write
// (a full disk) makes the mix fail for want of its pipe, and a mix that
// failed ends the encoder.
Result<void> MixBesideItsEncoder(const RenderSoundJob& job, const RenderStages& stages, StepRun mix,
                                 StepRun encode) {
  CancelToken pair;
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
      if (!mixed) pair.Cancel();
    });
    try {
      encoded = stages.run_step(encode);
    } catch (...) {
      // Before the mixer is joined: a mix still waiting for its reader would
      // wait for good.
      pair.Cancel();
      throw;
    }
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
  request.total_ms = d.total_ms;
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
  request.output = job.output;
  run.step = &mix_step;
  const auto encode = [&](AudioMixRequest mixed) -> Result<void> {
    const fs::path samples = job.dir / "sound.pcm";
    std::error_code ec;
    fs::remove(samples, ec);
    if (::mkfifo(samples.c_str(), 0600) == 0) {
      const TempFileGuard pipe(samples);
      mixed.output = samples;
      mixed.raw_samples = true;
      StepRun mix_run = run;
      mix_run.args = TRY(stages.build_audio_mix(mixed));
      StepRun encode_run = run;
      encode_run.step = nullptr;
      encode_run.args = sound_encode_args(samples, d.total_ms, job.output);
      return MixBesideItsEncoder(job, stages, std::move(mix_run), std::move(encode_run));
    }
    // No pipe here: the mix encodes its sound itself.
    StepRun mix_run = run;
    mix_run.args = TRY(stages.build_audio_mix(mixed));
    TRY(stages.run_step(mix_run));
    return Ok();
  };
  TRY_VOID(encode(request));
  if (!req.loudness) return Ok();

  // The AAC encoder adds peaks of its own over the limited mix, some sounds
  // (hard square bursts, noise bursts) several decibels: the encoded file is
  // measured, and one that came out over the ceiling is made again with the
  // limiter lower by the excess and a tenth of a decibel more. Lower than
  // where the mix's own peaks reach: a mix whose peaks stayed under the
  // limit (the limiter idle, the encoder alone over the ceiling) would
  // otherwise come out the same.
  const auto true_peak = [&](std::vector<std::string> args) -> Result<std::optional<double>> {
    std::string log;
    StepRun measure = run;
    measure.step = nullptr;
    measure.log = &log;
    measure.args = std::move(args);
    TRY(stages.run_step(measure));
    return read_true_peak(log);
  };
  for (int again = 0; again < kTruePeakRemakes; ++again) {
    TRY_VOID(stopped());
    const std::optional<double> encoded = TRY(true_peak(true_peak_measure_args(job.output)));
    if (!encoded || *encoded <= true_peak_ceiling_db() + kTruePeakReadingDb) return Ok();
    TRY_VOID(stopped());
    AudioMixRequest treated = request;
    treated.measure_true_peak = true;
    std::vector<std::string> treated_args = TRY(stages.build_audio_mix(treated));
    const std::optional<double> mixed = TRY(true_peak(std::move(treated_args)));
    const double reach = std::min(limiter_ceiling_db(request), mixed.value_or(limiter_ceiling_db(request)));
    const double limit = reach - (*encoded - true_peak_ceiling_db()) - kTruePeakMarginDb;
    request.ceiling_cut_db += limiter_ceiling_db(request) - limit;
    TRY_VOID(stopped());
    TRY_VOID(encode(request));
  }
  return Ok();
}

}  // namespace rb
