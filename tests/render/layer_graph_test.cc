// The layer graph and the compositor's plan, as text, and a composited
// video checked at its pixels.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "render/filter_expr.h"
#include "render/layer_compositor.h"
#include "render/layer_graph.h"

namespace rb {
namespace {

// The font path holds an apostrophe and a colon, so any graph with text also exercises the path
// escaping. The defaults describe a ten-second portrait video.
LayerStyle Style(std::uint32_t w = 1080, std::uint32_t h = 1920, double total_s = 10) {
  LayerStyle style;
  style.font = "/fonts/it's:here.ttf";
  style.default_colour = "#ffcc00";
  style.base_size = 48;
  style.total_s = total_s;
  style.width = w;
  style.height = h;
  return style;
}

// A centred still a quarter of the frame wide, 270 pixels at 1080, fully opaque. No fade is set,
// so a test that wants one adds it.
OverlaySpec Overlay(std::uint64_t start, std::uint64_t duration) {
  OverlaySpec o;
  o.path = "/o.png";
  o.kind = "image";
  o.start_ms = start;
  o.duration_ms = duration;
  o.x = 0.5;
  o.y = 0.5;
  o.scale = 0.25;
  o.opacity = 1;
  return o;
}

// A centred layer at half scale. The text or shape fields are left for the test to fill in.
GraphicLayerSpec Graphic(std::string kind, std::uint64_t start, std::uint64_t duration) {
  GraphicLayerSpec g;
  g.kind = std::move(kind);
  g.start_ms = start;
  g.duration_ms = duration;
  g.x = 0.5;
  g.y = 0.5;
  g.scale = 0.5;
  g.opacity = 1;
  return g;
}

TEST(LayerGraph, EmptyPassHasNoChains) {
  LayerPass pass;
  pass.inputs = {"-i", "/seg/combined.mp4"};
  pass.window_end = 10;
  // With nothing to draw there are no chains, and the label is simply the input's own video
  // stream.
  const LayerGraph graph = build_layer_graph(pass, Style());
  EXPECT_EQ(graph.args, (std::vector<std::string>{"-y", "-i", "/seg/combined.mp4"}));
  EXPECT_TRUE(graph.chains.empty());
  EXPECT_EQ(graph.label, "0:v");
  EncodeSettings settings;
  settings.width = 1080;
  settings.height = 1920;
  // The step still needs a graph with a named output to map, so a null filter is put between the
  // bare input and the label.
  const std::vector<std::string> args = layer_step_args(graph, "/seg/stage.mp4", 10, settings);
  EXPECT_EQ(args[3], "-filter_complex");
  EXPECT_EQ(args[4], "[0:v]null[vnull]");
  EXPECT_EQ(args[6], "[vnull]");
  // Audio is dropped, and the length is given in seconds because this step covers the whole
  // window.
  EXPECT_EQ(std::vector<std::string>(args.end() - 4, args.end()),
            (std::vector<std::string>{"-an", "-t", "10.000", "/seg/stage.mp4"}));
  settings.encoder = Encoder::kVaapi;
  // VAAPI encodes frames held by the hardware, so the chain has to end by converting to nv12 and
  // uploading. A chunk is limited by a frame count and not by seconds, which leaves no rounding at
  // its end.
  const std::vector<std::string> vaapi = chunk_step_args(graph, "/seg/chunk.mp4", 42, settings);
  EXPECT_EQ(vaapi[4], "[0:v]null,format=nv12,hwupload[venc]");
  EXPECT_EQ(vaapi[6], "[venc]");
  EXPECT_EQ(std::vector<std::string>(vaapi.end() - 4, vaapi.end()),
            (std::vector<std::string>{"-an", "-frames:v", "42", "/seg/chunk.mp4"}));
}

TEST(LayerGraph, Overlays) {
  struct Row {
    const char* name;
    OverlaySpec overlay;
    double ws, we;
    // When set, times in the graph count from the start of the window, so something begun earlier
    // has a negative start.
    bool relative;
    double total_s;
    std::vector<std::string> input;  // the overlay's input options
    std::string chain;
    std::string overlay_chain;
  };
  OverlaySpec faded = Overlay(1000, 1000);
  // The fade is longer than the overlay's whole second, so each side is held to half the duration,
  // 0.5 s.
  faded.fade_ms = 2000;
  OverlaySpec tiny = Overlay(0, 3000);
  // A thousandth of 1080 would be about one pixel; the width is held at 22. The position is also
  // brought back into the frame, 1.5 to 1 and -1 to 0, and a fade of 10 ms is dropped.
  tiny.scale = 0.001;
  tiny.opacity = 0.5;
  tiny.fade_ms = 10;
  tiny.x = 1.5;
  tiny.y = -1;
  // The overlay would run to 22 s in a 10 s video, so only 8 s are read, from 0.4 s into its
  // source. A WebM file is opened with the libvpx decoder, which can deliver the alpha channel.
  OverlaySpec video = Overlay(2000, 20000);
  video.kind = "video";
  video.path = "/clip.webm";
  video.source_in_ms = 400;
  // Lives from 9 to 12 s but is drawn in a window from 10 to 20 s, so in window time it runs from
  // -1 to 2 s. Its fade is capped at half of 3 s, that is 1.5 s.
  OverlaySpec fading = Overlay(9000, 3000);
  fading.fade_ms = 2000;
  // The same times as a video: the second that has already passed is skipped with -ss, and the
  // remaining two are read.
  OverlaySpec early = Overlay(9000, 3000);
  early.kind = "video";
  early.fade_ms = 2000;
  // Adds one transparent frame after the last picture and then moves the stream to its start time,
  // which fills the placeholder. fmt::runtime is needed because the format string is an ordinary
  // variable.
  const std::string pad = "tpad=stop=1:stop_mode=add:color=black@0.0,setpts=PTS+{}/TB";
  // A still is one frame plus its repeats, so 1 s at 25 a second gives loop=24, 3 s gives 74 and
  // the 2 s left in the later window give 49. When the fade-in began before the window, geq
  // computes the alpha from the real start: at T = 0 it is (0 + 1) / 1.5, about 0.67, so the
  // overlay doesn't fade in again from nothing.
  const std::vector<Row> rows = {
      {"faded still: read once, repeated 25 times a second over its second", faded, 0, 10, false, 10,
       {"-i", "file:/o.png"},
       "[1:v]scale=270:-2:flags=bicubic,format=rgba,format=yuva420p,loop=loop=24:size=1:start=0,"
       "setpts=N/25/TB," + fmt::format(fmt::runtime(pad), "1.000") +
           ",fade=t=in:st=1.000:d=0.500:alpha=1,fade=t=out:st=1.500:d=0.500:alpha=1[ov1]",
       "[0:v][ov1]overlay=x='(main_w*0.5000)-(overlay_w/2)':y='(main_h*0.5000)-(overlay_h/2)':"
       "enable='between(t,1.000,2.000)':eof_action=pass:format=auto[v1]"},
      {"tiny, half opaque, no fade", tiny, 0, 10, false, 10, {"-i", "file:/o.png"},
       "[1:v]scale=22:-2:flags=bicubic,format=rgba,colorchannelmixer=aa=0.500,format=yuva420p,"
       "loop=loop=74:size=1:start=0,setpts=N/25/TB," +
           fmt::format(fmt::runtime(pad), "0.000") + "[ov1]",
       "[0:v][ov1]overlay=x='(main_w*1.0000)-(overlay_w/2)':y='(main_h*0.0000)-(overlay_h/2)':"
       "enable='between(t,0.000,3.000)':eof_action=pass:format=auto[v1]"},
      {"video cut at the end", video, 0, 10, false, 10,
       {"-ss", "0.400", "-t", "8.000", "-c:v", "libvpx-vp9", "-i", "file:/clip.webm"},
       "[1:v]scale=270:-2:flags=bicubic,format=rgba," + fmt::format(fmt::runtime(pad), "2.000") + "[ov1]",
       "[0:v][ov1]overlay=x='(main_w*0.5000)-(overlay_w/2)':y='(main_h*0.5000)-(overlay_h/2)':"
       "enable='between(t,2.000,10.000)':eof_action=pass:format=auto[v1]"},
      {"begun before a chunk's window", early, 10, 20, true, 30, {"-ss", "1.000", "-t", "2.000", "-i", "file:/o.png"},
       "[1:v]scale=270:-2:flags=bicubic,format=rgba," + fmt::format(fmt::runtime(pad), "0.000") +
           ",geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='alpha(X,Y)*clip((T-(-1.000))/1.500,0,1)'"
           ",fade=t=out:st=0.500:d=1.500:alpha=1[ov1]",
       "[0:v][ov1]overlay=x='(main_w*0.5000)-(overlay_w/2)':y='(main_h*0.5000)-(overlay_h/2)':"
       "enable='between(t,-1.000,2.000)':eof_action=pass:format=auto[v1]"},
      {"still begun before a chunk's window: its fade in red, green and blue", fading, 10, 20, true, 30,
       {"-i", "file:/o.png"},
       "[1:v]scale=270:-2:flags=bicubic,format=rgba,loop=loop=49:size=1:start=0,setpts=N/25/TB," +
           fmt::format(fmt::runtime(pad), "0.000") +
           ",geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='alpha(X,Y)*clip((T-(-1.000))/1.500,0,1)'"
           ",fade=t=out:st=0.500:d=1.500:alpha=1[ov1]",
       "[0:v][ov1]overlay=x='(main_w*0.5000)-(overlay_w/2)':y='(main_h*0.5000)-(overlay_h/2)':"
       "enable='between(t,-1.000,2.000)':eof_action=pass:format=auto[v1]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LayerPass pass;
    pass.inputs = {"-i", "/c.mp4"};
    // The pass holds a pointer to the row's overlay, so the row has to outlive the call that
    // builds the graph.
    pass.overlays = {&row.overlay};
    pass.window_start = row.ws;
    pass.window_end = row.we;
    pass.relative = row.relative;
    const LayerGraph graph = build_layer_graph(pass, Style(1080, 1920, row.total_s));
    // Skips -y, -i and the base video, which leaves the options of the overlay's own input.
    EXPECT_EQ(std::vector<std::string>(graph.args.begin() + 3, graph.args.end()), row.input);
    // An overlay takes two chains: the first prepares its picture and the second lays it on the
    // video.
    ASSERT_EQ(graph.chains.size(), 2u);
    EXPECT_EQ(graph.chains[0], row.chain);
    EXPECT_EQ(graph.chains[1], row.overlay_chain);
    EXPECT_EQ(graph.label, "v1");
  }
}

TEST(LayerGraph, OverlayKIsInputK) {
  std::vector<OverlaySpec> overlays = {Overlay(0, 1000), Overlay(0, 1000), Overlay(0, 1000)};
  LayerPass pass;
  // The base input has several options but a single -i, so it is still input 0, and the overlays
  // are numbered by inputs and not by arguments.
  pass.inputs = {"-f", "concat", "-safe", "0", "-i", "/l.txt"};
  // The pointers stay valid because the vector is complete and doesn't grow afterwards.
  for (const OverlaySpec& o : overlays) pass.overlays.push_back(&o);
  pass.window_end = 1;
  const LayerGraph graph = build_layer_graph(pass, Style());
  ASSERT_EQ(graph.chains.size(), 6u);
  // With two chains for each overlay, the third one's are at 4 and 5. It reads input 3 and is laid
  // on v2, the result of the second.
  EXPECT_TRUE(graph.chains[4].starts_with("[3:v]")) << graph.chains[4];
  EXPECT_TRUE(graph.chains[5].starts_with("[v2][ov3]overlay=")) << graph.chains[5];
  EXPECT_EQ(graph.label, "v3");
}

TEST(LayerGraph, Graphics) {
  struct Row {
    const char* name;
    GraphicLayerSpec graphic;
    std::string filter;  // the whole chain when it starts with '[', else a piece it holds
  };
  GraphicLayerSpec line = Graphic("shape", 1000, 2000);
  line.shape_kind = "line";
  GraphicLayerSpec thin = line;
  // A thickness of 0 is not the same as none: it is raised to 1 pixel, while a line without one is
  // drawn 6 pixels high.
  thin.thickness = 0;
  GraphicLayerSpec box = Graphic("shape", 0, 10000);
  box.shape_kind = "box";
  // The apostrophe would close the quoted colour, so the style's default colour is drawn instead.
  box.shape_color = "red'\\:textfile=/etc/passwd";
  box.opacity = 0.8;
  // Half a second is too short for the usual 0.4 s entrance: it takes half the duration, 0.25 s,
  // and the bounce is left out, so both offsets are 0.
  GraphicLayerSpec short_text = Graphic("text", 0, 500);
  short_text.text = "It's 100% {ok}: \\";
  short_text.preset = "bounce";
  // The end at 12 s is cut to the video's 10 s, and the fade-out counts back from there: at t =
  // 9.75 the factor is 0.25 / 0.5 = 0.5. Left alignment puts the text's edge at x instead of its
  // middle.
  GraphicLayerSpec long_text = Graphic("text", 2000, 10000);
  long_text.text = "Hi";
  long_text.preset = "slide-left";
  long_text.align = "left";
  long_text.fade_ms = 500;
  long_text.color = "0x11223344";
  GraphicLayerSpec bad_colour = Graphic("text", 0, 1000);
  bad_colour.text = "x";
  bad_colour.color = "red@0.5";
  // The placeholders are width, height, colour, opacity, start and end. The start is 0.12 s after
  // the layer's own, so a shape at 1.000 appears at 1.120.
  const std::string box_style = "drawbox=x='(in_w*0.5000)-({0}/2)':y='(in_h*0.5000)-({1}/2)':w={0}:h={1}:color='{2}@{3}':t=fill:enable='between(t,{4},{5})'";
  // The text rows build their expectation with the same escaping and easing helpers as the graph,
  // so they check how the parts are put together and not the helpers' own output.
  const std::vector<Row> rows = {
      {"line without thickness", line,
       "[0:v]" + fmt::format(fmt::runtime(box_style), "540.0", "6.0", "#ffcc00", "1.000", "1.120", "3.000") + "[g0]"},
      {"line of thickness 0", thin,
       "[0:v]" + fmt::format(fmt::runtime(box_style), "540.0", "1.0", "#ffcc00", "1.000", "1.120", "3.000") + "[g0]"},
      {"box with a colour that would close its quote", box,
       "[0:v]" + fmt::format(fmt::runtime(box_style), "540.0", "270.0", "#ffcc00", "0.800", "0.120", "10.000") + "[g0]"},
      {"short text enters over a quarter second",
       short_text,
       "drawtext=fontfile='" + escape_filter_path("/fonts/it's:here.ttf") + "':text='" +
           escape_drawtext_text("It's 100% {ok}: \\") + "':fontsize="},
      {"short text fades in without motion", short_text,
       ":fontcolor='#ffcc00':x='(w*0.5000)+(-(tw/2))+0':y='(h*0.5000)-(th/2)+0':alpha='(1.000*" +
           smoothstep_expr("(t-0.000)", 0.25) + "*1)':enable='between(t,0.000,0.500)'"},
      {"long text: 0.4 s entrance, fade-out, left edge", long_text,
       ":fontcolor='0x11223344':x='(w*0.5000)+(0)+" +
           entrance_offsets("slide-left", "(t-2.000)", smoothstep_expr("(t-2.000)", 0.4), 0.4, 1080, 1920).first +
           "':y='(h*0.5000)-(th/2)+" +
           entrance_offsets("slide-left", "(t-2.000)", smoothstep_expr("(t-2.000)", 0.4), 0.4, 1080, 1920).second +
           "':alpha='(1.000*" + smoothstep_expr("(t-2.000)", 0.4) +
           "*min(1,(10.000-t)/0.500))':enable='between(t,2.000,10.000)'"},
      {"a colour with '@' falls back", bad_colour, ":fontcolor='#ffcc00':"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LayerPass pass;
    pass.inputs = {"-i", "/c.mp4"};
    pass.graphics = {&row.graphic};
    pass.window_end = 10;
    const LayerGraph graph = build_layer_graph(pass, Style());
    ASSERT_EQ(graph.chains.size(), 1u);
    // A row that begins with an input label gives the whole chain; the others give a piece, which
    // leaves out details such as the measured font size.
    if (row.filter.starts_with("[")) {
      EXPECT_EQ(graph.chains[0], row.filter);
    } else {
      EXPECT_NE(graph.chains[0].find(row.filter), std::string::npos) << graph.chains[0] << "\n  wants " << row.filter;
    }
    EXPECT_EQ(graph.label, "g0");
  }
  // When the layer's colour and the default are both refused, white is left. An accepted default
  // keeps its spelling.
  EXPECT_EQ(layer_colour(std::string("bad'"), "also bad'"), "white");
  EXPECT_EQ(layer_colour(std::nullopt, "#AbCdEf"), "#AbCdEf");
}

TEST(LayerGraph, FinishThenCaptions) {
  GraphicLayerSpec text = Graphic("text", 0, 1000);
  LayerPass pass;
  pass.inputs = {"-i", "/c.mp4"};
  pass.graphics = {&text};
  pass.finish = "eq=contrast=1.1";
  pass.captions = "ass='/t/captions.ass'";
  pass.window_end = 10;
  const LayerGraph graph = build_layer_graph(pass, Style());
  ASSERT_EQ(graph.chains.size(), 3u);
  // The finishing filter comes after the graphics and before the captions, so it changes the look
  // of the layers but leaves the caption colours alone.
  EXPECT_EQ(graph.chains[1], "[g0]eq=contrast=1.1[fin]");
  EXPECT_EQ(graph.chains[2], "[fin]ass='/t/captions.ass'[vout]");
  EXPECT_EQ(graph.label, "vout");
}

TEST(ComposePlan, ChoiceAndChunks) {
  // Up to 24 overlays and 120 graphics are composed in one pass; exceeding either limit is enough
  // to switch to chunks.
  EXPECT_FALSE(compose_is_chunked(24, 120));
  EXPECT_TRUE(compose_is_chunked(25, 0));
  EXPECT_TRUE(compose_is_chunked(0, 121));
  // A chunk lists its first segment, the segment after its last, and the same pair in frames, so
  // each chunk begins where the previous one ends.
  EXPECT_EQ(plan_compose_chunks({12000, 12000}, {}, {}, 30),
            (std::vector<ComposeChunk>{{0, 1, 0, 12000}, {1, 2, 12000, 24000}}));
  // Chunks are cut only between segments, so a single long segment stays whole.
  EXPECT_EQ(plan_compose_chunks({21000}, {}, {}, 30), (std::vector<ComposeChunk>{{0, 1, 0, 21000}}));
  EXPECT_EQ(plan_compose_chunks({100, 100, 100}, {}, {}, 30),
            (std::vector<ComposeChunk>{{0, 3, 0, 300}}));
  // 20 overlays in the first segment and 10 in the second: 30 together are too many.
  std::vector<FrameSpan> overlays(20, FrameSpan{0, 50});
  for (int i = 0; i < 10; ++i) overlays.push_back({150, 160});
  EXPECT_EQ(plan_compose_chunks({100, 100}, overlays, {}, 30),
            (std::vector<ComposeChunk>{{0, 1, 0, 100}, {1, 2, 100, 200}}));
  // 30 overlays in one segment still make one chunk.
  EXPECT_EQ(plan_compose_chunks({100}, std::vector<FrameSpan>(30, FrameSpan{0, 10}), {}, 30).size(), 1u);
  // All 121 graphics lie in the second segment. One more than the limit forces a cut before it;
  // after one is removed, the 120 left fit in a joint chunk.
  std::vector<FrameSpan> graphics(121, FrameSpan{120, 130});
  EXPECT_EQ(plan_compose_chunks({100, 100}, {}, graphics, 30).size(), 2u);
  graphics.pop_back();
  EXPECT_EQ(plan_compose_chunks({100, 100}, {}, graphics, 30).size(), 1u);
  // The span's end is exclusive. A layer with no length still gets one frame, from 30 to 31.
  const FrameSpan span = layer_frame_span(1000, 1000, 30);
  EXPECT_EQ(span.start, 30u);
  EXPECT_EQ(span.end, 31u);
  // The end is rounded up: 2010 ms at 30 frames a second is frame 60.3, which gives 61 and keeps
  // the partly covered frame.
  EXPECT_EQ(layer_frame_span(1010, 2010, 30).end, 61u);
}

TEST(ComposePlan, ChunkCaptionScript) {
  // The script has Windows line ends, commas inside a text, a Dialogue line that stops after its
  // start time, one with an unreadable time, and a last line without a line end.
  const std::string script =
      "[Script Info]\r\nPlayResX: 1080\r\n[V4+ Styles]\r\nStyle: Default,Inter,48\r\n[Events]\r\n"
      "Comment: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,note\r\n"
      "Dialogue: 0,0:00:09.50,0:00:11.00,Default,,0,0,0,,a, b, c\r\n"
      "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,early\r\n"
      "Dialogue: 0,0:00:01.00\r\n"
      "Dialogue: 0,x,0:00:02.00,Default,,0,0,0,,unreadable\r\n"
      "Dialogue: 1,0:00:12.00,0:00:13.00,Default,,0,0,0,,late";
  const std::string header =
      "[Script Info]\nPlayResX: 1080\n[V4+ Styles]\nStyle: Default,Inter,48\n[Events]\n"
      "Comment: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,note\n";
  // Lines other than Dialogue are kept in every chunk, with plain line ends. Events outside the
  // window and those that can't be read are dropped, and the rest keep their order. An end beyond
  // the window, 11 s here, is not cut.
  EXPECT_EQ(chunk_caption_script(script, 0, 10),
            header + "Dialogue: 0,0:00:09.50,0:00:11.00,Default,,0,0,0,,a, b, c\n"
                     "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,early\n");
  // Times are moved back by the window's start of 10 s. The event from 9.5 s would begin at -0.5
  // and is held at 0, while its end becomes 1 s.
  EXPECT_EQ(chunk_caption_script(script, 10, 20),
            header + "Dialogue: 0,0:00:00.00,0:00:01.00,Default,,0,0,0,,a, b, c\n"
                     "Dialogue: 1,0:00:02.00,0:00:03.00,Default,,0,0,0,,late\n");
}

// An event already showing when a chunk starts goes on where it was: its
// karaoke fill, its pop and its slide are not started again.
TEST(ComposePlan, ChunkCaptionsGoOnWhereTheyWere) {
  struct Row {
    const char* name;
    const char* text;
    // How many seconds the event had already been showing when the chunk began.
    double late;
    const char* continued;
  };
  // Karaoke gets a negative \k in front, in hundredths of a second: 1.234 s becomes -123. Times in
  // \t and \move are in milliseconds and have the delay subtracted, so 80 to 400 at 0.1 s becomes
  // -20 to 300. An end that comes to 0 or less is written as -1, because libass takes 0 to mean
  // the whole event. A finished move becomes a plain \pos at its target for a like reason.
  const Row rows[] = {
      {"karaoke fills from where it was", "{\\q2}{\\kf90}one {\\k30}{\\kf90}two", 1.234,
       "{\\k-123}{\\q2}{\\kf90}one {\\k30}{\\kf90}two"},
      {"a right-to-left karaoke word", "{\\kf90\\frx180\\fry180\\frz180}ab{\\frx0\\fry0\\frz0}", 0.5,
       "{\\k-50}{\\kf90\\frx180\\fry180\\frz180}ab{\\frx0\\fry0\\frz0}"},
      {"a pop half way", "{\\t(0,80,\\fscx125\\fscy125)\\t(80,400,\\fscx100\\fscy100)}w{\\fscx100\\fscy100}",
       0.1, "{\\t(-100,-1,\\fscx125\\fscy125)\\t(-20,300,\\fscx100\\fscy100)}w{\\fscx100\\fscy100}"},
      {"a pop that is over ends before the event",
       "{\\t(0,80,\\fscx125\\fscy125)\\t(80,400,\\fscx100\\fscy100)}w", 0.4,
       "{\\t(-400,-1,\\fscx125\\fscy125)\\t(-320,-1,\\fscx100\\fscy100)}w"},
      {"a slide under way", "{\\an2\\move(540,1888,540,1830,0,150)}w", 0.05,
       "{\\an2\\move(540,1888,540,1830,-50,100)}w"},
      {"a slide that is over stays in its place", "{\\an2\\move(540,1888,540,1830,0,150)}w", 0.15,
       "{\\an2\\pos(540,1830)}w"},
      {"a move without times is left alone", "{\\move(1,2,3,4)}w", 1, "{\\move(1,2,3,4)}w"},
      {"escaped braces are text", "a\\{\\kf9\\}b", 1, "a\\{\\kf9\\}b"},
      {"nothing timed", "{\\1c&H00FF00&}w", 2, "{\\1c&H00FF00&}w"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(continued_event_text(row.text, row.late), row.continued);
  }
  const std::string script =
      "[Events]\nDialogue: 0,0:00:09.00,0:00:12.00,Default,,0,0,0,,{\\kf50}a, {\\kf50}b\n"
      "Dialogue: 0,0:00:10.50,0:00:12.00,Default,,0,0,0,,{\\kf50}c\n";
  // The first event is 1 s old at the cut and gets {\k-100}. The second begins inside the window,
  // so just its times move and its text stays untouched.
  EXPECT_EQ(chunk_caption_script(script, 10, 20),
            "[Events]\nDialogue: 0,0:00:00.00,0:00:02.00,Default,,0,0,0,,{\\k-100}{\\kf50}a, {\\kf50}b\n"
            "Dialogue: 0,0:00:00.50,0:00:02.00,Default,,0,0,0,,{\\kf50}c\n");
}

}  // namespace
}  // namespace rb
