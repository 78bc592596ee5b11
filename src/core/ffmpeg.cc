/*
 * Starts ffmpeg as a child process and reads facts out of its log. The run functions are layers:
 * run_ffmpeg adds the common flags and calls launch_ffmpeg, which waits for the child that
 * start_ffmpeg started. audio_duration_ms goes through all of them, then hands the collected log
 * to the duration parser, or quotes the log's last lines when nothing could be parsed.
 */
#include "core/ffmpeg.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "core/input_file.h"
#include "core/json.h"
#include "core/process.h"
#include "core/text.h"

namespace rb {
namespace {

// Text without Unicode white space at its start.
std::string_view TrimStart(std::string_view text) {
  // The distance between the two data pointers is the number of leading bytes to drop, so the
  // trimmed view must point into the same buffer. An empty result is handled apart and skips the
  // whole text.
  const std::string_view trimmed = TrimWhiteSpace(text);
  return text.substr(trimmed.empty() ? text.size() : trimmed.data() - text.data());
}

// Lines split at line feeds, without a carriage return that ends one; no empty
// last line after a final line feed.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Without a line feed, the rest of the text is the last line. "a\r\n\nb" gives "a", an empty
    // line and "b".
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

// A decimal floating-point number filling the whole text, with an optional
// sign; "inf" and "nan" are numbers too.
std::optional<double> ParseDecimal(std::string_view text) {
  // from_chars accepts a minus but no plus, so the plus is removed here. The second test keeps
  // "+-5" from being read as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Converting a double outside the integer's range is undefined, so both ends are cut off first.
// The upper bound is 2^64, one more than the largest value that fits.
std::uint64_t SaturatingCount(double value) {
  if (!(value > 0)) return 0;  // also NaN
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace

Result<std::filesystem::path> companion_ffmpeg(const AppContext& app) {
  auto program = CompanionExecutable(app.companion_dir, "ffmpeg");
  if (!program) return Fail(fmt::format("ffmpeg not found: {}", program.error().message));
  return program;
}

Result<std::shared_ptr<ChildProcess>> start_ffmpeg(const AppContext& app, FfmpegLaunch launch) {
  ProcessOptions options;
  // A program named by the caller skips the companion lookup, and with it the "ffmpeg not found"
  // failure.
  options.program = launch.program ? std::move(*launch.program) : TRY(companion_ffmpeg(app));
  options.args = std::move(launch.args);
  options.keep_stdout = launch.keep_stdout;
  options.keep_stderr = launch.keep_stderr;
  options.stdout_limit = launch.stdout_limit;
  options.stderr_tail = launch.stderr_tail;
  options.on_stdout_line = std::move(launch.on_stdout_line);
  options.on_stderr_line = std::move(launch.on_stderr_line);
  options.on_stdout_bytes = std::move(launch.on_stdout_bytes);
  options.stdin_stream = std::move(launch.stdin_stream);
  options.time_limit = launch.time_limit;
  options.cancel = std::move(launch.cancel);
  options.niceness = launch.niceness;
  auto child = ChildProcess::Start(std::move(options));
  if (!child) return Fail(fmt::format("{}: {}", launch.start_failure, child.error().message));
  return std::move(*child);
}

Result<ProcessOutcome> launch_ffmpeg(const AppContext& app, FfmpegLaunch launch) {
  const std::shared_ptr<ChildProcess> child = TRY(start_ffmpeg(app, std::move(launch)));
  return child->Wait();
}

Result<FfmpegRun> run_ffmpeg(const AppContext& app, const std::vector<std::string>& args,
                             const CancelToken& cancel) {
  FfmpegLaunch launch;
  // With -nostdin ffmpeg doesn't take keyboard commands from standard input, and -hide_banner
  // leaves its build details out of the log.
  launch.args = {"-nostdin", "-hide_banner"};
  launch.args.insert(launch.args.end(), args.begin(), args.end());
  launch.cancel = cancel;
  const ProcessOutcome outcome = TRY(launch_ffmpeg(app, std::move(launch)));
  // Checked before the exit status, so a killed child's partial log is never handed on as a
  // finished run.
  if (outcome.cancelled) return Fail("cancelled");
  return FfmpegRun{LossyUtf8(outcome.stderr_text), outcome.success()};
}

std::string FfmpegInputPath(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  // Without a working folder a relative path can't be made absolute; "file:"
  // alone still keeps ffmpeg from reading it as another protocol.
  if (ec) absolute = path;
  // With /home/u as the working folder, "clip.mp4" becomes "file:/home/u/clip.mp4".
  return "file:" + absolute.string();
}

Result<std::uint64_t> audio_duration_ms(const AppContext& app, const std::filesystem::path& path,
                                        const CancelToken& cancel) {
  // ffmpeg would wait for ever on a named pipe without a writer.
  if (auto refused = RefuseSpecialFile(path); !refused) {
    return Fail(fmt::format("could not read the length of that audio: {}", refused.error().message));
  }
  // Given an input and no output, ffmpeg prints the input's details and then exits with an error,
  // so run.ok is not looked at.
  const FfmpegRun run = TRY(run_ffmpeg(app, {"-i", FfmpegInputPath(path)}, cancel));
  if (auto duration = parse_ffmpeg_duration_ms(run.log)) return *duration;
  return Fail(fmt::format("could not read the length of that audio: {}", last_log_lines(run.log)));
}

std::optional<std::uint64_t> parse_ffmpeg_duration_ms(std::string_view log) {
  constexpr std::string_view kLabel = "Duration:";
  for (std::string_view line : SplitLines(log)) {
    line = TrimStart(line);
    if (!line.starts_with(kLabel)) continue;
    std::string_view time = TrimWhiteSpace(line.substr(kLabel.size()));
    // ffmpeg puts more fields on the same line: "00:01:02.50, start: 0.000000" is cut to
    // "00:01:02.50".
    time = TrimWhiteSpace(time.substr(0, time.find(',')));
    // Hours, minutes, and seconds up to a third ':' (anything after it is
    // ignored); fewer than three parts read as nothing.
    std::array<std::string_view, 3> parts;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const std::size_t colon = time.find(':');
      parts[i] = time.substr(0, colon);
      if (colon == std::string_view::npos) {
        // Only the third part may lack a colon after it. "N/A", which has none, ends here on the
        // first round.
        if (i + 1 < parts.size()) return std::nullopt;
        break;
      }
      time.remove_prefix(colon + 1);
    }
    const auto hours = ParseDecimal(parts[0]);
    const auto minutes = ParseDecimal(parts[1]);
    const auto seconds = ParseDecimal(parts[2]);
    if (!hours || !minutes || !seconds) return std::nullopt;
    const double seconds_total = *hours * 3600.0 + *minutes * 60.0 + *seconds;
    // "00:01:02.50" is 62.5 seconds and gives 62500. Rounding comes before the conversion, which
    // would otherwise drop a fraction such as the .9999 of 62499.9999.
    return SaturatingCount(std::round(seconds_total * 1000.0));
  }
  return std::nullopt;
}

Error FfmpegFailure(std::string sentence, const FfmpegRun& run) {
  // The log lines go into the error's detail, so the page sees only the sentence.
  return Error(std::move(sentence), fmt::format("ffmpeg {}: {}", run.ok ? "succeeded" : "failed",
                                                last_log_lines(run.log)));
}

std::string last_log_lines(std::string_view log) {
  std::vector<std::string_view> kept;
  for (std::string_view line : SplitLines(log)) {
    line = TrimWhiteSpace(line);
    if (!line.empty()) kept.push_back(line);
  }
  std::string joined;
  // With five lines kept the loop starts at index 2; with three or fewer it starts at 0, which
  // also keeps the unsigned subtraction from wrapping.
  for (std::size_t i = kept.size() > 3 ? kept.size() - 3 : 0; i < kept.size(); ++i) {
    if (!joined.empty()) joined += " \xC2\xB7 ";
    joined += kept[i];
  }
  return joined;
}

}  // namespace rb
