/*
 * Checks how a render job written as JSON is read into RenderRequest, and the exact sentence given
 * when a job is refused. The table-driven tests start from one valid base job, change it with
 * small edits, wrap it as the `req` argument and hand it to read_render_request_arg. The same
 * arguments then go through a freshly registered command table, so that direct reading and the
 * dispatcher's reading are held to the same outcome. Further tests cover the full wording of the
 * sentences, keys written twice, and scene lists read on their own.
 */
#include "render_model/render_request.h"

#include <functional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/command_table.h"
#include "render_model/commands.h"

namespace rb {
namespace {

// A complete job with one minimal scene; rows change it by JSON pointer.
Json BaseJob() {
  // Each call parses a new job, so edits made for one row cannot reach the next. The caption gives
  // twelve keys and leaves out `animation` and `direction`, which lets the reading tests see the
  // defaults of those two.
  return *ParseJson(R"({
    "fps": 30, "width": 1920, "height": 1080, "outPath": "out.mp4",
    "scenes": [{"visualKind": "image", "durationMs": 4000}],
    "caption": {"enabled": true, "font": "Inter", "size": 48, "color": "#ffffff",
                "outlineColor": "#000000", "outlineSize": 2, "position": "bottom",
                "wordsPerCaption": 3, "highlightCurrentWord": true, "highlightStyle": "color",
                "highlightColor": "#ffcc00", "highlightBgColor": "#000000"}
  })");
}

// One change to the base job. A nullptr value and the text "null" are different cases: the first
// takes the key away, the second leaves it present with a JSON null, and the reader may treat the
// two differently.
struct Edit {
  const char* pointer;  // "" is the whole job
  const char* value;    // JSON text; nullptr removes the key
};

// Edits run in list order on the same job, so a later one sees the result of those before it. An
// empty list gives the base job unchanged, which is what the "minimal scene" row uses.
Json Apply(const std::vector<Edit>& edits) {
  Json job = BaseJob();
  for (const Edit& edit : edits) {
    const Json::json_pointer pointer(edit.pointer);
    if (edit.value == nullptr) {
      // Removal goes through the parent, because erase takes the last part of the pointer as a key
      // there. For "/scenes/0/durationMs" the parent is "/scenes/0" and the erased key is
      // `durationMs`. The parent must exist, since at() throws on a path that does not resolve.
      job.at(pointer.parent_pointer()).erase(pointer.back());
    } else {
      auto value = ParseJson(edit.value);
      // Reports a row whose value is not valid JSON together with its text. The ASSERT form is not
      // possible here, as it needs a function that returns void.
      EXPECT_TRUE(value.has_value()) << edit.value;
      // Indexing by pointer adds a missing object key, so "/scenes/0/kenBurns" can be set although
      // the base scene has no such key. The empty pointer refers to the root, so assigning through
      // it replaces the whole job; rows use this to pass a string or a positional array as `req`.
      job[pointer] = *value;
    }
  }
  return job;
}

// Puts the job under `req`, the key from which the render commands here take their request.
Json Arguments(Json job) {
  Json args = Json::object();
  args["req"] = std::move(job);
  return args;
}

// Builds the sentence around a reason, so rows need to state just the part that differs. With
// "render_check" and "missing field `fps`" it gives "invalid args `req` for command
// `render_check`: missing field `fps`". The argument name is fixed to `req`, so the scene list
// test spells out its own sentence for `scenes`.
std::string Rejection(std::string_view command, std::string_view reason) {
  return "invalid args `req` for command `" + std::string(command) + "`: " + std::string(reason);
}

// The command table's own argument reading, with this subsystem's checkers bound.
Result<Args> ReadThroughTable(std::string_view command, Json arguments) {
  // The table is local and registered again on each call, so no registration state carries over
  // between rows. It has to outlive the ReadArgs call below, which works on the entry found in it.
  CommandTable table;
  RegisterRenderModelCommands(table);
  const CommandEntry* entry = table.Find(command);
  EXPECT_NE(entry, nullptr);
  CommandCall call;
  call.name = std::string(command);
  call.payload = std::move(arguments);
  return table.ReadArgs(*entry, call);
}

// A refused job: the edits that spoil it and the reason expected after the command prefix. The
// name appears in the failure trace.
struct ErrorRow {
  const char* name;
  std::vector<Edit> edits;
  const char* reason;
};

// Pins which fault is reported, and in what words, for jobs that must not be read. Matching the
// whole message also fixes the order of checks when a job has more than one fault.
TEST(RenderRequestReader, Refusals) {
  // With several faults, wrong values come before absent fields: without `fps` and with a text
  // `width`, the width is reported. Wrong values go in byte order of their keys, so `audioClips`
  // precedes `width`; absent fields go in field order, so `fps` precedes `caption`. For short
  // positional arrays the length reported is the slot of the first required value lacking, not the
  // array's size: [null, "video"] gives 4, because slots 2 and 3 have defaults and slot 4 is
  // `durationMs`. Arrays that are too long report their real size.
  const ErrorRow rows[] = {
      // The request.
      {"caption absent", {{"/caption", nullptr}}, "missing field `caption`"},
      {"fps float", {{"/fps", "30.0"}}, "invalid type: floating point `30.0`, expected u32"},
      {"fps exponent", {{"/fps", "3e1"}}, "invalid type: floating point `30.0`, expected u32"},
      {"width negative", {{"/width", "-1"}}, "invalid value: integer `-1`, expected u32"},
      {"width too large", {{"/width", "4294967296"}},
       "invalid value: integer `4294967296`, expected u32"},
      {"loudness integer", {{"/loudness", "1"}}, "invalid type: integer `1`, expected a boolean"},
      {"outPath null", {{"/outPath", "null"}}, "invalid type: null, expected a string"},
      {"silentScenes null", {{"/silentScenes", "null"}}, "invalid type: null, expected a sequence"},
      {"silentScenes float", {{"/silentScenes", "[1, 2.5]"}},
       "invalid type: floating point `2.5`, expected u32"},
      {"scenes null", {{"/scenes", "null"}}, "invalid type: null, expected a sequence"},
      {"caption null", {{"/caption", "null"}}, "invalid type: null, expected struct CaptionSpec"},
      {"look strength string", {{"/look", R"({"strength": "x"})"}},
       "invalid type: string \"x\", expected f64"},
      {"two faulty keys: byte order", {{"/width", "\"w\""}, {"/audioClips", "3"}},
       "invalid type: integer `3`, expected a sequence"},
      {"faulty key before absent field", {{"/fps", nullptr}, {"/width", "\"w\""}},
       "invalid type: string \"w\", expected u32"},
      {"two absent fields: table order", {{"/fps", nullptr}, {"/caption", nullptr}},
       "missing field `fps`"},
      {"req string", {{"", R"("job")"}}, "invalid type: string \"job\", expected struct RenderRequest"},
      {"req five values", {{"", R"([30, 1920, 1080, "o.mp4", []])"}},
       "invalid length 5, expected struct RenderRequest with 17 elements"},
      {"req eighteen values",
       {{"", R"([30, 1920, 1080, "o.mp4", [],
                 [false, "f", 1, "c", "o", 1, "p", 1, false, "s", "h", "b"],
                 null, [], [], null, [], [], [], null, [], false, null, 0])"}},
       "invalid length 18, expected fewer elements in array"},
      {"caption too short", {{"/caption", "[true]"}},
       "invalid length 1, expected struct CaptionSpec with 14 elements"},
      // The scene.
      {"scene not a record", {{"/scenes/0", "4"}}, "invalid type: integer `4`, expected struct RenderScene"},
      {"scene empty", {{"/scenes/0", "{}"}}, "missing field `visualKind`"},
      {"scene only visualKind", {{"/scenes/0/durationMs", nullptr}}, "missing field `durationMs`"},
      {"scene duration float", {{"/scenes/0/durationMs", "4000.0"}},
       "invalid type: floating point `4000.0`, expected u64"},
      {"scene duration negative", {{"/scenes/0/durationMs", "-1"}},
       "invalid value: integer `-1`, expected u64"},
      {"kenBurns without both zooms", {{"/scenes/0/kenBurns", "{}"}}, "missing field `startZoom`"},
      {"kenBurns wrong kind", {{"/scenes/0/kenBurns", "true"}},
       "invalid type: boolean `true`, expected struct KenBurnsSpec"},
      {"camera key missing y", {{"/scenes/0/kenBurns", R"({"startZoom":1,"endZoom":1,"keys":[{"ms":0,"zoom":1,"x":0}]})"}},
       "missing field `y`"},
      {"words null", {{"/scenes/0/words", "null"}}, "invalid type: null, expected a sequence"},
      {"word without endMs", {{"/scenes/0/words", R"([{"word":"hi","startMs":0}])"}},
       "missing field `endMs`"},
      {"word wrong kind", {{"/scenes/0/words", R"(["hi"])"}},
       "invalid type: string \"hi\", expected struct WordTiming"},
      {"board video w float",
       {{"/scenes/0/overlays", R"([{"path":"b.mp4","startMs":0,"endMs":1,"x":0,"y":0,"w":1.5,"h":1}])"}},
       "invalid type: floating point `1.5`, expected u32"},
      {"board video missing h",
       {{"/scenes/0/overlays", R"([{"path":"b.mp4","startMs":0,"endMs":1,"x":0,"y":0,"w":1}])"}},
       "missing field `h`"},
      {"transition only kind", {{"/scenes/0/transition", R"({"kind":"whip"})"}},
       "missing field `durationMs`"},
      {"lightIn only kind", {{"/scenes/0/lightIn", R"({"kind":"flash"})"}},
       "missing field `strength`"},
      {"graphic only template", {{"/scenes/0/graphic", R"({"template":"stat"})"}},
       "missing field `text`"},
      {"origin null", {{"/scenes/0/origin", "null"}}, "invalid type: null, expected a string"},
      {"mark missing untilMs",
       {{"/scenes/0/marks", R"([{"path":"m.png","x":0,"y":0,"w":0.2,"startMs":0}])"}},
       "missing field `untilMs`"},
      {"atmosphere missing opacity",
       {{"/scenes/0/atmosphere", R"({"path":"a.mp4","loopMs":1,"offsetMs":0})"}},
       "missing field `opacity`"},
      {"positional scene two elements", {{"/scenes/0", R"([null, "video"])"}},
       "invalid length 4, expected struct RenderScene with 18 elements"},
      {"positional scene nineteen elements",
       {{"/scenes/0", R"([null,"video",0,false,1000,null,null,[],null,0,null,null,false,0.0,[],[],null,"",1])"}},
       "invalid length 19, expected fewer elements in array"},
      // Sound, layers and captions.
      {"narration empty", {{"/narration", "{}"}}, "missing field `path`"},
      {"narration string", {{"/narration", R"("v.wav")"}},
       "invalid type: string \"v.wav\", expected struct NarrationSpec"},
      {"gain only endMs", {{"/narration", R"({"path":"v.wav","gains":[{"endMs":5}]})"}},
       "missing field `startMs`"},
      {"gain without gain", {{"/narration", R"({"path":"v.wav","gains":[{"startMs":0,"endMs":5}]})"}},
       "missing field `gain`"},
      {"narration clip origin null",
       {{"/narrationClips", R"([{"path":"c.wav","startMs":0,"origin":null}])"}},
       "invalid type: null, expected a string"},
      {"music without volume", {{"/music", R"({"path":"bed.mp3"})"}}, "missing field `volume`"},
      {"music as an empty array", {{"/music", "[]"}},
       "invalid length 0, expected struct MusicSpec with 4 elements"},
      {"audio clip only path", {{"/audioClips", R"([{"path":"a.wav"}])"}}, "missing field `startMs`"},
      {"audio clip without duration", {{"/audioClips", R"([{"path":"a.wav","startMs":0,"volume":1}])"}},
       "missing field `durationMs`"},
      {"sfx empty", {{"/sfx", "{}"}}, "missing field `volume`"},
      {"sfx cues null", {{"/sfx", R"({"volume":1,"cues":null})"}},
       "invalid type: null, expected a sequence"},
      {"cue looped text", {{"/sfx", R"({"volume":1,"cues":[{"file":"w.wav","startMs":0,"looped":"yes"}]})"}},
       "invalid type: string \"yes\", expected a boolean"},
      {"cue startMs float", {{"/sfx", R"({"volume":1,"cues":[{"file":"w.wav","startMs":1200.0}]})"}},
       "invalid type: floating point `1200.0`, expected u64"},
      {"cue durationMs text", {{"/sfx", R"({"volume":1,"cues":[{"file":"w.wav","startMs":0,"durationMs":"x"}]})"}},
       "invalid type: string \"x\", expected u64"},
      {"overlay without kind",
       {{"/overlays", R"([{"path":"o.png","startMs":0,"durationMs":1,"x":0,"y":0,"scale":1,"opacity":1}])"}},
       "missing field `kind`"},
      {"graphic layer thickness float",
       {{"/graphics", R"([{"kind":"shape","startMs":0,"durationMs":1,"preset":"p","x":0,"y":0,"scale":1,"opacity":1,"thickness":2.5}])"}},
       "invalid type: floating point `2.5`, expected u32"},
      {"graphic layer thickness too large",
       {{"/graphics", R"([{"kind":"shape","startMs":0,"durationMs":1,"preset":"p","x":0,"y":0,"scale":1,"opacity":1,"thickness":4294967296}])"}},
       "invalid value: integer `4294967296`, expected u32"},
      {"caption only enabled", {{"/caption", R"({"enabled":false})"}}, "missing field `font`"},
      {"caption size negative", {{"/caption/size", "-1"}}, "invalid value: integer `-1`, expected u32"},
      {"key spelled otherwise", {{"/penClips", R"([{"path":"pen.wav","startMS":0,"volume":1}])"}},
       "missing field `startMs`"},
      {"pen clips element null", {{"/penClips", "[null]"}},
       "invalid type: null, expected struct PenClipSpec"},
      {"pen clips null", {{"/penClips", "null"}}, "invalid type: null, expected a sequence"},
      {"positional pen clip short", {{"/penClips", R"([["pen.wav", 500]])"}},
       "invalid length 3, expected struct PenClipSpec with 4 elements"},
      {"positional pen clip long", {{"/penClips", R"([["pen.wav", 500, 0, 0.7, 1]])"}},
       "invalid length 5, expected fewer elements in array"},
      {"positional audio clip short", {{"/audioClips", R"([["a.wav", 0, 1000]])"}},
       "invalid length 4, expected struct AudioClipSpec with 7 elements"},
      {"positional cue with integer for looped",
       {{"/sfx", R"({"volume":1,"cues":[["w.wav", 0, 0, null, 0, 1.0, 0, 1]]})"}},
       "invalid type: integer `1`, expected a boolean"},
  };
  for (const ErrorRow& row : rows) {
    // Adds the row name to failures reported inside this iteration, since the assertions below are
    // shared by all rows.
    SCOPED_TRACE(row.name);
    // Kept const and used for both readings. ReadThroughTable takes its arguments by value, so it
    // gets a copy and this one stays intact.
    const Json args = Arguments(Apply(row.edits));
    auto read = read_render_request_arg("render_check", args);
    // A job that is wrongly accepted has no error to compare, so the test stops here before
    // error() is used. That also ends the loop, and later rows are not run.
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, Rejection("render_check", row.reason));
    // The dispatcher's argument reading refuses the job with the same sentence.
    auto through_table = ReadThroughTable("render_check", args);
    // The same guard for the table's result, needed before its error is read below.
    ASSERT_FALSE(through_table.has_value());
    EXPECT_EQ(through_table.error().message, Rejection("render_check", row.reason));
  }
}

