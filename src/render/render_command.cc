#include "render/render_command.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/number_text.h"
#include "core/process.h"
#include "core/render_lock.h"
#include "core/settings.h"
#include "core/text.h"
#include "projects/fonts.h"
#include "render/captions_ass.h"
#include "render/render_output.h"
#include "render/soundtrack.h"
#include "render/scene_pass.h"
#include "render/scene_segment.h"
#include "render/still_copy.h"

namespace rb {
namespace {

namespace fs = std::filesystem;


// The vendor text of a family, for naming the device in the encoder event.
std::optional<std::string_view> FamilyVendor(std::string_view family) {
  if (family == "nvenc") return "nvidia";
  if (family == "qsv") return "intel";
  if (family == "amf") return "amd";
  if (family == "videotoolbox") return "apple";
  return std::nullopt;
}

bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// --- Looks ------------------------------------------------------------------------

constexpr std::array<std::string_view, 16> kPlainLookFilters = {
    "eq",      "colorbalance", "colorlevels", "colortemperature", "hue",   "vibrance",
    "exposure", "lutrgb",      "lutyuv",      "gblur",            "boxblur", "unsharp",
    "noise",   "vignette",     "format",      "null"};

// The first character a look may not hold: separators and quoting that
// would let the text reach past its own chain.
std::optional<char> BadLookChar(std::string_view chain) {
  for (char c : chain) {
    const auto u = static_cast<unsigned char>(c);
    if (c == ';' || c == '[' || c == ']' || c == '\'' || c == '"' || c == '\\' || u < 0x20 ||
        u == 0x7f) {
      return c;
    }
  }
  return std::nullopt;
}

// --- The render ---------------------------------------------------------------------

struct Derived {
  std::uint64_t total_ms = 0;
  double total_s = 0.1;
  bool captions_on = false;
  bool has_music = false;
  std::vector<OverlaySpec> overlays;
  std::vector<AudioClipSpec> layers;
  std::vector<GraphicLayerSpec> graphics;
  bool has_layers = false;
  std::optional<std::string> finish;
  const SfxSpec* effects = nullptr;
};

Derived Derive(const RenderRequest& req) {
  Derived d;
  for (const RenderScene& scene : req.scenes) d.total_ms += scene.duration_ms;
  d.total_s = std::max(static_cast<double>(d.total_ms) / 1000.0, 0.1);
  const bool any_words = std::any_of(req.scenes.begin(), req.scenes.end(),
                                     [](const RenderScene& s) { return !s.words.empty(); });
  d.captions_on = any_words && req.caption.enabled;
  d.has_music = req.music && !IsBlank(req.music->path) && req.music->volume > 0;
  for (const OverlaySpec& o : req.overlays) {
    if (o.start_ms < d.total_ms && o.duration_ms != 0 && !IsBlank(o.path)) d.overlays.push_back(o);
  }
  for (const AudioClipSpec& a : req.audio_clips) {
    if (a.start_ms < d.total_ms && a.duration_ms != 0 && a.volume > 0 && !IsBlank(a.path)) {
      d.layers.push_back(a);
    }
  }
  for (const GraphicLayerSpec& g : req.graphics) {
    if (g.start_ms < d.total_ms && g.duration_ms != 0) d.graphics.push_back(g);
  }
  d.has_layers = !d.overlays.empty() || !d.graphics.empty();
  if (req.look && req.look->finish && !IsBlank(*req.look->finish)) d.finish = *req.look->finish;
  if (req.sfx && req.sfx->volume > 0 && !req.sfx->cues.empty()) d.effects = &*req.sfx;
  return d;
}

// One encode step from combined to stage with the CPU fallback.
Result<void> FinishingPass(const AppContext& app, RenderState& state, const RenderStages& stages,
                           EncodeSettings& settings, const fs::path& combined,
                           const fs::path& stage, const std::string& filter,
                           const ProgressStep& step) {
  auto build = [&](const EncodeSettings& now) {
    return build_step_args(combined.string(), filter, stage.string(), now);
  };
  TRY(run_step_with_cpu_fallback(app, state, settings, step, build, stages.run_step));
  return Ok();
}

// The sound-effect track, when the job has cues and the library is
// installed; the groups with too many inputs premixed; the loudness measured
// when asked; and the mix written to `output`: with the picture `video`
// copied in, or alone when `video` is empty. `stop`, when set, ends its
// ffmpeg runs at once.
Result<void> MakeSound(const AppContext& app, RenderState& state, const RenderRequest& req,
                       const RenderStages& stages, const Derived& d, const StageSpans& spans,
                       const fs::path& dir, const fs::path& video, const fs::path& output,
                       const std::optional<CancelToken>& stop) {
  auto stopped = [&]() -> Result<void> {
    if (stop && stop->IsCancelled()) return Fail("cancelled");
    return CheckCancelled(state);
  };
  std::optional<std::pair<fs::path, double>> effects_track;
  if (d.effects != nullptr) {
    if (std::optional<fs::path> library = find_sfx_library(app.resource_dir)) {
      TRY_VOID(stopped());
      emit_render_progress(app, "audio", "Placing sound effects…", "", spans.effects.start);
      const SfxTrackJob job{*library, d.effects->cues, dir / "sfx.wav", d.total_ms};
      Result<bool> wrote = [&]() -> Result<bool> {
        try {
          return stages.build_sfx_track(job);
        } catch (const std::exception& e) {
          return Fail(fmt::format("sound-effect track failed: {}", e.what()));
        } catch (...) {
          return Fail("sound-effect track failed: task panicked");
        }
      }();
      if (!wrote) return Fail(wrote.error());
      if (*wrote) effects_track = std::make_pair(job.output, d.effects->volume);
    }
  }

  // The sound: groups with too many inputs premixed, the loudness measured
  // when asked, and the final mix written beside the output and moved over it.
  TRY_VOID(stopped());
  const ProgressStep mix("audio", "Mixing the sound…", spans.audio.start, spans.audio.end,
                         d.total_s);
  const ProgressStep prepare("audio", "Preparing the sound…", mix.start,
                             mix.start + 0.4 * (mix.end - mix.start),
                             std::max(static_cast<double>(d.total_ms) / 1000.0, 0.5));
  bool premixed = false;
  auto premix = [&](std::vector<AudioInput> inputs,
                    std::string_view prefix) -> Result<std::optional<std::vector<AudioInput>>> {
    if (!group_needs_premix(inputs)) return std::optional<std::vector<AudioInput>>();
    premixed = true;
    PremixJob job{std::move(inputs), std::string(prefix), dir, &prepare, &app, &state};
    return std::optional<std::vector<AudioInput>>(TRY(stages.premix_audio_inputs(job)));
  };
  AudioMixRequest request;
  request.video = video;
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
  request.sfx_track = effects_track;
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
  run.state = &state;
  run.encoder = Encoder::kCpu;
  run.stop = stop;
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
  request.output = output;
  run.step = &mix_step;
  if (video.empty()) {
    // The sound alone: mixing and encoding run side by side, the samples
    // passing through a pipe, so each keeps a core and the longer of the two
    // (the encoder) alone decides when the sound is done.
    const fs::path samples = dir / "sound.pcm";
    std::error_code ec;
    fs::remove(samples, ec);
    if (::mkfifo(samples.c_str(), 0600) == 0) {
      const TempFileGuard pipe(samples);
      request.output = samples;
      request.raw_samples = true;
      run.args = TRY(stages.build_audio_mix(request));
      StepRun encode = run;
      encode.step = nullptr;
      encode.args = sound_encode_args(samples, d.total_ms, output);
      // Either run failing ends the other, which would otherwise wait on the
      // pipe for good.
      CancelToken pair;
      const CancelCallback link(stop ? *stop : state.cancel_token(), [pair] { pair.Cancel(); });
      run.stop = encode.stop = pair;
      Result<std::uint64_t> mixed = std::uint64_t{0};
      std::thread mixer([&] {
        mixed = stages.run_step(run);
        if (!mixed) pair.Cancel();
      });
      Result<std::uint64_t> encoded = stages.run_step(encode);
      if (!encoded) pair.Cancel();
      mixer.join();
      TRY_VOID(stopped());
      if (!mixed) return Fail(mixed.error());
      if (!encoded) return Fail(encoded.error());
      return Ok();
    }
  }
  run.args = TRY(stages.build_audio_mix(request));
  TRY(stages.run_step(run));
  return Ok();
}

// How much the scenes' ffmpeg runs yield to the sound made beside them.
// The sound's one thread then keeps a core of its own, and the two end
// together instead of the sound long after the picture.
constexpr int kPictureNicenessBesideSound = 10;

// Events sent while the picture still renders, held back and sent in their
// order once it is done, so that the page sees the stages one after another.
class HeldEvents : public EventSink {
 public:
  explicit HeldEvents(EventSink* target) : target_(target) {}

