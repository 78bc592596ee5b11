/*
 * Walks a render job and lists the media files it can't use and the gaps a viewer would notice.
 * run_render_check finds the sound-effect library and runs check_render_request on the blocking
 * pool. That walk feeds one CheckList, which remembers the verdict check_media_file gave for a
 * path and gathers the rows. SortedRows ends the walk by handing the rows over, and the JSON
 * functions only turn finished rows into output.
 */
#include "render_model/render_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/pool.h"
#include "core/settings.h"
#include "core/text.h"
#include "render_model/frame_grid.h"
#include "render_model/sfx_cue_file.h"

namespace rb {
namespace {


// Stops at the largest value instead of wrapping. With a at max - 5 and b at 10, b is more than
// the 5 that are left, so the answer is max. A wrapped total would be small, and layers would seem
// to start after the video's end and go untested.
std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                            : a + b;
}

// Library sounds are looked at, not opened: the track reads them later, and a
// name the track would refuse counts as missing because it will be silent.
bool SfxSoundMissing(const std::filesystem::path& library, const std::string& name) {
  const std::optional<std::filesystem::path> path = SfxCuePath(library, name);
  if (!path) return true;
  // With an error_code the lookup answers false on failure instead of throwing, so a sound that
  // can't be examined counts as missing.
  std::error_code ec;
  return !std::filesystem::is_regular_file(*path, ec);
}

}  // namespace

Json CheckItemJson(const CheckItem& item) {
  Json row = Json::object();
  row["fatal"] = item.fatal;
  row["origin"] = item.origin;
  row["problem"] = item.problem;
  row["path"] = item.path;
  return row;
}

Json CheckItemsJson(const std::vector<CheckItem>& items) {
  Json rows = Json::array();
  for (const CheckItem& item : items) rows.push_back(CheckItemJson(item));
  return rows;
}

