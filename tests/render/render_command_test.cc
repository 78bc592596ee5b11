#include "render/render_command.h"
#include "render/render_plan.h"
#include "render/scene_segment.h"
#include "render/soundtrack.h"
#include "render/step_runner.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/render_lock.h"
#include "core/settings.h"
#include "core/text.h"
#include "render_parts.h"
#include "support/working_dir.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace rb {
namespace {

namespace fs = std::filesystem;
using rb::testing::Cue;
using rb::testing::ReadFile;
using rb::testing::TempDir;
using rb::testing::WriteFile;

TEST(RenderPlan, StageSpans) {
  struct Row {
    const char* name;
    bool compose, effects;
    double scenes_end, concat_end, compose_end, effects_end;
  } rows[] = {
      {"plain", false, false, 0.8861, 0.9124, 0.9124, 0.9124},
      {"all on", true, true, 0.5757, 0.5927, 0.9321, 0.9434},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const StageSpans s = stage_spans(row.compose, row.effects);
    EXPECT_EQ(s.scenes.start, 0.01);
    EXPECT_NEAR(s.scenes.end, row.scenes_end, 1e-4);
    EXPECT_EQ(s.concat.start, s.scenes.end);
    EXPECT_NEAR(s.concat.end, row.concat_end, 1e-4);
    EXPECT_NEAR(s.compose.end, row.compose_end, 1e-4);
    EXPECT_NEAR(s.effects.end, row.effects_end, 1e-4);
    EXPECT_EQ(s.audio.start, s.effects.end);
    EXPECT_EQ(s.audio.end, 1.0);
  }
  const StageSpans plain = stage_spans(false, false);
  EXPECT_EQ(plain.compose.start, plain.compose.end);
  EXPECT_EQ(plain.effects.start, plain.effects.end);
}

RenderScene TimedScene(std::uint64_t ms, std::optional<TransitionSpec> transition = std::nullopt) {
  RenderScene scene;
  scene.duration_ms = ms;
  scene.transition = std::move(transition);
  return scene;
}

TEST(RenderPlan, TransitionHandles) {
  struct Row {
    const char* name;
    std::uint64_t before_ms, this_ms;
    const char* kind;
    std::uint64_t t_ms;
    HandlePlan want;
  } rows[] = {
      {"dissolve 1 s", 4000, 3000, "dissolve", 1000, {true, 1.0}},
      {"ink too short", 4000, 3000, "ink", 100, {false, 0.1}},
      {"dissolve too short", 4000, 3000, "dissolve", 100, {false, 0.1}},
      {"ink at 0.2 s", 4000, 3000, "ink", 200, {true, 0.2}},
      {"ink past half the scene", 4000, 3000, "ink", 1600, {false, 1.6}},
      {"whip capped by half the scene", 4000, 3000, "whip", 2000, {true, 1.5}},
      {"whip capped by the previous scene", 500, 3000, "whip-right", 2000, {true, 0.5}},
      {"at 0.12 s", 4000, 3000, "zoom-through", 120, {true, 0.12}},
      {"unknown kind", 4000, 3000, "fade", 1000, {false, 0}},
      {"kind in capitals", 4000, 3000, "Dissolve", 1000, {false, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<HandlePlan> plan = transition_handle_plan(
        {TimedScene(row.before_ms), TimedScene(row.this_ms, TransitionSpec{row.kind, row.t_ms, {}})});
    EXPECT_EQ(plan[0], HandlePlan{});
    EXPECT_EQ(plan[1].on, row.want.on);
    EXPECT_NEAR(plan[1].seconds, row.want.seconds, 1e-12);
  }
  // The first scene never opens with a handle.
  EXPECT_EQ(transition_handle_plan({TimedScene(4000, TransitionSpec{"dissolve", 1000, {}})})[0],
            HandlePlan{});
}

TEST(RenderPlan, CheckRefusal) {
  auto rows = [](int fatal) {
    std::vector<CheckItem> out;
    out.push_back({"Music", "a note", "", false});
    for (int i = 1; i <= fatal; ++i) {
      out.push_back({fmt::format("Part {}", i), "Picture: file not found", fmt::format("/p{}.png", i), true});
    }
    return out;
  };
  EXPECT_EQ(check_refusal(rows(0)), std::nullopt);
  EXPECT_EQ(check_refusal(rows(1)),
            "Nothing was rendered: 1 file this video needs can't be used.\n"
            "Part 1 — Picture: file not found (/p1.png)");
  const std::string five =
      "Nothing was rendered: 5 files this video needs can't be used.\n"
      "Part 1 — Picture: file not found (/p1.png)\nPart 2 — Picture: file not found (/p2.png)\n"
      "Part 3 — Picture: file not found (/p3.png)\nPart 4 — Picture: file not found (/p4.png)\n"
      "Part 5 — Picture: file not found (/p5.png)";
  EXPECT_EQ(check_refusal(rows(5)), five);
  EXPECT_EQ(check_refusal(rows(6)),
            "Nothing was rendered: 6 files this video needs can't be used." +
                five.substr(five.find('\n')) + "\n…and 1 more.");
  EXPECT_EQ(check_refusal(rows(12)),
            "Nothing was rendered: 12 files this video needs can't be used." +
                five.substr(five.find('\n')) + "\n…and 7 more.");
}

TEST(RenderPlan, LookChains) {
  struct Row {
    const char* chain;
    const char* error;  // nullptr: allowed
  } rows[] = {
      {"eq=contrast=1.1:saturation=1.2,vignette", nullptr},
      {"eq@grade=brightness=0.02, hue=s=0.8,colortemperature=temperature=5000", nullptr},
      {"curves=preset=vintage", nullptr},
      {"curves=r=0/0 0.5/0.6 1/1:g=0/0 1/1", nullptr},
      {"selectivecolor=reds=0 0 0 0.2", nullptr},
      {"null", nullptr},
      {"eq;movie=x.mp4", "the look's finish can't be used: ';' is not allowed in a look"},
      {"eq[a]", "the look's finish can't be used: '[' is not allowed in a look"},
      {"eq=contrast='1'", "the look's finish can't be used: ''' is not allowed in a look"},
      {"eq\\,hue", "the look's finish can't be used: '\\' is not allowed in a look"},
      {"eq\nhue", "the look's finish can't be used: '\n' is not allowed in a look"},
      {"movie=/etc/passwd", "the look's finish can't be used: 'movie' is not an allowed filter"},
      {"eq,frei0r=distort0r", "the look's finish can't be used: 'frei0r' is not an allowed filter"},
      {"metadata=mode=print:file=/tmp/x", "the look's finish can't be used: 'metadata' is not an allowed filter"},
      {"EQ", "the look's finish can't be used: 'EQ' is not an allowed filter"},
      {"eq,,hue", "the look's finish can't be used: '' is not an allowed filter"},
      {"curves=psfile=/tmp/a.acv", "the look's finish can't be used: 'psfile' is not allowed in a look"},
      {"curves=plot=/tmp/plot.gp", "the look's finish can't be used: 'plot' is not allowed in a look"},
      {"curves=vintage", "the look's finish can't be used: 'vintage' is not allowed in a look"},
      {"selectivecolor=psfile=/tmp/a.asv", "the look's finish can't be used: 'psfile' is not allowed in a look"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.chain);
    const Result<void> checked = check_look_chain("finish", row.chain);
    if (row.error == nullptr) {
      EXPECT_TRUE(checked.has_value()) << checked.error().message;
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().message, row.error);
    }
  }
}

TEST(RenderPlan, CaptionFontPick) {
  rb::testing::TestProgram program;
  const std::optional<fs::path> first = pick_caption_font(program.app(), "no such family");
  ASSERT_TRUE(first.has_value());
  const std::optional<fs::path> dejavu = pick_caption_font(program.app(), "  dejavu SANS \t");
  ASSERT_TRUE(dejavu.has_value());
  EXPECT_NE(dejavu->filename().string().find("DejaVuSans"), std::string::npos) << *dejavu;
  rb::testing::TestProgramOptions none;
  none.resource_dir = "/nonexistent-resources";
  TempDir empty_cwd;
  rb::testing::ScopedWorkingDir cwd(empty_cwd.path());
  rb::testing::TestProgram bare(none);
  // The executable's own folder may still hold fonts; only compare when none are found.
  if (!fonts_dir(bare.app().resource_dir)) {
    EXPECT_EQ(pick_caption_font(bare.app(), "DejaVu Sans"), std::nullopt);
  }
}

// The CPU fallback every encode of a render follows: the hardware step
// fails, the render switches to the CPU, says so, and runs the step once
// more under its own message; a second failure names both.
TEST(CpuFallback, OneMoreRunOnTheCpuUnderItsOwnMessage) {
  rb::testing::TestProgram program;
  const ProgressStep step("layers", "Compositing layers…", 0.2, 0.8, 3.0);
  auto build = [](const EncodeSettings& now) {
    return std::vector<std::string>{"-c:v", std::string(encoder_id(now.encoder))};
  };
  struct Row {
    const char* name;
    Encoder encoder;
    std::vector<const char*> results;  // per run: nullptr succeeds
    const char* failure;                // nullptr: the step is made
    std::vector<std::string> runs;
  } rows[] = {
      {"the CPU takes over", Encoder::kQsvBasic, {"qsv gone", nullptr}, nullptr, {"qsv-basic", "cpu"}},
      {"both fail", Encoder::kQsvBasic, {"qsv broke", "cpu broke"},
       "Intel Quick Sync (basic) failed (qsv broke); the CPU encoder then failed too: cpu broke",
       {"qsv-basic", "cpu"}},
      {"on the CPU from the start there is no second try", Encoder::kCpu, {"cpu broke"}, "cpu broke", {"cpu"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    program.events().Clear();
    EncodeSettings settings;
    settings.encoder = row.encoder;
    std::vector<std::string> runs;
    std::vector<std::string> messages;
    const Result<std::uint64_t> made = run_step_with_cpu_fallback(
        program.app(), *program.app().render_state, settings, step, build,
        [&](const StepRun& run) -> Result<std::uint64_t> {
          runs.push_back(run.args[1]);
          messages.push_back(run.step->message);
          EXPECT_EQ(run.step->start, step.start);
          const char* result = row.results[runs.size() - 1];
          if (result != nullptr) return Fail(result);
          return 0;
        });
    EXPECT_EQ(runs, row.runs);
    if (row.failure == nullptr) {
      EXPECT_TRUE(made.has_value());
    } else {
      EXPECT_EQ(made.error().message, row.failure);
    }
    EXPECT_EQ(settings.encoder, Encoder::kCpu);
    if (row.encoder != Encoder::kCpu) {
      EXPECT_EQ(messages, (std::vector<std::string>{
                              "Compositing layers…",
                              "Intel Quick Sync (basic) stopped working — finishing on the CPU…"}));
      ASSERT_EQ(program.events().Payloads("render://encoder").size(), 1u);
      EXPECT_EQ(WriteJsonCompact(program.events().Payloads("render://encoder")[0]),
                R"j({"label":"CPU (x264)","hardware":false,"device":null})j");
    }
  }
}

// --- A whole render through the program's plan, with fake stages ---------------------

struct Recorder {
  std::mutex mu;
  std::vector<std::string> calls;
  void Add(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
};

// Stages that record their calls (scenes, runs and the sound run beside each
// other, so tests read them by kind) and write what the next stage reads.
class RenderOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stages_.choose_encoder = [this](const AppContext&, const CancelToken&) {
      rec_.Add("choose_encoder");
      EncoderDecision decision;
      decision.encoder = encoder_;
      decision.gpus = {{"nvidia", "NVIDIA GPU"}, {"intel", "Intel GPU"}};
      return decision;
    };
    stages_.render_scene_segment = [this](const SceneSegmentJob& job) -> Result<std::uint64_t> {
      Enter();
      std::string call = fmt::format("scene {} {}", job.segment.filename().string(),
                                     encoder_id(job.settings->encoder));
      if (job.outgoing) call += fmt::format(" out={}@{}", job.outgoing->path.filename().string(), job.outgoing->seconds);
      if (job.incoming) call += fmt::format(" in={}@{}", job.incoming->path.filename().string(), job.incoming->seconds);
      call += fmt::format(" first={} finish={}", job.first_frame, job.finish.value_or("-"));
      rec_.Add(call);
      Step(*job.step);
      if (scene_progress_) {
        for (double f : {0.0, 0.5, 1.0}) {
          emit_step_progress(*job.step, *job.app, f, f * job.step->seconds);
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      Result<std::uint64_t> result = scene_hook_ ? scene_hook_(job) : Result<std::uint64_t>(0);
      rec_.Add("done " + job.segment.filename().string());
      Leave();
      return result;
    };
    stages_.render_scene_handle = [this](const SceneSegmentJob& job) -> Result<void> {
      Enter();
      rec_.Add(fmt::format("handle {}{}", job.outgoing->path.filename().string(),
                           job.incoming ? " in=" + job.incoming->path.filename().string() : ""));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      Result<void> result = handle_hook_ ? handle_hook_(job) : Ok();
      rec_.Add("made " + job.outgoing->path.filename().string());
      Leave();
      return result;
    };
    stages_.render_scene_run = [this](const SceneRunJob& job) -> Result<void> {
      Enter();
      std::vector<std::string> blends, frames;
      for (double b : job.blends) blends.push_back(fmt::format("{}", b));
      for (std::uint64_t f : job.frames) frames.push_back(std::to_string(f));
      rec_.Add(fmt::format("run {}+{} frames={} blends={} before={} first={} finish={}", job.first,
                           job.scenes.size(), JoinTexts(frames, ","), JoinTexts(blends, ","),
                           job.before ? std::to_string(job.before_frames) : "-", job.first_frame,
                           job.finish.value_or("-")));
      for (double f : {0.0, 0.5, 1.0}) {
        emit_step_progress(*job.step, *job.app, f, f * job.step->seconds);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (job.before) job.release(job.first - 1);
      for (std::size_t k = 0; k < job.scenes.size(); ++k) job.release(job.first + k);
      Result<void> result = run_hook_ ? run_hook_(job) : Ok();
      Leave();
      return result;
    };
    stages_.concat_segments = [this](const AppContext&, RenderState&, const JoinList& join,
                                     const fs::path& out, const ProgressStep& step) -> Result<void> {
      std::string call = "concat";
      for (const fs::path& s : join.files) call += " " + s.filename().string();
      rec_.Add(call + " -> " + out.filename().string());
      Step(step);
      WriteFile(out, "combined");
      return Ok();
    };
    stages_.write_captions_ass = [this](const AppContext&, const RenderRequest&, const fs::path&,
                                        const CancelToken&) -> Result<std::optional<fs::path>> {
      rec_.Add("captions");
      return captions_;
    };
    stages_.ass_filter_arg = [this](const AppContext&, const fs::path& p) -> Result<std::string> {
      rec_.Add("ass_filter_arg");
      return "ass=" + p.filename().string();
    };
    stages_.compose_layers = [this](const ComposeJob& job) -> Result<void> {
      std::string frames;
      for (auto f : job.frame_counts) frames += fmt::format(" {}", f);
      rec_.Add(fmt::format("compose{} overlays={} graphics={} finish={} filter={}", frames,
                           job.overlays.size(), job.graphics.size(), job.finish.value_or("-"),
                           job.caption_filter.value_or("-")));
      Step(*job.step);
      WriteFile(job.stage, "composed");
      return Ok();
    };
    stages_.compose_layer_chunk = [this](const LayerChunkJob& job) -> Result<fs::path> {
      rec_.Add(fmt::format("chunk {} of {} segments {}-{}", job.index, job.count, job.chunk.first, job.chunk.end));
      Step(*job.step);
      const fs::path picture = job.compose->segments_dir / fmt::format("chunk_{:05}.mp4", job.index);
      WriteFile(picture, "chunk");
      return picture;
    };
    stages_.build_sfx_track = [this](const SfxTrackJob& job) -> Result<bool> {
      rec_.Add(fmt::format("sfx {} cues {} ms", job.cues.size(), job.total_ms));
      return sfx_wrote_;
    };
    stages_.premix_audio_inputs = [this](const PremixJob& job) -> Result<std::vector<AudioInput>> {
      rec_.Add(fmt::format("premix {} {}", job.prefix, job.inputs.size()));
      AudioInput piece;
      piece.path = (job.segments_dir / (job.prefix + "_0_00000.wav")).string();
      piece.delay_ms = job.inputs.front().delay_ms;
      piece.end_ms = job.inputs.front().end_ms;
      return std::vector<AudioInput>{piece};
    };
    stages_.build_audio_mix = [this](const AudioMixRequest& request) -> Result<std::vector<std::string>> {
      {
        std::lock_guard lock(rec_.mu);
        if (!request.measure_loudness) mix_ = request;
      }
      rec_.Add(fmt::format("mix voice={} layers={} pens={} music={} sfx={}{}", request.voice_clips.size(),
                           request.layers.size(), request.pens.size(), int(request.music.has_value()),
                           int(request.sfx_track.has_value()), request.measure_loudness ? " measure" : ""));
      return std::vector<std::string>{"-y", "mix-args", request.measure_loudness ? "-" : request.output.string()};
    };
    stages_.run_step = [this](const StepRun& run) -> Result<std::uint64_t> {
      rec_.Add(fmt::format("step {} {}", encoder_id(run.encoder), JoinTexts(run.args, " ")));
      if (run.step != nullptr) {
        Step(*run.step);
        emit_step_progress(*run.step, *run.app, 1, run.step->seconds);
      }
      if (step_hook_) return step_hook_(run);
      // The meter writes nothing, and the mix writes into a pipe the encoder
      // run beside it reads.
      const std::string& out = run.args.back();
      if (out != "-" && !out.ends_with("sound.pcm")) WriteFile(out, "video");
      return 0;
    };
    req_.fps = 25;
    req_.width = 320;
    req_.height = 240;
    req_.out_path = (temp_ / "out.mp4").string();
    req_.scenes = {TimedScene(1200), TimedScene(1800)};
    req_.scenes[0].origin = "Part 1";
    req_.scenes[1].origin = "Part 2";
  }

  Result<std::string> Run() { return run_render(program_.app(), req_, stages_); }
  // A media file the render check accepts.
  std::string Media(const std::string& name) {
    WriteFile(temp_ / "media" / name, "x");
    return (temp_ / "media" / name).string();
  }
  // A picture scene under a camera: the program draws its frames itself.
  RenderScene Drawn(std::uint64_t ms, std::optional<TransitionSpec> transition = std::nullopt) {
    RenderScene scene = TimedScene(ms, std::move(transition));
    scene.visual_path = Media("p.png");
    scene.ken_burns = KenBurnsSpec{1.0, 1.2, 0.5, 0.5, 0.5, 0.5, {}};
    return scene;
  }
  fs::path Segments() const { return temp_ / "reelbinder" / "segments"; }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const Json& p : program_.events().Payloads("render://progress")) {
      out.push_back(p["message"].get<std::string>());
    }
    return out;
  }
  std::vector<std::string> Phases() {
    std::vector<std::string> phases;
    for (const Json& p : program_.events().Payloads("render://progress")) {
      if (phases.empty() || phases.back() != p["phase"]) phases.push_back(p["phase"]);
    }
    return phases;
  }
  std::vector<std::string> EncoderEvents() {
    std::vector<std::string> out;
    for (const Json& p : program_.events().Payloads("render://encoder")) out.push_back(WriteJsonCompact(p));
    return out;
  }
  void Step(const ProgressStep& step) {
    std::lock_guard lock(rec_.mu);
    steps_.push_back(step);
  }
  // The first step handed over with `message`.
  std::optional<ProgressStep> StepWith(std::string_view message, std::uint64_t scene = 0) {
    std::lock_guard lock(rec_.mu);
    for (const ProgressStep& step : steps_) {
      if (step.message == message && (scene == 0 || (step.scene && step.scene->first == scene))) return step;
    }
    return std::nullopt;
  }
  void Enter() {
    const int now = ++running_;
    int seen = most_;
    while (now > seen && !most_.compare_exchange_weak(seen, now)) {
    }
  }
  void Leave() { --running_; }
  std::size_t At(const std::string& call) {
    std::lock_guard lock(rec_.mu);
    for (std::size_t i = 0; i < rec_.calls.size(); ++i) {
      if (rec_.calls[i].starts_with(call)) return i;
    }
    ADD_FAILURE() << "no call " << call;
    return 0;
  }
  // The recorded calls that start with `prefix`, in the order they came.
  std::vector<std::string> CallsInOrder(std::string_view prefix) {
    std::lock_guard lock(rec_.mu);
    std::vector<std::string> found;
    for (const std::string& c : rec_.calls) {
      if (c.starts_with(prefix)) found.push_back(c);
    }
    return found;
  }
  // The same, sorted (scenes run in any order).
  std::vector<std::string> Calls(std::string_view prefix) {
    std::vector<std::string> found = CallsInOrder(prefix);
    std::sort(found.begin(), found.end());
    return found;
  }
  // The mux: the only run with both streams copied.
  std::vector<std::string> MuxCalls() {
    std::vector<std::string> found;
    for (const std::string& c : CallsInOrder("step ")) {
      if (c.find(" -map 1:a ") != std::string::npos) found.push_back(c);
    }
    return found;
  }
  void Reset() {
    std::lock_guard lock(rec_.mu);
    rec_.calls.clear();
    steps_.clear();
    program_.events().Clear();
  }

  TempDir temp_;
  rb::testing::TestProgram program_{rb::testing::SystemTempAt(temp_.path())};
  RenderStages stages_;
  Recorder rec_;
  std::vector<ProgressStep> steps_;  // guarded by rec_.mu
  RenderRequest req_;
  Encoder encoder_ = Encoder::kCpu;
  std::optional<fs::path> captions_;
  bool sfx_wrote_ = true;
  bool scene_progress_ = false;
  bool picture_fails_ = false;
  std::optional<AudioMixRequest> mix_;  // the last mix that was not a measure; guarded by rec_.mu
  std::function<Result<std::uint64_t>(const SceneSegmentJob&)> scene_hook_;
  std::function<Result<void>(const SceneSegmentJob&)> handle_hook_;
  std::function<Result<void>(const SceneRunJob&)> run_hook_;
  std::function<Result<std::uint64_t>(const StepRun&)> step_hook_;
  std::atomic<int> running_{0};
  std::atomic<int> most_{0};
};

TEST_F(RenderOrderTest, PlainJobRunsEveryStepInItsPlace) {
  WriteFile(Segments() / "stale.mp4", "old");
  const Result<std::string> answer = Run();
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(*answer, req_.out_path);
  EXPECT_EQ(rec_.calls.front(), "choose_encoder");
  EXPECT_EQ(Calls("scene "), (std::vector<std::string>{"scene seg_000.mp4 cpu first=0 finish=-",
                                                       "scene seg_001.mp4 cpu first=30 finish=-"}));
  EXPECT_GT(At("concat seg_000.mp4 seg_001.mp4 -> combined.mp4"), At("done seg_000.mp4"));
  EXPECT_GT(At("concat"), At("done seg_001.mp4"));
  // The sound: mixed into a pipe its encoder reads beside it, then muxed with
  // the picture by copy into a hidden file beside the output, moved over it.
  EXPECT_EQ(Calls("mix "), std::vector<std::string>{"mix voice=0 layers=0 pens=0 music=0 sfx=0"});
  ASSERT_TRUE(mix_.has_value());
  EXPECT_TRUE(mix_->raw_samples);
  EXPECT_EQ(mix_->output, Segments() / "sound.pcm");
  const std::string encode =
      "step cpu " + JoinTexts(sound_encode_args(Segments() / "sound.pcm", 3000, Segments() / "sound.m4a"), " ");
  EXPECT_EQ(std::count(rec_.calls.begin(), rec_.calls.end(), encode), 1) << JoinTexts(rec_.calls, "\n");
  const std::vector<std::string> mux = MuxCalls();
  ASSERT_EQ(mux.size(), 1u);
  EXPECT_EQ(rec_.calls.back(), mux.front());
  const std::string head = fmt::format("step cpu -y -i {} -i {} -map 0:v -map 1:a -c copy -t 3.000 ",
                                       (Segments() / "stage.mp4").string(), (Segments() / "sound.m4a").string());
  ASSERT_TRUE(mux.front().starts_with(head)) << mux.front();
  const fs::path hidden(mux.front().substr(head.size()));
  EXPECT_EQ(hidden.parent_path(), temp_.path());
  EXPECT_EQ(hidden.extension(), ".mp4");
  EXPECT_FALSE(fs::exists(hidden));
  EXPECT_FALSE(fs::exists(Segments() / "stale.mp4"));
  EXPECT_FALSE(fs::exists(Segments() / "sound.m4a"));
  EXPECT_FALSE(fs::exists(Segments() / "sound.pcm"));
  EXPECT_EQ(ReadFile(Segments() / "stage.mp4"), "combined");
  EXPECT_EQ(ReadFile(req_.out_path), "video");
  EXPECT_EQ(Phases(), (std::vector<std::string>{"prepare", "audio"}));
  EXPECT_EQ(Messages(), (std::vector<std::string>{"Checking your files…", "Preparing the encoder…",
                                                  "Mixing the sound…", "Done"}));
  EXPECT_EQ(EncoderEvents(), std::vector<std::string>{R"j({"label":"CPU (x264)","hardware":false,"device":null})j"});
  const std::optional<ProgressStep> first = StepWith("Rendering scenes · CPU (x264)", 1);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->scene, (std::make_pair<std::uint64_t, std::uint64_t>(1, 2)));
  EXPECT_DOUBLE_EQ(first->start, 0.01);
  EXPECT_NEAR(first->end, 0.01 + (0.8861 - 0.01) * 0.4, 1e-4);
  EXPECT_DOUBLE_EQ(first->seconds, 1.2);
  const std::optional<ProgressStep> join = StepWith("Joining scenes…");
  ASSERT_TRUE(join.has_value());
  EXPECT_EQ(join->phase, "concat");
  EXPECT_DOUBLE_EQ(join->seconds, 3.0);
  const std::optional<ProgressStep> mix = StepWith("Mixing the sound…");
  ASSERT_TRUE(mix.has_value());
  EXPECT_EQ(mix->end, 1.0);
  ASSERT_EQ(program_.scope().Grants().size(), 1u);
  EXPECT_EQ(program_.scope().Grants()[0].path, fs::path(req_.out_path));
}

TEST_F(RenderOrderTest, NoScenesFailsBeforeAnyEvent) {
  req_.scenes.clear();
  program_.app().render_state->Cancel();
  EXPECT_EQ(Run().error().message, "no scenes to render");
  EXPECT_FALSE(program_.app().render_state->IsCancelled());
  EXPECT_TRUE(program_.events().Events().empty());
}

TEST_F(RenderOrderTest, FatalRowsRefuseWithOneEventAndLeaveTheFolder) {
  WriteFile(Segments() / "seg_000.mp4", "old");
  WriteFile(req_.out_path, "earlier video");
  for (int i = 0; i < 7; ++i) {
    RenderScene scene = TimedScene(1000);
    scene.visual_path = (temp_ / fmt::format("missing{}.png", i)).string();
    scene.origin = fmt::format("Scene {}", i + 1);
    req_.scenes.push_back(scene);
  }
  const Result<std::string> answer = Run();
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().message.starts_with("Nothing was rendered: 7 files this video needs can't be used.\nScene 1 — "))
      << answer.error().message;
  EXPECT_TRUE(answer.error().message.ends_with("\n…and 2 more.")) << answer.error().message;
  EXPECT_EQ(Messages(), std::vector<std::string>{"Checking your files…"});
  EXPECT_EQ(ReadFile(Segments() / "seg_000.mp4"), "old");
  EXPECT_EQ(ReadFile(req_.out_path), "earlier video");
  EXPECT_TRUE(rec_.calls.empty());
}

// A frame size the encoders cannot take is refused with the job's other
// limits, before any event or stage.
TEST_F(RenderOrderTest, OddFrameSizeIsRefusedBeforeAnyWork) {
  WriteFile(req_.out_path, "earlier video");
  req_.width = 161;
  req_.height = 97;
  EXPECT_EQ(Run().error().message, "width must be an even number of at least 2, not 161");
  EXPECT_TRUE(rec_.calls.empty());
  EXPECT_TRUE(program_.events().Events().empty());
  EXPECT_EQ(ReadFile(req_.out_path), "earlier video");
}

TEST_F(RenderOrderTest, BadLookIsRefusedBeforeAnyEvent) {
  req_.look = LookSpec{};
  req_.look->finish = "eq,movie=/etc/passwd";
  EXPECT_EQ(Run().error().message, "the look's finish can't be used: 'movie' is not an allowed filter");
  EXPECT_TRUE(program_.events().Events().empty());
  // A grade no scene uses is not looked at; one a scene uses is.
  req_.look->finish = "  ";
  req_.look->grade = "frei0r=x";
  EXPECT_TRUE(Run().has_value());
  req_.scenes[1].grade = true;
  EXPECT_EQ(Run().error().message, "the look's grade can't be used: 'frei0r' is not an allowed filter");
}

// A scene whose handle could not be made: the next transition cuts hard
// rather than the render failing. With a hardware encoder each handle comes
// with its scene, which is made again without it; with the CPU a handle is
// made by a run of its own, and the next scene is made without its blend.
TEST_F(RenderOrderTest, AHandleThatFailsCutsHard) {
  req_.scenes = {TimedScene(4000), TimedScene(3000, TransitionSpec{"dissolve", 1000, {}}),
                 TimedScene(3000, TransitionSpec{"whip", 500, {}})};
  req_.scenes[1].origin = "Part 2";
  req_.fps = 20;
  struct Row {
    const char* name;
    Encoder encoder;
    std::vector<std::string> scenes;  // in the order they came
    std::vector<std::string> handles;
  } rows[] = {
      {"hardware: the scene again without its handle",
       Encoder::kNvenc,
       {"scene seg_000.mp4 nvenc out=handle_000.mp4@1.1 first=0 finish=-",
        "scene seg_001.mp4 nvenc out=handle_001.mp4@0.6 in=handle_000.mp4@1 first=80 finish=-",
        "scene seg_001.mp4 nvenc in=handle_000.mp4@1 first=80 finish=-",
        "scene seg_002.mp4 nvenc first=140 finish=-"},
       {}},
      {"cpu: the handle apart, the next scene without its blend",
       Encoder::kCpu,
       {"scene seg_000.mp4 cpu first=0 finish=-", "scene seg_001.mp4 cpu in=handle_000.mp4@1 first=80 finish=-",
        "scene seg_002.mp4 cpu first=140 finish=-"},
       {"handle handle_000.mp4", "handle handle_001.mp4 in=handle_000.mp4"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    encoder_ = row.encoder;
    scene_hook_ = [](const SceneSegmentJob& job) -> Result<std::uint64_t> {
      if (job.outgoing && job.segment.filename() == "seg_001.mp4") return Fail("handle broke");
      return 0;
    };
    handle_hook_ = [](const SceneSegmentJob& job) -> Result<void> {
      if (job.outgoing->path.filename() == "handle_001.mp4") return Fail("handle broke");
      return Ok();
    };
    ::testing::internal::CaptureStderr();
    const Result<std::string> answer = Run();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[render] Part 2: no handle for the next transition (handle broke); it cuts hard\n");
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    std::vector<std::string> scenes = CallsInOrder("scene ");
    if (row.encoder == Encoder::kCpu) std::sort(scenes.begin(), scenes.end());
    EXPECT_EQ(scenes, row.scenes);
    EXPECT_EQ(Calls("handle "), row.handles);
  }
}

// A handle nothing reads is not made: a scene made by ffmpeg (it blends
// from a colour scene) whose next scene dissolves in from it inside a run of
// drawn scenes (the run draws that dissolve itself, from the picture).
TEST_F(RenderOrderTest, NoHandleForARunThatDrawsItsOwnDissolve) {
  const TransitionSpec dissolve{"dissolve", 400, {}};
  req_.scenes = {TimedScene(1000), Drawn(1000, dissolve), Drawn(1000, dissolve)};
  ASSERT_TRUE(Run().has_value());
  EXPECT_EQ(Calls("run "), (std::vector<std::string>{
                               "run 2+1 frames=25 blends=0.4 before=25 first=50 finish=-"}));
  EXPECT_EQ(Calls("scene "), (std::vector<std::string>{"scene seg_000.mp4 cpu first=0 finish=-",
                                                       "scene seg_001.mp4 cpu in=handle_000.mp4@0.4 first=25 finish=-"}));
  EXPECT_EQ(Calls("handle "), std::vector<std::string>{"handle handle_000.mp4"});
}

TEST_F(RenderOrderTest, HardwareFailureMakesTheScenesAgainOnTheCpu) {
  encoder_ = Encoder::kNvenc;
  req_.scenes = {TimedScene(1000), TimedScene(1000), TimedScene(1000)};
  scene_hook_ = [](const SceneSegmentJob& job) -> Result<std::uint64_t> {
    if (job.segment.filename() == "seg_001.mp4" && job.settings->encoder != Encoder::kCpu) {
      job.settings->encoder = Encoder::kCpu;  // the stage fell back and repeated itself
    }
    return 26;
  };
  ASSERT_TRUE(Run().has_value());
  const std::vector<std::string> scenes = CallsInOrder("scene ");
  ASSERT_EQ(scenes.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(scenes.begin(), scenes.begin() + 2),
            (std::vector<std::string>{"scene seg_000.mp4 nvenc first=0 finish=-",
                                      "scene seg_001.mp4 nvenc first=25 finish=-"}));
  std::vector<std::string> again(scenes.begin() + 2, scenes.end());
  std::sort(again.begin(), again.end());
  EXPECT_EQ(again, (std::vector<std::string>{"scene seg_000.mp4 cpu first=0 finish=-",
                                             "scene seg_001.mp4 cpu first=25 finish=-",
                                             "scene seg_002.mp4 cpu first=50 finish=-"}));
  const std::optional<ProgressStep> first = StepWith("Rendering scenes · CPU (x264)", 1);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->start, 0.01);
  EXPECT_EQ(EncoderEvents(),
            std::vector<std::string>{R"j({"label":"NVIDIA NVENC","hardware":true,"device":"NVIDIA GPU"})j"});
}

// Without layers the segments draw the finish and the captions, on every
// encoder: the script comes first, and the phase is reported done once the
// segments are joined, with no pass over the whole picture.
TEST_F(RenderOrderTest, ScenesDrawTheFinishAndCaptionsSoNoPassFollows) {
  req_.look = LookSpec{};
  req_.look->finish = "eq=contrast=1.1";
  req_.scenes[0].words = {{"hello", 0, 400}};
  req_.caption.enabled = true;
  captions_ = temp_ / "captions.ass";
  for (Encoder encoder : {Encoder::kCpu, Encoder::kQsvBasic}) {
    SCOPED_TRACE(encoder_id(encoder));
    Reset();
    encoder_ = encoder;
    ASSERT_TRUE(Run().has_value());
    EXPECT_EQ(rec_.calls[1], "captions");
    EXPECT_EQ(rec_.calls[2], "ass_filter_arg");
    EXPECT_EQ(Calls("scene seg_001.mp4").size(), 1u);
    EXPECT_TRUE(Calls("scene seg_001.mp4").front().ends_with(" first=30 finish=eq=contrast=1.1,ass=captions.ass"));
    for (const std::string& call : rec_.calls) EXPECT_EQ(call.find("-vf"), std::string::npos) << call;
    EXPECT_EQ(ReadFile(Segments() / "stage.mp4"), "combined");
    const StageSpans spans = stage_spans(true, false);
    for (const Json& p : program_.events().Payloads("render://progress")) {
      if (p["phase"] != "captions") continue;
      EXPECT_EQ(p["message"], "Burning captions…");
      EXPECT_TRUE(p["value"] == spans.compose.start || p["value"] == spans.compose.end) << p;
    }
    EXPECT_EQ(Phases(), (std::vector<std::string>{"prepare", "captions", "audio"}));
  }
}

TEST_F(RenderOrderTest, FinishAloneAndCaptionsWithoutWords) {
  req_.look = LookSpec{};
  req_.look->finish = "vignette";
  req_.caption.enabled = true;  // but no scene has words
  ASSERT_TRUE(Run().has_value());
  EXPECT_EQ(std::count(rec_.calls.begin(), rec_.calls.end(), "captions"), 0);
  EXPECT_EQ(Calls("scene seg_000.mp4"), std::vector<std::string>{"scene seg_000.mp4 cpu first=0 finish=vignette"});
  const StageSpans spans = stage_spans(true, false);
  EXPECT_NEAR(spans.compose.end - spans.compose.start, 0.99 * 0.6 / 1.73, 1e-12);
  std::vector<double> values;
  for (const Json& p : program_.events().Payloads("render://progress")) {
    if (p["message"] == "Finishing the picture…") values.push_back(p["value"]);
  }
  EXPECT_EQ(values, (std::vector<double>{spans.compose.start, spans.compose.end}));
}

TEST_F(RenderOrderTest, LayersEffectsAndPremixes) {
  const std::string media = Media("o.png");
  req_.overlays = {OverlaySpec{media, "image", 0, 1000, 0, 0.5, 0.5, 0.3, 1, 0},
                   OverlaySpec{"  ", "image", 0, 1000, 0, 0.5, 0.5, 0.3, 1, 0},
                   OverlaySpec{media, "image", 3000, 1000, 0, 0.5, 0.5, 0.3, 1, 0}};
  GraphicLayerSpec graphic;
  graphic.duration_ms = 500;
  req_.graphics = {graphic};
  req_.sfx = SfxSpec{0.8, {Cue("whoosh.wav", 100)}};
  for (int i = 0; i < 17; ++i) {
    NarrationClipSpec clip;
    clip.path = Media(fmt::format("voice{}.mp3", i));
    clip.start_ms = 100 * static_cast<std::uint64_t>(i);
    req_.narration_clips.push_back(clip);
  }
  req_.pen_clips = {PenClipSpec{Media("pen.wav"), 0, 0, 1}};
  req_.music = MusicSpec{Media("m.mp3"), 0.5, 0.5, 0};
  ASSERT_TRUE(Run().has_value());
  EXPECT_EQ(Calls("compose"), std::vector<std::string>{"compose 30 45 overlays=1 graphics=1 finish=- filter=-"});
  EXPECT_GT(At("compose"), At("concat"));
  EXPECT_LT(At("sfx 1 cues 3000 ms"), At("premix voice 17"));
  EXPECT_LT(At("premix voice 17"), At("mix voice=1 layers=0 pens=1 music=1 sfx=1"));
  EXPECT_EQ(mix_->voice_clips[0].path, (Segments() / "voice_0_00000.wav").string());
  EXPECT_EQ(mix_->sfx_track->first, Segments() / "sfx.wav");
  EXPECT_EQ(mix_->sfx_track->second, 0.8);
  EXPECT_EQ(ReadFile(Segments() / "stage.mp4"), "composed");
  // The sound's events wait for the picture.
  std::vector<std::string> messages = Messages();
  EXPECT_EQ(messages[2], "Placing sound effects…");
  EXPECT_EQ(Phases(), (std::vector<std::string>{"prepare", "audio"}));
  EXPECT_EQ(StepWith("Compositing layers…")->phase, "layers");
  // The mix step starts where the preparation ends.
  const std::optional<ProgressStep> mix = StepWith("Mixing the sound…");
  ASSERT_TRUE(mix.has_value());
  const StageSpans spans = stage_spans(true, true);
  EXPECT_DOUBLE_EQ(mix->start, spans.audio.start + 0.4 * (1.0 - spans.audio.start));
}

// 25 overlays or more go through time chunks, side by side, joined after.
TEST_F(RenderOrderTest, ManyOverlaysInChunks) {
  req_.scenes.clear();
  for (int i = 0; i < 4; ++i) req_.scenes.push_back(TimedScene(1000));
  const std::string media = Media("o.png");
  for (std::uint64_t k = 0; k < 30; ++k) {
    req_.overlays.push_back(OverlaySpec{media, "image", k * 100, 300, 0, 0.5, 0.5, 0.3, 1, 0});
  }
  ASSERT_TRUE(Run().has_value());
  EXPECT_EQ(Calls("chunk "), (std::vector<std::string>{"chunk 0 of 2 segments 0-2", "chunk 1 of 2 segments 2-4"}));
  EXPECT_GT(At("chunk 0"), At("concat seg_000.mp4"));
  const std::vector<std::string> joins = Calls("concat chunk_");
  EXPECT_EQ(joins, std::vector<std::string>{"concat chunk_00000.mp4 chunk_00001.mp4 -> stage.mp4"});
  EXPECT_GT(At("concat chunk_"), At("chunk 1"));
  EXPECT_EQ(StepWith("Joining the composited video…")->phase, "layers");
}

TEST_F(RenderOrderTest, EffectsTrackFailures) {
  req_.sfx = SfxSpec{0.8, {Cue("whoosh.wav", 100)}};
  sfx_wrote_ = false;
  ASSERT_TRUE(Run().has_value());
  EXPECT_FALSE(mix_->sfx_track.has_value());
  stages_.build_sfx_track = [](const SfxTrackJob&) -> Result<bool> { throw std::runtime_error("boom"); };
  EXPECT_EQ(Run().error().message, "sound-effect track failed: boom");
  stages_.build_sfx_track = [](const SfxTrackJob&) -> Result<bool> { return Fail("bad wav"); };
  EXPECT_EQ(Run().error().message, "bad wav");
}

// A stage that throws answers an error; nothing ends the program.
TEST_F(RenderOrderTest, AStageThatThrowsIsAnError) {
  stages_.render_scene_segment = [](const SceneSegmentJob&) -> Result<std::uint64_t> {
    throw std::bad_alloc();
  };
  WriteFile(req_.out_path, "earlier video");
  EXPECT_EQ(Run().error().message, "std::bad_alloc");
  EXPECT_EQ(ReadFile(req_.out_path), "earlier video");
}

// Whatever way the mux ends short of the finished video, and a cancel that
// arrives as its ffmpeg has just written the whole video, leave the earlier
// video at the output as it was.
TEST_F(RenderOrderTest, FailedOrCancelledMuxLeavesTheEarlierVideo) {
  enum class Mux { kFails, kCancelledWhileItRuns, kCancelledAsItEnds };
  struct Row {
    const char* name;
    Mux mux;
    const char* answer;
  } rows[] = {
      {"the mux fails", Mux::kFails, "ffmpeg failed (exit Some(1)): no room"},
      {"cancelled while it runs", Mux::kCancelledWhileItRuns, "cancelled"},
      {"cancelled as its ffmpeg ends well", Mux::kCancelledAsItEnds, "cancelled"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    WriteFile(req_.out_path, "earlier video");
    step_hook_ = [this, &row](const StepRun& run) -> Result<std::uint64_t> {
      if (run.args.back() == "-" || run.args.back().ends_with("sound.pcm")) return 0;
      if (run.args.back().ends_with("sound.m4a")) {
        WriteFile(run.args.back(), "sound");
        return 0;
      }
      WriteFile(run.args.back(), row.mux == Mux::kCancelledAsItEnds ? "the whole video" : "half");
      if (row.mux == Mux::kFails) return Fail("ffmpeg failed (exit Some(1)): no room");
      program_.app().render_state->Cancel();
      if (row.mux == Mux::kCancelledAsItEnds) return 0;
      return Fail("cancelled");
    };
    const Result<std::string> answer = Run();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message, row.answer);
    EXPECT_EQ(ReadFile(req_.out_path), "earlier video");
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(temp_.path())) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"out.mp4", "reelbinder"}));
    EXPECT_FALSE(fs::exists(Segments() / "sound.m4a"));
    EXPECT_EQ(program_.events().Payloads("render://progress").back()["message"], "Mixing the sound…");
  }
}

