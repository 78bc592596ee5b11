// What a render settles before any work: that the job can end (a whole
// length the time arithmetic can hold and a person would wait for), that the
// output path the user gave can be written, and that the hidden temporaries
// earlier renders left beside that output (a render killed during its mix)
// are gone. Also the hidden temporary the mix writes into,
// whose name pattern the clean-up matches exactly.
//
// Thread contract: stateless; the clean-up runs only under the render lock,
// when no render can own a temporary.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/error.h"
#include "core/files.h"
#include "render_model/render_request.h"

namespace rb {

// The longest video a render makes: 24 hours.
inline constexpr std::uint64_t kLongestVideoMs = 24ull * 60 * 60 * 1000;

// Refuses a job that could never end: scenes whose durationMs add up to
// more than kLongestVideoMs (or past what 64 bits can count). An fps of 0 is
// no refusal: the render settles it to one frame a second.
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
