/*
 * Draws a job's overlays, graphics, finish and captions over the joined scene picture by building
 * ffmpeg commands and running them. compose_layers does it in one pass over the whole video;
 * compose_layer_chunk does it for one time window. A chunk first gathers its context, then has
 * ffmpeg count its frames, and only then picks its layers and draws, because the counted frames
 * set the end of the window. Both routes get their graph from build_layer_graph and turn it into
 * arguments through GraphArgs. plan_compose_chunks sets the chunk borders, and
 * chunk_caption_script recuts the captions so that running animations go on across a border.
 */
#include "render/layer_compositor.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>

#include <fmt/format.h>

#include "core/number_text.h"
#include "core/settings.h"
#include "core/text.h"
#include "render/captions_ass.h"
#include "render/filter_expr.h"
#include "render/scene_segment.h"
#include "render/still_copy.h"

namespace rb {
namespace {

namespace fs = std::filesystem;

// The planner stops growing a chunk at these two limits, and DrawChunk groups overlays by the
// first. compose_is_chunked repeats them as literals plus one (25 and 121), so they must change
// together.
constexpr std::size_t kPassOverlays = 24;
constexpr std::size_t kChunkGraphics = 120;
// Overlay copies made at once: each decodes a whole picture (tens of
// megabytes for a large photograph), so a few, not one per overlay.
constexpr unsigned kCopyThreads = 4;

// Works on copies of the chains and label, so one graph can be turned into arguments again with
// other encoder settings. `upload` is false for passes whose output libx264 encodes, whatever the
// render's encoder is.
std::vector<std::string> GraphArgs(const LayerGraph& graph, const EncodeSettings& settings,
                                   bool upload) {
  std::vector<std::string> chains = graph.chains;
  std::string label = graph.label;
  // VAAPI encoders take frames in GPU memory, so the conversion to nv12 and the upload come after
  // every drawing filter.
  if (upload && encoder_is_vaapi(settings.encoder)) {
    chains.push_back(fmt::format("[{}]null,format=nv12,hwupload[venc]", label));
    label = "venc";
  }
  // A pass with no layers, finish or captions has no chain, yet -filter_complex needs one and -map
  // needs a label it made; a null filter provides both.
  if (chains.empty()) {
    chains.push_back(fmt::format("[{}]null[vnull]", label));
    label = "vnull";
  }
  std::vector<std::string> args = graph.args;
  args.insert(args.end(),
              {"-filter_complex", JoinTexts(chains, ";"), "-map", fmt::format("[{}]", label)});
  return args;
}


LayerStyle StyleOf(const ComposeJob& job, double total_s) {
  LayerStyle style;
  style.font = job.caption_font;
  style.default_colour = job.caption != nullptr ? job.caption->color : "";
  style.base_size = job.caption_size;
  style.total_s = total_s;
  style.width = job.width;
  style.height = job.height;
  return style;
}

// Without a copy the answer is nullopt, which makes the layer graph read the overlay's own path.
std::optional<std::string> CopyText(const std::optional<fs::path>& copy) {
  if (!copy) return std::nullopt;
  return copy->string();
}

Result<void> OnePass(const ComposeJob& job, double total_s, OverlayCopies& copies) {
  LayerPass pass;
  pass.inputs = {"-i", job.combined.string()};
  std::vector<std::size_t> all(job.overlays.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  // The copies are prepared in one go, several at once, before the loop below asks for them one by
  // one.
  copies.Prepare(all, kCopyThreads);
  for (std::size_t i = 0; i < job.overlays.size(); ++i) {
    pass.overlays.push_back(&job.overlays[i]);
    // Pushed in step with the overlay itself: build_layer_graph pairs the two lists by position.
    pass.overlay_copies.push_back(CopyText(copies.For(i)));
  }
  for (const GraphicLayerSpec& g : job.graphics) pass.graphics.push_back(&g);
  pass.captions = job.caption_filter;
  pass.window_end = total_s;
  pass.finish = job.finish;
  const LayerGraph graph = build_layer_graph(pass, StyleOf(job, total_s));
  // The graph is built once, but the arguments are made inside the callback from the settings it
  // is given, so the upload chain and encoder arguments match the encoder of that run.
  TRY(run_step_with_cpu_fallback(
      *job.app, *job.state, *job.settings, *job.step,
      [&](const EncodeSettings& settings) {
        return layer_step_args(graph, job.stage.string(), total_s, settings);
      },
      run_ffmpeg_step));
  return Ok();
}

// What a chunk of a chunked composite reads of its stage.
struct ChunkedContext {
  const ComposeJob* job;
  OverlayCopies* copies;
  // Start and end of each layer, at the same index as in job.overlays and job.graphics.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> overlay_ms, graphic_ms;
  std::optional<std::string> script;
  LayerStyle style;
  // Kept at 1 or more by ChunkContext, since frame counts are divided by it.
  double fps = 1;
};

// Gathers what PlanChunk and DrawChunk read. The result points at `job` and `copies`, so both must
// outlive it. The caption script is read here, so an unreadable one fails the chunk before ffmpeg
// is started.
Result<ChunkedContext> ChunkContext(const ComposeJob& job, OverlayCopies& copies) {
  ChunkedContext cx;
  cx.job = &job;
  cx.copies = &copies;
  cx.fps = std::max<double>(job.settings->fps, 1.0);
  const double total_s = std::max(static_cast<double>(job.total_ms) / 1000.0, 0.1);
  const std::uint64_t total_ms = layers_length_ms(job.total_ms);
  if (job.caption_script) {
    Result<std::string> text = read_file_bytes(*job.caption_script);
    if (!text) return Fail(fmt::format("could not read the captions: {}", text.error().message));
    cx.script = std::move(*text);
  }
  for (const OverlaySpec& o : job.overlays) {
    // The end is capped at the video's length, and the saturating sum keeps a huge duration from
    // wrapping to an early end. With a total of 10000 ms, a start of 9000 and a duration of 5000
    // give (9000, 10000).
    cx.overlay_ms.emplace_back(o.start_ms, std::min(SaturatingAdd(o.start_ms, o.duration_ms), total_ms));
  }
  for (const GraphicLayerSpec& g : job.graphics) {
    cx.graphic_ms.emplace_back(g.start_ms, std::min(SaturatingAdd(g.start_ms, g.duration_ms), total_ms));
  }
  cx.style = StyleOf(job, total_s);
  return cx;
}

// One chunk, counted and ready to draw.
struct ChunkWork {
  std::size_t k = 0;
  std::vector<std::string> inputs;
  // ffmpeg's count, or the planned number when that count is 0. Each pass of the chunk is cut at
  // this number.
  std::uint64_t frames = 0;
  double ws = 0, we = 0;  // its window in the video, in seconds
  // Indices into job.overlays, not positions within the chunk; the overlay copies are looked up by
  // the same index.
  std::vector<std::size_t> overlays;
  std::vector<const GraphicLayerSpec*> graphics;
  ProgressStep step;
};

// The chunk's inputs and its frames as ffmpeg counts them. Counting is no
// part of the chunk's drawing: on a shared bar it reports nothing done.
Result<ChunkWork> PlanChunk(const ChunkedContext& cx, const LayerChunkJob& c) {
  const ComposeJob& job = *cx.job;
  const ComposeChunk& chunk = c.chunk;
  const std::size_t k = c.index;
  ChunkWork work;
  work.k = k;
  // `end` is one past the last segment. A single segment is read directly; several are joined
  // through a concat list named after the chunk index, so chunks drawn at once don't overwrite
  // each other's list.
  if (chunk.end - chunk.first == 1) {
    work.inputs = {"-i", job.segments[chunk.first].string()};
  } else {
    const fs::path list = job.segments_dir / fmt::format("chunk_{:05}.txt", k);
    const std::vector<fs::path> parts(job.segments.begin() + static_cast<std::ptrdiff_t>(chunk.first),
                                      job.segments.begin() + static_cast<std::ptrdiff_t>(chunk.end));
    // frame_counts must run parallel to segments, as both are sliced with the same bounds.
    const std::vector<std::uint64_t> frames(job.frame_counts.begin() + static_cast<std::ptrdiff_t>(chunk.first),
                                            job.frame_counts.begin() + static_cast<std::ptrdiff_t>(chunk.end));
    if (Result<void> written = write_file_bytes(list, concat_list_text(parts, frames, job.settings->fps));
        !written) {
      return Fail(fmt::format("failed to write the chunk list: {}", written.error().message));
    }
    // "-safe 0" lets the concat demuxer accept absolute paths, which it refuses by default.
    work.inputs = {"-f", "concat", "-safe", "0", "-i", list.string()};
  }
  const std::uint64_t planned = chunk.end_frame - chunk.start_frame;
  // Start and end are the same point, so counting can't move the bar. The length is at least 0.05
  // s, so it is never zero.
  ProgressStep probe_step(c.step->phase, c.step->message, c.step->start, c.step->start,
                          std::max(static_cast<double>(planned) / cx.fps, 0.05));
  probe_step.scene = std::make_pair(static_cast<std::uint64_t>(k + 1), static_cast<std::uint64_t>(c.count));
  if (const auto relay = c.step->relay) {
    // The wrapper keeps its own copy of the relay and passes every report on with a progress of 0.
    probe_step.relay = std::make_shared<const std::function<void(const ProgressStep&, double)>>(
        [relay](const ProgressStep& step, double) { (*relay)(step, 0); });
  }
  StepRun probe;
  probe.args = work.inputs;
  // Stream copy into the null muxer counts the frames without decoding them.
  probe.args.insert(probe.args.end(), {"-map", "0:v", "-c", "copy", "-f", "null", "-"});
  probe.app = job.app;
  probe.state = job.state;
  probe.step = &probe_step;
  probe.stop = c.stop;
  const std::uint64_t probed = TRY(run_ffmpeg_step(probe));
  work.frames = probed == 0 ? planned : probed;
  work.ws = static_cast<double>(chunk.start_frame) / cx.fps;
  // The window's start comes from the plan, its end from the count. At 25 fps, a chunk planned as
  // frames 250 to 500 but counted as 248 covers 10 s to 19.92 s.
  work.we = static_cast<double>(chunk.start_frame + work.frames) / cx.fps;
  for (std::size_t i = 0; i < job.overlays.size(); ++i) {
    // Both comparisons are strict, so a layer that only touches the window is left out: for 10 s
    // to 20 s, one ending at 10000 ms is skipped and one starting at 19999 ms is drawn.
    if (cx.overlay_ms[i].second / 1000.0 > work.ws && cx.overlay_ms[i].first / 1000.0 < work.we) {
      work.overlays.push_back(i);
    }
  }
  for (std::size_t i = 0; i < job.graphics.size(); ++i) {
    if (cx.graphic_ms[i].second / 1000.0 > work.ws && cx.graphic_ms[i].first / 1000.0 < work.we) {
      work.graphics.push_back(&job.graphics[i]);
    }
  }
  // Unlike the counting step, this one spans the caller's real start and end on the bar.
  work.step = ProgressStep(c.step->phase, c.step->message, c.step->start, c.step->end,
                           std::max(work.we - work.ws, 0.05));
  work.step.scene = probe_step.scene;
  work.step.relay = c.step->relay;
  return work;
}

// Draws chunk `work` into "chunk_{k:05}.mp4"; answers that file. Full groups
// of 24 overlays go first through lossless pass pictures.
Result<fs::path> DrawChunk(const ChunkedContext& cx, const ChunkWork& work, EncodeSettings& settings,
                           const std::optional<CancelToken>& stop, unsigned copy_threads) {
  const ComposeJob& job = *cx.job;
  const AppContext& app = *job.app;
  RenderState& state = *job.state;
  const std::size_t k = work.k;
  cx.copies->Prepare(work.overlays, copy_threads);
  std::vector<std::string> inputs = work.inputs;
  // Adds the chunk's overlays [from, to). `from` and `to` count within the chunk, and
  // work.overlays maps them to the job's own indices.
  auto add_overlays = [&](LayerPass& pass, std::size_t from, std::size_t to) {
    for (std::size_t at = from; at < to; ++at) {
      pass.overlays.push_back(&job.overlays[work.overlays[at]]);
      pass.overlay_copies.push_back(CopyText(cx.copies->For(work.overlays[at])));
    }
  };
  std::size_t taken = 0;
  // Runs while more than 24 overlays remain, which leaves 1 to 24 for the final pass if there were
  // any. With 60, two passes take 24 each and the last draws 12; with exactly 24 no extra picture
  // is made. Groups are taken in list order, so later overlays still lie on top.
  for (std::size_t p = 0; work.overlays.size() - taken > kPassOverlays; ++p) {
    LayerPass pass;
    pass.inputs = inputs;
    add_overlays(pass, taken, taken + kPassOverlays);
    pass.window_start = work.ws;
    pass.window_end = work.we;
    pass.relative = true;
    taken += kPassOverlays;
    // Graphics, finish and captions are not set on this pass; they belong to the last one, above
    // all overlays and applied once.
    const LayerGraph graph = build_layer_graph(pass, cx.style);
    const fs::path picture = job.segments_dir / fmt::format("chunk_{:05}_{:03}.mkv", k, p);
    StepRun run;
    run.args = GraphArgs(graph, settings, false);
    // "-qp 0" makes libx264 lossless, so repeated passes add no compression loss. The frame limit
    // keeps each picture as long as the chunk.
    run.args.insert(run.args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-pix_fmt",
                                     "yuv420p", "-an", "-frames:v", std::to_string(work.frames),
                                     picture.string()});
    run.app = &app;
    run.state = &state;
    run.step = &work.step;
    run.stop = stop;
    TRY(run_ffmpeg_step(run));
    // The next pass draws over this picture instead of the segments.
    inputs = {"-i", picture.string()};
  }
  std::optional<std::string> captions;
  if (cx.script) {
    const fs::path chunk_script = job.segments_dir / fmt::format("chunk_{:05}.ass", k);
    // The script is cut to the counted window, the same one the layers were chosen by.
    if (Result<void> written = write_file_bytes(chunk_script, chunk_caption_script(*cx.script, work.ws, work.we));
        !written) {
      return Fail(fmt::format("failed to write the chunk's captions: {}", written.error().message));
    }
    captions = ass_filter_arg(app, chunk_script);
  }
  LayerPass pass;
  pass.inputs = inputs;
  add_overlays(pass, taken, work.overlays.size());
  pass.graphics = work.graphics;
  pass.captions = captions;
  pass.window_start = work.ws;
  pass.window_end = work.we;
  pass.finish = job.finish;
  // The chunk's input has its own clock starting at 0, so layer times are taken relative to the
  // window's start.
  pass.relative = true;
  const LayerGraph graph = build_layer_graph(pass, cx.style);
  const fs::path picture = job.segments_dir / fmt::format("chunk_{:05}.mp4", k);
  TRY(run_step_with_cpu_fallback(
      app, state, settings, work.step,
      [&](const EncodeSettings& now) { return chunk_step_args(graph, picture.string(), work.frames, now); },
      [&stop](const StepRun& given) {
        // The run is copied to add this chunk's own cancel token, so stopping the chunk also stops
        // its final encode.
        StepRun run = given;
        run.stop = stop;
        return run_ffmpeg_step(run);
      }));
  return picture;
}

}  // namespace

bool compose_is_chunked(std::size_t overlays, std::size_t graphics) {
  return overlays >= 25 || graphics >= 121;
}

// Rounds outwards so that partly covered frames count. At 25 fps, 1010 to 1990 ms is 25.25 to
// 49.75 frames and gives [25, 50). A zero-length layer at 1000 ms still gets one frame, [25, 26).
FrameSpan layer_frame_span(std::uint64_t start_ms, std::uint64_t end_ms, double fps) {
  FrameSpan span;
  span.start = SaturatingCast<std::uint64_t>(std::floor(static_cast<double>(start_ms) * fps / 1000.0));
  span.end = std::max(SaturatingCast<std::uint64_t>(std::ceil(static_cast<double>(end_ms) * fps / 1000.0)),
                      SaturatingAdd(span.start, 1));
  return span;
}

// Greedy: each chunk takes segments in order until the next one would break a limit. At 25 fps the
// limit is 15000 frames, so three segments of 6000 give one chunk of two (0 to 12000) and one of
// the last (12000 to 18000).
std::vector<ComposeChunk> plan_compose_chunks(const std::vector<std::uint64_t>& segment_frames,
                                              const std::vector<FrameSpan>& overlays,
                                              const std::vector<FrameSpan>& graphics, double fps) {
  const auto max_frames = SaturatingCast<std::uint64_t>(std::trunc(fps * 600));
  auto count = [](const std::vector<FrameSpan>& spans, std::uint64_t from, std::uint64_t to) {
    std::size_t c = 0;
    // A span that ends on the range's first frame, or starts at its end, is not counted.
    for (const FrameSpan& s : spans) c += s.start < to && s.end > from ? 1 : 0;
    return c;
  };
  std::vector<ComposeChunk> chunks;
  std::uint64_t position = 0;
  std::size_t i = 0;
  while (i < segment_frames.size()) {
    ComposeChunk chunk;
    chunk.first = i;
    chunk.start_frame = position;
    // The first segment is taken without checking the limits. A segment that exceeds them alone
    // thus forms its own chunk, and the loop always moves on.
    position = SaturatingAdd(position, segment_frames[i++]);
    while (i < segment_frames.size()) {
      const std::uint64_t candidate = SaturatingAdd(position, segment_frames[i]);
      // The whole range so far is counted again with the candidate included, since a layer
      // spanning several segments must count once.
      if (candidate - chunk.start_frame > max_frames ||
          count(overlays, chunk.start_frame, candidate) > kPassOverlays ||
          count(graphics, chunk.start_frame, candidate) > kChunkGraphics) {
        break;
      }
      position = candidate;
      ++i;
    }
    chunk.end = i;
    chunk.end_frame = position;
    chunks.push_back(chunk);
  }
  return chunks;
}

namespace {

// A whole number, with an optional minus sign, at text[at]; where it ends.
std::optional<std::pair<std::int64_t, std::size_t>> WholeNumberAt(std::string_view text, std::size_t at) {
  std::size_t end = at < text.size() && text[at] == '-' ? at + 1 : at;
  const std::size_t digits = end;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  // Twelve digits at most keep the value far from overflowing. This return also covers an `at`
  // past the end, so text[at] below is valid.
  if (end == digits || end - digits > 12) return std::nullopt;
  std::int64_t value = 0;
  for (std::size_t i = digits; i < end; ++i) value = value * 10 + (text[i] - '0');
  return std::pair{text[at] == '-' ? -value : value, end};
}

// One override block with the times of its animations, in milliseconds from
// the event's start, made `late_ms` earlier: the two times of "\\t(t1,t2,...)"
// and the last two of "\\move(x1,y1,x2,y2,t1,t2)". The renderer reads a move
// whose two times are 0 or less as one over the whole event, so a move over
// by then is its end place ("\\pos(x2,y2)"), and a change over by then ends
// before the event starts. Sets `karaoke` when the block holds a karaoke tag.
std::string MovedBlock(std::string_view block, std::int64_t late_ms, bool& karaoke) {
  std::string out;
  for (std::size_t i = 0; i < block.size();) {
    if (block[i] != '\\') {
      out += block[i++];
      continue;
    }
    const std::string_view rest = block.substr(i + 1);
    // Testing the first letter covers \k, \K, \kf and \ko alike.
    if (rest.starts_with('k') || rest.starts_with('K')) karaoke = true;
    const bool change = rest.starts_with("t(");
    const std::size_t name = change ? 2 : rest.starts_with("move(") ? 5 : 0;
    // Only the backslash is copied here; the tag's letters follow as plain characters on the next
    // turns.
    if (name == 0) {
      out += block[i++];
      continue;
    }
    // The numbers at the start of the arguments, up to the first that is not one.
    std::size_t at = i + 1 + name;
    std::vector<std::pair<std::int64_t, std::size_t>> numbers;  // each with where it ends
    // A decimal such as "10.5" reads as 10 and stops at the point, so a move with decimal places
    // doesn't reach six numbers and is kept as it stands.
    while (auto number = WholeNumberAt(block, at)) {
      numbers.push_back(*number);
      at = number->second;
      if (at >= block.size() || block[at] != ',') break;
      ++at;
    }
    // "\\t(t1,t2,style)" or "\\t(t1,t2,accel,style)"; "\\move" with six numbers.
    const std::size_t first = change ? 0 : 4;
    // Forms without both times have nothing to shift. Only the tag's opening is copied, so tags
    // nested inside it are still scanned.
    if (change ? numbers.size() < 2 : numbers.size() != 6 || at >= block.size() || block[at] != ')') {
      out += block.substr(i, 1 + name);
      i += 1 + name;
      continue;
    }
    std::int64_t t1 = numbers[first].first - late_ms;
    std::int64_t t2 = numbers[first + 1].first - late_ms;
    if (change) {
      // A change that is already over gets both times below zero. With \t(0,200) and 500 ms late,
      // the times are -500 and -300 and become (-500,-1).
      if (t2 <= 0) {
        t2 = -1;
        t1 = std::min<std::int64_t>(t1, -1);
      }
      out += fmt::format("\\t({},{}", t1, t2);
      // Scanning goes on right after the second time, so an acceleration and the style tags are
      // copied by the loop.
      i = numbers[1].second;
    } else {
      // \move(100,200,100,150,0,300) shown 200 ms late becomes a move with times -200 and 100,
      // already two thirds done; from 300 ms on it becomes \pos(100,150).
      out += t2 <= 0 ? fmt::format("\\pos({},{})", numbers[2].first, numbers[3].first)
                     : fmt::format("\\move({},{},{},{},{},{})", numbers[0].first, numbers[1].first,
                                   numbers[2].first, numbers[3].first, t1, t2);
      i = at + 1;
    }
  }
  return out;
}

}  // namespace

std::string continued_event_text(std::string_view text, double late) {
  const std::int64_t late_ms = RoundHalfAway<std::int64_t>(late * 1000);
  std::string out;
  out.reserve(text.size() + 16);
  bool karaoke = false;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      // An escaped character ("\{", "\N") is text, not a block.
      out += text.substr(i, 2);
      i += 2;
      continue;
    }
    if (text[i] != '{') {
      out += text[i++];
      continue;
    }
    // A block that is never closed runs to the end of the text.
    const std::size_t close = text.find('}', i);
    const std::size_t end = close == std::string_view::npos ? text.size() : close + 1;
    out += MovedBlock(text.substr(i, end - i), late_ms, karaoke);
    i = end;
  }
  // A karaoke syllable of no text and of negative length moves the fill of
  // every syllable after it that much earlier.
  if (karaoke) out.insert(0, fmt::format("{{\\k-{}}}", ass_centiseconds(late)));
  return out;
}