TEST_F(RenderOrderTest, OutputFolderThatCannotTakeTheFileFails) {
  req_.out_path = (temp_ / "no-such-folder" / "out.mp4").string();
  EXPECT_EQ(Run().error().message,
            "failed to write output: " + req_.out_path + ": No such file or directory (os error 2)");
  EXPECT_TRUE(rec_.calls.empty());
  EXPECT_TRUE(program_.events().Events().empty());
}

// A cancel after a stage: the render answers "cancelled" and no stage that
// waits for that one starts.
TEST_F(RenderOrderTest, CancelIsSeenBeforeTheNextStage) {
  struct Row {
    const char* point;
    const char* never;
  } rows[] = {
      {"scene seg_000.mp4", "concat"},
      {"scene seg_001.mp4", "concat"},
      {"concat", "compose"},
      {"compose", "step cpu -y -i"},
      {"sfx", "mix "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.point);
    Reset();
    req_.sfx = SfxSpec{0.8, {Cue("whoosh.wav", 100)}};
    req_.overlays = {OverlaySpec{Media("o.png"), "image", 0, 1000, 0, 0.5, 0.5, 0.3, 1, 0}};
    RenderStages stages = stages_;
    auto cancel_after = [&](std::string_view call) {
      if (call.starts_with(row.point)) program_.app().render_state->Cancel();
    };
    stages.render_scene_segment = [&, inner = stages_.render_scene_segment](const SceneSegmentJob& job) {
      auto r = inner(job);
      cancel_after(fmt::format("scene {}", job.segment.filename().string()));
      return r;
    };
    stages.concat_segments = [&, inner = stages_.concat_segments](auto& a, auto& s, auto& p, auto& o, auto& st) {
      auto r = inner(a, s, p, o, st);
      cancel_after("concat");
      return r;
    };
    stages.compose_layers = [&, inner = stages_.compose_layers](const ComposeJob& job) {
      auto r = inner(job);
      cancel_after("compose");
      return r;
    };
    stages.build_sfx_track = [&, inner = stages_.build_sfx_track](const SfxTrackJob& job) {
      auto r = inner(job);
      cancel_after("sfx");
      return r;
    };
    const Result<std::string> answer = run_render(program_.app(), req_, stages);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message, "cancelled");
    EXPECT_FALSE(Calls(row.point).empty());
    EXPECT_EQ(Calls(row.never), std::vector<std::string>{});
  }
}

