#include "projects/thumbs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/digest.h"
#include "core/ffmpeg.h"
#include "core/files.h"
#include "core/json.h"
#include "core/pool.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/text.h"
#include "picture/picture.h"
#include "picture/picture_file.h"

namespace rb {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kThumbnailBox = 256;
constexpr int kThumbnailQuality = 82;
constexpr DecodeLimits kThumbnailLimits{16000, 16000, std::uint64_t{1} << 30};

__extension__ typedef unsigned __int128 U128;

void AppendLittleEndian(std::string& out, U128 value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

bool IsRegularFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The source's canonical path, its status and the cache folder, checked and
// created; the sentences differ between pictures and videos.
struct SourceWords {
  std::string_view missing;        // "no such visual: {}"
  std::string_view outside;        // "only visuals in the library can be thumbnailed"
  std::string_view folder_failed;  // "could not make the thumbnail folder: {}"
};

struct Source {
  fs::path canonical;
  struct stat status {};
};

Result<Source> ResolveSource(Folders& folders, const fs::path& path, const fs::path& cache_folder,
                             const SourceWords& words) {
  Source source;
  std::error_code ec;
  source.canonical = fs::canonical(path, ec);
  if (ec) return Fail(fmt::format(fmt::runtime(words.missing), OsErrorText(ec)));
  const fs::path library = fs::canonical(folders.projects_dir(), ec);
  if (ec) return Fail(fmt::format("the library could not be found: {}", OsErrorText(ec)));
  if (!IsPathWithin(source.canonical, library, FolderItself::kWithin)) return Fail(std::string(words.outside));
  if (::stat(source.canonical.c_str(), &source.status) != 0) {
    return Fail(fmt::format(fmt::runtime(words.missing), OsErrorText(errno)));
  }
  fs::create_directories(cache_folder, ec);
  if (ec) return Fail(fmt::format(fmt::runtime(words.folder_failed), OsErrorText(ec)));
  return source;
}

// Writes the JPEG beside the target and renames it into place. A failed
// request leaves no file of its own behind.
Result<void> StoreThumbnail(const fs::path& target, std::string_view jpeg) {
  // Two requests for the same picture write their own temporary files, so
  // neither answers the path while the other is still writing it. The file is
  // synced before the rename: a crash must not leave an empty file under the
  // final name, which every later request would answer.
  DocumentWriteOptions options;
  options.temp_suffix = ".part";
  auto stored = WriteDocument(target, jpeg, options);
  if (!stored) {
    const std::string_view sentence = stored.error().step == WriteStep::kWrite
                                          ? "could not encode the thumbnail: {}"
                                          : "could not write the thumbnail: {}";
    return Fail(fmt::format(fmt::runtime(sentence), stored.error().error.message));
  }
  return Ok();
}

}  // namespace

std::string_view LastLogLine(std::string_view log) {
  const bool ended = log.ends_with('\n');
  if (ended) log.remove_suffix(1);
  const std::size_t newline = log.rfind('\n');
  if (newline != std::string_view::npos) log.remove_prefix(newline + 1);
  if (ended && log.ends_with('\r')) log.remove_suffix(1);
  return log;
}

fs::path thumbs_dir(Folders& folders) { return folders.projects_dir() / ".thumbs"; }

std::string thumb_file_name(const fs::path& canonical_path, const struct stat& status) {
  std::string hashed = LossyUtf8(canonical_path.native());
  AppendLittleEndian(hashed, static_cast<std::uint64_t>(status.st_size), 8);
  if (status.st_mtim.tv_sec >= 0) {
    const U128 ms = static_cast<U128>(status.st_mtim.tv_sec) * 1000 +
                    static_cast<U128>(status.st_mtim.tv_nsec / 1'000'000);
    AppendLittleEndian(hashed, ms, 16);
  }
  const std::string digest = Sha256(hashed);
  std::string name;
  for (std::size_t i = 0; i < 16; ++i) {
    name += fmt::format("{:02x}", static_cast<unsigned char>(digest[i]));
  }
  return name + ".jpg";
}

Result<fs::path> make_thumbnail(Folders& folders, const fs::path& path) {
  const fs::path folder = thumbs_dir(folders);
  const Source source =
      TRY(ResolveSource(folders, path, folder,
                        {"no such visual: {}", "only visuals in the library can be thumbnailed",
                         "could not make the thumbnail folder: {}"}));
  const fs::path target = folder / thumb_file_name(source.canonical, source.status);
  if (IsRegularFile(target)) return target;

  Result<PictureFile> file = PictureFile::Open(source.canonical);
  if (!file) return Fail(fmt::format("could not open the picture: {}", file.error().message));
  // The format is recognised from these first bytes inside the decoder; a
  // failure to read them is told apart from a failure to decode.
  if (Result<std::string> head = ReadPictureHead(*file); !head) {
    return Fail(fmt::format("could not read the picture: {}", head.error().message));
  }
  DecodeResult<Picture> picture = DecodePictureFile(*file, kThumbnailLimits);
  if (!picture)
    return Fail(fmt::format("could not decode the picture: {}", picture.error().message));
  const PictureSize size = FitWithin(picture->width, picture->height, kThumbnailBox);
  const RgbPicture rgb = DropAlpha(ResizeArea(*picture, size));
  const std::string jpeg = TRY([&]() -> Result<std::string> {
    Result<std::string> encoded = EncodeJpeg(rgb, kThumbnailQuality);
    if (!encoded)
      return Fail(fmt::format("could not encode the thumbnail: {}", encoded.error().message));
    return encoded;
  }());
  TRY_VOID(StoreThumbnail(target, jpeg));
  return target;
}

Result<fs::path> video_frame(const AppContext& app, const fs::path& path, std::uint64_t at_ms) {
  const fs::path folder = thumbs_dir(*app.folders) / "frames";
  const Source source =
      TRY(ResolveSource(*app.folders, path, folder,
                        {"no such video: {}", "only videos in the library can be read",
                         "could not make the frame folder: {}"}));
  std::string name = thumb_file_name(source.canonical, source.status);
  name.resize(name.size() - std::string_view(".jpg").size());
  const fs::path target = folder / fmt::format("{}-{}.jpg", name, at_ms);
  if (IsRegularFile(target)) return target;

  // ffmpeg would wait forever on a named pipe, and reads a device without end.
  if (!S_ISREG(source.status.st_mode)) {
    return Fail(fmt::format("could not read a frame of that video: {}",
                            NotARegularFileText(source.status.st_mode)));
  }
  // ffmpeg picks the image writer by the ".jpg" ending, so the request's own
  // mark goes before it. ffmpeg creates the file itself: a temporary file
  // that cannot be made is ffmpeg failing to write its frame.
  TempFileGuard temp(UniqueSiblingPath(target, ".part.jpg"));
  // The canonical path begins with '/', so ffmpeg can't take it for another
  // protocol's address.
  const FfmpegRun run =
      TRY(run_ffmpeg(app, {"-y", "-ss", fmt::format("{:.3f}", at_ms / 1000.0), "-i",
                           source.canonical.native(), "-frames:v", "1", "-q:v", "2",
                           temp.path().native()}));
  // A time past the end encodes no frame: ffmpeg then succeeds without
  // writing a file.
  if (!run.ok || !IsRegularFile(temp.path())) {
    return Fail(FfmpegFailure(
        fmt::format("could not read a frame of that video: {}", LastLogLine(run.log)), run));
  }
  // Synced before the rename: a crash must not leave an empty file under the
  // final name, which every later request would answer.
  if (Result<void> moved = temp.SyncAndMoveOver(target); !moved) {
    return Fail(fmt::format("could not write the frame: {}", moved.error().message));
  }
  return target;
}

void BindThumbCommands(CommandTable& table) {
  table.Bind("visual_thumb", [](CommandContext& context, const Args& args) -> Result<Json> {
    const fs::path path = args.Text("path");
    const std::shared_ptr<Folders> folders = context.app->folders;
    const fs::path thumbnail = TRY(RunBlockingJob<fs::path>(
        "thumbnail failed: ",
        [path, folders]() -> Result<fs::path> { return make_thumbnail(*folders, path); }));
    return Json(PathText(thumbnail));
  });
  // A task already runs on its own pool thread, so the ffmpeg wait happens
  // here rather than in another job.
  table.Bind("video_frame", [](CommandContext& context, const Args& args) -> Result<Json> {
    const fs::path frame =
        TRY(video_frame(*context.app, args.Text("path"), args.WholeNumber("atMs")));
    return Json(PathText(frame));
  });
}

}  // namespace rb
