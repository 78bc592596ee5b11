// The records of a render job that run along the whole video: narration (one
// recording, or clips on the timeline, with gain changes), music, sound
// layers, sound effects from the library, drawing sounds, picture and graphic
// layers over the video, and the caption settings.
//
// Times are whole milliseconds: on the timeline from the video's start, in a
// file from the file's start. Volumes and gains are linear factors. Layer
// positions are fractions of the frame. The reader keeps every value as
// written (a negative volume reads); meaning at the edges belongs to the
// render pipeline. Members carry the JSON key in snake_case.
// Thread-safe: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record_reader.h"

namespace rb {

// A volume change over one stretch of the narration (3 fields); times count
// from the moment the narration starts playing.
struct NarrationGain {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  double gain = 0;  // on top of the narration's volume
  static const RecordSpec<NarrationGain>& Spec();
};

// One recording narrating the video (5 fields).
struct NarrationSpec {
  std::string path;
  std::uint64_t source_in_ms = 0;
  std::uint64_t start_ms = 0;
  double volume = 1.0;
  std::vector<NarrationGain> gains;
  static const RecordSpec<NarrationSpec>& Spec();
};

// One piece of narration placed on the timeline (5 fields).
struct NarrationClipSpec {
  std::string path;
  std::uint64_t start_ms = 0;
  std::uint64_t source_in_ms = 0;
  double volume = 1.0;
  std::string origin;  // empty: the render check labels it by its start
  static const RecordSpec<NarrationClipSpec>& Spec();
};

// The background music (4 fields).
struct MusicSpec {
  std::string path;
  double volume = 0;
  double duck = 0.0;  // how far it gives way to the voice, 0 to 1
  std::uint64_t start_ms = 0;
  static const RecordSpec<MusicSpec>& Spec();
};

// A sound layer on the timeline (7 fields).
struct AudioClipSpec {
  std::string path;
  std::uint64_t start_ms = 0;
  std::uint64_t duration_ms = 0;
  std::uint64_t source_in_ms = 0;
  double volume = 0;
  std::uint64_t fade_ms = 0;
  bool repeat = false;  // loop the file until duration_ms is filled
  static const RecordSpec<AudioClipSpec>& Spec();
};

// One sound effect taken by file name from the sound-effect library (8 fields).
struct SfxCueSpec {
  std::string file;
  std::uint64_t start_ms = 0;
  std::uint64_t source_in_ms = 0;
  std::optional<std::uint64_t> duration_ms;  // none: play to the end
  std::uint64_t fade_out_ms = 0;
  float gain = 1.0f;
  std::uint64_t fade_in_ms = 0;
  bool looped = false;  // only with a duration_ms
  static const RecordSpec<SfxCueSpec>& Spec();
};

// The sound-effect track (2 fields).
struct SfxSpec {
  double volume = 0;
  std::vector<SfxCueSpec> cues;
  static const RecordSpec<SfxSpec>& Spec();
};

// The drawing sound of a doodle board (4 fields).
struct PenClipSpec {
  std::string path;
  std::uint64_t start_ms = 0;
  std::uint64_t source_in_ms = 0;
  double volume = 0;
  static const RecordSpec<PenClipSpec>& Spec();
};

// A picture or clip laid over the whole video for a stretch (10 fields).
struct OverlaySpec {
  std::string path;
  std::string kind;  // still picture or clip; free text
  std::uint64_t start_ms = 0;
  std::uint64_t duration_ms = 0;
  std::uint64_t source_in_ms = 0;
  double x = 0;  // centre, fraction of the width
  double y = 0;  // centre, fraction of the height
  double scale = 0;  // width as a fraction of the frame's width
  double opacity = 0;
  std::uint64_t fade_ms = 0;
  static const RecordSpec<OverlaySpec>& Spec();
};

// A drawn text or shape layer over the whole video (15 fields).
struct GraphicLayerSpec {
  std::string kind;
  std::uint64_t start_ms = 0;
  std::uint64_t duration_ms = 0;
  std::string preset;
  std::uint64_t fade_ms = 0;
  double x = 0;
  double y = 0;
  double scale = 0;
  double opacity = 0;
  std::optional<std::string> text;
  std::optional<std::string> color;
  std::optional<std::string> align;
  std::optional<std::string> shape_kind;
  std::optional<std::string> shape_color;
  std::optional<std::uint32_t> thickness;
  static const RecordSpec<GraphicLayerSpec>& Spec();
};

// How captions are drawn (14 fields); twelve are required even when
// captions are off.
struct CaptionSpec {
  bool enabled = false;
  std::string font;
  std::uint32_t size = 0;
  std::string color;
  std::string outline_color;
  std::uint32_t outline_size = 0;
  std::string position;
  std::uint32_t words_per_caption = 0;
  bool highlight_current_word = false;
  std::string highlight_style;
  std::string highlight_color;
  std::string highlight_bg_color;
  std::string animation = "none";
  std::string direction = "auto";
  static const RecordSpec<CaptionSpec>& Spec();
};

}  // namespace rb