// A cancel that comes before the render's task has begun still reaches it:
// the render's token is taken when the call arrives.
TEST_F(RenderOrderTest, ACancelBeforeTheRenderStartsReachesIt) {
  WriteFile(req_.out_path, "earlier video");
  const CancelToken token = program_.app().render_state->Arm();
  program_.app().render_state->Cancel();
  EXPECT_EQ(run_render(program_.app(), req_, stages_, token).error().message, "cancelled");
  EXPECT_EQ(ReadFile(req_.out_path), "earlier video");
  EXPECT_EQ(Calls("scene "), std::vector<std::string>{});
  // An earlier cancel does not reach a render asked for after it.
  program_.app().render_state->Cancel();
  EXPECT_TRUE(run_render(program_.app(), req_, stages_, program_.app().render_state->Arm()).has_value());
}

TEST_F(RenderOrderTest, ACancelDuringTheEncoderChoiceIsAnswered) {
  WriteFile(req_.out_path, "earlier video");
  stages_.choose_encoder = [this](const AppContext&, const CancelToken& token) {
    program_.app().render_state->Cancel();
    EXPECT_TRUE(token.IsCancelled());
    return EncoderDecision{};
  };
  EXPECT_EQ(Run().error().message, "cancelled");
  EXPECT_TRUE(rec_.calls.empty());
  EXPECT_EQ(ReadFile(req_.out_path), "earlier video");
}

