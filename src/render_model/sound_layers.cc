/*
 * Holds the tables by which JSON becomes the job's sound records, its overlay and graphic layers,
 * and its caption settings. Each Spec function builds its table on first use and returns the same
 * one afterwards. The tables say which keys must be present and what an absent one becomes;
 * whether a sound or layer is worth testing is decided later, in the render check, from the values
 * read here.
 */
#include "render_model/sound_layers.h"

namespace rb {

const RecordSpec<NarrationGain>& NarrationGain::Spec() {
  using S = NarrationGain;
  static const RecordSpec<S> spec("NarrationGain", {
      Required("startMs", &S::start_ms),
      Required("endMs", &S::end_ms),
      Required("gain", &S::gain),
  });
  return spec;
}

// Only the path is required: {"path": "a.wav"} reads as a recording taken from its start, placed
// at 0 ms and played at volume 1.0.
const RecordSpec<NarrationSpec>& NarrationSpec::Spec() {
  using S = NarrationSpec;
  static const RecordSpec<S> spec("NarrationSpec", {
      Required("path", &S::path),
      Defaulted("sourceInMs", &S::source_in_ms, 0u),
      Defaulted("startMs", &S::start_ms, 0u),
      Defaulted("volume", &S::volume, 1.0),
      Defaulted("gains", &S::gains),
  });
  return spec;
}

// Unlike the single recording, a clip must say when it starts. The render check uses that time to
// label a clip without an origin, so one at 5,000 ms becomes "Voice at 0:05".
const RecordSpec<NarrationClipSpec>& NarrationClipSpec::Spec() {
  using S = NarrationClipSpec;
  static const RecordSpec<S> spec("NarrationClipSpec", {
      Required("path", &S::path),
      Required("startMs", &S::start_ms),
      Defaulted("sourceInMs", &S::source_in_ms, 0u),
      Defaulted("volume", &S::volume, 1.0),
      Defaulted("origin", &S::origin, ""),
  });
  return spec;
}

// The volume has no fallback, so a job must state it. At 0 the render check leaves the music file
// untested.
const RecordSpec<MusicSpec>& MusicSpec::Spec() {
  using S = MusicSpec;
  static const RecordSpec<S> spec("MusicSpec", {
      Required("path", &S::path),
      Required("volume", &S::volume),
      Defaulted("duck", &S::duck, 0.0),
      Defaulted("startMs", &S::start_ms, 0u),
  });
  return spec;
}

// The three required numbers are the ones the render check uses to skip a clip: a start at or past
// the video's end, a duration of 0, or a volume not above 0.
const RecordSpec<AudioClipSpec>& AudioClipSpec::Spec() {
  using S = AudioClipSpec;
  static const RecordSpec<S> spec("AudioClipSpec", {
      Required("path", &S::path),
      Required("startMs", &S::start_ms),
      Required("durationMs", &S::duration_ms),
      Defaulted("sourceInMs", &S::source_in_ms, 0u),
      Required("volume", &S::volume),
      Defaulted("fadeMs", &S::fade_ms, 0u),
      Defaulted("repeat", &S::repeat, false),
  });
  return spec;
}

// durationMs may be absent but names no fallback value here, unlike the other optional keys. The
// file is a bare name that SfxCuePath must accept before it becomes a path.
const RecordSpec<SfxCueSpec>& SfxCueSpec::Spec() {
  using S = SfxCueSpec;
  static const RecordSpec<S> spec("SfxCueSpec", {
      Required("file", &S::file),
      Required("startMs", &S::start_ms),
      Defaulted("sourceInMs", &S::source_in_ms, 0u),
      Defaulted("durationMs", &S::duration_ms),
      Defaulted("fadeOutMs", &S::fade_out_ms, 0u),
      Defaulted("gain", &S::gain, 1.0f),
      Defaulted("fadeInMs", &S::fade_in_ms, 0u),
      Defaulted("looped", &S::looped, false),
  });
  return spec;
}

// The volume is required even when no cues are given. The render check looks at the library only
// when the volume is above 0 and there is at least one cue.
const RecordSpec<SfxSpec>& SfxSpec::Spec() {
  using S = SfxSpec;
  static const RecordSpec<S> spec("SfxSpec", {
      Required("volume", &S::volume),
      Defaulted("cues", &S::cues),
  });
  return spec;
}

// The volume is required here, though the render check tests the file whatever the volume is.
const RecordSpec<PenClipSpec>& PenClipSpec::Spec() {
  using S = PenClipSpec;
  static const RecordSpec<S> spec("PenClipSpec", {
      Required("path", &S::path),
      Required("startMs", &S::start_ms),
      Defaulted("sourceInMs", &S::source_in_ms, 0u),
      Required("volume", &S::volume),
  });
  return spec;
}

// sourceInMs sits between required entries, so its place counts in the positional form. A layer
// with a durationMs of 0 reads without a fault, and the render check then skips its file.
const RecordSpec<OverlaySpec>& OverlaySpec::Spec() {
  using S = OverlaySpec;
  static const RecordSpec<S> spec("OverlaySpec", {
      Required("path", &S::path),
      Required("kind", &S::kind),
      Required("startMs", &S::start_ms),
      Required("durationMs", &S::duration_ms),
      Defaulted("sourceInMs", &S::source_in_ms, 0u),
      Required("x", &S::x),
      Required("y", &S::y),
      Required("scale", &S::scale),
      Required("opacity", &S::opacity),
      Defaulted("fadeMs", &S::fade_ms, 0u),
  });
  return spec;
}

// One table serves both text and shape layers, so the keys particular to either are optional and a
// missing one is not reported as a fault. There is no path among the keys, so these layers give
// the render check no file to test.
const RecordSpec<GraphicLayerSpec>& GraphicLayerSpec::Spec() {
  using S = GraphicLayerSpec;
  static const RecordSpec<S> spec("GraphicLayerSpec", {
      Required("kind", &S::kind),
      Required("startMs", &S::start_ms),
      Required("durationMs", &S::duration_ms),
      Required("preset", &S::preset),
      Defaulted("fadeMs", &S::fade_ms, 0u),
      Required("x", &S::x),
      Required("y", &S::y),
      Required("scale", &S::scale),
      Required("opacity", &S::opacity),
      Defaulted("text", &S::text),
      Defaulted("color", &S::color),
      Defaulted("align", &S::align),
      Defaulted("shapeKind", &S::shape_kind),
      Defaulted("shapeColor", &S::shape_color),
      Defaulted("thickness", &S::thickness),
  });
  return spec;
}

// Apart from the last two, the keys are required even when "enabled" is false, so a job without
// captions must still send the full styling.
const RecordSpec<CaptionSpec>& CaptionSpec::Spec() {
  using S = CaptionSpec;
  static const RecordSpec<S> spec("CaptionSpec", {
      Required("enabled", &S::enabled),
      Required("font", &S::font),
      Required("size", &S::size),
      Required("color", &S::color),
      Required("outlineColor", &S::outline_color),
      Required("outlineSize", &S::outline_size),
      Required("position", &S::position),
      Required("wordsPerCaption", &S::words_per_caption),
      Required("highlightCurrentWord", &S::highlight_current_word),
      Required("highlightStyle", &S::highlight_style),
      Required("highlightColor", &S::highlight_color),
      Required("highlightBgColor", &S::highlight_bg_color),
      Defaulted("animation", &S::animation, "none"),
      Defaulted("direction", &S::direction, "auto"),
  });
  return spec;
}

}  // namespace rb