  void Emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mu_);
    if (released_) {
      if (target_ != nullptr) target_->Emit(event, payload);
      return;
    }
    held_.emplace_back(std::string(event), payload);
  }

  // Sends what was held and every event after it as it comes.
  void Release() {
    std::lock_guard lock(mu_);
    if (target_ != nullptr) {
      for (const auto& [event, payload] : held_) target_->Emit(event, payload);
    }
    held_.clear();
    released_ = true;
  }

 private:
  std::mutex mu_;
  EventSink* target_;
  std::vector<std::pair<std::string, Json>> held_;  // guarded by mu_
  bool released_ = false;                           // guarded by mu_
};

// The sound made on a thread of its own while the picture renders: its
// inputs never depend on the picture, and its encode (one core for most of
// a long video's length) then costs the render next to nothing. The render's
// cancel, or a picture that fails, ends its runs.
class SoundBeside {
 public:
  SoundBeside(const AppContext& app, RenderState& state, const RenderRequest& req,
              const RenderStages& stages, const Derived& d, const StageSpans& spans,
              const fs::path& dir)
      : held_(app.events),
        app_(app),
        file_(dir / "sound.m4a"),
        link_(state.cancel_token(), [stop = stop_] { stop.Cancel(); }) {
    app_.events = &held_;
    thread_ = std::thread([this, &state, &req, &stages, &d, spans, dir] {
      try {
        result_ = MakeSound(app_, state, req, stages, d, spans, dir, fs::path(), file_.path(), stop_);
      } catch (const std::exception& e) {
        result_ = Fail(e.what());
      }
    });
  }
  SoundBeside(const SoundBeside&) = delete;
  SoundBeside& operator=(const SoundBeside&) = delete;
  ~SoundBeside() {
    stop_.Cancel();
    if (thread_.joinable()) thread_.join();
  }

