/*
 * Turns the numbered frames of a job folder into one video and answers with its media item as
 * JSON. graphic_finish finds the folder and hands it to Encode, which settles the frame type,
 * refuses a gap in the numbering, encodes into a hidden temporary file and lands that file in the
 * project. The folder is removed only after success or when it holds no frames.
 */
#include "motion/graphics_finish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "core/ffmpeg.h"
#include "core/files.h"
#include "core/json.h"
#include "core/text.h"
#include "motion/graphics_intake.h"
#include "projects/project_store.h"
#include "visuals/scene_files.h"

namespace rb {
namespace {

constexpr std::uint32_t kMaxRate = 120;

bool IsRegularFile(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The number of a frame file "f_NNNNN.{type}", none for any other name.
std::optional<std::uint32_t> FrameNumber(std::string_view name, std::string_view type) {
  // The exact length is tested first, so the fixed positions after it can be read: f_00012.png is
  // 11 characters long, with its dot at index 7.
  if (name.size() != 2 + 5 + 1 + type.size() || !name.starts_with("f_") || name[7] != '.' ||
      name.substr(8) != type) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  const std::string_view digits = name.substr(2, 5);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return value;
}

bool HoldsFrames(const std::filesystem::path& folder) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (FrameNumber(name, "png") || FrameNumber(name, "jpg")) return true;
  }
  return false;
}

void RemoveFolder(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

Result<Json> Encode(const AppContext& app, const GraphicFinishRequest& request,
                    const std::filesystem::path& folder) {
  // A rate of 0 becomes 1 and one above the cap is lowered to it, so 500 gives 120.
  const std::uint32_t rate = request.fps == 0 ? 1 : std::min(request.fps, kMaxRate);
  const auto type = FrameTypeOf(folder);
  if (!type) return Fail("no frames were drawn");
  const std::filesystem::path visuals = TRY(project_subdir(*app.folders, request.project_id, "visuals"));
  const std::string stem = file_name_component(request.scene_id);
  // JPEG has no alpha channel, so only PNG frames can carry transparency.
  if (request.alpha && *type != "png") {
    return Fail("a clip with a transparent background needs PNG frames");
  }
  // ffmpeg's image-sequence input stops at the first missing number, which
  // would cut the clip short without a word.
  if (const auto missing = FirstMissingFrame(folder, *type)) {
    return Fail(fmt::format("frame {} is missing from the recording", *missing));
  }
  const std::string ext = request.alpha ? "webm" : "mp4";
  // ffmpeg writes a hidden file in the visuals folder (its ending picks the
  // muxer); the landing step moves it to its name only once it is whole, so a
  // failed encode leaves nothing in the project.
  const std::filesystem::path temp =
      UniqueSiblingPath(visuals / ("." + stem + "." + ext), "." + ext);
  // Held from before ffmpeg writes it until it has landed (ffmpeg truncates
  // the same file), so a prune removes it only once this program is gone.
  const int held = TRY(OpenHeldPartial(temp, O_EXCL));
  // Closes the descriptor on every return below, which for a success is after the landing.
  const struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{held};
  const auto run = launch_ffmpeg(
      app, {.args = GraphicEncodeArgs(rate, FramePattern(folder, *type), request.alpha, PathText(temp)),
            .cancel = CancelToken::Never(),
            .stderr_tail = kFfmpegLogTail,
            .start_failure = "failed to start ffmpeg"});
  if (!run || !run->success() || !IsRegularFile(temp)) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    if (!run) return std::unexpected(run.error());
    return Fail(fmt::format("ffmpeg could not encode the graphic: {}", EncodeLogTail(run->stderr_text)));
  }
  const std::filesystem::path landed =
      TRY(LandSceneFile(app, request.project_id, request.scene_id, ext, LandHidden{temp},
                        request.keep, "failed to store the graphic: "));
  MediaItem item;
  item.kind = "video";
  item.source = "graphic";
  item.path = PathText(landed);
  return MediaItemJson(item);
}

}  // namespace

