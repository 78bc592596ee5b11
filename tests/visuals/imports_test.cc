/*
 * Checks the visual_import and media_import commands by running them on files written under a
 * temporary folder. After each import the tests compare the returned JSON, the names in the
 * project folder and the stored bytes. A visual belongs to a scene and replaces what that scene
 * had, while media files pile up under new names. Both commands check the source before the
 * project id, and a refused source must not leave a project folder behind.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/text.h"
#include "visuals_fixture.h"

namespace fs = std::filesystem;

namespace rb {
namespace {

using testing::ReadFile;
using testing::WriteFile;

class ImportTest : public testing::VisualsTest {
 protected:
  Result<Json> VisualImport(const std::string& project, const std::string& scene,
                            const fs::path& src) {
    return program_.Invoke("visual_import",
                           Json{{"projectId", project}, {"sceneId", scene}, {"srcPath", src.string()}});
  }
  Result<Json> MediaImport(const std::string& project, const fs::path& src) {
    return program_.Invoke("media_import", Json{{"projectId", project}, {"srcPath", src.string()}});
  }
  // Creates the file as well as naming it, so a row that needs a missing source has to build its
  // path by hand.
  fs::path Source(const std::string& name, const std::string& bytes = "data") {
    const fs::path path = temp_.path() / "src" / name;
    WriteFile(path, bytes);
    return path;
  }
};

TEST_F(ImportTest, VisualImportReplacesTheScenesFilesOnly) {
  const fs::path visuals = Project("p") / "visuals";
  // The scene id "s 1" becomes the stem "s_1". The first four names belong to it, whatever their
  // type and even without a number, and must go. The others differ by a longer stem, by letter
  // case or by a leading dot, and must stay.
  for (const char* name : {"s_1_100.png", "s_1_200.mp4", "s_1_300.wav", "s_1.jpg",
                           "s_1_b_100.png", "s_10_100.png", "S_1_100.png", ".s_1_100.png"}) {
    WriteFile(visuals / name, "old");
  }
  auto answer = VisualImport("p", "s 1", Source("pic.PNG", "new picture"));
  ASSERT_TRUE(answer) << answer.error().message;
  const std::string stored = PathText(visuals / ("s_1_" + Ms() + ".png"));
  EXPECT_EQ(WriteJsonCompact(*answer),
            R"({"kind":"image","source":"upload","path":")" + stored + R"("})");
  EXPECT_EQ(ReadFile(stored), "new picture");
  EXPECT_EQ(Names(visuals), (std::vector<std::string>{".s_1_100.png", "S_1_100.png",
                                                      "s_10_100.png", "s_1_" + Ms() + ".png",
                                                      "s_1_b_100.png"}));
  // The import copies, so the user's own file is still there afterwards.
  EXPECT_TRUE(fs::exists(temp_.path() / "src" / "pic.PNG"));

  auto clip = VisualImport("p", "s 1", Source("c.webm"));
  ASSERT_TRUE(clip) << clip.error().message;
  EXPECT_EQ((*clip)["kind"], "video");
  // The new video removes the picture stored above, so a scene never keeps one of each kind.
  EXPECT_FALSE(fs::exists(stored));
}

TEST_F(ImportTest, EmptySceneIdUsesTheEmptyStem) {
  // An empty id gives an empty stem, so "_100.png" counts as this scene's file. "a_100.png" has
  // the stem "a" and must survive.
  WriteFile(Project("p") / "visuals" / "_100.png", "old");
  WriteFile(Project("p") / "visuals" / "a_100.png", "other scene");
  auto answer = VisualImport("p", "", Source("x.jpg"));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(Names(Project("p") / "visuals"),
            (std::vector<std::string>{"_" + Ms() + ".jpg", "a_100.png"}));
}

TEST_F(ImportTest, RefusedSourcesLeaveNoFolder) {
  const fs::path fifo = temp_.path() / "src" / "pipe.mp4";
  fs::create_directories(fifo.parent_path());
  // Opening a pipe that has no writer blocks, so the import has to look at the file type before it
  // reads. The link to /dev/zero is similar: its name looks like a video, but reading it would
  // never end.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", temp_.path() / "src" / "zero.mp4");
  fs::create_directories(temp_.path() / "src" / "clip.mp4");
  struct Row {
    const char* name;
    fs::path src;
    std::string visual;  // visual_import's sentence
    // Empty where media_import is not run: it accepts sound files, so that row has no refusal to
    // compare.
    std::string media;   // media_import's sentence
  };
  const std::string missing = (temp_.path() / "src" / "gone.png").string();
  const Row rows[] = {
      {"missing", missing, "no such file: " + missing, "no such file: " + missing},
      {"text", Source("notes.txt"), "unsupported file type: .txt", "unsupported file type: .txt"},
      {"no extension", Source("README"), "unsupported file type: .", "unsupported file type: ."},
      {"sound", Source("a.mp3"), "that is an audio file — drop it on an audio layer instead", ""},
      {"fifo", fifo, "failed to import that file: not a regular file",
       "failed to import that file: not a regular file"},
      {"device link", temp_.path() / "src" / "zero.mp4",
       "failed to import that file: not a regular file",
       "failed to import that file: not a regular file"},
      {"folder", temp_.path() / "src" / "clip.mp4", "failed to import that file: not a regular file",
       "failed to import that file: not a regular file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto visual = VisualImport("p", "s", row.src);
    ASSERT_FALSE(visual);
    EXPECT_EQ(visual.error().message, row.visual);
    if (!row.media.empty()) {
      auto media = MediaImport("p", row.src);
      ASSERT_FALSE(media);
      EXPECT_EQ(media.error().message, row.media);
    }
    // Checked after every row, so neither command may create the folder before the source has
    // passed.
    EXPECT_FALSE(fs::exists(Project("p")));
  }
}

TEST_F(ImportTest, MediaImportAddsAFileEveryTime) {
  struct Row {
    const char* name;
    std::string source;
    std::string stored;
    const char* kind;
    std::string label;
  };
  // Each character outside the plain set becomes one underscore: "My Clip (1)" turns into
  // "My_Clip__1_", then comes the underscore before the number. A name that isn't valid UTF-8
  // falls back to "clip" with the label "Clip". The repeated "take.flac" finds its name taken and
  // moves on to the next number.
  const Row rows[] = {
      {"spaces", "My Clip (1).MOV", "My_Clip__1__" + Ms() + ".mov", "video", "My Clip (1).MOV"},
      {"two dots", "a.b.PNG", "a_b_" + Ms() + ".png", "image", "a.b.PNG"},
      {"sound", "take.flac", "take_" + Ms() + ".flac", "audio", "take.flac"},
      {"not utf-8", "bad\xff.wav", "clip_" + Ms() + ".wav", "audio", "Clip"},
      {"same name again", "take.flac", "take_" + Ms(1) + ".flac", "audio", "take.flac"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The file's name doubles as its content, so reading the stored copy shows which source it
    // came from.
    auto answer = MediaImport("p", Source(row.source, row.source));
    ASSERT_TRUE(answer) << answer.error().message;
    const std::string stored = PathText(Project("p") / "media" / row.stored);
    EXPECT_EQ(WriteJsonCompact(*answer),
              WriteJsonCompact(Json{{"kind", row.kind}, {"path", stored}, {"label", row.label}}));
    EXPECT_EQ(ReadFile(Project("p") / "media" / row.stored), row.source);
  }
  EXPECT_EQ(Names(Project("p") / "media").size(), 5u);
}

TEST_F(ImportTest, MissingProjectIdIsRefusedAfterTheSourceChecks) {
  EXPECT_EQ(MediaImport("", Source("a.png")).error().message, "missing project id");
  EXPECT_EQ(VisualImport("", "s", Source("a.png")).error().message, "missing project id");
  // Both the project id and the file type are wrong here; the message about the type shows which
  // check runs first.
  EXPECT_EQ(VisualImport("", "s", Source("a.doc")).error().message, "unsupported file type: .doc");
}

}  // namespace
}  // namespace rb
