/*
 * Checks the step that looks through a render job's media and lists what could not be used. The
 * tests climb from the small pieces (the verdict on one file, its text, time labels, the rule for
 * sound-effect names) to check_render_request on whole jobs, and then to the commands. The jobs
 * start as one usable base job that edits then break, written as JSON with "{dir}" standing for a
 * real temporary folder. Answers are compared as compact JSON text, so the order of the rows is
 * tested along with their content.
 */
#include "render_model/render_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_program.h"

#include "core/command.h"
#include "core/command_table.h"
#include "render_model/commands.h"
#include "render_model/sfx_cue_file.h"
#include "support/invoke.h"
#include "support/temp_dir.h"

namespace rb {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteFile;

// A folder of media for jobs to name: usable files, an empty file, a folder,
// a named pipe, and a sound-effect library (with a sound outside it and one
// in a sub-folder, which cues must not reach).
class MediaFolder {
 public:
  MediaFolder() {
    WriteFile(dir_ / "pic.png", "png");
    WriteFile(dir_ / "voice.wav", "wav");
    WriteFile(dir_ / "empty.mp3", "");
    fs::create_directories(dir_ / "folder");
    // The pipe has no writer, so a plain blocking open for reading would wait on it without end.
    // Tests that name it show that the check decides without waiting.
    EXPECT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
    WriteFile(dir_ / "resources" / "sfx" / "CREDITS.txt", "credits");
    WriteFile(dir_ / "resources" / "sfx" / "hit.wav", "RIFF");
    WriteFile(dir_ / "resources" / "sfx" / "Pop_2-b.wav", "RIFF");
    // Exists on disk under an upper-case extension, so a cue naming it is refused by the name rule
    // and not for want of a file.
    WriteFile(dir_ / "resources" / "sfx" / "LOUD.WAV", "RIFF");
    WriteFile(dir_ / "resources" / "sfx" / "sub" / "in.wav", "RIFF");
    // A folder whose name passes the cue name rule, so it takes a look at the disk, not just at
    // the name, to report the cue as missing.
    fs::create_directories(dir_ / "resources" / "sfx" / "dir.wav");
    WriteFile(dir_ / "resources" / "outside.wav", "RIFF");
  }
  const fs::path& path() const { return dir_.path(); }
  fs::path library() const { return dir_ / "resources/sfx"; }

  // Replaces every "{dir}" with the folder's path.
  std::string Expand(std::string text) const {
    const std::string dir = dir_.path().string();
    for (std::size_t at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}", at)) {
      text.replace(at, 5, dir);
      // Steps past the text just put in, so the search cannot loop on a path that itself holds
      // "{dir}". The 5 above is the length of "{dir}".
      at += dir.size();
    }
    return text;
  }

 private:
  TempDir dir_;
};

// A caption the reader accepts. The job cannot do without one: RefusesAnUnreadableJob erases it
// and the whole job is refused.
constexpr const char* kCaption = R"({"enabled": true, "font": "Inter", "size": 48,
    "color": "#ffffff", "outlineColor": "#000000", "outlineSize": 2, "position": "bottom",
    "wordsPerCaption": 3, "highlightCurrentWord": true, "highlightStyle": "color",
    "highlightColor": "#ffcc00", "highlightBgColor": "#000000"})";

// One usable picture for 4 s and a usable recording: nothing to report.
Json BaseJob(const MediaFolder& media) {
  // Later rows lean on these numbers. The single scene ends at 4000 ms, so a layer that starts at
  // 3999 is used and one at 4000 is not, and a scene added behind it starts at 4000, exactly on
  // frame 120 at 30 fps. Changing the length or the rate changes expected answers in the Walk
  // table.
  auto job = ParseJson(media.Expand(R"({
    "fps": 30, "width": 1920, "height": 1080, "outPath": "out.mp4",
    "scenes": [{"visualKind": "image", "durationMs": 4000, "visualPath": "{dir}/pic.png"}],
    "narration": {"path": "{dir}/voice.wav"}
  })"));
  EXPECT_TRUE(job.has_value());
  (*job)["caption"] = *ParseJson(kCaption);
  return *job;
}

