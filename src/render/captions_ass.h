// The burnt-in captions of a render: the narration's words in groups, timed
// on the job's time line, with an optional word highlight and one of five
// animations, written as one ASS script ("captions.ass" in the workspace's
// tmp folder) that ffmpeg's ass filter burns into the picture.
// The script text is built in memory by a pure function; only
// write_captions_ass touches the disk. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel_token.h"
#include "core/command.h"
#include "core/error.h"
#include "render/caption_style.h"
#include "render_model/render_request.h"

namespace rb {

// The words of one caption, in order, all from one scene, on the job's time
// line.
using CaptionGroup = std::vector<WordTiming>;

// The scenes' words moved onto the job's time line (each scene's words
// fitted into it, then shifted by the lengths of the scenes before it).
std::vector<std::vector<WordTiming>> timeline_words(const std::vector<RenderScene>& scenes);

// Groups of at most `words_per_caption` words (0: up to a sentence end),
// never spanning two scenes; blank words are skipped.
std::vector<CaptionGroup> group_caption_words(
    const std::vector<std::vector<WordTiming>>& scene_words, std::uint32_t words_per_caption);

// The whole script for a job; `metrics` measures the lines the program lays
// out and the caption height (none: estimated from the caption size).
// "cancelled" as soon as `cancel` is, seen between captions and between
// events: a long caption takes long to write.
Result<std::string> build_captions_ass(const RenderRequest& request,
                                       const CaptionFontMetrics* metrics,
                                       const CancelToken& cancel);
std::string build_captions_ass(const RenderRequest& request,
                               const CaptionFontMetrics* metrics);

// Writes the script to scratch_path("captions.ass") in one write, replacing
// an older one, and answers its path. Text is measured in the face libass
// draws the caption font with (found among the program's fonts folder and
// the system's), else in `caption_font`, the caption font's file (empty:
// none, the widths are estimated).
// Failure: scratch_path's text, "failed to write ass: {}", or "cancelled"
// once `cancel` is (then no caption script is left at the path).
Result<std::filesystem::path> write_captions_ass(const AppContext& app,
                                                 const RenderRequest& request,
                                                 const std::filesystem::path& caption_font,
                                                 const CancelToken& cancel = CancelToken::Never());

// The ass filter that burns `script`, with the program's fonts folder when
// there is one.
std::string ass_filter_arg(const AppContext& app, const std::filesystem::path& script);

// "first,second", either one alone, or none.
std::optional<std::string> join_filter_texts(const std::optional<std::string>& first,
                                             const std::optional<std::string>& second);

}  // namespace rb
