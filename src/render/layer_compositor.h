// The layers stage of a render: the job's picture and video overlays, text
// and shape layers, the look's finish and the burnt-in captions drawn over
// the joined scene picture into stage.mp4. Few layers: one ffmpeg pass over
// the whole video (compose_layers). Many: time chunks cut on segment
// boundaries (plan_compose_chunks), each composited on its own
// (compose_layer_chunk; in groups of 24 overlays, so no command opens more
// than 25 inputs) with its own slice of the caption script, then joined by
// stream copy; the render's plan runs the chunks side by side. Memory stays
// flat in the job's length: only per-layer frame spans and the chunk plan
// are kept. A looped still is decoded again for every frame, so each large
// still overlay is read from a copy at the width it is drawn (still_copy.h),
// one per picture and width, made when a pass first needs it and removed
// once no later chunk does.
//
// Thread contract: a call blocks its thread, one ffmpeg at a time; chunks of
// one stage may be drawn at once (the overlay copies are thread-safe).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "render/layer_graph.h"
#include "render/render_jobs.h"

namespace rb {

// Whether the layers go through chunks: 25 or more overlays, or 121 or
// more graphics.
bool compose_is_chunked(std::size_t overlays, std::size_t graphics);

// The layers' length in milliseconds: the job's, and at least 0.1 s, which
// even an empty job draws.
std::uint64_t layers_length_ms(std::uint64_t total_ms);

// A layer's frame span [sf, ef): sf = floor(start × fps / 1000), ef =
// ceil(end × fps / 1000), at least sf + 1.
struct FrameSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};
FrameSpan layer_frame_span(std::uint64_t start_ms, std::uint64_t end_ms, double fps);

// The chunks along the segments: at most fps × 600 frames, 24 overlays and
// 120 graphics each, unless one segment alone holds more.
std::vector<ComposeChunk> plan_compose_chunks(const std::vector<std::uint64_t>& segment_frames,
                                              const std::vector<FrameSpan>& overlays,
                                              const std::vector<FrameSpan>& graphics, double fps);

// The caption script cut to the window [ws, we) and shifted to its clock.
// An event that began before the window is shown from its start with its
// animations as far on as they were then (continued_event_text).
std::string chunk_caption_script(std::string_view script, double ws, double we);

// The text of an event shown from a time `late` seconds after it began: a
// karaoke fill goes on from where it was (a leading syllable of negative
// length), and pop and slide tags keep their place in time, so nothing that
// was over starts again.
std::string continued_event_text(std::string_view text, double late);

// The argument list of a pass that uses the render's encoder: cut at
// `seconds` (whole video) or at `frames` (a chunk).
std::vector<std::string> layer_step_args(const LayerGraph& graph, const std::string& output,
                                         double seconds, const EncodeSettings& settings);
std::vector<std::string> chunk_step_args(const LayerGraph& graph, const std::string& output,
                                         std::uint64_t frames, const EncodeSettings& settings);

// The layers in one pass over the joined picture, into the job's stage.
// Failure: "cancelled", the runner's texts and the CPU fallback's.
Result<void> compose_layers(const ComposeJob& job);

// One chunk (counted by ffmpeg, then drawn); answers its picture.
// Failure: "could not read the captions: {}", "failed to write the chunk
// list: {}", "failed to write the chunk's captions: {}", "cancelled", the
// runner's texts and the CPU fallback's.
Result<std::filesystem::path> compose_layer_chunk(const LayerChunkJob& job);

// How many overlay copies each of `chunks_at_once` chunks makes at once:
// a few for the whole stage, each decoding a whole picture.
unsigned overlay_copy_threads(unsigned chunks_at_once);

}  // namespace rb