  // Sends the held events, waits for the sound and answers how it went.
  Result<void> Finish() {
    held_.Release();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

  const fs::path& path() const { return file_.path(); }

 private:
  HeldEvents held_;
  AppContext app_;
  // Removed with this object, once its thread is done: the sound lives on
  // only in the video, and a render that fails leaves none of it.
  TempFileGuard file_;
  CancelToken stop_;
  CancelCallback link_;
  Result<void> result_ = Ok();
  std::thread thread_;
};

}  // namespace

StageSpans stage_spans(bool compose_on, bool effects_on) {
  const std::array<double, 5> weights = {1.0, 0.03, compose_on ? 0.6 : 0.0,
                                         effects_on ? 0.02 : 0.0, 0.1};
  double total = 0;
  for (double w : weights) total += w;
  std::array<Span, 5> spans{};
  double at = 0.01;
  for (std::size_t k = 0; k < weights.size(); ++k) {
    spans[k].start = at;
    spans[k].end = at + 0.99 * weights[k] / total;
    at = spans[k].end;
  }
  spans[4].end = 1.0;
  return {spans[0], spans[1], spans[2], spans[3], spans[4]};
}

bool is_handle_transition(std::string_view kind) {
  for (std::string_view k : {"ink", "whip", "slice", "marker", "dissolve", "scribble", "whip-right",
                             "zoom-through"}) {
    if (kind == k) return true;
  }
  return false;
}

bool is_clip_transition(std::string_view kind) {
  return kind == "ink" || kind == "marker" || kind == "scribble";
}

