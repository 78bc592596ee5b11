#include "render/render_command.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/render_lock.h"
#include "core/settings.h"
#include "core/text.h"
#include "projects/fonts.h"
#include "render/captions_ass.h"
#include "render/plan_executor.h"
#include "render/render_output.h"
#include "render/render_plan.h"
#include "render/still_copy.h"
#include "render_model/frame_grid.h"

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

// How much the scenes' ffmpeg runs yield to the sound made beside them.
// The sound's one thread then keeps a core of its own, and the two end
// together instead of the sound long after the picture.
constexpr int kPictureNicenessBesideSound = 10;

}  // namespace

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
    if (EqualsIgnoringAsciiCase(font.family, wanted)) return font.path;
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

Result<std::string> run_render(const AppContext& app, const RenderRequest& request,
                               std::optional<CancelToken> token) {
  return run_render(app, request, program_render_stages(), std::move(token));
}

Result<std::string> run_render(const AppContext& app, const RenderRequest& req,
                               const RenderStages& stages, std::optional<CancelToken> token) {
  RenderState& state = *app.render_state;
  const CancelToken render_token = token ? *token : state.Arm();
  // Renders share the segments folder and the render state: one at a time.
  Result<std::optional<RenderLock>> locked = RenderLock::TryAcquire(*app.folders);
  if (!locked || !*locked) {
    state.Disarm(render_token);
    if (!locked) return Fail(locked.error());
    return Fail("A video is rendering. The next render can start once it finishes.");
  }
  const RenderLock lock = std::move(**locked);

  // The render's own token (a cancel since the call arrived reaches it),
  // then the refusals that need no work.
  state.BeginRender(render_token);
  if (req.scenes.empty()) return Fail("no scenes to render");
  // A job that cannot end, or whose output cannot be written, is refused
  // before any work; what killed renders left behind (hidden outputs, filter
  // graph files) goes first.
  TRY_VOID(check_render_limits(req));
  TRY_VOID(check_output_path(fs::path(req.out_path)));
  remove_stale_output_temps(fs::path(req.out_path));
  remove_stale_graph_files(*app.folders);
  if (req.look) {
    if (req.look->finish && !IsBlank(*req.look->finish)) {
      TRY_VOID(check_look_chain("finish", *req.look->finish));
    }
    const bool graded = std::any_of(req.scenes.begin(), req.scenes.end(),
                                    [](const RenderScene& s) { return s.grade; });
    if (graded && req.look->grade) TRY_VOID(check_look_chain("grade", *req.look->grade));
  }

  // A render cancelled before its task began does no work at all.
  TRY_VOID(CheckCancelled(state));

  // Every file the job names is checked before anything is encoded.
  emit_render_progress(app, "prepare", "Checking your files…", "", 0);
  const std::vector<CheckItem> rows = TRY(run_render_check(req, app.resource_dir));
  if (std::optional<std::string> refusal = check_refusal(rows)) return Fail(*refusal);

  // The segments folder, the still copies (started now, used by the scenes)
  // and the encoder, told to the page with its GPU.
  const fs::path dir = TRY(create_segments_dir(*app.folders));
  EncodeSettings settings;
  settings.width = req.width;
  settings.height = req.height;
  settings.fps = render_fps(req.fps);
  settings.preset = req.width < 721 ? "veryfast" : "fast";
  settings.render_node = app.render_node;
  StillCopies copies(req.scenes, settings.width, settings.height, dir, scene_frame_plan(req.scenes, settings.fps));
  copies.Begin();
  emit_render_progress(app, "prepare", "Preparing the encoder…", "", 0);
  const EncoderDecision decision = TRY(stages.choose_encoder(app, render_token));
  TRY_VOID(CheckCancelled(state));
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

  // The caption font and size, what the job really has, and the caption
  // script: drawn by the segments (with the look's finish) when there are
  // no layers, else by the layers stage.
  const std::string caption_font = [&] {
    std::optional<fs::path> font = pick_caption_font(app, req.caption.font);
    return font ? font->string() : std::string();
  }();
  const RenderFacts facts = read_render_facts(req);
  RenderRun run;
  run.app = &app;
  run.state = &state;
  run.req = &req;
  run.facts = &facts;
  run.stages = &stages;
  run.settings = &settings;
  run.copies = &copies;
  run.caption_font = caption_font;
  run.caption_size = req.width < req.height
                         ? req.caption.size * static_cast<double>(req.height) / 1920.0
                         : req.caption.size * static_cast<double>(req.height) / 1080.0;
  if (facts.captions_on) {
    run.caption_script =
        TRY(stages.write_captions_ass(app, req, fs::path(caption_font), render_token));
  }
  if (run.caption_script) run.caption_filter = TRY(stages.ass_filter_arg(app, *run.caption_script));
  if (!facts.has_layers) run.segments_finish = join_filter_texts(facts.finish, run.caption_filter);
  run.scene_niceness = kPictureNicenessBesideSound;

  // The plan, and the plan again whenever the render learns it no longer holds.
  PlanInput input;
  input.settings = settings;
  input.layers_encoder = settings.encoder;
  input.cut_hard.assign(req.scenes.size(), false);
  input.dir = dir;
  input.video = fs::path(req.out_path);
  const auto replan = [&](const Replan& why) {
    switch (why.reason) {
      case Replan::Reason::kEncoderFellBack:
        if (why.kind == UnitKind::kScene) input.settings.encoder = Encoder::kCpu;
        input.layers_encoder = Encoder::kCpu;
        break;
      case Replan::Reason::kRunFailed:
        input.runs = false;
        break;
      case Replan::Reason::kCutHard:
        if (why.scene < input.cut_hard.size()) input.cut_hard[why.scene] = true;
        break;
    }
    return PlanRender(req, facts, input);
  };
  TRY_VOID(run_render_plan(run, PlanRender(req, facts, input), replan));

  // Done: the page may now load the video.
  emit_render_progress(app, "audio", "Done", "", 1);
  if (app.asset_scope != nullptr) (void)app.asset_scope->AllowFile(fs::path(req.out_path));
  return req.out_path;
}

}  // namespace rb
