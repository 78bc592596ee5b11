// The frame grid of a video: which of its frames each scene of a job shows.
// The scenes' durationMs lay them end to end on the timeline, and the
// video's frame k is the picture at time k ÷ fps there, so a scene shows the
// frames whose time falls within it: a scene a frame interval long or longer
// always shows, and a shorter one only when a frame's time falls inside it.
// The video holds every frame whose time lies before the timeline's end
// (the timeline rounded up to whole frames, and at least one frame).
//
// The render check and the render both read the grid here, so a scene the
// check says will not be seen is exactly a scene the render leaves out.
//
// Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <vector>

#include "render_model/scene.h"

namespace rb {

// The rate a job renders at: its fps, and one frame a second for 0.
std::uint32_t render_fps(std::uint32_t fps);

// The first frame whose time lies at or after `ms` on the timeline, at
// `fps` (0 read as 1): ceil(ms × fps ÷ 1000).
std::uint64_t frame_at_or_after(std::uint64_t ms, std::uint32_t fps);

// The frames each scene shows at `fps` (0 read as 1), in job order: scene i
// shows frames frame_at_or_after(c(i-1)) … frame_at_or_after(c(i)) - 1,
// with c(i) the sum of durationMs up to and with scene i; 0 for a scene no
// frame's time falls within. A timeline of 0 ms still makes one frame, and
// it shows the last scene (as a frame past the timeline's end would).
std::vector<std::uint64_t> scene_frame_plan(const std::vector<RenderScene>& scenes, std::uint32_t fps);

// The video's length at `fps` (0 read as 1) for a timeline of `timeline_ms`:
// its frames (at least the one every video has) × 1000 ÷ fps, rounded up to
// whole milliseconds, so that its sound, cut there, lasts to the end of its
// last frame.
std::uint64_t video_length_ms(std::uint64_t timeline_ms, std::uint32_t fps);

// A scene that starts at `start_ms` on the timeline shows its first frame at
// the first frame time at or after its start, a little into the scene: this
// is how far, in whole microseconds (rounded to the nearest), from 0 (a start
// on a frame's time) to less than 1 ÷ fps (`fps` 0 read as 1). The scene's
// frames show it at its own times phase + j ÷ fps.
std::uint64_t frame_phase_us(std::uint64_t start_ms, std::uint32_t fps);

}  // namespace rb