std::string_view MediaFaultText(MediaFault fault) {
  switch (fault) {
    case MediaFault::kNotFound:
      return "file not found";
    case MediaFault::kCannotOpen:
      return "file can't be opened";
    case MediaFault::kNotAFile:
      return "not a file";
    case MediaFault::kEmpty:
      return "file is empty";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new fault has no text.
  return "file can't be opened";
}

std::optional<MediaFault> check_media_file(std::string_view path) {
  // The system can't name a path with a NUL byte in it.
  if (path.find('\0') != std::string_view::npos) return MediaFault::kCannotOpen;
  // open needs a NUL-terminated string, which a string_view doesn't promise.
  const std::string text(path);
  // O_NONBLOCK: opening a named pipe with no writer (or some devices) would
  // otherwise wait forever, and the check must always answer. O_NOCTTY keeps
  // a terminal named by the job from becoming ours.
  const int fd = ::open(text.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // errno is read straight after the failed open, before another call can change it. A missing
  // folder along the path gives ENOENT too; a refused permission becomes kCannotOpen.
  if (fd < 0) return errno == ENOENT ? MediaFault::kNotFound : MediaFault::kCannotOpen;
  struct stat info {};
  // The result is kept instead of returning at once, so the descriptor is closed whether or not
  // fstat worked.
  const bool have_info = ::fstat(fd, &info) == 0;
  ::close(fd);
  if (!have_info) return MediaFault::kCannotOpen;
  // A directory can be opened read-only, so it is caught here. The type comes before the size
  // because a size of 0 means an empty file only for a regular file.
  if (!S_ISREG(info.st_mode)) return MediaFault::kNotAFile;
  if (info.st_size == 0) return MediaFault::kEmpty;
  return std::nullopt;
}

void CheckList::add_file_check(std::string_view origin, std::string_view role,
                               std::string_view path) {
  // The map's std::less<> allows a lookup by string_view; a string is built only for a path not
  // seen before.
  auto it = memo_.find(path);
  if (it == memo_.end()) it = memo_.emplace(std::string(path), check_media_file(path)).first;
  // An empty verdict means the file is usable. A bad path adds a row on each call, so a missing
  // file named by three scenes is tested once but listed three times.
  if (!it->second) return;
  rows_.push_back(CheckItem{
      .origin = std::string(origin),
      .problem = fmt::format("{}: {}", role, MediaFaultText(*it->second)),
      .path = std::string(path),
      .fatal = true,
  });
}

void CheckList::add_check_note(std::string_view origin, std::string_view note) {
  rows_.push_back(CheckItem{
      .origin = std::string(origin), .problem = std::string(note), .path = {}, .fatal = false});
}

std::vector<CheckItem> CheckList::SortedRows() && {
  // A plain partition could shuffle the rows. Here note A, fatal B, note C, fatal D come out as B,
  // D, A, C.
  std::stable_partition(rows_.begin(), rows_.end(), [](const CheckItem& row) { return row.fatal; });
  return std::move(rows_);
}

// Part seconds are dropped, not rounded: 65,900 ms gives 1 minute and 65 % 60 = 5 seconds, so
// "1:05".
std::string TimeLabel(std::uint64_t ms) {
  return fmt::format("{}:{:02}", ms / 60000, (ms / 1000) % 60);
}

std::vector<CheckItem> check_render_request(
    const RenderRequest& request, const std::optional<std::filesystem::path>& sfx_library) {
  CheckList list;

  std::uint64_t length_ms = 0;
  for (const RenderScene& scene : request.scenes) length_ms = SaturatingAdd(length_ms, scene.duration_ms);

  // The loop reads this by scene index, so it must hold one frame count per scene in the same
  // order.
  const std::vector<std::uint64_t> frames = scene_frame_plan(request.scenes, request.fps);
  for (std::size_t i = 0; i < request.scenes.size(); ++i) {
    const RenderScene& scene = request.scenes[i];
    const std::string label = scene.origin.empty() ? fmt::format("Part {}", i + 1) : scene.origin;
    // A path is tested even when the scene also has a graphic card. A scene with only a card needs
    // no file and gets no note.
    if (scene.visual_path) {
      list.add_file_check(label, "Picture", *scene.visual_path);
    } else if (!scene.graphic) {
      list.add_check_note(label, "No picture yet, so this part will be a dark frame");
    }
    for (const BoardVideoSpec& video : scene.overlays) {
      list.add_file_check(label, "Video on the board", video.path);
    }
    // The render leaves out a scene no frame's time falls within.
    if (frames[i] == 0) {
      list.add_check_note(label, fmt::format("Shorter than one frame at {} fps, so this part will not be seen",
                                             render_fps(request.fps)));
    }
  }

  if (request.narration) {
    list.add_file_check("Voiceover", "Recording", request.narration->path);
  } else {
    for (const NarrationClipSpec& clip : request.narration_clips) {
      // A blank clip is passed over without a row, while the single recording above is tested
      // whatever its path holds.
      if (IsBlank(clip.path)) continue;
      const std::string label =
          clip.origin.empty() ? fmt::format("Voice at {}", TimeLabel(clip.start_ms)) : clip.origin;
      list.add_file_check(label, "Voice", clip.path);
    }
  }

  for (const std::uint32_t number : request.silent_scenes) {
    list.add_check_note(fmt::format("Scene {}", number), "No voice, so this scene will be silent");
  }

  if (request.music && !IsBlank(request.music->path) && request.music->volume > 0) {
    list.add_file_check("Background music", "Music", request.music->path);
  }

  // The render uses the same rules to pick its layers and sound layers, so
  // exactly the files it will read are tested.
  for (const OverlaySpec& layer : request.overlays) {
    // The end is exclusive: with scenes of 4,000 and 6,000 ms, a layer at 9,999 is tested and one
    // at 10,000 is skipped.
    if (layer.start_ms >= length_ms || layer.duration_ms == 0 || IsBlank(layer.path)) continue;
    list.add_file_check(fmt::format("Layer at {}", TimeLabel(layer.start_ms)), "Layer", layer.path);
  }
  for (const AudioClipSpec& clip : request.audio_clips) {
    // The negated comparison skips zero and negative volumes, and would also be true for a NaN,
    // which `volume <= 0` would let through.
    if (clip.start_ms >= length_ms || clip.duration_ms == 0 || !(clip.volume > 0) ||
        IsBlank(clip.path)) {
      continue;
    }
    list.add_file_check(fmt::format("Sound layer at {}", TimeLabel(clip.start_ms)), "Sound",
                        clip.path);
  }

  // Unlike the layers above, these are tested without regard to start time, volume or a blank
  // path.
  for (const PenClipSpec& clip : request.pen_clips) {
    list.add_file_check(fmt::format("Doodle board at {}", TimeLabel(clip.start_ms)),
                        "Drawing sound", clip.path);
  }

  if (request.sfx && request.sfx->volume > 0 && !request.sfx->cues.empty()) {
    if (!sfx_library) {
      list.add_check_note("Sound effects",
                          "The library is missing from this install, so cuts will have no sound");
    } else {
      // Cues may share a sound, so a missing name gives one note however many cues use it.
      std::set<std::string> names;  // distinct, in byte order
      for (const SfxCueSpec& cue : request.sfx->cues) names.insert(cue.file);
      for (const std::string& name : names) {
        if (!SfxSoundMissing(*sfx_library, name)) continue;
        list.add_check_note("Sound effects",
                            fmt::format("{} is missing, so its cuts will have no sound", name));
      }
    }
  }

  // SortedRows is callable only on an rvalue, which marks the list as used up.
  return std::move(list).SortedRows();
}

// The job is captured by reference, not copied, so it must stay alive and unchanged until this
// call returns.
Result<std::vector<CheckItem>> run_render_check(const RenderRequest& request,
                                                const std::filesystem::path& resource_dir) {
  std::optional<std::filesystem::path> sfx_library = find_sfx_library(resource_dir);
  // RunBlocking waits for the work, so the job outlives it.
  return RunBlocking<std::vector<CheckItem>>(
      [&request, sfx_library = std::move(sfx_library)]() -> Result<std::vector<CheckItem>> {
        return check_render_request(request, sfx_library);
      });
}

}  // namespace rb