// One change to the base job. The pointer is a JSON pointer such as /scenes/0/visualPath; the
// value is parsed, so a string needs its own quotes inside the text.
struct MediaEdit {
  const char* pointer;
  const char* value;  // JSON text with "{dir}"; nullptr removes the key
};

// Applies the edits in order to a newly built base job, so rows do not affect each other. Order
// matters when scenes are added: /scenes/1 goes in before /scenes/2.
Json Apply(const MediaFolder& media, const std::vector<MediaEdit>& edits) {
  Json job = BaseJob(media);
  for (const MediaEdit& edit : edits) {
    const Json::json_pointer pointer(edit.pointer);
    if (edit.value == nullptr) {
      // Erasing needs the parent, because a key is removed from the object that holds it. The
      // parent is looked up with at(), which throws if it does not exist, so a wrong path to it
      // does not pass unnoticed.
      job.at(pointer.parent_pointer()).erase(pointer.back());
      continue;
    }
    auto value = ParseJson(media.Expand(edit.value));
    EXPECT_TRUE(value.has_value()) << edit.value;
    // Writing through a pointer creates what is not there yet: a new key such as /music is added,
    // an index one past the end of a list appends, and an existing value is replaced whole. That
    // is how /scenes/1 adds a second scene to the base job.
    job[pointer] = *value;
  }
  return job;
}

// Parses the expected rows and writes them out again with the writer used for the answer, so
// spaces and line breaks in the tables play no part. Paths are expanded first, since the answer
// holds real ones.
std::string Expected(const MediaFolder& media, const char* rows) {
  auto parsed = ParseJson(media.Expand(rows));
  EXPECT_TRUE(parsed.has_value()) << rows;
  return WriteJsonCompact(*parsed);
}

Json ReqArgs(Json job) {
  Json args = Json::object();
  args["req"] = std::move(job);
  return args;
}

// Each path is judged by what it leads to: a link takes the verdict of its target, and a dangling
// one counts as not found. Things that exist but are not regular files get kNotAFile, whatever
// their size, so /dev/null is not reported as empty.
TEST(CheckMediaFile, Verdicts) {
  MediaFolder media;
  ::symlink((media.path() / "gone").c_str(), (media.path() / "dangling").c_str());
  ::symlink((media.path() / "pic.png").c_str(), (media.path() / "link.png").c_str());
  const fs::path dir = media.path();
  struct Row {
    const char* name;
    // A std::string, because one path holds a NUL byte in the middle and a C string would end
    // there, leaving the path of a usable picture.
    std::string path;
    std::optional<MediaFault> verdict;
  };
  // A name of 300 characters is longer than the 255 bytes common file systems allow, so the system
  // refuses it with an error other than not found, and the verdict is kCannotOpen.
  const Row rows[] = {
      {"usable file", (dir / "pic.png").string(), std::nullopt},
      {"link to a usable file", (dir / "link.png").string(), std::nullopt},
      {"missing file", (dir / "nope.png").string(), MediaFault::kNotFound},
      {"empty text", "", MediaFault::kNotFound},
      {"dangling link", (dir / "dangling").string(), MediaFault::kNotFound},
      {"folder", (dir / "folder").string(), MediaFault::kNotAFile},
      {"named pipe without a writer", (dir / "pipe").string(), MediaFault::kNotAFile},
      {"device", "/dev/null", MediaFault::kNotAFile},
      {"zero bytes", (dir / "empty.mp3").string(), MediaFault::kEmpty},
      {"NUL byte in the path", (dir / "pic.png").string() + std::string(1, '\0') + "x",
       MediaFault::kCannotOpen},
      {"name too long", (dir / std::string(300, 'a')).string(), MediaFault::kCannotOpen},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(check_media_file(row.path), row.verdict);
  }
}

TEST(CheckMediaFile, UnreadableFileCannotBeOpened) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  MediaFolder media;
  const fs::path locked = media.path() / "locked.png";
  WriteFile(locked, "png");
  fs::permissions(locked, fs::perms::none);
  EXPECT_EQ(check_media_file(locked.string()), MediaFault::kCannotOpen);
}

// These texts appear at the end of a problem, after a label such as "Picture: ", so changing one
// also changes the expected rows of the Walk table.
TEST(CheckMediaFile, FaultTexts) {
  EXPECT_EQ(MediaFaultText(MediaFault::kNotFound), "file not found");
  EXPECT_EQ(MediaFaultText(MediaFault::kCannotOpen), "file can't be opened");
  EXPECT_EQ(MediaFaultText(MediaFault::kNotAFile), "not a file");
  EXPECT_EQ(MediaFaultText(MediaFault::kEmpty), "file is empty");
}