TEST_F(RenderOrderTest, SecondRenderIsRefusedWhileOneRuns) {
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  scene_hook_ = [&](const SceneSegmentJob&) -> Result<std::uint64_t> {
    inside = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return 0;
  };
  std::thread first([&] { EXPECT_TRUE(Run().has_value()); });
  while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Another copy of the program on the same workspace.
  rb::testing::TestProgram other{rb::testing::SystemTempAt(temp_.path())};
  other.app().render_state->Cancel();  // a refused call must not clear it
  RenderRequest second = req_;
  second.out_path = (temp_ / "second.mp4").string();
  const std::size_t events = program_.events().Events().size();
  const Result<std::string> refused = run_render(other.app(), second, stages_);
  EXPECT_EQ(refused.error().message, "A video is rendering. The next render can start once it finishes.");
  EXPECT_TRUE(other.app().render_state->IsCancelled());
  EXPECT_TRUE(other.events().Events().empty());
  EXPECT_EQ(program_.events().Events().size(), events);
  EXPECT_TRUE(render_is_running(program_.folders()));
  const Result<Json> install = other.Invoke("update_install", Json{{"path", "/x"}});
  EXPECT_EQ(install.error().message, "A video is rendering. The update can be installed once it finishes.");
  release = true;
  first.join();
  EXPECT_FALSE(render_is_running(program_.folders()));
  EXPECT_FALSE(fs::exists(temp_ / "second.mp4"));
}

