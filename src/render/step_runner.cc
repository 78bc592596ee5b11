/*
 * Runs one ffmpeg step of a render to its end and turns its output into progress events, a frame
 * count or an error text. run_ffmpeg_step first learns how this ffmpeg build reads a filter graph
 * from a file (graph_file_syntax, probed and then cached), moves each graph argument into a
 * scratch file, starts the child and feeds its stdout to ProgressLineReader while a short ring
 * keeps the end of its stderr. run_step_with_cpu_fallback sits above that: it runs a step through
 * the caller's function and, when a hardware encoder fails, runs it once more on the CPU. The
 * cached syntax and the file counters are shared by concurrent runs of one AppContext.
 */
#include "render/step_runner.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <deque>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "core/cache_shelf.h"
#include "core/ffmpeg.h"
#include "core/files.h"
#include "core/json.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/text.h"
#include "render/render_output.h"

namespace rb {
namespace {

namespace fs = std::filesystem;

// The ring holds the last 24 non-empty pieces of stderr, and a failure text quotes at most the
// last 6 of them.
constexpr std::size_t kStderrRing = 24;
constexpr std::size_t kStderrTail = 6;

// One entry for the regular ffmpeg and one for the older build "-old"
// encoders would need.
struct SyntaxCache {
  // Guards entries; it is not held while a probe runs.
  std::mutex mu;
  std::array<GraphFileSyntax, 2> entries = {GraphFileSyntax::kNotProbed,
                                            GraphFileSyntax::kNotProbed};
};
SyntaxCache& Syntax(const AppContext& app) { return app.caches->Get<SyntaxCache>(); }

// The numbers of the graph files: a count of their own, from 0 in each
// program, shared by its concurrent runs.
struct GraphFileCounter {
  std::atomic<std::uint64_t> next{0};
};
std::uint64_t NextGraphFileNumber(const AppContext& app) {
  // fetch_add hands back the value before the addition, so the first file gets 0 and concurrent
  // runs get distinct numbers.
  return app.caches->Get<GraphFileCounter>().next.fetch_add(1);
}

// The numbers of the probes' files, apart from the graph files' so that a
// probe takes none of theirs: probes running at once each write their own.
struct ProbeFileCounter {
  std::atomic<std::uint64_t> next{0};
};
std::uint64_t NextProbeFileNumber(const AppContext& app) {
  return app.caches->Get<ProbeFileCounter>().next.fetch_add(1);
}

bool Cancelled(const RenderState& state) { return state.IsCancelled(); }

// Errors go into a discarded error_code, so a failed cleanup neither throws nor replaces the
// result of the step.
void RemoveFiles(const std::vector<fs::path>& files) {
  for (const fs::path& file : files) {
    std::error_code ec;
    fs::remove(file, ec);
  }
}

// The file form of a graph option, or none for options that stay in place.
std::optional<std::string_view> FileOption(std::string_view option, GraphFileSyntax syntax) {
  // Any syntax but kFileOptions gives the script spelling. Aliases fold into one form, so "-vf"
  // and "-filter:v" both become "-/filter:v" or "-filter_script:v".
  const bool file = syntax == GraphFileSyntax::kFileOptions;
  if (option == "-filter_complex" || option == "-lavfi") {
    return file ? "-/filter_complex" : "-filter_complex_script";
  }
  if (option == "-vf" || option == "-filter:v") return file ? "-/filter:v" : "-filter_script:v";
  if (option == "-af" || option == "-filter:a") return file ? "-/filter:a" : "-filter_script:a";
  return std::nullopt;
}

// The probe's answer; kNotProbed when `cancel` ended it (a cancelled probe
// tells nothing about the ffmpeg).
GraphFileSyntax Probe(const AppContext& app, Encoder encoder, const CancelToken& cancel) {
  // Script options are the answer whenever the probe learns nothing: no scratch file, no program,
  // a failed start or a timeout. graph_file_syntax caches that answer like a real one.
  const GraphFileSyntax fallback = GraphFileSyntax::kScriptOptions;
  Result<fs::path> probe_file =
      app.folders->scratch_path(graph_probe_file_name(::getpid(), NextProbeFileNumber(app)));
  if (!probe_file || !write_file_bytes(*probe_file, "null")) return fallback;
  GraphFileSyntax answer = fallback;
  if (Result<fs::path> program = ffmpeg_for_encoder(app, encoder)) {
    FfmpegLaunch launch;
    launch.program = *program;
    // A tiny generated picture goes through the pass-through filter "null", read by way of
    // "-/filter:v". A build that knows this form exits with 0, and one that does not rejects the
    // option and exits with another code.
    launch.args = {"-nostdin", "-hide_banner", "-v", "error", "-f", "lavfi", "-i",
                   "nullsrc=s=16x16:d=0.1", "-/filter:v", probe_file->string(),
                   "-frames:v", "1", "-f", "null", "-"};
    launch.keep_stderr = false;
    launch.time_limit = std::chrono::seconds(20);
    launch.cancel = cancel;
    Result<ProcessOutcome> outcome = launch_ffmpeg(app, std::move(launch));
    // Tested before the exit code, because a child ended by the cancel could otherwise pass for an
    // ffmpeg that refused the option.
    if (cancel.IsCancelled()) {
      answer = GraphFileSyntax::kNotProbed;
    } else if (outcome && !outcome->timed_out && outcome->exit_code) {
      answer = *outcome->exit_code == 0 ? GraphFileSyntax::kFileOptions
                                        : GraphFileSyntax::kScriptOptions;
    }
  }
  std::error_code ec;
  fs::remove(*probe_file, ec);
  return answer;
}

// Every piece of a chunk of text split at line feeds and carriage returns.
template <typename Fn>
void ForEachPiece(std::string_view text, Fn&& fn) {
  std::size_t start = 0;
  // The index runs one past the last character so that the piece after the last break is delivered
  // too. "a\r\nb" gives "a", "" and "b", and an empty text gives one empty piece, so callers skip
  // empty ones.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n' || text[i] == '\r') {
      fn(text.substr(start, i - start));
      start = i + 1;
    }
  }
}