std::vector<HandlePlan> transition_handle_plan(const std::vector<RenderScene>& scenes) {
  std::vector<HandlePlan> plan(scenes.size());
  for (std::size_t i = 1; i < scenes.size(); ++i) {
    const std::optional<TransitionSpec>& transition = scenes[i].transition;
    if (!transition || !is_handle_transition(transition->kind)) continue;
    const double t = static_cast<double>(transition->duration_ms) / 1000.0;
    const double cap = std::min(static_cast<double>(scenes[i].duration_ms) / 2000.0,
                                static_cast<double>(scenes[i - 1].duration_ms) / 1000.0);
    if (is_clip_transition(transition->kind)) {
      plan[i] = {t <= cap && t >= 0.2, t};
    } else {
      const double seconds = std::min(t, cap);
      plan[i] = {seconds >= 0.12, seconds};
    }
  }
  return plan;
}

std::optional<std::string> check_refusal(const std::vector<CheckItem>& rows) {
  std::vector<const CheckItem*> fatal;
  for (const CheckItem& row : rows) {
    if (row.fatal) fatal.push_back(&row);
  }
  if (fatal.empty()) return std::nullopt;
  std::string text = fmt::format("Nothing was rendered: {} file{} this video needs can't be used.",
                                 fatal.size(), fatal.size() == 1 ? "" : "s");
  for (std::size_t i = 0; i < fatal.size() && i < 5; ++i) {
    text += fmt::format("\n{} — {} ({})", fatal[i]->origin, fatal[i]->problem, fatal[i]->path);
  }
  if (fatal.size() >= 6) text += fmt::format("\n…and {} more.", fatal.size() - 5);
  return text;
}

std::optional<fs::path> pick_caption_font(const AppContext& app, std::string_view family) {
  Result<std::vector<FontInfo>> fonts = scan_fonts(app.resource_dir);
  if (!fonts || fonts->empty()) return std::nullopt;
  const std::string_view wanted = TrimWhiteSpace(family);
  for (const FontInfo& font : *fonts) {
    if (AsciiEqualFold(font.family, wanted)) return font.path;
  }
  return fonts->front().path;
}

Result<fs::path> create_segments_dir(const Folders& folders) {
  const fs::path root = TRY(folders.workspace_dir(""));
  const fs::path dir = root / "segments";
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!fs::create_directories(dir, ec) && ec) {
    return Fail(fmt::format("failed to create segments dir: {}", OsErrorText(ec)));
  }
  return dir;
}

Result<void> check_look_chain(std::string_view role, std::string_view chain) {
  if (std::optional<char> bad = BadLookChar(chain)) {
    return Fail(fmt::format("the look's {} can't be used: '{}' is not allowed in a look", role,
                            std::string(1, *bad)));
  }
  std::size_t start = 0;
  while (start <= chain.size()) {
    std::size_t comma = chain.find(',', start);
    if (comma == std::string_view::npos) comma = chain.size();
    const std::string_view filter = chain.substr(start, comma - start);
    const std::size_t eq = filter.find('=');
    const std::string_view head = filter.substr(0, eq);
    const std::string_view name = TrimWhiteSpace(head.substr(0, head.find('@')));
    const std::string_view options = eq == std::string_view::npos ? "" : filter.substr(eq + 1);
    const bool plain = std::find(kPlainLookFilters.begin(), kPlainLookFilters.end(), name) !=
                       kPlainLookFilters.end();
    if (name == "curves" || name == "selectivecolor") {
      // Named options only, so no positional value can land on a file option.
      std::size_t at = 0;
      while (!options.empty() && at <= options.size()) {
        std::size_t colon = options.find(':', at);
        if (colon == std::string_view::npos) colon = options.size();
        const std::string_view option = options.substr(at, colon - at);
        const std::size_t key_end = option.find('=');
        const std::string_view key = TrimWhiteSpace(option.substr(0, key_end));
        if (key_end == std::string_view::npos || key == "psfile" || key == "plot") {
          return Fail(fmt::format("the look's {} can't be used: '{}' is not allowed in a look",
                                  role, key_end == std::string_view::npos ? option : key));
        }
        at = colon + 1;
      }
    } else if (!plain) {
      return Fail(fmt::format("the look's {} can't be used: '{}' is not an allowed filter", role,
                              name));
    }
    start = comma + 1;
  }
  return Ok();
}

Result<std::string> run_render(const AppContext& app, const RenderRequest& request) {
  return run_render(app, request, program_render_stages());
}