// Whole seconds are split into minutes and seconds with the rest dropped: 61500 ms is 61 s, hence
// 1:01. Minutes are not carried into hours, so 3725000 ms, or 3725 s, is 62 times 60 plus 5 and
// reads 62:05. The checklist uses such labels for clips and layers without an origin, as in "Voice
// at 1:01".
TEST(TimeLabel, MinutesAndSeconds) {
  struct Row {
    const char* name;
    std::uint64_t ms;
    const char* label;
  };
  const Row rows[] = {
      {"start", 0, "0:00"},
      {"just under a second", 999, "0:00"},
      {"end of the first minute", 59999, "0:59"},
      {"fraction of a second dropped", 61500, "1:01"},
      {"minutes past 59", 3725000, "62:05"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(TimeLabel(row.ms), row.label);
  }
}

// The rule works on the text of the name and keeps a cue inside the library: path separators, two
// dots in a row, spaces and non-ASCII letters are refused, and the name must end in lower-case
// .wav.
TEST(SfxCueFile, NameRule) {
  struct Row {
    const char* name;
    const char* file;
    bool ok;
  };
  const Row rows[] = {
      {"plain name", "whoosh.wav", true},
      {"letters, digits, '-', '_', '.'", "Pop_2-b.v1.wav", true},
      {"upper-case extension", "LOUD.WAV", false},
      {"other extension", "hit.mp3", false},
      {"empty", "", false},
      {"parent folder", "../outside.wav", false},
      {"two dots inside", "a..b.wav", false},
      {"sub-folder", "sub/in.wav", false},
      {"absolute path", "/etc/hit.wav", false},
      {"space", "big hit.wav", false},
      {"backslash", "a\\b.wav", false},
      {"non-ASCII letter", "\xc3\xa9t\xc3\xa9.wav", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(sfx_cue_file_name_ok(row.file), row.ok);
    // SfxCuePath must agree with the name check and hand back no path for a refused name. The test
    // puts no such files in /lib, so a path in the answer does not mean that the file exists; that
    // has to be looked up separately.
    const auto path = SfxCuePath("/lib", row.file);
    EXPECT_EQ(path.has_value(), row.ok);
    if (path) {
      EXPECT_EQ(*path, fs::path("/lib") / row.file);
    }
  }
}

// One job for check_render_request: the edits that turn the base job into it and the rows it
// should answer.
struct WalkRow {
  const char* name;
  std::vector<MediaEdit> edits;
  // When false the check gets no library at all, which yields one note for the whole library in
  // place of a note for each missing sound.
  bool library_found;
  const char* rows;  // the expected answer, "{dir}" for the media folder
};

// The rows pin down which entries are looked at. A recording makes the narration clips irrelevant,
// and blank clip paths are passed over. Layers and sound layers that last 0 ms or start at the end
// of the video are left out, as are music at volume 0 and sound layers at 0 or below. Opacity 0
// does not excuse a layer, and drawing sounds are checked whatever their start, volume or path.
// Fatal rows come first, then notes, each group in the order of the walk.
TEST(CheckRenderRequest, Walk) {
  // A scene is noted as unseen when no frame time falls inside it. At 24 fps the ten 20 ms flashes
  // after 3000 ms hold frames 72 to 76, at about 3000, 3042, 3083, 3125 and 3167 ms; these land in
  // the odd flashes and leave the even ones without a frame. In the row with 1 ms scenes, frame
  // 120 at 30 fps lies at 4000 ms, in the second scene, so the third, from 4001 to 4002 ms, gets
  // the note.
  const WalkRow rows[] = {
      {"everything usable", {}, true, "[]"},
      {"same missing picture in two scenes",
       {{"/scenes", R"([
          {"visualKind": "image", "durationMs": 1000, "visualPath": "{dir}/gone.png", "origin": "Hook"},
          {"visualKind": "image", "durationMs": 1000, "visualPath": "{dir}/gone.png"}])"}},
       true,
       R"([{"fatal": true, "origin": "Hook", "problem": "Picture: file not found", "path": "{dir}/gone.png"},
           {"fatal": true, "origin": "Part 2", "problem": "Picture: file not found", "path": "{dir}/gone.png"}])"},
      {"graphic card without picture",
       {{"/scenes/0/visualPath", nullptr}, {"/scenes/0/graphic", R"({"template": "title", "text": "Hi"})"}},
       true, "[]"},
      {"neither picture nor graphic", {{"/scenes/0/visualPath", nullptr}}, true,
       R"([{"fatal": false, "origin": "Part 1", "problem": "No picture yet, so this part will be a dark frame", "path": ""}])"},
      {"empty picture path", {{"/scenes/0/visualPath", R"("")"}}, true,
       R"([{"fatal": true, "origin": "Part 1", "problem": "Picture: file not found", "path": ""}])"},
      {"third scene with empty origin",
       {{"/scenes/1", R"({"visualKind": "image", "durationMs": 1, "visualPath": "{dir}/pic.png", "origin": "Two"})"},
        {"/scenes/2", R"({"visualKind": "image", "durationMs": 1, "visualPath": "{dir}/gone.png", "origin": ""})"}},
       true,
       R"([{"fatal": true, "origin": "Part 3", "problem": "Picture: file not found", "path": "{dir}/gone.png"},
           {"fatal": false, "origin": "Part 3", "problem": "Shorter than one frame at 30 fps, so this part will not be seen", "path": ""}])"},
      {"pictures no frame shows at the job's rate, and only those",
       {{"/fps", "24"},
        {"/scenes", R"([{"visualKind": "image", "durationMs": 3000, "visualPath": "{dir}/pic.png", "origin": "Clip"},
          {"visualKind": "image", "durationMs": 20, "visualPath": "{dir}/pic.png", "origin": "Flash 1"},
          {"visualKind": "image", "durationMs": 20, "visualPath": "{dir}/pic.png", "origin": "Flash 2"},
          {"visualKind": "image", "durationMs": 20, "visualPath": "{dir}/pic.png", "origin": "Flash 3"},
          {"visualKind": "image", "durationMs": 20, "visualPath": "{dir}/pic.png", "origin": "Flash 4"},
          {"visualKind": "image", "durationMs": 20, "visualPath": "{dir}/pic.png", "origin": "Flash 5"},
          {"visualKind": "image", "durationMs": 20, "visualPath": "{dir}/pic.png", "origin": "Flash 6"},
          {"visualKind": "image", "durationMs": 20, "visualPath": "{dir}/pic.png", "origin": "Flash 7"},
          {"visualKind": "image", "durationMs": 20, "visualPath": "{dir}/pic.png", "origin": "Flash 8"},
          {"visualKind": "image", "durationMs": 20, "visualPath": "{dir}/pic.png", "origin": "Flash 9"},
          {"visualKind": "image", "durationMs": 20, "visualPath": "{dir}/pic.png", "origin": "Flash 10"}])"}},
       true,
       R"([{"fatal": false, "origin": "Flash 2", "problem": "Shorter than one frame at 24 fps, so this part will not be seen", "path": ""},
           {"fatal": false, "origin": "Flash 4", "problem": "Shorter than one frame at 24 fps, so this part will not be seen", "path": ""},
           {"fatal": false, "origin": "Flash 6", "problem": "Shorter than one frame at 24 fps, so this part will not be seen", "path": ""},
           {"fatal": false, "origin": "Flash 8", "problem": "Shorter than one frame at 24 fps, so this part will not be seen", "path": ""},
           {"fatal": false, "origin": "Flash 10", "problem": "Shorter than one frame at 24 fps, so this part will not be seen", "path": ""}])"},
      {"fps 0 renders one frame a second",
       {{"/fps", "0"},
        {"/scenes/1", R"({"visualKind": "image", "durationMs": 300, "visualPath": "{dir}/pic.png", "origin": "Blink"})"},
        {"/scenes/2", R"({"visualKind": "image", "durationMs": 700, "visualPath": "{dir}/pic.png"})"}},
       true,
       R"([{"fatal": false, "origin": "Part 3", "problem": "Shorter than one frame at 1 fps, so this part will not be seen", "path": ""}])"},
      {"folder as picture", {{"/scenes/0/visualPath", R"("{dir}/folder")"}}, true,
       R"([{"fatal": true, "origin": "Part 1", "problem": "Picture: not a file", "path": "{dir}/folder"}])"},
      {"zero-byte picture", {{"/scenes/0/visualPath", R"("{dir}/empty.mp3")"}}, true,
       R"([{"fatal": true, "origin": "Part 1", "problem": "Picture: file is empty", "path": "{dir}/empty.mp3"}])"},
      {"board videos in order",
       {{"/scenes/0/overlays", R"([
          {"path": "{dir}/folder", "startMs": 0, "endMs": 1, "x": 0, "y": 0, "w": 1, "h": 1},
          {"path": "{dir}/pic.png", "startMs": 0, "endMs": 1, "x": 0, "y": 0, "w": 1, "h": 1},
          {"path": "", "startMs": 0, "endMs": 1, "x": 0, "y": 0, "w": 1, "h": 1}])"}},
       true,
       R"([{"fatal": true, "origin": "Part 1", "problem": "Video on the board: not a file", "path": "{dir}/folder"},
           {"fatal": true, "origin": "Part 1", "problem": "Video on the board: file not found", "path": ""}])"},
      {"recording missing", {{"/narration/path", R"("{dir}/gone.wav")"}}, true,
       R"([{"fatal": true, "origin": "Voiceover", "problem": "Recording: file not found", "path": "{dir}/gone.wav"}])"},
      {"blank recording path is still tested", {{"/narration/path", R"("  ")"}}, true,
       R"([{"fatal": true, "origin": "Voiceover", "problem": "Recording: file not found", "path": "  "}])"},
      {"recording present: clips not looked at",
       {{"/narrationClips", R"([{"path": "{dir}/gone.wav", "startMs": 0}])"}}, true, "[]"},
      {"narration clips",
       {{"/narration", nullptr},
        {"/narrationClips", R"([
          {"path": "{dir}/gone.wav", "startMs": 61500},
          {"path": " \t\u00a0\u3000", "startMs": 0},
          {"path": "{dir}/empty.mp3", "startMs": 0, "origin": "Intro line"},
          {"path": "{dir}/voice.wav", "startMs": 2000}])"}},
       true,
       R"([{"fatal": true, "origin": "Voice at 1:01", "problem": "Voice: file not found", "path": "{dir}/gone.wav"},
           {"fatal": true, "origin": "Intro line", "problem": "Voice: file is empty", "path": "{dir}/empty.mp3"}])"},
      {"silent scenes as written", {{"/silentScenes", "[0, 4]"}}, true,
       R"([{"fatal": false, "origin": "Scene 0", "problem": "No voice, so this scene will be silent", "path": ""},
           {"fatal": false, "origin": "Scene 4", "problem": "No voice, so this scene will be silent", "path": ""}])"},
      {"music missing", {{"/music", R"({"path": "{dir}/gone.mp3", "volume": 0.4})"}}, true,
       R"([{"fatal": true, "origin": "Background music", "problem": "Music: file not found", "path": "{dir}/gone.mp3"}])"},
      {"music at volume 0", {{"/music", R"({"path": "{dir}/gone.mp3", "volume": 0})"}}, true, "[]"},
      {"music with a blank path", {{"/music", R"({"path": "   ", "volume": 1})"}}, true, "[]"},
      {"layers: only those the video uses",
       {{"/overlays", R"([
          {"path": "{dir}/a.png", "kind": "image", "startMs": 4000, "durationMs": 500, "x": 0, "y": 0, "scale": 1, "opacity": 1},
          {"path": "{dir}/b.png", "kind": "image", "startMs": 0, "durationMs": 0, "x": 0, "y": 0, "scale": 1, "opacity": 1},
          {"path": " ", "kind": "image", "startMs": 0, "durationMs": 500, "x": 0, "y": 0, "scale": 1, "opacity": 1},
          {"path": "{dir}/c.png", "kind": "image", "startMs": 3999, "durationMs": 500, "x": 0, "y": 0, "scale": 1, "opacity": 0}])"}},
       true,
       R"([{"fatal": true, "origin": "Layer at 0:03", "problem": "Layer: file not found", "path": "{dir}/c.png"}])"},
      {"sound layers: only those the video uses",
       {{"/audioClips", R"([
          {"path": "{dir}/a.mp3", "startMs": 4000, "durationMs": 500, "volume": 1},
          {"path": "{dir}/b.mp3", "startMs": 0, "durationMs": 0, "volume": 1},
          {"path": "{dir}/c.mp3", "startMs": 0, "durationMs": 500, "volume": 0},
          {"path": "{dir}/d.mp3", "startMs": 0, "durationMs": 500, "volume": -1},
          {"path": "", "startMs": 0, "durationMs": 500, "volume": 1},
          {"path": "{dir}/folder", "startMs": 1000, "durationMs": 500, "volume": 0.5}])"}},
       true,
       R"([{"fatal": true, "origin": "Sound layer at 0:01", "problem": "Sound: not a file", "path": "{dir}/folder"}])"},
      {"drawing sounds have no filter",
       {{"/penClips", R"([{"path": "{dir}/gone.wav", "startMs": 9000, "volume": 0},
                          {"path": "", "startMs": 0, "volume": 1}])"}},
       true,
       R"([{"fatal": true, "origin": "Doodle board at 0:09", "problem": "Drawing sound: file not found", "path": "{dir}/gone.wav"},
           {"fatal": true, "origin": "Doodle board at 0:00", "problem": "Drawing sound: file not found", "path": ""}])"},
      {"library missing", {{"/sfx", R"({"volume": 1, "cues": [{"file": "hit.wav", "startMs": 0}]})"}}, false,
       R"([{"fatal": false, "origin": "Sound effects", "problem": "The library is missing from this install, so cuts will have no sound", "path": ""}])"},
      {"sound effects at volume 0", {{"/sfx", R"({"volume": 0, "cues": [{"file": "gone.wav", "startMs": 0}]})"}},
       false, "[]"},
      {"sound effects without cues", {{"/sfx", R"({"volume": 1, "cues": []})"}}, false, "[]"},
      {"missing sounds: once each, in byte order",
       {{"/sfx", R"({"volume": 1, "cues": [
          {"file": "b.wav", "startMs": 0}, {"file": "b.wav", "startMs": 1},
          {"file": "hit.wav", "startMs": 2}, {"file": "b.wav", "startMs": 3},
          {"file": "a.wav", "startMs": 4}, {"file": "Pop_2-b.wav", "startMs": 5}]})"}},
       true,
       R"([{"fatal": false, "origin": "Sound effects", "problem": "a.wav is missing, so its cuts will have no sound", "path": ""},
           {"fatal": false, "origin": "Sound effects", "problem": "b.wav is missing, so its cuts will have no sound", "path": ""}])"},
      {"cue names that leave the library or break the name rule",
       {{"/sfx", R"({"volume": 1, "cues": [
          {"file": "../outside.wav", "startMs": 0}, {"file": "sub/in.wav", "startMs": 0},
          {"file": "{dir}/resources/sfx/hit.wav", "startMs": 0}, {"file": "LOUD.WAV", "startMs": 0},
          {"file": "dir.wav", "startMs": 0}]})"}},
       true,
       R"([{"fatal": false, "origin": "Sound effects", "problem": "../outside.wav is missing, so its cuts will have no sound", "path": ""},
           {"fatal": false, "origin": "Sound effects", "problem": "{dir}/resources/sfx/hit.wav is missing, so its cuts will have no sound", "path": ""},
           {"fatal": false, "origin": "Sound effects", "problem": "LOUD.WAV is missing, so its cuts will have no sound", "path": ""},
           {"fatal": false, "origin": "Sound effects", "problem": "dir.wav is missing, so its cuts will have no sound", "path": ""},
           {"fatal": false, "origin": "Sound effects", "problem": "sub/in.wav is missing, so its cuts will have no sound", "path": ""}])"},
      {"fatal rows before notes, walk order kept",
       {{"/scenes/1", R"({"visualKind": "image", "durationMs": 1000})"},
        {"/silentScenes", "[2]"},
        {"/music", R"({"path": "{dir}/gone.mp3", "volume": 1})"},
        {"/penClips", R"([{"path": "{dir}/folder", "startMs": 0, "volume": 1}])"}},
       true,
       R"([{"fatal": true, "origin": "Background music", "problem": "Music: file not found", "path": "{dir}/gone.mp3"},
           {"fatal": true, "origin": "Doodle board at 0:00", "problem": "Drawing sound: not a file", "path": "{dir}/folder"},
           {"fatal": false, "origin": "Part 2", "problem": "No picture yet, so this part will be a dark frame", "path": ""},
           {"fatal": false, "origin": "Scene 2", "problem": "No voice, so this scene will be silent", "path": ""}])"},
  };
  // One folder serves the whole table, since the rows just read from it.
  MediaFolder media;
  for (const WalkRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto request = ReadRenderRequest(Apply(media, row.edits));
    ASSERT_TRUE(request.has_value()) << request.error().message;
    const std::optional<fs::path> library =
        row.library_found ? std::optional<fs::path>(media.library()) : std::nullopt;
    const std::vector<CheckItem> rows_found = check_render_request(*request, library);
    EXPECT_EQ(WriteJsonCompact(CheckItemsJson(rows_found)), Expected(media, row.rows));
  }
}