// --- Scenes beside each other ---------------------------------------------------------

TEST_F(RenderOrderTest, TwoAtATimeWithHandlesMadeApart) {
  scene_progress_ = true;
  req_.scenes = {TimedScene(1000), TimedScene(1000, TransitionSpec{"dissolve", 400, {}}),
                 TimedScene(1200, TransitionSpec{"dissolve", 400, {}}), TimedScene(800), TimedScene(1000)};
  ASSERT_TRUE(Run().has_value());
  EXPECT_EQ(most_.load(), 2);
  // Every segment and handle once, each blend after the handle it reads.
  for (const char* call : {"scene seg_000.mp4 cpu first=0 finish=-", "scene seg_001.mp4 cpu in=handle_000.mp4@0.4 first=25 finish=-",
                           "scene seg_002.mp4 cpu in=handle_001.mp4@0.4 first=50", "scene seg_003.mp4 cpu first=80",
                           "scene seg_004.mp4 cpu first=100", "handle handle_000.mp4", "handle handle_001.mp4 in=handle_000.mp4"}) {
    SCOPED_TRACE(call);
    EXPECT_EQ(std::count_if(rec_.calls.begin(), rec_.calls.end(),
                            [&](const std::string& c) { return c.starts_with(call); }),
              1);
  }
  EXPECT_LT(At("made handle_000.mp4"), At("scene seg_001.mp4"));
  EXPECT_LT(At("made handle_001.mp4"), At("scene seg_002.mp4"));
  EXPECT_EQ(rec_.calls[At("concat")],
            "concat seg_000.mp4 seg_001.mp4 seg_002.mp4 seg_003.mp4 seg_004.mp4 -> combined.mp4");

  // One bar for the scenes: it never goes back, counts the scenes done and
  // fills the scenes' span.
  double last = 0;
  std::uint64_t scene = 1;
  std::size_t scene_events = 0;
  const StageSpans spans = stage_spans(false, false);
  for (const Json& p : program_.events().Payloads("render://progress")) {
    if (p["phase"] != "scenes") continue;
    ++scene_events;
    EXPECT_GE(p["value"].get<double>(), last);
    last = p["value"].get<double>();
    EXPECT_EQ(p["message"], "Rendering scenes · CPU (x264)");
    const std::string detail = p["detail"].get<std::string>();
    std::uint64_t now = 0, of = 0;
    ASSERT_EQ(std::sscanf(detail.c_str(), "Scene %lu of %lu", &now, &of), 2) << detail;
    EXPECT_EQ(of, 5u);
    EXPECT_GE(now, scene);
    scene = now;
  }
  EXPECT_GT(scene_events, 5u);
  EXPECT_NEAR(last, spans.scenes.end, 1e-9);
  EXPECT_EQ(scene, 5u);
}