std::optional<std::string_view> FrameTypeOf(const std::filesystem::path& job_folder) {
  if (IsRegularFile(job_folder / frame_file_name(0, "png"))) return "png";
  if (IsRegularFile(job_folder / frame_file_name(0, "jpg"))) return "jpg";
  return std::nullopt;
}

// Marks each number found, growing the list to the highest one, then looks for the first gap.
// Frames 0, 1 and 3 give four marks and the answer 2. Frames absent after the highest number
// cannot be noticed here, and a folder without frames of this type gives none.
std::optional<std::uint32_t> FirstMissingFrame(const std::filesystem::path& job_folder,
                                               std::string_view type) {
  std::vector<bool> present;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(job_folder, ec)) {
    const auto number = FrameNumber(entry.path().filename().string(), type);
    if (!number || !IsRegularFile(entry.path())) continue;
    if (*number >= present.size()) present.resize(*number + 1, false);
    present[*number] = true;
  }
  for (std::size_t i = 0; i < present.size(); ++i) {
    if (!present[i]) return static_cast<std::uint32_t>(i);
  }
  return std::nullopt;
}

std::string FramePattern(const std::filesystem::path& job_folder, std::string_view type) {
  std::string folder;
  // A folder /w/50%/a gives the pattern /w/50%%/a/f_%05d.png.
  for (char c : PathText(job_folder)) {
    folder.push_back(c);
    if (c == '%') folder.push_back('%');
  }
  return fmt::format("{}/f_%05d.{}", folder, type);
}

std::vector<std::string> GraphicEncodeArgs(std::uint32_t rate, const std::string& input, bool alpha,
                                           const std::string& out) {
  // -framerate must stand before -i to apply to the input. -y is needed because the output file
  // already exists, created when it was opened and held, and -nostdin leaves no way to answer a
  // prompt.
  std::vector<std::string> args = {"-nostdin", "-hide_banner", "-y", "-framerate",
                                   std::to_string(rate), "-i", input};
  if (alpha) {
    // With libvpx-vp9 a bitrate of 0 makes -crf set a constant quality. The alpha plane needs
    // yuva420p, and alternate reference frames are turned off because the encoder does not support
    // them with transparency.
    args.insert(args.end(), {"-c:v", "libvpx-vp9", "-pix_fmt", "yuva420p", "-b:v", "0", "-crf", "34",
                             "-deadline", "realtime", "-cpu-used", "8", "-row-mt", "1",
                             "-auto-alt-ref", "0"});
  } else {
    // yuv420p is asked for because RGB frames could otherwise be encoded as 4:4:4, which many
    // players refuse. +faststart moves the index to the front of the file, so playback can begin
    // before the whole file is loaded.
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "veryfast", "-crf", "12", "-pix_fmt",
                             "yuv420p", "-movflags", "+faststart"});
  }
  args.push_back(out);
  return args;
}

std::string EncodeLogTail(std::string_view log) {
  // The views in lines point into text, so it must live as long as they do. A final newline adds
  // no empty line.
  const std::string text = LossyUtf8(log);
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t cut = rest.find('\n');
    std::string_view line = rest.substr(0, cut);
    if (cut != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  // Five lines a to e start at index 1 and give "b | c | d | e".
  const std::size_t from = lines.size() > 4 ? lines.size() - 4 : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += " | ";
    out += lines[i];
  }
  return out;
}

Result<Json> graphic_finish(const AppContext& app, const GraphicFinishRequest& request) {
  // The lookup also creates a missing folder, so a job that never sent a frame reaches Encode with
  // an empty one and fails there; the cleanup below then removes it.
  const std::filesystem::path folder = TRY(graphics_job_dir(*app.folders, request.job));
  Result<Json> answer = Encode(app, request, folder);
  // After a failure the frames stay, so that what is missing can be sent
  // again; an empty folder is no recording.
  if (answer || !HoldsFrames(folder)) RemoveFolder(folder);
  return answer;
}

}  // namespace rb