// The command finds the library below the application's resource folder.
TEST(RenderCheckCommand, AnswersTheSortedChecklist) {
  MediaFolder media;
  testing::TestProgramOptions options;
  // With this folder the library lies at resources/sfx below it. The answer shows that it was
  // found: hit.wav gets no row, while boom.wav and zap.wav are named one by one.
  options.resource_dir = media.path();
  testing::TestProgram program(options);
  // Scenes without an origin are called by position, hence Part 2 and Part 3. The second scene is
  // a video whose file is pic.png, three letters of text, and it passes, because the check asks
  // whether a file is usable and not what it contains. zap.wav is cued twice but answered once,
  // after boom.wav, since names are sorted.
  const Json job = Apply(media, {
      {"/scenes", R"([
          {"visualKind": "image", "durationMs": 3000, "visualPath": "{dir}/gone.png", "origin": "Opening"},
          {"visualKind": "video", "durationMs": 3000, "visualPath": "{dir}/pic.png",
           "overlays": [{"path": "{dir}/folder", "startMs": 0, "endMs": 900, "x": 0, "y": 0, "w": 640, "h": 360}]},
          {"visualKind": "image", "durationMs": 3000, "visualPath": "{dir}/gone.png"}])"},
      {"/music", R"({"path": "{dir}/empty.mp3", "volume": 0.3})"},
      {"/silentScenes", "[3]"},
      {"/sfx", R"({"volume": 0.8, "cues": [
          {"file": "zap.wav", "startMs": 500}, {"file": "hit.wav", "startMs": 900},
          {"file": "boom.wav", "startMs": 4000}, {"file": "zap.wav", "startMs": 7000}]})"},
  });
  auto answer = program.Invoke("render_check", ReqArgs(job));
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(WriteJsonCompact(*answer), Expected(media, R"([
      {"fatal": true, "origin": "Opening", "problem": "Picture: file not found", "path": "{dir}/gone.png"},
      {"fatal": true, "origin": "Part 2", "problem": "Video on the board: not a file", "path": "{dir}/folder"},
      {"fatal": true, "origin": "Part 3", "problem": "Picture: file not found", "path": "{dir}/gone.png"},
      {"fatal": true, "origin": "Background music", "problem": "Music: file is empty", "path": "{dir}/empty.mp3"},
      {"fatal": false, "origin": "Scene 3", "problem": "No voice, so this scene will be silent", "path": ""},
      {"fatal": false, "origin": "Sound effects", "problem": "boom.wav is missing, so its cuts will have no sound", "path": ""},
      {"fatal": false, "origin": "Sound effects", "problem": "zap.wav is missing, so its cuts will have no sound", "path": ""}])"));
}

