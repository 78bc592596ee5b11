// The check run before a render: every media file a job names is tested once,
// and whatever would make the video poorer than the user expects becomes a
// row of a checklist. A row is fatal when a file the video needs can't be
// used, and a note when the render will still run with something missing (a
// silent scene, a dark frame, a sound effect without its sound).
//
// The check never changes the job and never fails over a bad file; it only
// fails when its blocking work does. The render pipeline calls
// run_render_check first and refuses to render when a row is fatal.
//
// Thread contract: check_media_file and check_render_request are stateless;
// a CheckList belongs to the one task that runs a check, so concurrent checks
// share nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "render_model/render_request.h"

namespace rb {

// One row of the checklist.
struct CheckItem {
  std::string origin;   // scene label, place on the timeline or a fixed name
  std::string problem;  // "{role}: {fault}" for a file row, else the note
  std::string path;     // as the job writes it; empty for a note
  bool fatal = false;   // file rows are fatal, notes are not

  bool operator==(const CheckItem&) const = default;
};

// {"fatal", "origin", "problem", "path"}, in that order.
Json CheckItemJson(const CheckItem& item);
// A JSON array of the rows, in order.
Json CheckItemsJson(const std::vector<CheckItem>& items);

// Why a media file can't be used, in the order the test finds them.
enum class MediaFault { kNotFound, kCannotOpen, kNotAFile, kEmpty };

// "file not found", "file can't be opened", "not a file", "file is empty".
std::string_view MediaFaultText(MediaFault fault);

// Opens the file for reading, reads its metadata and closes it, reading no
// content. Answers none when the file is usable. The open never waits: a named
// pipe or a device at the path answers "not a file" instead of blocking.
std::optional<MediaFault> check_media_file(std::string_view path);

// The rows of one check and its memo of file verdicts by exact path text, so
// each distinct path is opened once however often the job names it.
class CheckList {
 public:
  // Tests the path unless the memo already holds its verdict; adds a fatal
  // row "{role}: {fault}" when the file can't be used.
  void add_file_check(std::string_view origin, std::string_view role, std::string_view path);
  // Adds a note row with an empty path.
  void add_check_note(std::string_view origin, std::string_view note);

  // The rows with every fatal row first, walk order kept within each group.
  std::vector<CheckItem> SortedRows() &&;

 private:
  std::vector<CheckItem> rows_;
  std::map<std::string, std::optional<MediaFault>, std::less<>> memo_;
};

// A time on the video's timeline as "{minutes}:{seconds:02}"; minutes are not
// capped at 59 (3,725,000 ms reads "62:05").
std::string TimeLabel(std::uint64_t ms);

// The walk over the job: scenes (with a note for each scene no frame of the
// video will show at the job's rate, frame_grid.h), narration, silent scenes,
// music, layers, sound layers, drawing sounds and sound effects. `sfx_library` is the
// sound-effect library folder, none when the install lacks it. Answers the
// rows, fatal rows first.
std::vector<CheckItem> check_render_request(
    const RenderRequest& request, const std::optional<std::filesystem::path>& sfx_library);

// Finds the sound-effect library below `resource_dir` (on the caller's
// thread), runs check_render_request on the blocking pool and waits.
// The job is only read, so the caller renders exactly the job that was checked.
// Failure: "background task failed: {}".
Result<std::vector<CheckItem>> run_render_check(const RenderRequest& request,
                                                const std::filesystem::path& resource_dir);

}  // namespace rb
