// The one runner every encode of a render goes through: it adds the fixed
// options, moves filter graphs from the command line into files, starts the
// companion ffmpeg, keeps the running child in the render state so a cancel
// can kill it, turns ffmpeg's "-progress" lines into progress events, keeps
// the tail of ffmpeg's error output for the failure text, and answers the
// last frame number ffmpeg reported.
//
// Also here: the per-render encode settings and the VA-API upload ending of
// a video filter.
//
// Thread-safe: runs share only the render state and, in the context's
// caches, the program's record of which filter-file option the installed
// ffmpeg accepts and its graph-file counter. A run blocks its thread until
// ffmpeg ends.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.h"
#include "core/error.h"
#include "render/render_state.h"
#include "render/encoder.h"
#include "render/progress.h"

namespace rb {

// The encode settings of one render, lent to every encode step. A step whose
// hardware encoder fails sets `encoder` to cpu for the rest of the render.
struct EncodeSettings {
  std::string_view preset = "fast";  // "veryfast" below 721 pixels wide
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 1;  // at least 1
  Encoder encoder = Encoder::kCpu;
  // The VA-API render node (the services context's).
  std::string render_node = std::string(kDefaultRenderNode);
};

// `encoder_args` with the settings' size, rate, preset and render node.
std::vector<std::string> settings_encoder_args(const EncodeSettings& settings);

// For the two VA-API encoders "{filter},format=nv12,hwupload"; the filter
// unchanged otherwise.
std::string encoder_video_filter(Encoder encoder, std::string_view filter);

struct StepRun {
  std::vector<std::string> args;  // without the program name or the fixed options
  const AppContext* app = nullptr;
  RenderState* state = nullptr;
  const ProgressStep* step = nullptr;  // none: no progress events
  Encoder encoder = Encoder::kCpu;     // decides which ffmpeg runs
  // When set, receives every line of ffmpeg's standard error, each ending in
  // a line feed (for steps that read what a filter printed).
  std::string* log = nullptr;
  // When set, feeds ffmpeg's standard input ("pipe:0") from a thread of its
  // own while the run lasts (frames made by the program).
  std::function<void(const StdinWrite&)> stdin_stream;
  // When set, the token that ends the child at once instead of the render's
  // own: one that the render's cancel also reaches, so a step of several
  // running together can be stopped without cancelling the render.
  std::optional<CancelToken> stop;
  // Added to ffmpeg's niceness (ProcessOptions::niceness).
  int niceness = 0;
  // When set, tells whether `stop` (not the render's cancel) ended the
  // child: its failure was then caused, not its own.
  bool* stopped = nullptr;
};

// Answers the last "frame=" number ffmpeg reported (0 when none). A cancel
// (or `stop`) seen before ffmpeg starts, the option probe's included, starts
// nothing. Failure: a scratch-path failure, "failed to write the filter graph: {}",
// ffmpeg_for_encoder's texts, "failed to start ffmpeg: {}", "cancelled", or
// "ffmpeg failed (exit {Some(n)|None}): {last six stderr lines joined by " | "}".
Result<std::uint64_t> run_ffmpeg_step(const StepRun& run);

// The rule every encode step of a render follows: run the arguments `build`
// makes from the settings; when a hardware encoder fails and no cancel is
// pending, switch the settings to the CPU for the rest of the render, report
// the encoder, and run the step once more with the message "{label} stopped
// working — finishing on the CPU…". `run` is run_ffmpeg_step in the program.
// Failure: the first failure's text (on the CPU, or when cancelled), or
// "{label} failed ({first}); the CPU encoder then failed too: {second}".
Result<std::uint64_t> run_step_with_cpu_fallback(
    const AppContext& app, RenderState& state, EncodeSettings& settings, const ProgressStep& step,
    const std::function<std::vector<std::string>(const EncodeSettings&)>& build,
    const std::function<Result<std::uint64_t>(const StepRun&)>& run);

// How the installed ffmpeg takes a filter graph from a file.
enum class GraphFileSyntax { kNotProbed, kFileOptions, kScriptOptions };

// The graph options of the run's ffmpeg, probed once per program (the answer
// kept in the context's caches); a probe
// that gives no answer uses the script options, which every ffmpeg in use
// accepts. Each probe writes its own file (graph_probe_file_name). `cancel`
// ends the probe at once; it then answers kNotProbed and keeps nothing.
GraphFileSyntax graph_file_syntax(const AppContext& app, Encoder encoder,
                                  const CancelToken& cancel = CancelToken::Never());

// Reads one trimmed line of ffmpeg's "-progress" output into the run's frame
// counter, its output time and, with a step, its fraction; answers the
// fraction to report when an event is due.
struct ProgressLineReader {
  std::uint64_t frames = 0;
  std::optional<std::uint64_t> out_time_us;  // the last one told
  double last_fraction = 0;
  // (fraction, elapsed seconds) of an event to send, or none.
  std::optional<std::pair<double, double>> Read(std::string_view line, const ProgressStep* step);
};

}  // namespace rb
