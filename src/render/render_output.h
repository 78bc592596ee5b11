// What a render settles before any work: that the job can end (a whole
// length the time arithmetic can hold and a person would wait for) with a
// picture its encoders can take, that the output path the user gave can be
// written, and that the hidden temporaries earlier renders left beside that
// output (a render killed during its mix) and the filter-graph files they
// left in the scratch folder are gone. Also the names of those files, whose
// patterns the clean-ups match exactly.
//
// Thread contract: stateless; the clean-up runs only under the render lock,
// when no render can own a temporary.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/error.h"
#include "core/files.h"
#include "render_model/render_request.h"

namespace rb {

class Folders;

// The longest video a render makes: 24 hours.
inline constexpr std::uint64_t kLongestVideoMs = 24ull * 60 * 60 * 1000;

// A scene as the render's sentences name it: scene "{origin}", or scene
// {i + 1} (counted from 1) when it has no origin.
std::string scene_name(const RenderScene& scene, std::size_t i);

// The largest frame the render's encoders take: x264 takes at most 16384
// pixels a side, and H.264's largest level (6.2) at most 139,264 blocks of
// 16 x 16 pixels (35,651,584 pixels) a frame. The hardware encoders take
// less (4096 a side on most); a frame too large for one fails its first
// encode, and the render finishes on the CPU.
inline constexpr std::uint32_t kLargestFrameSide = 16384;
inline constexpr std::uint64_t kLargestFrameBlocks = 139264;

// Refuses a frame size the encoders cannot take: a `width` or `height` that
// is odd or below 2 (4:2:0 pictures halve both), over kLargestFrameSide, or
// a frame of more than kLargestFrameBlocks blocks.
// Failure: "{field} must be an even number of at least 2, not {value}",
// "{field} must be at most 16384, not {value}" (width first), or "height
// must be at most {largest} when width is {width}, not {height}: an H.264
// frame holds at most 35651584 pixels".
Result<void> check_frame_size(const RenderRequest& req);

// Refuses a job that could never end, or whose picture its encoder cannot
// take: a frame size check_frame_size refuses, or scenes whose durationMs
// add up to more than kLongestVideoMs (or past what 64 bits can count). An
// fps of 0 is no refusal: the render settles it to one frame a second.
// Failure: a sentence naming the value that is wrong.
Result<void> check_render_limits(const RenderRequest& req);

// Refuses an output path that cannot be written, before any work: its folder
// is missing or is not a folder, it names a folder, or its extension is not
// one ffmpeg writes a video with (.mp4, .m4v, .mov, .mkv; letter case
// ignored). Failure: "failed to write output: {path}: {reason}" with the path
// as the user gave it.
Result<void> check_output_path(const std::filesystem::path& out);

// Removes the regular files beside `out` named like CreateOutputTemp's temporaries
// (IsRenderOutputTempName: ".reelbinder-", 16 lower-case hex digits, then
// nothing or an extension);
// nothing else is touched and failures are ignored.
// REQUIRES: the render lock is held.
void remove_stale_output_temps(const std::filesystem::path& out);

// The scratch files the step runner writes a filter graph into:
// "graph_{pid}_{n}.txt", n counting from 0 in each program, and the option
// probe's "graph_probe_{pid}-{n}.txt", n counting the program's probes (so
// probes running at once each have their own). Earlier versions named the
// probe's file "graph_probe_{pid}.txt"; the clean-up still knows it.
std::string graph_file_name(int pid, std::uint64_t n);
std::string graph_probe_file_name(int pid);
std::string graph_probe_file_name(int pid, std::uint64_t n);

// Removes the graph files that renders killed mid-step left in the
// workspace's scratch folder: regular files named as graph_file_name or
// graph_probe_file_name write them whose process id is no running process.
// The files of a running process are kept (this one's, and those of a
// process that took a dead render's id: it may be another copy of the
// program); nothing else is touched and failures are ignored.
// REQUIRES: the render lock is held.
void remove_stale_graph_files(const Folders& folders);

// Creates the hidden sibling of the output the mix writes into; it replaces
// the output only once the whole soundtrack is there (LandOutputTemp), so a
// failed or cancelled render leaves an earlier video at that path untouched.
// The guard removes it unless it landed. Failure: "failed to write output:
// {}" with the system's error text.
Result<TempFileGuard> CreateOutputTemp(const std::filesystem::path& out);

// Moves the finished temporary over the output. Failure: "failed to write
// output: {}" with the system's error text.
Result<void> LandOutputTemp(TempFileGuard& temp, const std::filesystem::path& out);

}  // namespace rb
