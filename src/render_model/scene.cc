/*
 * Holds the tables by which JSON becomes a scene and the records nested in it. Each Spec function
 * builds its table once, in a local static, and returns a reference to it. RenderScene's table
 * reaches the others through the types of its members, and ReadRenderScenes starts the read for a
 * whole list. Entry order matters, since it also sets the positional form.
 */
#include "render_model/scene.h"

namespace rb {

const RecordSpec<CameraKeySpec>& CameraKeySpec::Spec() {
  using S = CameraKeySpec;
  static const RecordSpec<S> spec("CameraKeySpec", {
      Required("ms", &S::ms),
      Required("zoom", &S::zoom),
      Required("x", &S::x),
      Required("y", &S::y),
  });
  return spec;
}

// Only the zooms must be given. {"startZoom": 1, "endZoom": 1.2} zooms with both focus points at
// 0.5, the centre. These fallbacks repeat the member initialisers, so change both together.
const RecordSpec<KenBurnsSpec>& KenBurnsSpec::Spec() {
  using S = KenBurnsSpec;
  static const RecordSpec<S> spec("KenBurnsSpec", {
      Required("startZoom", &S::start_zoom),
      Required("endZoom", &S::end_zoom),
      Defaulted("startX", &S::start_x, 0.5),
      Defaulted("startY", &S::start_y, 0.5),
      Defaulted("endX", &S::end_x, 0.5),
      Defaulted("endY", &S::end_y, 0.5),
      Defaulted("keys", &S::keys),
  });
  return spec;
}

// The JSON key is "template", but the member needs another name because that word is a C++
// keyword.
const RecordSpec<GraphicCardSpec>& GraphicCardSpec::Spec() {
  using S = GraphicCardSpec;
  static const RecordSpec<S> spec("GraphicCardSpec", {
      Required("template", &S::template_name),
      Required("text", &S::text),
      Defaulted("accentColor", &S::accent_color),
      Defaulted("backgroundColor", &S::background_color),
  });
  return spec;
}

// No order is enforced between the two times, so code that subtracts them must allow for an end
// before the start.
const RecordSpec<WordTiming>& WordTiming::Spec() {
  using S = WordTiming;
  static const RecordSpec<S> spec("WordTiming", {
      Required("word", &S::word),
      Required("startMs", &S::start_ms),
      Required("endMs", &S::end_ms),
  });
  return spec;
}

const RecordSpec<TransitionSpec>& TransitionSpec::Spec() {
  using S = TransitionSpec;
  static const RecordSpec<S> spec("TransitionSpec", {
      Required("kind", &S::kind),
      Required("durationMs", &S::duration_ms),
      Defaulted("clip", &S::clip),
  });
  return spec;
}

const RecordSpec<LightFxSpec>& LightFxSpec::Spec() {
  using S = LightFxSpec;
  static const RecordSpec<S> spec("LightFxSpec", {
      Required("kind", &S::kind),
      Required("strength", &S::strength),
      Defaulted("variant", &S::variant, 0u),
      Defaulted("holdMs", &S::hold_ms, 0u),
  });
  return spec;
}

// sourceInMs may be left out in the keyed form, yet it holds the second position. Moving it behind
// the required entries would change what a positional list means.
const RecordSpec<BoardVideoSpec>& BoardVideoSpec::Spec() {
  using S = BoardVideoSpec;
  static const RecordSpec<S> spec("BoardVideoSpec", {
      Required("path", &S::path),
      Defaulted("sourceInMs", &S::source_in_ms, 0u),
      Required("startMs", &S::start_ms),
      Required("endMs", &S::end_ms),
      Required("x", &S::x),
      Required("y", &S::y),
      Required("w", &S::w),
      Required("h", &S::h),
  });
  return spec;
}

// Only a width is read, with no height, and the end is a point in time ("untilMs"), not a length.
const RecordSpec<MarkLayerSpec>& MarkLayerSpec::Spec() {
  using S = MarkLayerSpec;
  static const RecordSpec<S> spec("MarkLayerSpec", {
      Required("path", &S::path),
      Required("x", &S::x),
      Required("y", &S::y),
      Required("w", &S::w),
      Required("startMs", &S::start_ms),
      Required("untilMs", &S::until_ms),
  });
  return spec;
}

const RecordSpec<AtmosLayerSpec>& AtmosLayerSpec::Spec() {
  using S = AtmosLayerSpec;
  static const RecordSpec<S> spec("AtmosLayerSpec", {
      Required("path", &S::path),
      Required("loopMs", &S::loop_ms),
      Required("offsetMs", &S::offset_ms),
      Required("opacity", &S::opacity),
      Defaulted("flip", &S::flip, false),
  });
  return spec;
}

// visualKind is required even when visualPath is absent, so a scene without a picture must still
// state a kind. A durationMs of 0 passes the table; the render check then adds nothing to the
// video's length for it. An absent origin becomes empty text, which the check replaces with a
// label such as "Part 3" for the third scene.
const RecordSpec<RenderScene>& RenderScene::Spec() {
  using S = RenderScene;
  static const RecordSpec<S> spec("RenderScene", {
      Defaulted("visualPath", &S::visual_path),
      Required("visualKind", &S::visual_kind),
      Defaulted("sourceInMs", &S::source_in_ms, 0u),
      Defaulted("holdLast", &S::hold_last, false),
      Required("durationMs", &S::duration_ms),
      Defaulted("kenBurns", &S::ken_burns),
      Defaulted("graphic", &S::graphic),
      Defaulted("words", &S::words),
      Defaulted("transition", &S::transition),
      Defaulted("fadeOutMs", &S::fade_out_ms, 0u),
      Defaulted("lightIn", &S::light_in),
      Defaulted("lightOut", &S::light_out),
      Defaulted("grade", &S::grade, false),
      Defaulted("punch", &S::punch, 0.0),
      Defaulted("overlays", &S::overlays),
      Defaulted("marks", &S::marks),
      Defaulted("atmosphere", &S::atmosphere),
      Defaulted("origin", &S::origin, ""),
  });
  return spec;
}

Result<std::vector<RenderScene>> ReadRenderScenes(const Json& value) {
  return Read<std::vector<RenderScene>>(value);
}

}  // namespace rb