// Takes the whole text or nothing: "+12" gives 12, while "12x", "-1", an empty text and a value
// beyond 64 bits give none.
std::optional<std::uint64_t> ReadUnsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> ReadSigned(std::string_view text) {
  bool negative = false;
  if (text.starts_with('+') || text.starts_with('-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Digits only after the sign: from_chars would take a second '-'.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // The negation cannot overflow, since value was read without its sign and is at most the largest
  // int64.
  return negative ? -value : value;
}

}  // namespace

std::vector<std::string> settings_encoder_args(const EncodeSettings& settings) {
  return encoder_args(settings.encoder, settings.width, settings.height, settings.fps,
                      settings.preset, settings.render_node);
}

std::string encoder_video_filter(Encoder encoder, std::string_view filter) {
  // The VAAPI encoders take frames in GPU memory, so the upload comes after the caller's filter,
  // which works on frames in system memory, and after the conversion to nv12.
  if (encoder_is_vaapi(encoder)) return fmt::format("{},format=nv12,hwupload", filter);
  return std::string(filter);
}

// The settings are changed in place: after a fallback they stay on the CPU encoder, so later steps
// given the same settings start there. build is called again for the second run because the
// arguments depend on the encoder.
Result<std::uint64_t> run_step_with_cpu_fallback(
    const AppContext& app, RenderState& state, EncodeSettings& settings, const ProgressStep& step,
    const std::function<std::vector<std::string>(const EncodeSettings&)>& build,
    const std::function<Result<std::uint64_t>(const StepRun&)>& run) {
  StepRun first_run;
  first_run.app = &app;
  first_run.state = &state;
  first_run.step = &step;
  first_run.encoder = settings.encoder;
  first_run.args = build(settings);
  Result<std::uint64_t> first = run(first_run);
  // A CPU failure has nothing to fall back to, and a cancelled render must not start a second run.
  if (first || settings.encoder == Encoder::kCpu || state.IsCancelled()) return first;
  // Taken before the encoder is overwritten, since both the new progress message and the final
  // error name the one that failed.
  const std::string failed_label(encoder_label(settings.encoder));
  settings.encoder = Encoder::kCpu;
  emit_render_encoder(app, Encoder::kCpu, std::nullopt);
  ProgressStep again = step;
  again.message = fmt::format("{} stopped working — finishing on the CPU…", failed_label);
  StepRun second_run = first_run;
  second_run.step = &again;
  second_run.encoder = Encoder::kCpu;
  second_run.args = build(settings);
  Result<std::uint64_t> second = run(second_run);
  if (second) return second;
  return Fail(fmt::format("{} failed ({}); the CPU encoder then failed too: {}", failed_label,
                          first.error().message, second.error().message));
}

GraphFileSyntax graph_file_syntax(const AppContext& app, Encoder encoder, const CancelToken& cancel) {
  SyntaxCache& cache = Syntax(app);
  // Each of the two builds has its own answer, as one may know the newer option form while the
  // other does not.
  const std::size_t entry = encoder_is_old(encoder) ? 1 : 0;
  {
    std::lock_guard lock(cache.mu);
    if (cache.entries[entry] != GraphFileSyntax::kNotProbed) return cache.entries[entry];
  }
  // Probed outside the lock: runs that start before the first probe ends
  // probe too, and the answer stored last stays.
  const GraphFileSyntax probed = Probe(app, encoder, cancel);
  // A cancelled probe is not stored, so the next call probes again.
  if (probed == GraphFileSyntax::kNotProbed) return probed;
  std::lock_guard lock(cache.mu);
  cache.entries[entry] = probed;
  return probed;
}

// Keeps the latest frame count and output time, and returns a (fraction, seconds) pair only when
// an event is due. With a step of 10 seconds, "out_time_us=2500000" gives (0.25, 2.5).
std::optional<std::pair<double, double>> ProgressLineReader::Read(std::string_view line,
                                                                  const ProgressStep* step) {
  if (line.size() < 6) return std::nullopt;
  if (line.starts_with("frame=")) {
    if (auto value = ReadUnsigned(TrimWhiteSpace(line.substr(6)))) frames = *value;
    return std::nullopt;
  }
  if (line.size() <= 11) return std::nullopt;
  // ffmpeg writes microseconds under both keys, despite the "ms" in the second, so both are
  // divided by a million below.
  if (!line.starts_with("out_time_us=") && !line.starts_with("out_time_ms=")) return std::nullopt;
  const std::optional<std::int64_t> value = ReadSigned(TrimWhiteSpace(line.substr(12)));
  if (!value || *value < 0) return std::nullopt;
  out_time_us = static_cast<std::uint64_t>(*value);
  if (step == nullptr) return std::nullopt;
  const double t = static_cast<double>(*value) / 1'000'000.0;
  // The floor of 0.001 keeps a step of zero length from dividing by zero, and the fraction is
  // capped at 1 when the output runs past the expected length.
  const double f = std::min(1.0, t / std::max(step->seconds, 0.001));
  // Below 1, an event needs a gain of at least 0.002 over the last one, which thins a long run to
  // about 500 events.
  if (f >= 1.0 || f - last_fraction >= 0.002) {
    last_fraction = f;
    return std::make_pair(f, t);
  }
  return std::nullopt;
}

Result<std::uint64_t> run_ffmpeg_step(const StepRun& run) {
  const AppContext& app = *run.app;
  RenderState& state = *run.state;
  std::vector<std::string> args = {"-nostdin", "-hide_banner"};
  if (run.step != nullptr) {
    args.insert(args.end(), {"-progress", "pipe:1", "-nostats"});
    emit_step_progress(*run.step, app, 0, 0);
  }
  args.insert(args.end(), run.args.begin(), run.args.end());

  // The render's token (or the step's own, which the render's reaches) ends
  // the probe, the child, and any run that had yet to start.
  const CancelToken cancel = run.stop ? *run.stop : state.cancel_token();
  const GraphFileSyntax syntax = graph_file_syntax(app, run.encoder, cancel);
  if (syntax == GraphFileSyntax::kNotProbed || cancel.IsCancelled()) {
    // Set only when the step's own token ended it, so that the caller can tell this from a cancel
    // of the whole render.
    if (run.stopped != nullptr && !Cancelled(state)) *run.stopped = true;
    return Fail("cancelled");
  }
  std::vector<fs::path> graph_files;
  // The bound leaves a graph option without a value in place, and the extra step at the end of the
  // body passes over the path just written.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    const std::optional<std::string_view> file_option = FileOption(args[i], syntax);
    if (!file_option) continue;
    const fs::path file =
        TRY(app.folders->scratch_path(graph_file_name(::getpid(), NextGraphFileNumber(app))));
    if (Result<void> written = write_file_bytes(file, args[i + 1]); !written) {
      return Fail(fmt::format("failed to write the filter graph: {}", written.error().message));
    }
    graph_files.push_back(file);
    args[i] = std::string(*file_option);
    args[i + 1] = file.string();
    ++i;
  }

  Result<fs::path> program = ffmpeg_for_encoder(app, run.encoder);
  if (!program) {
    RemoveFiles(graph_files);
    return Fail(program.error());
  }

  std::deque<std::string> ring;
  // The callbacks below hold references to these locals, so the function must not return while the
  // child can still deliver output.
  ProgressLineReader reader;
  FfmpegLaunch launch;
  launch.program = *program;
  launch.args = std::move(args);
  launch.keep_stderr = false;
  launch.start_failure = "failed to start ffmpeg";
  launch.stdin_stream = run.stdin_stream;
  launch.niceness = run.niceness;
  launch.cancel = cancel;
  std::shared_ptr<ChildProcess> child;
  // Before each piece of output: a cancel seen here ends the child at once.
  auto watch_cancel = [&] {
    if (Cancelled(state) && child) child->Kill();
  };
  launch.on_stderr_line = [&](std::string_view line) {
    watch_cancel();
    if (run.log != nullptr) {
      // The log receives every line whole, while the ring takes only non-empty pieces and drops
      // the oldest beyond its size.
      run.log->append(LossyUtf8(line));
      run.log->push_back('\n');
    }
    ForEachPiece(LossyUtf8(line), [&](std::string_view piece) {
      if (piece.empty()) return;
      ring.emplace_back(piece);
      if (ring.size() > kStderrRing) ring.pop_front();
    });
  };
  launch.on_stdout_line = [&](std::string_view line) {
    watch_cancel();
    ForEachPiece(LossyUtf8(line), [&](std::string_view piece) {
      const std::string_view trimmed = TrimWhiteSpace(piece);
      if (trimmed.empty()) return;
      // Read gives an event only when the step is not null, which is what allows the dereference
      // below.
      if (auto event = reader.Read(trimmed, run.step)) {
        emit_step_progress(*run.step, app, event->first, event->second);
      }
    });
  };
  Result<std::shared_ptr<ChildProcess>> started = start_ffmpeg(app, std::move(launch));
  if (!started) {
    RemoveFiles(graph_files);
    return Fail(started.error());
  }
  child = *started;
  // A cancel that came between the start and the store found no child to
  // kill; the slot refuses the child then, and it is ended here.
  if (!state.PutChild(child)) child->Kill();
  const ProcessOutcome outcome = child->Wait();
  state.RemoveChild(child);
  // The graph files must outlast the child, which opens them itself, so they go only after Wait.
  RemoveFiles(graph_files);
  // Comes before the exit code, so a cancelled render reports "cancelled" whatever the child
  // returned.
  if (Cancelled(state)) return Fail("cancelled");
  if (run.stopped != nullptr) *run.stopped = outcome.cancelled;

  if (outcome.exit_code && *outcome.exit_code == 0) {
    // Closes the step at its full length even when the last progress line fell short of it.
    if (run.step != nullptr) emit_step_progress(*run.step, app, 1, run.step->seconds);
    return reader.frames;
  }
  // With 24 pieces in the ring the tail starts at index 18; with 4 it starts at 0 and takes them
  // all.
  const std::size_t from = ring.size() > kStderrTail ? ring.size() - kStderrTail : 0;
  std::vector<std::string_view> tail(ring.begin() + static_cast<std::ptrdiff_t>(from), ring.end());
  const std::string status =
      outcome.exit_code ? fmt::format("Some({})", *outcome.exit_code) : std::string("None");
  return Fail(fmt::format("ffmpeg failed (exit {}): {}", status, fmt::join(tail, " | ")));
}

}  // namespace rb
