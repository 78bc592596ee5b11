// One scene of a render job and every record beneath it: camera motion and
// its keys, the graphic card, timed words, the transition into the next
// scene, light effects, board videos, marks and the atmosphere layer.
//
// Each struct's Spec() is its reading table: JSON keys in declared order
// (the order of the positional form and of missing-field reports), types and
// the values absent keys take. The reader checks shape only and keeps every
// value as written; ranges, paths and closed word sets are the render
// pipeline's business. Members carry the JSON key in snake_case.
// Thread-safe: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record_reader.h"

namespace rb {

// Camera key (4 fields, all required). Kept in the order given.
struct CameraKeySpec {
  double ms = 0;  // from the scene's start; fractions allowed
  double zoom = 0;
  double x = 0;
  double y = 0;
  static const RecordSpec<CameraKeySpec>& Spec();
};

// Camera motion over the scene (7 fields). Zoom 1 is the whole frame; focus
// points are fractions of the frame, 0.5 the centre.
struct KenBurnsSpec {
  double start_zoom = 0;
  double end_zoom = 0;
  double start_x = 0.5;
  double start_y = 0.5;
  double end_x = 0.5;
  double end_y = 0.5;
  std::vector<CameraKeySpec> keys;
  static const RecordSpec<KenBurnsSpec>& Spec();
};

// A graphic card drawn in the scene (4 fields).
struct GraphicCardSpec {
  std::string template_name;  // key "template"
  std::string text;
  std::optional<std::string> accent_color;
  std::optional<std::string> background_color;
  static const RecordSpec<GraphicCardSpec>& Spec();
};

// One timed word (3 fields): whole milliseconds, in a scene from its start.
// The program's one form of a timed word, also written by narration.
struct WordTiming {
  std::string word;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  static const RecordSpec<WordTiming>& Spec();
};

// The transition into the next scene (3 fields).
struct TransitionSpec {
  std::string kind;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> clip;
  static const RecordSpec<TransitionSpec>& Spec();
};

// A light effect at one end of a scene (4 fields).
struct LightFxSpec {
  std::string kind;
  double strength = 0;
  std::uint32_t variant = 0;
  std::uint64_t hold_ms = 0;
  static const RecordSpec<LightFxSpec>& Spec();
};

// A video clip placed on the scene (8 fields), in whole output pixels.
struct BoardVideoSpec {
  std::string path;
  std::uint64_t source_in_ms = 0;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  std::int64_t x = 0;  // may be negative: partly off the frame
  std::int64_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  static const RecordSpec<BoardVideoSpec>& Spec();
};

// A picture placed on the scene for a stretch of time (6 fields); position
// and width are fractions of the frame.
struct MarkLayerSpec {
  std::string path;
  double x = 0;
  double y = 0;
  double w = 0;
  std::uint64_t start_ms = 0;
  std::uint64_t until_ms = 0;
  static const RecordSpec<MarkLayerSpec>& Spec();
};

// A looping clip blended over the scene (5 fields).
struct AtmosLayerSpec {
  std::string path;
  std::uint64_t loop_ms = 0;
  std::uint64_t offset_ms = 0;
  double opacity = 0;
  bool flip = false;
  static const RecordSpec<AtmosLayerSpec>& Spec();
};

// One scene (18 fields).
struct RenderScene {
  std::optional<std::string> visual_path;  // none: a plain-colour frame
  std::string visual_kind;                 // "video" marks a clip
  std::uint64_t source_in_ms = 0;
  bool hold_last = false;
  std::uint64_t duration_ms = 0;
  std::optional<KenBurnsSpec> ken_burns;
  std::optional<GraphicCardSpec> graphic;
  std::vector<WordTiming> words;
  std::optional<TransitionSpec> transition;
  std::uint64_t fade_out_ms = 0;
  std::optional<LightFxSpec> light_in;
  std::optional<LightFxSpec> light_out;
  bool grade = false;
  double punch = 0.0;
  std::vector<BoardVideoSpec> overlays;
  std::vector<MarkLayerSpec> marks;
  std::optional<AtmosLayerSpec> atmosphere;
  std::string origin;  // empty: the render check labels it by position
  static const RecordSpec<RenderScene>& Spec();
};

// The scene-list reader: a JSON array of scenes, in order. An empty array
// yields an empty list. Failure: the reader's text of the first fault.
Result<std::vector<RenderScene>> ReadRenderScenes(const Json& value);

}  // namespace rb