// Opening a named pipe that nobody writes to must not hold the check up.
TEST(RenderCheckCommand, NamedPipePictureAnswers) {
  MediaFolder media;
  testing::TestProgramOptions options;
  options.resource_dir = media.path();
  testing::TestProgram program(options);
  const Json job = Apply(media, {{"/scenes/0/visualPath", R"("{dir}/pipe")"}});
  // A check that waited on the pipe would hang in this call and not fail, so getting to the
  // comparison below is part of the test.
  auto answer = program.Invoke("render_check", ReqArgs(job));
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(WriteJsonCompact(*answer), Expected(media, R"([
      {"fatal": true, "origin": "Part 1", "problem": "Picture: not a file", "path": "{dir}/pipe"}])"));
}

TEST(RenderCheckCommand, RefusesAnUnreadableJob) {
  MediaFolder media;
  testing::TestProgram program;
  struct Row {
    const char* name;
    Json args;
    const char* message;
  };
  // The base job is complete, so erasing this one key makes the caption the sole reason for the
  // refusal.
  Json without_caption = BaseJob(media);
  without_caption.erase("caption");
  // Both refusals name the argument and the command first; the rest tells a missing req from a job
  // that was passed but could not be read.
  const Row rows[] = {
      {"no req", Json::object(),
       "invalid args `req` for command `render_check`: command render_check missing required key req"},
      {"caption absent", ReqArgs(without_caption),
       "invalid args `req` for command `render_check`: missing field `caption`"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto answer = program.Invoke("render_check", row.args);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message, row.message);
  }
}