// Lines that are not events, such as headers and styles, are copied, so the result is a full
// script. Events outside the window, or whose times can't be read, are dropped. For a window of 10
// s to 20 s, an event from 8 s to 13 s becomes 0 s to 3 s with its text moved on by 2 s.
std::string chunk_caption_script(std::string_view script, double ws, double we) {
  std::string out;
  std::size_t at = 0;
  while (at < script.size()) {
    std::size_t end = script.find('\n', at);
    if (end == std::string_view::npos) end = script.size();
    std::string_view line = script.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 9 || !line.starts_with("Dialogue:")) {
      out += line;
      out += '\n';
      continue;
    }
    const std::string_view body = line.substr(9);
    // The first three commas end the layer, start and end fields.
    const std::size_t c1 = body.find(',');
    if (c1 == std::string_view::npos) continue;
    const std::size_t c2 = body.find(',', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    const std::size_t c3 = body.find(',', c2 + 1);
    if (c3 == std::string_view::npos) continue;
    const std::optional<double> start = parse_ass_clock(body.substr(c1 + 1, c2 - c1 - 1));
    const std::optional<double> stop = parse_ass_clock(body.substr(c2 + 1, c3 - c2 - 1));
    if (!start || !stop) continue;
    if (!(*start < we && ws < *stop)) continue;
    std::string rest(body.substr(c3 + 1));
    if (*start < ws) {
      // An event already showing when the chunk starts is shown from the
      // chunk's start, its animations where they were at that time.
      std::size_t text = 0;  // after the style, name, margins and effect
      int commas = 0;
      // Counts six commas and no more, because the text after them may hold commas of its own.
      // With fewer, the event's remainder is kept unchanged.
      for (std::size_t comma = rest.find(','); commas < 6 && comma != std::string::npos;
           comma = rest.find(',', text)) {
        text = comma + 1;
        ++commas;
      }
      if (commas == 6) {
        rest = rest.substr(0, text) + continued_event_text(std::string_view(rest).substr(text), ws - *start);
      }
    }
    // Only the start is clamped. An end beyond the window is harmless, as the chunk's frame limit
    // cuts the picture first.
    out += fmt::format("Dialogue:{},{},{},{}\n", body.substr(0, c1), ass_clock(std::max(*start - ws, 0.0)),
                       ass_clock(*stop - ws), rest);
  }
  return out;
}