TEST_F(RenderOrderTest, AFailureStopsTheSceneBesideIt) {
  req_.scenes = {TimedScene(1000), TimedScene(1000), TimedScene(1000), TimedScene(1000)};
  WriteFile(req_.out_path, "earlier video");
  std::atomic<bool> stopped{false};
  std::atomic<bool> beside_runs{false};
  scene_hook_ = [&](const SceneSegmentJob& job) -> Result<std::uint64_t> {
    if (job.segment.filename() == "seg_001.mp4") {
      // Fails once the scene beside it is running.
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!beside_runs && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return Fail("seg 1 broke");
    }
    beside_runs = true;
    // The others run until the render stops them.
    if (job.stop && job.stop->WaitFor(std::chrono::seconds(30))) {
      stopped = true;
      return Fail("killed");
    }
    return 0;
  };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Run().error().message, "seg 1 broke");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_TRUE(stopped);
  EXPECT_EQ(Calls("scene seg_003"), std::vector<std::string>{});
  EXPECT_EQ(Calls("concat"), std::vector<std::string>{});
  EXPECT_EQ(ReadFile(req_.out_path), "earlier video");
}

TEST_F(RenderOrderTest, CancelStopsEveryScene) {
  req_.scenes = {TimedScene(1000), TimedScene(1000), TimedScene(1000)};
  WriteFile(req_.out_path, "earlier video");
  std::atomic<int> inside{0};
  std::atomic<int> stopped{0};
  scene_hook_ = [&](const SceneSegmentJob& job) -> Result<std::uint64_t> {
    ++inside;
    if (job.stop && job.stop->WaitFor(std::chrono::seconds(30))) {
      ++stopped;
      return Fail("cancelled");
    }
    return 0;
  };
  std::thread canceller([&] {
    while (inside < 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    program_.app().render_state->Cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Run().error().message, "cancelled");
  canceller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(stopped.load(), 2);
  EXPECT_EQ(inside.load(), 2);
  EXPECT_EQ(ReadFile(req_.out_path), "earlier video");
}

TEST_F(RenderOrderTest, HardwareEncodersKeepOneSceneAtATime) {
  encoder_ = Encoder::kNvenc;
  req_.scenes = {TimedScene(1000), TimedScene(1000, TransitionSpec{"dissolve", 400, {}}), TimedScene(1000)};
  ASSERT_TRUE(Run().has_value());
  EXPECT_EQ(most_.load(), 1);
  // Each handle comes with its scene.
  EXPECT_EQ(CallsInOrder("scene ").front(),
            fmt::format("scene seg_000.mp4 nvenc out=handle_000.mp4@{} first=0 finish=-", 0.4 + 2.0 / 25));
  EXPECT_EQ(Calls("handle "), std::vector<std::string>{});
}

// --- Runs of drawn scenes -------------------------------------------------------------

TEST_F(RenderOrderTest, DrawnScenesGoInRunsAndTheRestSceneByScene) {
  const TransitionSpec dissolve{"dissolve", 400, {}};
  struct Row {
    const char* name;
    std::vector<RenderScene> scenes;
    std::vector<std::string> runs, scenes_made, handles;
  };
  const std::vector<Row> rows = {
      {"all drawn: two runs of about equal frames, the second dissolving from the first's last",
       {Drawn(1000), Drawn(1000, dissolve), Drawn(1000, dissolve), Drawn(1000, dissolve)},
       {"run 0+2 frames=25,25 blends=0,0.4 before=- first=0 finish=-",
        "run 2+2 frames=25,25 blends=0.4,0.4 before=25 first=50 finish=-"},
       {},
       {}},
      {"a scene made by ffmpeg takes the scene it dissolves from, and the one dissolving from it",
       {Drawn(1000), Drawn(1000, dissolve), Drawn(1000), TimedScene(1000, dissolve), Drawn(1000, dissolve),
        Drawn(1000)},
       {"run 0+2 frames=25,25 blends=0,0.4 before=- first=0 finish=-",
        "run 5+1 frames=25 blends=0 before=- first=125 finish=-"},
       {"scene seg_002.mp4 cpu first=50 finish=-", "scene seg_003.mp4 cpu in=handle_002.mp4@0.4 first=75 finish=-",
        "scene seg_004.mp4 cpu in=handle_003.mp4@0.4 first=100 finish=-"},
       {"handle handle_002.mp4", "handle handle_003.mp4 in=handle_002.mp4"}},
      {"nothing drawn", {TimedScene(1000), TimedScene(1000)}, {},
       {"scene seg_000.mp4 cpu first=0 finish=-", "scene seg_001.mp4 cpu first=25 finish=-"}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    req_.scenes = row.scenes;
    const Result<std::string> answer = Run();
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(Calls("run "), row.runs);
    EXPECT_EQ(Calls("scene "), row.scenes_made);
    EXPECT_EQ(Calls("handle "), row.handles);
    std::vector<std::string> segments;
    for (std::size_t k = 0; k < row.scenes.size(); ++k) segments.push_back(fmt::format("seg_{:03}.mp4", k));
    EXPECT_EQ(Calls("concat"), std::vector<std::string>{"concat " + JoinTexts(segments, " ") + " -> combined.mp4"});
  }
}

TEST_F(RenderOrderTest, RunsReportIntoTheScenesBar) {
  req_.scenes = {Drawn(1000), Drawn(2000), Drawn(1000), TimedScene(1000)};
  scene_progress_ = true;
  ASSERT_TRUE(Run().has_value());
  double last = 0;
  std::uint64_t scene = 1;
  for (const Json& p : program_.events().Payloads("render://progress")) {
    if (p["phase"] != "scenes") continue;
    EXPECT_GE(p["value"].get<double>(), last);
    last = p["value"].get<double>();
    std::uint64_t now = 0, of = 0;
    ASSERT_EQ(std::sscanf(p["detail"].get<std::string>().c_str(), "Scene %lu of %lu", &now, &of), 2);
    EXPECT_EQ(of, 4u);
    EXPECT_GE(now, scene);
    scene = now;
  }
  EXPECT_NEAR(last, stage_spans(false, false).scenes.end, 1e-9);
  EXPECT_EQ(scene, 4u);
}

TEST_F(RenderOrderTest, ARunThatFailsHasEverySceneMadeByFfmpeg) {
  req_.scenes = {Drawn(1000), Drawn(1000, TransitionSpec{"dissolve", 400, {}}), Drawn(1000)};
  scene_progress_ = true;
  run_hook_ = [](const SceneRunJob&) -> Result<void> { return Fail("could not read the picture of scene 2"); };
  const Result<std::string> answer = Run();
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(Calls("scene "), (std::vector<std::string>{"scene seg_000.mp4 cpu first=0 finish=-",
                                                       "scene seg_001.mp4 cpu in=handle_000.mp4@0.4 first=25 finish=-",
                                                       "scene seg_002.mp4 cpu first=50 finish=-"}));
  // The bar went on from where the runs left it.
  double last = 0;
  for (const Json& p : program_.events().Payloads("render://progress")) {
    if (p["phase"] != "scenes") continue;
    EXPECT_GE(p["value"].get<double>(), last);
    last = p["value"].get<double>();
  }
}

TEST_F(RenderOrderTest, CancelStopsTheRuns) {
  req_.scenes = {Drawn(1000), Drawn(1000), Drawn(1000), Drawn(1000)};
  WriteFile(req_.out_path, "earlier video");
  std::atomic<int> inside{0};
  run_hook_ = [&](const SceneRunJob& job) -> Result<void> {
    ++inside;
    if (job.stop && job.stop->WaitFor(std::chrono::seconds(30))) return Fail("cancelled");
    return Ok();
  };
  std::thread canceller([&] {
    while (inside < 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    program_.app().render_state->Cancel();
  });
  EXPECT_EQ(Run().error().message, "cancelled");
  canceller.join();
  EXPECT_TRUE(Calls("scene ").empty());
  EXPECT_EQ(ReadFile(req_.out_path), "earlier video");
}

// --- The sound beside the picture -----------------------------------------------------

TEST_F(RenderOrderTest, TheSoundsEventsComeAfterThePicture) {
  req_.loudness = true;
  scene_progress_ = true;
  scene_hook_ = [](const SceneSegmentJob&) -> Result<std::uint64_t> {
    // The scenes outlast the sound.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return 0;
  };
  const Result<std::string> answer = Run();
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(Phases(), (std::vector<std::string>{"prepare", "scenes", "audio"}));
  EXPECT_EQ(program_.events().Payloads("render://progress").back()["message"], "Done");
  // The meter and the mix had the sound alone.
  EXPECT_EQ(CallsInOrder("mix "), (std::vector<std::string>{"mix voice=0 layers=0 pens=0 music=0 sfx=0 measure",
                                                            "mix voice=0 layers=0 pens=0 music=0 sfx=0"}));
  EXPECT_EQ(ReadFile(req_.out_path), "video");
}

TEST_F(RenderOrderTest, FailuresOfEitherSide) {
  WriteFile(req_.out_path, "earlier video");
  const auto picture = [this](const SceneSegmentJob&) -> Result<std::uint64_t> {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return picture_fails_ ? Result<std::uint64_t>(Fail("seg broke")) : Result<std::uint64_t>(0);
  };
  // The sound's failure ends the render at once: the scenes, which would
  // otherwise run on, are stopped with it.
  scene_hook_ = [](const SceneSegmentJob& job) -> Result<std::uint64_t> {
    if (job.stop && job.stop->WaitFor(std::chrono::seconds(30))) return Fail("killed");
    return 0;
  };
  step_hook_ = [](const StepRun& run) -> Result<std::uint64_t> {
    if (run.step != nullptr) return Fail("ffmpeg failed (exit Some(1)): no voice");
    // The encoder waits on the pipe until the failed mix ends it.
    if (run.args.back().ends_with("sound.m4a") && !(run.stop && run.stop->WaitFor(std::chrono::seconds(30)))) {
      return Fail("the encoder was left waiting");
    }
    if (run.stopped != nullptr) *run.stopped = true;
    return Fail("ffmpeg failed (exit None): ");
  };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(Run().error().message, "ffmpeg failed (exit Some(1)): no voice");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_TRUE(Calls("concat").empty());
  EXPECT_EQ(ReadFile(req_.out_path), "earlier video");
  // An encoder that fails first is the answer, not the mix it left without a pipe.
  Reset();
  scene_hook_ = picture;
  step_hook_ = [](const StepRun& run) -> Result<std::uint64_t> {
    if (run.args.back().ends_with("sound.m4a")) return Fail("ffmpeg failed (exit Some(1)): No space left on device");
    if (run.step != nullptr) return Fail("ffmpeg failed (exit Some(1)): av_interleaved_write_frame(): Broken pipe");
    return 0;
  };
  EXPECT_EQ(Run().error().message, "ffmpeg failed (exit Some(1)): No space left on device");
  // An encoder that throws ends the mix waiting on its pipe, and is the answer.
  Reset();
  auto mix_ended = std::make_shared<std::atomic<bool>>(false);
  step_hook_ = [mix_ended](const StepRun& run) -> Result<std::uint64_t> {
    const std::string& out = run.args.back();
    if (out.ends_with("sound.m4a")) throw std::runtime_error("no thread");
    if (out.ends_with("sound.pcm")) {
      *mix_ended = run.stop && run.stop->WaitFor(std::chrono::seconds(30));
      return Fail("ffmpeg failed (exit Some(1)): Broken pipe");
    }
    if (out != "-") WriteFile(out, "video");
    return 0;
  };
  EXPECT_EQ(Run().error().message, "the sound's runs could not go on: no thread");
  EXPECT_TRUE(*mix_ended);
  EXPECT_EQ(ReadFile(req_.out_path), "earlier video");
  // A picture that fails is the answer; the sound is let go.
  Reset();
  step_hook_ = nullptr;
  picture_fails_ = true;
  EXPECT_EQ(Run().error().message, "seg broke");
  EXPECT_EQ(ReadFile(req_.out_path), "earlier video");
  // A mux that fails keeps the earlier video too.
  picture_fails_ = false;
  step_hook_ = [](const StepRun& run) -> Result<std::uint64_t> {
    if (std::find(run.args.begin(), run.args.end(), "1:a") != run.args.end()) {
      return Fail("ffmpeg failed (exit Some(1)): no room");
    }
    const std::string& out = run.args.back();
    if (out != "-" && !out.ends_with("sound.pcm")) WriteFile(out, "video");
    return 0;
  };
  EXPECT_EQ(Run().error().message, "ffmpeg failed (exit Some(1)): no room");
  EXPECT_EQ(ReadFile(req_.out_path), "earlier video");
  // Whichever side failed, the sound made beside the picture is gone.
  EXPECT_FALSE(fs::exists(Segments() / "sound.m4a"));
  EXPECT_FALSE(fs::exists(Segments() / "sound.pcm"));
}

// --- How the executor takes each way a unit ends ---------------------------------------

// Fake units that end each way a unit can: a sound that fails before the
// picture is done or after it, a run of drawn scenes that fails, a scene
// whose hardware encoder falls back to the CPU, and a cancel. Every row
// checks the answer, how many times each unit was started (a failed unit is
// never started again unless a new plan replaces it) and that the bar never
// goes back.
TEST_F(RenderOrderTest, EveryWayAUnitEndsIsTakenOnce) {
  const TransitionSpec dissolve{"dissolve", 400, {}};
  const auto until_stopped = [](const SceneSegmentJob& job) -> Result<std::uint64_t> {
    if (job.stop && job.stop->WaitFor(std::chrono::seconds(30))) return Fail("killed");
    return 0;
  };
  const auto is_meter = [](const StepRun& run) { return run.args.size() == 3 && run.args[1] == "mix-args" && run.args[2] == "-"; };
  struct Row {
    const char* name;
    std::function<void()> set;
    const char* answer;  // nullptr: the video is made
    std::vector<std::pair<std::string, std::size_t>> starts;  // calls with this prefix, and how many
  };
  const std::vector<Row> rows = {
      {"a sound that fails before the picture is done stops the picture",
       [&] {
         req_.loudness = true;
         scene_hook_ = until_stopped;
         step_hook_ = [is_meter](const StepRun& run) -> Result<std::uint64_t> {
           if (is_meter(run)) return Fail("ffmpeg failed (exit Some(1)): meter broke");
           return 0;
         };
       },
       "ffmpeg failed (exit Some(1)): meter broke",
       {{"step cpu -y mix-args", 1}, {"scene ", 2}, {"concat", 0}}},
      {"a sound that fails after the picture is its answer",
       [&] {
         req_.loudness = true;
         step_hook_ = [this, is_meter](const StepRun& run) -> Result<std::uint64_t> {
           if (!is_meter(run)) return 0;
           const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
           while (CallsInOrder("concat").empty() && std::chrono::steady_clock::now() < limit) {
             std::this_thread::sleep_for(std::chrono::milliseconds(1));
           }
           return Fail("ffmpeg failed (exit Some(1)): meter broke late");
         };
       },
       "ffmpeg failed (exit Some(1)): meter broke late",
       {{"step cpu -y mix-args", 1}, {"scene ", 2}, {"concat", 1}, {"step cpu -y -i", 0}}},
      {"a run that fails has its scenes made by ffmpeg",
       [&] {
         req_.scenes = {Drawn(1000), Drawn(1000, dissolve), Drawn(1000, dissolve), Drawn(1000)};
         run_hook_ = [](const SceneRunJob&) -> Result<void> { return Fail("could not read the picture"); };
       },
       nullptr,
       {{"run 0+2", 1}, {"run 2+2", 1}, {"scene ", 4}, {"handle ", 2}, {"concat", 1}}},
      {"a scene that falls back to the CPU has the scenes made again on it",
       [&] {
         encoder_ = Encoder::kNvenc;
         req_.scenes = {TimedScene(1000), TimedScene(1000), TimedScene(1000)};
         scene_hook_ = [](const SceneSegmentJob& job) -> Result<std::uint64_t> {
           if (job.segment.filename() == "seg_001.mp4" && job.settings->encoder != Encoder::kCpu) {
             job.settings->encoder = Encoder::kCpu;  // the stage fell back and made itself again
           }
           return 0;
         };
       },
       nullptr,
       {{"scene seg_000.mp4 nvenc", 1}, {"scene seg_001.mp4 nvenc", 1}, {"scene seg_002.mp4 nvenc", 0},
        {"scene seg_000.mp4 cpu", 1}, {"scene seg_001.mp4 cpu", 1}, {"scene seg_002.mp4 cpu", 1}, {"concat", 1}}},
      {"a cancel stops every unit and starts none",
       [&] {
         scene_hook_ = [this, until_stopped](const SceneSegmentJob& job) {
           if (job.segment.filename() == "seg_001.mp4") program_.app().render_state->Cancel();
           return until_stopped(job);
         };
       },
       "cancelled",
       {{"scene ", 2}, {"concat", 0}, {"step cpu -y -i", 0}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reset();
    req_.scenes = {TimedScene(1200), TimedScene(1800)};
    req_.loudness = false;
    encoder_ = Encoder::kCpu;
    scene_progress_ = true;
    scene_hook_ = nullptr;
    run_hook_ = nullptr;
    step_hook_ = nullptr;
    WriteFile(req_.out_path, "earlier video");
    row.set();
    const auto started = std::chrono::steady_clock::now();
    const Result<std::string> answer = Run();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    if (row.answer == nullptr) {
      EXPECT_TRUE(answer.has_value()) << answer.error().message;
      EXPECT_EQ(ReadFile(req_.out_path), "video");
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().message, row.answer);
      EXPECT_EQ(ReadFile(req_.out_path), "earlier video");
    }
    // A prefix ending in a blank is a start of calls, any other whole words.
    for (const auto& [prefix, times] : row.starts) {
      std::size_t found = 0;
      for (const std::string& call : CallsInOrder(prefix)) {
        found += prefix.ends_with(' ') || call == prefix || call.starts_with(prefix + " ") ? 1 : 0;
      }
      EXPECT_EQ(found, times) << prefix;
    }
    double last = 0;
    for (const Json& p : program_.events().Payloads("render://progress")) {
      EXPECT_GE(p["value"].get<double>(), last) << WriteJsonCompact(p);
      last = std::max(last, p["value"].get<double>());
    }
  }
}

}  // namespace
}  // namespace rb