// The checklist is about the job's files: whatever its frame size (one the
// render itself refuses too), the check answers its rows.
TEST(RenderCheckCommand, AnswersItsRowsWhateverTheFrameSize) {
  MediaFolder media;
  testing::TestProgram program;
  struct Row {
    const char* name;
    std::uint32_t width, height;
  } rows[] = {
      {"odd both ways", 161, 97}, {"one pixel high", 100, 1}, {"no width", 0, 96},
      {"the smallest", 2, 2},     {"even", 160, 96},          {"wider than any encoder takes", 20000, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The one bad picture gives each size the same single row, so an empty answer cannot be
    // mistaken for success.
    Json job = Apply(media, {{"/scenes/0/visualPath", R"("{dir}/gone.png")"}});
    job["width"] = row.width;
    job["height"] = row.height;
    auto answer = program.Invoke("render_check", ReqArgs(job));
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(WriteJsonCompact(*answer),
              Expected(media, R"([{"fatal":true,"origin":"Part 1","problem":"Picture: file not found","path":"{dir}/gone.png"}])"));
  }
}

// The answer keeps the input order and gives back each unusable path as written, repeats included,
// without saying what is wrong with it. The empty path counts as unusable too.
TEST(RenderMissingFilesCommand, AnswersUnusablePathsInOrder) {
  MediaFolder media;
  testing::TestProgram program;
  struct Row {
    const char* name;
    const char* paths;
    const char* answer;
  };
  const Row rows[] = {
      {"bad paths repeat, no memo", R"(["{dir}/gone.png", "", "{dir}/pic.png", "{dir}/gone.png"])",
       R"(["{dir}/gone.png", "", "{dir}/gone.png"])"},
      {"every fault answered, no pipe wait",
       R"(["{dir}/folder", "{dir}/empty.mp3", "{dir}/pipe", "{dir}/voice.wav"])",
       R"(["{dir}/folder", "{dir}/empty.mp3", "{dir}/pipe"])"},
      {"only usable files", R"(["{dir}/pic.png", "{dir}/voice.wav"])", "[]"},
      {"empty list", "[]", "[]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Json args = Json::object();
    args["paths"] = *ParseJson(media.Expand(row.paths));
    auto answer = program.Invoke("render_missing_files", args);
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(WriteJsonCompact(*answer), Expected(media, row.answer));
  }
  // A lone string is not taken as a list of one: the argument must be a list, and the refusal
  // names it and the type found.
  auto refused = program.Invoke("render_missing_files", *ParseJson(R"({"paths": "a"})"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "invalid args `paths` for command `render_missing_files`: invalid type: string "
            "\"a\", expected a sequence");
}

// The request is still in use after the check, so the missing picture's path must come out as it
// went in.
TEST(RunRenderCheck, LeavesTheJobAsItWas) {
  MediaFolder media;
  auto request = ReadRenderRequest(Apply(media, {{"/scenes/0/visualPath", R"("{dir}/gone.png")"}}));
  ASSERT_TRUE(request.has_value());
  // A copy taken before the call; a reference would compare the path with itself.
  const std::string before = request->scenes[0].visual_path.value();
  auto rows = run_render_check(*request, media.path());
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE((*rows)[0].fatal);
  EXPECT_EQ(request->scenes[0].visual_path.value(), before);
}

}  // namespace
}  // namespace rb