std::vector<std::string> layer_step_args(const LayerGraph& graph, const std::string& output,
                                         double seconds, const EncodeSettings& settings) {
  std::vector<std::string> args = GraphArgs(graph, settings, true);
  for (std::string& arg : settings_encoder_args(settings)) args.push_back(std::move(arg));
  args.insert(args.end(), {"-an", "-t", FixedText(seconds, 3), output});
  return args;
}

// Cut by frame count rather than by seconds, so that rounding a time can't add or drop a frame
// where chunks are joined.
std::vector<std::string> chunk_step_args(const LayerGraph& graph, const std::string& output,
                                         std::uint64_t frames, const EncodeSettings& settings) {
  std::vector<std::string> args = GraphArgs(graph, settings, true);
  for (std::string& arg : settings_encoder_args(settings)) args.push_back(std::move(arg));
  args.insert(args.end(), {"-an", "-frames:v", std::to_string(frames), output});
  return args;
}

Result<void> compose_layers(const ComposeJob& job) {
  const double total_s = std::max(static_cast<double>(job.total_ms) / 1000.0, 0.1);
  // Copies supplied by the job are shared and stay with their owner; otherwise a set is made for
  // this call alone.
  if (job.copies != nullptr) return OnePass(job, total_s, *job.copies);
  // Removed when the pass ends, whatever way it ends.
  OverlayCopies copies(job.overlays, job.width, layers_length_ms(job.total_ms), job.segments_dir);
  return OnePass(job, total_s, copies);
}