// Compares against sentences written out in full instead of built by Rejection, so a mistake in
// that helper cannot hide a changed wording. It also uses two command names, which shows that the
// name given by the caller ends up in the message.
TEST(RenderRequestReader, Sentences) {
  auto without_caption = read_render_request_arg("render_video", Arguments(Apply({{"/caption", nullptr}})));
  ASSERT_FALSE(without_caption.has_value());
  EXPECT_EQ(without_caption.error().message,
            "invalid args `req` for command `render_video`: missing field `caption`");

  // With no `req` at all, the usual prefix is followed by a second sentence that names the command
  // again and the key it lacks. This differs from the "missing field" wording used for keys inside
  // the job.
  auto without_req = read_render_request_arg("render_check", Json::object());
  ASSERT_FALSE(without_req.has_value());
  EXPECT_EQ(without_req.error().message,
            "invalid args `req` for command `render_check`: command render_check missing "
            "required key req");
  auto through_table = ReadThroughTable("render_check", Json::object());
  ASSERT_FALSE(through_table.has_value());
  // Compared with the direct reader's message, not a literal, so the two paths cannot drift apart
  // in this case.
  EXPECT_EQ(through_table.error().message, without_req.error().message);

  // Arguments the table has read come to the same job.
  auto args = ReadThroughTable("render_video", Arguments(BaseJob()));
  ASSERT_TRUE(args.has_value()) << args.error().message;
  // Passes the Args returned by the table instead of raw JSON. A single field is then checked,
  // enough to show that the job arrived; the field by field checks are in the Reads test.
  auto from_args = read_render_request_arg("render_video", *args);
  ASSERT_TRUE(from_args.has_value()) << from_args.error().message;
  EXPECT_EQ(from_args->width, 1920u);
  // Empty Args hold no request, and the reader must answer with an error instead of a default job.
  EXPECT_FALSE(read_render_request_arg("render_video", Args()).has_value());
}

