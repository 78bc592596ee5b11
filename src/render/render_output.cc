/*
 * Settles what a render may make and where, and handles the files it puts on disk by name. The
 * checks answer the first problem they meet as a sentence and change nothing. The clean-ups
 * recognise leftovers by file name alone before looking at the file itself, so the code that
 * writes a name and the code that reads it back must agree. CreateOutputTemp gives its caller a
 * guard, which the caller hands to LandOutputTemp once the content is complete.
 */
#include "render/render_output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/files.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/text.h"

namespace rb {
namespace {

namespace fs = std::filesystem;

std::string OutputFailure(const fs::path& out, std::string_view reason) {
  return fmt::format("failed to write output: {}: {}", PathText(out), reason);
}

// A bare name such as "out.mp4" has an empty parent, which cannot be opened as a folder, so the
// current folder stands in.
fs::path OutputFolder(const fs::path& out) {
  return out.has_parent_path() ? out.parent_path() : fs::path(".");
}

// A whole number as the program writes one: decimal digits, no leading
// zero, no sign; none for anything else or past 64 bits.
std::optional<std::uint64_t> ReadWritten(std::string_view text) {
  // from_chars would take "007" as 7, so a leading zero is refused first; "0" alone passes.
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops quietly at the first non-digit: "12a" gives 12 with `end` on the a, hence the
  // second test.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The process id in the name of a graph file; none for any other name.
std::optional<pid_t> GraphFilePid(std::string_view name) {
  constexpr std::string_view kPrefix = "graph_", kProbe = "probe_", kSuffix = ".txt";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  // The suffix starts with a dot and the prefix has none, so the two cannot overlap and the length
  // cannot wrap. "graph_812_3.txt" leaves "812_3".
  name = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  std::optional<std::uint64_t> pid;
  if (name.starts_with(kProbe)) {
    name.remove_prefix(kProbe.size());
    // "{pid}-{n}", or the bare "{pid}" earlier versions wrote.
    const std::size_t dash = name.find('-');
    if (dash != std::string_view::npos && !ReadWritten(name.substr(dash + 1))) return std::nullopt;
    // Without a dash, substr(0, npos) takes the whole rest, which is the bare form.
    pid = ReadWritten(name.substr(0, dash));
  } else {
    const std::size_t cut = name.find('_');
    if (cut == std::string_view::npos || !ReadWritten(name.substr(cut + 1))) return std::nullopt;
    pid = ReadWritten(name.substr(0, cut));
  }
  // kill gives 0 and negative ids a group meaning, so an id that is 0 or would not fit pid_t must
  // not reach ProcessRuns.
  if (!pid || *pid == 0 || *pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) {
    return std::nullopt;
  }
  return static_cast<pid_t>(*pid);
}

// Whether a process with this id runs (one of another user's counts).
bool ProcessRuns(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

}  // namespace

// GraphFilePid reads this form back; changing one without the other would leave dead renders'
// files in place.
std::string graph_file_name(int pid, std::uint64_t n) { return fmt::format("graph_{}_{}.txt", pid, n); }

std::string graph_probe_file_name(int pid) { return fmt::format("graph_probe_{}.txt", pid); }

std::string graph_probe_file_name(int pid, std::uint64_t n) {
  return fmt::format("graph_probe_{}-{}.txt", pid, n);
}

void remove_stale_graph_files(const Folders& folders) {
  const Result<fs::path> scratch = folders.workspace_dir("tmp");
  if (!scratch) return;
  std::error_code ec;
  fs::directory_iterator it(*scratch, ec);
  if (ec) return;
  for (const fs::directory_entry& entry : it) {
    const std::optional<pid_t> pid = GraphFilePid(entry.path().filename().native());
    if (!pid || ProcessRuns(*pid)) continue;
    // symlink_status: a link by that name is not ours to follow or remove.
    const fs::file_status status = entry.symlink_status(ec);
    if (ec || !fs::is_regular_file(status)) continue;
    // A failed removal does not end the loop, as the next symlink_status sets `ec` afresh.
    fs::remove(entry.path(), ec);
  }
}

std::string scene_name(const RenderScene& scene, std::size_t i) {
  return scene.origin.empty() ? fmt::format("scene {}", i + 1) : fmt::format("scene \"{}\"", scene.origin);
}

Result<void> check_frame_size(const RenderRequest& req) {
  for (const auto& [field, value] : {std::pair<std::string_view, std::uint32_t>{"width", req.width},
                                     std::pair<std::string_view, std::uint32_t>{"height", req.height}}) {
    if (value < 2 || value % 2 != 0) {
      return Fail(fmt::format("{} must be an even number of at least 2, not {}", field, value));
    }
    if (value > kLargestFrameSide) {
      return Fail(fmt::format("{} must be at most {}, not {}", field, kLargestFrameSide, value));
    }
  }
  // Rounds up to whole blocks: 1080 pixels give (1080 + 15) / 16 = 68.
  const auto blocks = [](std::uint32_t pixels) { return (std::uint64_t{pixels} + 15) / 16; };
  if (blocks(req.width) * blocks(req.height) > kLargestFrameBlocks) {
    // The division comes first so that only whole blocks count: width 16384 is 1024 blocks, 139264
    // / 1024 = 136, and 136 * 16 = 2176 is the tallest height allowed.
    const std::uint64_t largest = kLargestFrameBlocks / blocks(req.width) * 16;
    return Fail(fmt::format("height must be at most {} when width is {}, not {}: an H.264 frame holds at most {} pixels",
                            largest, req.width, req.height, kLargestFrameBlocks * 256));
  }
  return Ok();
}

Result<void> check_render_limits(const RenderRequest& req) {
  TRY_VOID(check_frame_size(req));
  std::uint64_t total_ms = 0;
  for (std::size_t i = 0; i < req.scenes.size(); ++i) {
    const RenderScene& scene = req.scenes[i];
    // Exactly 24 hours passes. The per-scene test also lets the sentence name the scene at fault,
    // while two scenes of 50,000,000 ms pass here and fail on their sum.
    if (scene.duration_ms > kLongestVideoMs) {
      return Fail(fmt::format("{} has durationMs {}: a video can last at most 24 hours ({} ms)",
                              scene_name(scene, i), scene.duration_ms, kLongestVideoMs));
    }
    // Each term is at most kLongestVideoMs, so the sum cannot wrap before it
    // passes the limit.
    total_ms += scene.duration_ms;
    if (total_ms > kLongestVideoMs) {
      return Fail(fmt::format(
          "the scenes' durationMs add up to more than 24 hours: a video can last at most {} ms",
          kLongestVideoMs));
    }
  }
  return Ok();
}

Result<void> check_output_path(const fs::path& out) {
  if (out.empty()) return Fail(OutputFailure(out, OsErrorText(ENOENT)));
  struct stat status {};
  const fs::path folder = OutputFolder(out);
  if (::stat(folder.c_str(), &status) != 0) return Fail(OutputFailure(out, OsErrorText(errno)));
  if (!S_ISDIR(status.st_mode)) return Fail(OutputFailure(out, OsErrorText(ENOTDIR)));
  // Creating the temporary in this folder needs both write and search permission on it.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return Fail(OutputFailure(out, OsErrorText(errno)));
  // A failed stat is no refusal here, since the output usually does not exist yet.
  if (::stat(out.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    return Fail(OutputFailure(out, OsErrorText(EISDIR)));
  }
  // A file called just ".mp4" has an empty extension by the library's rules, and "video." has ".";
  // both are refused.
  const std::string extension = AsciiLower(out.extension().string());
  if (extension.empty() || extension == ".") {
    return Fail(OutputFailure(out, "the name has no extension to tell ffmpeg the format (use .mp4)"));
  }
  for (std::string_view writable : {".mp4", ".m4v", ".mov", ".mkv"}) {
    if (extension == writable) return Ok();
  }
  return Fail(OutputFailure(
      out, fmt::format("ffmpeg can't write a video as {} (use .mp4)", LossyUtf8(out.extension().string()))));
}

// Unlike the graph files, these names carry no process id, so a running render's temporary would
// be removed too; hence the need for the lock.
void remove_stale_output_temps(const fs::path& out) {
  std::error_code ec;
  fs::directory_iterator it(OutputFolder(out), ec);
  if (ec) return;
  for (const fs::directory_entry& entry : it) {
    if (!IsRenderOutputTempName(entry.path().filename().native())) continue;
    // symlink_status: a link by that name is not ours to follow or remove.
    const fs::file_status status = entry.symlink_status(ec);
    if (ec || !fs::is_regular_file(status)) continue;
    fs::remove(entry.path(), ec);
  }
}

Result<TempFileGuard> CreateOutputTemp(const fs::path& out) {
  const fs::path dir = OutputFolder(out);
  for (int attempt = 0; attempt < 16; ++attempt) {
    // Each byte becomes two hex digits, so half as many bytes as digits are drawn.
    std::array<unsigned char, kRenderOutputTempDigits / 2> random{};
    if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) {
      return Fail(fmt::format("failed to write output: {}", OsErrorText(errno)));
    }
    std::string name(kRenderOutputTempPrefix);
    for (unsigned char byte : random) name += fmt::format("{:02x}", byte);
    // The output's extension is kept because ffmpeg tells the format from it.
    name += out.extension().string();
    const fs::path path = dir / name;
    // O_EXCL makes the check and the creation one step: a file or link already there gives EEXIST
    // and is never opened.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return TempFileGuard(path);
    }
    // Only a taken name is worth another draw; other errors, such as a full disk, end the attempt
    // at once.
    if (errno != EEXIST) return Fail(fmt::format("failed to write output: {}", OsErrorText(errno)));
  }
  return Fail(fmt::format("failed to write output: {}", OsErrorText(EEXIST)));
}

Result<void> LandOutputTemp(TempFileGuard& temp, const fs::path& out) {
  if (auto moved = temp.MoveOver(out); !moved) {
    return Fail(fmt::format("failed to write output: {}", moved.error().message));
  }
  return Ok();
}

}  // namespace rb