Result<std::string> run_render(const AppContext& app, const RenderRequest& req,
                               const RenderStages& stages) {
  RenderState& state = *app.render_state;
  // Renders share the segments folder and the render state: one at a time.
  std::optional<RenderLock> lock = TRY(RenderLock::TryAcquire(*app.folders));
  if (!lock) return Fail("A video is rendering. The next render can start once it finishes.");

  // A fresh cancel token, then the refusals that need no work.
  state.BeginRender();
  if (req.scenes.empty()) return Fail("no scenes to render");
  // A job that cannot end, or whose output cannot be written, is refused
  // before any work; temporaries of renders killed mid-mix go first.
  TRY_VOID(check_render_limits(req));
  TRY_VOID(check_output_path(fs::path(req.out_path)));
  remove_stale_output_temps(fs::path(req.out_path));
  if (req.look) {
    if (req.look->finish && !IsBlank(*req.look->finish)) {
      TRY_VOID(check_look_chain("finish", *req.look->finish));
    }
    const bool graded = std::any_of(req.scenes.begin(), req.scenes.end(),
                                    [](const RenderScene& s) { return s.grade; });
    if (graded && req.look->grade) TRY_VOID(check_look_chain("grade", *req.look->grade));
  }

  // Every file the job names is checked before anything is encoded.
  emit_render_progress(app, "prepare", "Checking your files…", "", 0);
  const std::vector<CheckItem> rows = TRY(run_render_check(req, app.resource_dir));
  if (std::optional<std::string> refusal = check_refusal(rows)) return Fail(*refusal);

  // The segments folder, the still copies (started now, used by the scene
  // pass) and the encoder, told to the page with its GPU.
  const fs::path dir = TRY(create_segments_dir(*app.folders));
  EncodeSettings settings;
  settings.width = req.width;
  settings.height = req.height;
  settings.fps = req.fps == 0 ? 1 : req.fps;
  settings.preset = req.width < 721 ? "veryfast" : "fast";
  settings.render_node = app.render_node;
  StillCopies copies(req.scenes, settings.width, settings.height, dir);
  copies.Begin();
  emit_render_progress(app, "prepare", "Preparing the encoder…", "", 0);
  const EncoderDecision decision = stages.choose_encoder(app);
  settings.encoder = decision.encoder;
  std::optional<std::string> device;
  if (std::optional<std::string_view> vendor = FamilyVendor(encoder_family(decision.encoder))) {
    for (const GpuEntry& gpu : decision.gpus) {
      if (gpu.vendor == *vendor) {
        device = gpu.name;
        break;
      }
    }
  }
  emit_render_encoder(app, settings.encoder, device);

  // The caption font and size, the layers and effects the job really has, the
  // progress spans of each stage and the transition handles.
  const std::string caption_font = [&] {
    std::optional<fs::path> font = pick_caption_font(app, req.caption.font);
    return font ? font->string() : std::string();
  }();
  const double caption_size =
      req.width < req.height ? req.caption.size * static_cast<double>(req.height) / 1920.0
                             : req.caption.size * static_cast<double>(req.height) / 1080.0;
  const Derived d = Derive(req);
  const StageSpans spans =
      stage_spans(d.has_layers || d.captions_on || d.finish.has_value(), d.effects != nullptr);
  const std::vector<HandlePlan> plan = transition_handle_plan(req.scenes);

  // Without layers the segments draw the finish and the captions when the
  // scene stage can, so the caption script is written before the scenes and
  // no pass after the join encodes the picture again.
  const bool scenes_finish = stages.scenes_finish && !d.has_layers;
  std::optional<fs::path> script;
  std::optional<std::string> caption_filter;
  auto write_script = [&]() -> Result<void> {
    if (d.captions_on) script = TRY(stages.write_captions_ass(app, req, fs::path(caption_font)));
    if (script) caption_filter = TRY(stages.ass_filter_arg(app, *script));
    return Ok();
  };
  std::optional<std::string> scene_finish;
  if (scenes_finish) {
    TRY_VOID(write_script());
    scene_finish = join_filter_texts(d.finish, caption_filter);
  }

  std::optional<SoundBeside> sound;
  if (stages.sound_beside_picture) sound.emplace(app, state, req, stages, d, spans, dir);

  // The scene pass, then the join of its segments by stream copy.
  ScenePassContext pass_context{&app, &state, &req, &stages, &settings, spans.scenes, &plan, dir,
                                &copies, caption_font, caption_size, d.total_ms, scene_finish,
                                {}, {}, {}, sound ? kPictureNicenessBesideSound : 0};
  const ScenePassResult pass = TRY(run_scene_pass(std::move(pass_context)));
  TRY_VOID(CheckCancelled(state));
  const fs::path combined = dir / "combined.mp4";
  const ProgressStep join("concat", "Joining scenes…", spans.concat.start, spans.concat.end,
                          d.total_s);
  TRY_VOID(stages.concat_segments(app, state, pass.segments, combined, join));

  // Captions not drawn by the scene pass are written for the pass after the
  // join.
  if (!scenes_finish) TRY_VOID(write_script());

  // The picture: layers composited, or the finish and captions drawn in one
  // pass, or the joined scenes copied as they are.
  const fs::path stage = dir / "stage.mp4";
  auto copy_combined = [&]() -> Result<void> {
    std::error_code ec;
    fs::copy_file(combined, stage, fs::copy_options::overwrite_existing, ec);
    if (ec) return Fail(fmt::format("failed to write output: {}", OsErrorText(ec)));
    return Ok();
  };
  if (d.has_layers) {
    TRY_VOID(CheckCancelled(state));
    const ProgressStep step("layers",
                            script ? "Compositing layers & captions…" : "Compositing layers…",
                            spans.compose.start, spans.compose.end, d.total_s);
    ComposeJob job;
    job.app = &app;
    job.state = &state;
    job.settings = &settings;
    job.combined = combined;
    job.segments = pass.segments;
    job.frame_counts = pass.frames;
    job.segments_dir = dir;
    job.overlays = d.overlays;
    job.graphics = d.graphics;
    job.caption_font = caption_font;
    job.caption = &req.caption;
    job.stage = stage;
    job.step = &step;
    job.caption_size = caption_size;
    job.finish = d.finish;
    job.caption_script = script;
    job.caption_filter = caption_filter;
    job.total_ms = d.total_ms;
    job.width = req.width;
    job.height = req.height;
    TRY_VOID(stages.compose_layers(job));
  } else if (const std::optional<std::string> filter = join_filter_texts(d.finish, caption_filter)) {
    TRY_VOID(CheckCancelled(state));
    const ProgressStep step("captions", script ? "Burning captions…" : "Finishing the picture…",
                            spans.compose.start, spans.compose.end, d.total_s);
    if (scene_finish) {
      // The segments drew it: the phase is reported done now that they are joined.
      emit_step_progress(step, app, 0, 0);
      TRY_VOID(copy_combined());
      emit_step_progress(step, app, 1, step.seconds);
    } else {
      TRY_VOID(FinishingPass(app, state, stages, settings, combined, stage, *filter, step));
    }
  } else {
    TRY_VOID(copy_combined());
  }

  // The sound, made beside the picture when the stages allow (its events
  // held until the picture is done), else now; then written beside the
  // output and moved over it.
  if (sound) {
    Result<void> made = sound->Finish();
    TRY_VOID(made);
    TRY_VOID(CheckCancelled(state));
    TempFileGuard output = TRY(CreateOutputTemp(fs::path(req.out_path)));
    StepRun run;
    run.app = &app;
    run.state = &state;
    run.encoder = Encoder::kCpu;
    run.args = sound_mux_args(stage, sound->path(), d.total_ms, output.path());
    TRY(stages.run_step(run));
    TRY_VOID(LandOutputTemp(output, fs::path(req.out_path)));
    // The segments folder keeps only its own files.
    sound.reset();
  } else {
    TempFileGuard output = TRY(CreateOutputTemp(fs::path(req.out_path)));
    TRY_VOID(MakeSound(app, state, req, stages, d, spans, dir, stage, output.path(), std::nullopt));
    TRY_VOID(LandOutputTemp(output, fs::path(req.out_path)));
  }

  // Done: the page may now load the video.
  emit_render_progress(app, "audio", "Done", "", 1);
  if (app.asset_scope != nullptr) (void)app.asset_scope->AllowFile(fs::path(req.out_path));
  return req.out_path;
}

}  // namespace rb