Result<fs::path> compose_layer_chunk(const LayerChunkJob& c) {
  const ComposeJob& job = *c.compose;
  // Holds the copies when the job supplies none. It is declared here so that they live until
  // DrawChunk has returned.
  std::optional<OverlayCopies> own;
  OverlayCopies* copies = job.copies;
  if (copies == nullptr) {
    copies = &own.emplace(job.overlays, job.width, layers_length_ms(job.total_ms), job.segments_dir);
  }
  const ChunkedContext cx = TRY(ChunkContext(job, *copies));
  const ChunkWork work = TRY(PlanChunk(cx, c));
  return DrawChunk(cx, work, *job.settings, c.stop, std::max(c.copy_threads, 1u));
}

// The same floor as the 0.1 s used for total_s, so layer ends in milliseconds agree with the
// length in seconds.
std::uint64_t layers_length_ms(std::uint64_t total_ms) { return std::max<std::uint64_t>(total_ms, 100); }

// Shares the four copy threads among the chunks: one chunk gets 4, two get 2 each, three or more
// get 1 each. Zero chunks counts as one, which avoids a division by zero.
unsigned overlay_copy_threads(unsigned chunks_at_once) {
  return std::max(kCopyThreads / std::max(chunks_at_once, 1u), 1u);
}

}  // namespace rb