// Both `fps` and `caption` first appear with a value that would be refused: 30.0 is a floating
// point number where u32 is expected, and ["x"] is no valid caption. The read succeeds only if
// those earlier values are dropped unchecked and the later ones are used.
TEST(RenderRequestReader, KeyWrittenTwiceCountsOnceWithLastValue) {
  auto parsed = ParseJson(R"({"req":{"fps":30.0,"width":1,"height":1,"outPath":"o",
      "scenes":[],"caption":["x"],"fps":24,"caption":[true,"f",1,"c","o",1,"p",1,false,"s","h","b"]}})");
  ASSERT_TRUE(parsed.has_value());
  auto read = read_render_request_arg("render_check", *parsed);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->fps, 24u);
  // The font is the second slot of the positional caption. Its twelve values leave the last two of
  // the fourteen slots to their defaults.
  EXPECT_EQ(read->caption.font, "f");
}

// An accepted job with the checks to run on the result. An ASSERT inside `check` leaves just that
// function, so the loop still goes on to the table reading and to later rows.
struct GoodRow {
  const char* name;
  std::vector<Edit> edits;
  std::function<void(const RenderRequest&)> check;
};

// The counterpart of Refusals: jobs that must be read, with the defaults filled in and values kept
// as written. The rows also mark where checking stops, since unknown keys, negative volumes and
// unfamiliar names are let through.
TEST(RenderRequestReader, Reads) {
  // Null counts as absent for optional parts such as `music`, `narration` and `kenBurns`, whereas
  // Refusals expects an error for null in a list or in a plain string such as `origin`. Integers
  // are taken where a floating point number is expected, so strength 2 reads as 2.0, but 30.0 is
  // refused for a u32. The largest width, 4294967295, is one below the value that Refusals expects
  // to be rejected. Silent scenes [3, 0, 3] keep both their order and their duplicate.
  const GoodRow rows[] = {
      {"six required keys", {{"/scenes", "[]"}},
       [](const RenderRequest& r) {
         EXPECT_EQ(r.fps, 30u);
         EXPECT_EQ(r.height, 1080u);
         EXPECT_EQ(r.out_path, "out.mp4");
         EXPECT_TRUE(r.scenes.empty());
         // These parts are optional values, so leaving them out must give no value, not a part
         // filled with defaults. The "look empty" row shows the other case, where {} does give a
         // look.
         EXPECT_FALSE(r.narration || r.music || r.sfx || r.look);
         EXPECT_TRUE(r.narration_clips.empty() && r.silent_scenes.empty() && r.overlays.empty() &&
                     r.graphics.empty() && r.audio_clips.empty() && r.pen_clips.empty());
         EXPECT_FALSE(r.loudness);
         // The base caption has no `animation` or `direction`, so these two values come from the
         // reader's defaults.
         EXPECT_EQ(r.caption.animation, "none");
         EXPECT_EQ(r.caption.direction, "auto");
         EXPECT_EQ(r.caption.highlight_bg_color, "#000000");
         EXPECT_EQ(r.caption.words_per_caption, 3u);
       }},
      {"largest width", {{"/width", "4294967295"}},
       [](const RenderRequest& r) { EXPECT_EQ(r.width, 4294967295u); }},
      {"music null", {{"/music", "null"}}, [](const RenderRequest& r) { EXPECT_FALSE(r.music); }},
      {"look empty", {{"/look", "{}"}},
       [](const RenderRequest& r) {
         // Guards the dereference below: an empty object has to count as a present look whose
         // fields take defaults.
         ASSERT_TRUE(r.look);
         EXPECT_EQ(r.look->strength, 1.0);
         EXPECT_FALSE(r.look->grade || r.look->finish);
       }},
      {"look strength integer", {{"/look", R"({"grade":"teal","strength":2})"}},
       [](const RenderRequest& r) {
         EXPECT_EQ(r.look->strength, 2.0);
         EXPECT_EQ(r.look->grade, "teal");
       }},
      {"unknown keys anywhere",
       {{"/version", "3"}, {"/scenes/0/version", R"({"a":[1]})"}, {"/caption/version", "null"}},
       [](const RenderRequest& r) { EXPECT_EQ(r.scenes.size(), 1u); }},
      {"silent scenes as written", {{"/silentScenes", "[3, 0, 3]"}},
       [](const RenderRequest& r) { EXPECT_EQ(r.silent_scenes, (std::vector<std::uint32_t>{3, 0, 3})); }},
      {"req as six values",
       {{"", R"([24, 640, 360, "o.mp4", [],
                 [false, "f", 1, "c", "o", 1, "p", 1, false, "s", "h", "b"]])"}},
       [](const RenderRequest& r) {
         EXPECT_EQ(r.fps, 24u);
         // "b" is the twelfth and last caption value in the array, so finding it here shows that
         // no slot before it has shifted.
         EXPECT_EQ(r.caption.highlight_bg_color, "b");
         EXPECT_EQ(r.caption.animation, "none");
         EXPECT_FALSE(r.look);
       }},
      // The scene.
      {"minimal scene", {},
       [](const RenderRequest& r) {
         const RenderScene& s = r.scenes.at(0);
         // No path is a separate state from an empty one: the "empty visual path" row expects ""
         // to be kept as a value.
         EXPECT_FALSE(s.visual_path);
         EXPECT_EQ(s.visual_kind, "image");
         EXPECT_EQ(s.duration_ms, 4000u);
         EXPECT_EQ(s.source_in_ms, 0u);
         EXPECT_FALSE(s.hold_last);
         EXPECT_FALSE(s.ken_burns || s.graphic || s.transition || s.light_in || s.light_out ||
                      s.atmosphere);
         EXPECT_TRUE(s.words.empty() && s.overlays.empty() && s.marks.empty());
         EXPECT_EQ(s.fade_out_ms, 0u);
         EXPECT_FALSE(s.grade);
         EXPECT_EQ(s.punch, 0.0);
         // Unlike `visualPath`, a missing `origin` becomes an empty string, and Refusals expects
         // an explicit null to be rejected.
         EXPECT_EQ(s.origin, "");
       }},
      {"punch integer", {{"/scenes/0/punch", "1"}},
       [](const RenderRequest& r) { EXPECT_EQ(r.scenes[0].punch, 1.0); }},
      {"kenBurns null", {{"/scenes/0/kenBurns", "null"}},
       [](const RenderRequest& r) { EXPECT_FALSE(r.scenes[0].ken_burns); }},
      {"kenBurns zooms only", {{"/scenes/0/kenBurns", R"({"startZoom":1,"endZoom":1.15})"}},
       [](const RenderRequest& r) {
         const KenBurnsSpec& k = *r.scenes[0].ken_burns;
         EXPECT_EQ(k.start_zoom, 1.0);
         EXPECT_EQ(k.end_zoom, 1.15);
         // Both zooms are required, but the start and end positions may be left out and then fall
         // back to 0.5 on each axis.
         EXPECT_EQ(k.start_x, 0.5);
         EXPECT_EQ(k.start_y, 0.5);
         EXPECT_EQ(k.end_x, 0.5);
         EXPECT_EQ(k.end_y, 0.5);
         EXPECT_TRUE(k.keys.empty());
       }},
      {"camera keys as given",
       {{"/scenes/0/kenBurns",
         R"({"startZoom":1,"endZoom":1,"keys":[{"ms":1500,"zoom":1.2,"x":0.4,"y":0.6},
             {"ms":200,"zoom":1,"x":0.5,"y":0.5},{"ms":200,"zoom":1.1,"x":0.5,"y":0.5}]})"}},
       [](const RenderRequest& r) {
         const auto& keys = r.scenes[0].ken_burns->keys;
         // Stops this row's check before the indexing below if a key was lost.
         ASSERT_EQ(keys.size(), 3u);
         EXPECT_EQ(keys[0].ms, 1500.0);
         // Keys stay in the order given: 1500 comes before 200, and the two keys at 200 are both
         // kept. The reader neither sorts nor merges them, so code using them cannot count on
         // rising times.
         EXPECT_EQ(keys[1].ms, 200.0);
         EXPECT_EQ(keys[2].zoom, 1.1);
       }},
      {"word as three values", {{"/scenes/0/words", R"([["the", 0, 420]])"}},
       [](const RenderRequest& r) {
         const WordTiming& w = r.scenes[0].words.at(0);
         // The word is given as an array, so its values are matched by slot: text, start, end.
         EXPECT_EQ(w.word, "the");
         EXPECT_EQ(w.start_ms, 0u);
         EXPECT_EQ(w.end_ms, 420u);
       }},
      {"board video off the frame",
       {{"/scenes/0/overlays", R"([{"path":"b.mp4","startMs":10,"endMs":900,"x":-120,"y":-4,"w":640,"h":360}])"}},
       [](const RenderRequest& r) {
         const BoardVideoSpec& b = r.scenes[0].overlays.at(0);
         // Positions are signed and may lie off the frame, while `w` and `h` are read as u32;
         // Refusals expects an error for a `w` of 1.5.
         EXPECT_EQ(b.x, -120);
         EXPECT_EQ(b.y, -4);
         EXPECT_EQ(b.source_in_ms, 0u);
         EXPECT_EQ(b.w, 640u);
       }},
      {"transition without clip", {{"/scenes/0/transition", R"({"kind":"whip","durationMs":400})"}},
       [](const RenderRequest& r) {
         EXPECT_EQ(r.scenes[0].transition->duration_ms, 400u);
         // The transition's clip is optional, while its kind and duration are required.
         EXPECT_FALSE(r.scenes[0].transition->clip);
       }},
      {"light effect defaults", {{"/scenes/0/lightIn", R"({"kind":"flash","strength":2})"}},
       [](const RenderRequest& r) {
         const LightFxSpec& l = *r.scenes[0].light_in;
         EXPECT_EQ(l.strength, 2.0);
         // Leaving out the variant and the hold time gives zero for both; kind and strength must
         // be present.
         EXPECT_EQ(l.variant, 0u);
         EXPECT_EQ(l.hold_ms, 0u);
       }},
      {"graphic template outside the designs",
       {{"/scenes/0/graphic", R"({"template":"zigzag","text":"Hi","accentColor":"#ff0000"})"}},
       [](const RenderRequest& r) {
         // The reader keeps a template name it has no design for. Code that picks a design has to
         // deal with unknown names itself.
         EXPECT_EQ(r.scenes[0].graphic->template_name, "zigzag");
         EXPECT_EQ(r.scenes[0].graphic->accent_color, "#ff0000");
         EXPECT_FALSE(r.scenes[0].graphic->background_color);
       }},
      {"empty visual path", {{"/scenes/0/visualPath", R"("")"}},
       [](const RenderRequest& r) { EXPECT_EQ(r.scenes[0].visual_path, ""); }},
      {"atmosphere and marks",
       {{"/scenes/0/atmosphere", R"({"path":"a.mp4","loopMs":3000,"offsetMs":4500,"opacity":1})"},
        {"/scenes/0/marks", R"([["m.png", 0.1, 0.2, 0.3, 0, 900]])"}},
       [](const RenderRequest& r) {
         // The offset of 4500 is larger than the loop length of 3000 and is still kept as it is,
         // neither reduced to 1500 nor refused.
         EXPECT_EQ(r.scenes[0].atmosphere->offset_ms, 4500u);
         EXPECT_FALSE(r.scenes[0].atmosphere->flip);
         // The mark is positional, and 900 is its sixth and last value, after the path, three
         // numbers and the start.
         EXPECT_EQ(r.scenes[0].marks.at(0).until_ms, 900u);
       }},
      // Sound, layers and captions.
      {"narration path only", {{"/narration", R"({"path":"voice.wav"})"}},
       [](const RenderRequest& r) {
         const NarrationSpec& n = *r.narration;
         EXPECT_EQ(n.path, "voice.wav");
         EXPECT_EQ(n.source_in_ms, 0u);
         EXPECT_EQ(n.start_ms, 0u);
         // Narration volume falls back to 1.0, while for music and audio clips a missing volume is
         // refused.
         EXPECT_EQ(n.volume, 1.0);
         EXPECT_TRUE(n.gains.empty());
       }},
      {"narration null", {{"/narration", "null"}},
       [](const RenderRequest& r) { EXPECT_FALSE(r.narration); }},
      {"gain integer",
       {{"/narration", R"({"path":"v.wav","gains":[{"startMs":0,"endMs":900,"gain":2}]})"}},
       [](const RenderRequest& r) { EXPECT_EQ(r.narration->gains.at(0).gain, 2.0); }},
      {"narration clip defaults", {{"/narrationClips", R"([{"path":"c.wav","startMs":500}])"}},
       [](const RenderRequest& r) {
         EXPECT_EQ(r.narration_clips.at(0).origin, "");
         EXPECT_EQ(r.narration_clips.at(0).volume, 1.0);
       }},
      {"music defaults", {{"/music", R"({"path":"bed.mp3","volume":0.25})"}},
       [](const RenderRequest& r) {
         EXPECT_EQ(r.music->volume, 0.25);
         // Only path and volume are given, so ducking is off at 0.0 and the start is zero.
         EXPECT_EQ(r.music->duck, 0.0);
         EXPECT_EQ(r.music->start_ms, 0u);
       }},
      {"negative volume kept", {{"/audioClips", R"([{"path":"a.wav","startMs":0,"durationMs":5,"volume":-1}])"}},
       [](const RenderRequest& r) {
         // Volumes are not limited to a range when read; a negative one reaches the request
         // unchanged.
         EXPECT_EQ(r.audio_clips.at(0).volume, -1.0);
         EXPECT_FALSE(r.audio_clips.at(0).repeat);
       }},
      {"sfx without cues", {{"/sfx", R"({"volume":0.8})"}},
       [](const RenderRequest& r) { EXPECT_TRUE(r.sfx->cues.empty()); }},
      {"cue defaults", {{"/sfx", R"({"volume":1,"cues":[{"file":"whoosh.wav","startMs":1200}]})"}},
       [](const RenderRequest& r) {
         const SfxCueSpec& c = r.sfx->cues.at(0);
         EXPECT_EQ(c.start_ms, 1200u);
         EXPECT_EQ(c.source_in_ms, 0u);
         // A missing duration is no value, not zero, so code using the cue can tell the two apart.
         // An explicit null gives the same result, as the next row checks.
         EXPECT_FALSE(c.duration_ms);
         EXPECT_EQ(c.fade_out_ms, 0u);
         EXPECT_EQ(c.fade_in_ms, 0u);
         EXPECT_EQ(c.gain, 1.0f);
         EXPECT_FALSE(c.looped);
       }},
      {"cue duration null and single-precision gain",
       {{"/sfx", R"({"volume":1,"cues":[{"file":"w.wav","startMs":0,"durationMs":null,"gain":0.1}]})"}},
       [](const RenderRequest& r) {
         EXPECT_FALSE(r.sfx->cues.at(0).duration_ms);
         // The gain is held in single precision. 0.1 has no exact binary form, so 0.1f and the
         // double 0.1 differ, and comparing with 0.1 would fail even for a correct read.
         EXPECT_EQ(r.sfx->cues.at(0).gain, 0.1f);
       }},
      {"overlay values unchanged",
       {{"/overlays", R"([{"path":"o.png","kind":"image","startMs":0,"durationMs":1,"x":-0.2,"y":0,"scale":1,"opacity":1}])"}},
       [](const RenderRequest& r) {
         // A negative overlay position passes through without being moved to zero.
         EXPECT_EQ(r.overlays.at(0).x, -0.2);
         EXPECT_EQ(r.overlays.at(0).opacity, 1.0);
         EXPECT_EQ(r.overlays.at(0).fade_ms, 0u);
       }},
      {"graphic layer without text",
       {{"/graphics", R"([{"kind":"text","startMs":0,"durationMs":1,"preset":"p","x":0,"y":0,"scale":1,"opacity":1,"text":null},
                         {"kind":"shape","startMs":0,"durationMs":1,"preset":"p","x":0,"y":0,"scale":1,"opacity":1,"thickness":4}])"}},
       [](const RenderRequest& r) {
         // The first layer gives `text` as null and the second leaves it out; both must end with
         // no text.
         EXPECT_FALSE(r.graphics.at(0).text);
         EXPECT_FALSE(r.graphics.at(1).text);
         EXPECT_EQ(r.graphics.at(1).thickness, 4u);
       }},
      {"positional pen clip", {{"/penClips", R"([["pen.wav", 500, 0, 0.7]])"}},
       [](const RenderRequest& r) {
         // The slots are path, start, source offset and volume. Swapping two numeric fields in the
         // reader's order would show up here as a wrong value.
         EXPECT_EQ(r.pen_clips.at(0).start_ms, 500u);
         EXPECT_EQ(r.pen_clips.at(0).volume, 0.7);
       }},
  };
  for (const GoodRow& row : rows) {
    SCOPED_TRACE(row.name);
    const Json args = Arguments(Apply(row.edits));
    auto read = read_render_request_arg("render_check", args);
    // The checks dereference the result, so a refused job ends the test here and prints the
    // reader's message.
    ASSERT_TRUE(read.has_value()) << read.error().message;
    // Runs before the table reading, so a wrong value is reported even if the table then refuses
    // the job.
    row.check(*read);
    auto through_table = ReadThroughTable("render_check", args);
    // Just acceptance is checked on this path, since the values were checked above.
    EXPECT_TRUE(through_table.has_value()) << through_table.error().message;
  }
}

// Scene lists can also be read without a surrounding job. Scenes written as objects and as arrays
// may be mixed in one list, and a single bad element refuses the whole list.
TEST(SceneListReader, ReadsInOrderOrRefusesWhole) {
  auto scenes = ReadRenderScenes(*ParseJson(
      R"([{"visualKind":"video","durationMs":1},["p.png","image",0,true,2]])"));
  ASSERT_TRUE(scenes.has_value()) << scenes.error().message;
  ASSERT_EQ(scenes->size(), 2u);
  EXPECT_EQ(scenes->at(0).visual_kind, "video");
  EXPECT_EQ(scenes->at(1).visual_path, "p.png");
  // Slot 3 of the array form, directly before the required duration in slot 4. Five values are
  // therefore enough for a scene, with the remaining slots taking defaults.
  EXPECT_TRUE(scenes->at(1).hold_last);

  // An empty array is a valid list with no scenes, not an error.
  EXPECT_TRUE(ReadRenderScenes(Json::array())->empty());
  EXPECT_EQ(ReadRenderScenes(Json::object()).error().message,
            "invalid type: map, expected a sequence");
  // The first scene is valid, yet the result is an error and not a list of one.
  EXPECT_EQ(ReadRenderScenes(*ParseJson(R"([{"visualKind":"a","durationMs":1},"x"])")).error().message,
            "invalid type: string \"x\", expected struct RenderScene");

  Json args = Json::object();
  args["scenes"] = *ParseJson(R"([{"visualKind":"a","durationMs":1},{"visualKind":"a"}])");
  // Supplied so that the second scene, which has no `durationMs`, is the fault left to report.
  args["path"] = "subs.srt";
  auto through_table = ReadThroughTable("render_subtitles", args);
  ASSERT_FALSE(through_table.has_value());
  // The prefix names `scenes`, the argument that failed, where the job commands name `req`. The
  // reason does not say which scene in the list is at fault.
  EXPECT_EQ(through_table.error().message,
            "invalid args `scenes` for command `render_subtitles`: missing field `durationMs`");
}

}  // namespace
}  // namespace rb
