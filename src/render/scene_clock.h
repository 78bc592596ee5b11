// A scene's own clock against the video's frames. A scene starts anywhere on
// the timeline, while the video's frames lie on the frame grid (frame k at
// k ÷ fps), so a scene's first frame comes a little after its start: at its
// phase (render_model/frame_grid.h, frame_phase_us), less than a frame
// interval. Each frame of the scene shows it at its own time phase + j ÷ fps:
// the clip at that point, the camera there, the fades, transitions, light
// effects, cards, marks and atmosphere as they are then. So the video's
// frame k shows what the timeline holds at k ÷ fps, and a transition or fade
// that ends between a scene's start and its first frame is over by then.
//
// In a filter graph the scene's streams carry their own times as time stamps
// (Shifted), every filter that reads the time reads the scene's own, and the
// time stamps go back onto the frame grid before the encoder (Unshifted);
// the filters that count frames instead add the phase in frames to their
// counter (Counter). A scene whose start lies on a frame's time has phase 0,
// and every text here is then what its graph always held.
//
// Thread-safe: plain values and pure text builders.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rb {

struct SceneClock {
  std::uint64_t phase_us = 0;  // 0 ≤ phase < 1 ÷ fps
  std::uint32_t fps = 1;

  bool Zero() const { return phase_us == 0; }
  // The phase in frames as a frame counter adds it, and that text's value
  // (so the program's own camera counts with the very number ffmpeg reads).
  std::string FramesText() const;
  double Frames() const;
  // The frame counter `name` ("on", "n") of a filter expression on the
  // scene's clock: the name alone at phase 0, else "(on+0.7)".
  std::string Counter(std::string_view name) const;
  // A clip read from its sourceInMs starts at the scene's start; before its
  // fps filter its frames go back by the phase (in a time base of
  // microseconds), so that the clip's frame on screen at the scene's first
  // frame lies at 0 (a seek to that point would instead keep only the
  // clip's frames from it on, dropping the one on screen there). Ends with a
  // comma; empty at phase 0.
  std::string ClipShift() const;
  // The options of that fps filter: from 0 on, each frame takes the clip's
  // frame on screen at its time (":round=up:start_time=0": a clip's frame
  // shows from its own time until the next). Empty at phase 0, where the
  // filter keeps its own rounding, which takes a clip's frame up to half a
  // frame later, as every graph on the frame grid always has.
  std::string ClipRounding() const;
  // The phase as seconds in a filter option: "0.023333".
  std::string SecondsText() const;
  // `chain` with its frames put at the scene's own times (each later by the
  // phase, in a time base of microseconds), or back onto the frame grid;
  // `chain` itself at phase 0.
  std::string Shifted(std::string_view chain) const;
  std::string Unshifted(std::string_view chain) const;
};

// `us` microseconds as seconds in a filter option or a seek: three decimals
// for whole milliseconds (as every time a job gives is), six otherwise.
std::string micros_seconds_text(std::uint64_t us);

}  // namespace rb
