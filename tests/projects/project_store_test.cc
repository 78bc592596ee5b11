/*
 * Checks how projects are saved, loaded, listed and deleted as JSON documents in a library folder,
 * and how ids and titles become file names. The fixture gives each test a library of its own, and
 * most tests call the store directly and then read the files it left. A save writes the project
 * document before its summary, and several tests depend on that order or on a document being
 * replaced as a whole. The last tests put this under load, first with threads in one process and
 * then with two processes started from this test program.
 */
#include "projects/project_store.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "core/process.h"
#include "core/settings.h"
#include "support/test_program.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace rb {
namespace {

// Folders of its own for each test, the library at a fresh folder.
class ProjectStoreTest : public ::testing::Test {
 protected:
  // The order counts: the library path is derived from temp_, the context is built on that path,
  // and the two references point into the context.
  testing::TempDir temp_;
  fs::path library_ = temp_.path() / "lib";
  testing::TestContext context_{library_};
  AppContext& app_ = context_.app();
  Folders& folders_ = context_.folders();
};

// ASCII letters, digits and hyphens stay, and anything else becomes one underscore per character,
// not per byte: "日本" is six bytes of UTF-8 but gives "__". Dots and slashes go too, so "../x"
// turns into "___x" and cannot climb out of the library.
TEST(FileNameComponent, MapsEachCharacter) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {"abc-XYZ-09", "abc-XYZ-09"}, {"My Film é", "My_Film__"}, {"../x", "___x"},
      {"  ", "__"},                 {"", ""},                   {"a.b/c", "a_b_c"},
      {"日本", "__"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(file_name_component(row.in), row.out);
  }
}

// Five entry points give the same sentence for an empty id. For the save, the two null documents
// do not change which error is reported.
TEST_F(ProjectStoreTest, EmptyIdIsRefusedEverywhere) {
  EXPECT_EQ(ProjectLoad(folders_, "").error().message, "missing project id");
  EXPECT_EQ(ProjectDelete(folders_, "").error().message, "missing project id");
  EXPECT_EQ(ProjectDirPath(folders_, "").error().message, "missing project id");
  EXPECT_EQ(ProjectRenderPath(folders_, "", "x").error().message, "missing project id");
  EXPECT_EQ(ProjectSave(app_, "", Json(), Json()).error().message, "missing project id");
}

TEST_F(ProjectStoreTest, SaveWritesSortedIndentedDocumentsAndLoadRoundTrips) {
  auto project = *ParseJson(R"({"b":1,"a":2,"n":{"y":[],"x":{}}})");
  ASSERT_TRUE(ProjectSave(app_, "p1", project, *ParseJson(R"({"title":"é"})")));
  const std::string text = testing::ReadFile(library_ / "p1" / "project.json");
  // Keys are sorted at each level, empty containers stay on one line and no newline ends the text.
  // The input had "b" before "a" and "y" before "x".
  EXPECT_EQ(text, "{\n  \"a\": 2,\n  \"b\": 1,\n  \"n\": {\n    \"x\": {},\n    \"y\": []\n  }\n}");
  EXPECT_EQ(testing::ReadFile(library_ / "p1" / "summary.json"), "{\n  \"title\": \"é\"\n}");
  // The document goes through a temporary file beside it, which must be gone once the save has
  // succeeded.
  EXPECT_FALSE(fs::exists(library_ / "p1" / "project.json.tmp"));
  auto loaded = ProjectLoad(folders_, "p1");
  ASSERT_TRUE(loaded);
  // Loading answers the same content; the stored form lists keys sorted.
  EXPECT_EQ(WriteJsonDocumentText(*loaded), WriteJsonDocumentText(project));
}

// Even a failed load creates the project's folder, which is then left behind empty.
TEST_F(ProjectStoreTest, LoadOfUnsavedProjectLeavesEmptyFolder) {
  EXPECT_EQ(ProjectLoad(folders_, "abc").error().message, "project 'abc' is not in the library");
  EXPECT_TRUE(fs::is_directory(library_ / "abc"));
  EXPECT_TRUE(fs::is_empty(library_ / "abc"));
}

// Two failures with different sentences: text that is not JSON is called corrupt, whereas bytes
// that are not UTF-8 count as a failed read. The byte FF never occurs in valid UTF-8.
TEST_F(ProjectStoreTest, CorruptDocumentsAnswerTheirSentences) {
  testing::WriteFile(library_ / "bad" / "project.json", "{nope");
  auto loaded = ProjectLoad(folders_, "bad");
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().message.starts_with((library_ / "bad" / "project.json").string() +
                                                 " is corrupt: "))
      << loaded.error().message;
  testing::WriteFile(library_ / "latin" / "project.json", "\"\xff\"");
  EXPECT_EQ(ProjectLoad(folders_, "latin").error().message,
            "failed to read " + (library_ / "latin" / "project.json").string() +
                ": stream did not contain valid UTF-8");
}

TEST_F(ProjectStoreTest, ListSkipsFoldersWithoutReadableSummary) {
  EXPECT_EQ(ProjectList(folders_), Json::array());  // no library folder yet
  ASSERT_TRUE(ProjectSave(app_, "a", Json::object(), *ParseJson(R"({"id":"a"})")));
  testing::WriteFile(library_ / "broken" / "summary.json", "not json");
  fs::create_directories(library_ / ".thumbs");
  fs::create_directories(library_ / "empty");
  testing::WriteFile(library_ / "loose.txt", "x");
  // Just the summary of "a" remains. An unreadable summary, a hidden folder, a folder without
  // documents and a loose file are passed over without an error.
  EXPECT_EQ(ProjectList(folders_), *ParseJson(R"([{"id":"a"}])"));
}

TEST_F(ProjectStoreTest, DeleteRemovesAndMissingSucceeds) {
  ASSERT_TRUE(ProjectSave(app_, "gone", Json::object(), Json::object()));
  EXPECT_EQ(*ProjectDelete(folders_, "gone"), Json());
  EXPECT_FALSE(fs::exists(library_ / "gone"));
  // Deleting a project that was never there succeeds with the same null answer, so a repeated
  // delete does no harm.
  EXPECT_EQ(*ProjectDelete(folders_, "never"), Json());
}

// Titles are treated more gently than ids: inner blanks stay, so "Final cut: take 2" loses just
// its colon. Outer blanks are trimmed, and a title with nothing left becomes "video".
TEST_F(ProjectStoreTest, RenderPathCleansName) {
  struct Row {
    const char* name;
    const char* file;
  } rows[] = {
      {"", "video.mp4"},          {"   ", "video.mp4"},
      {"Final cut: take 2", "Final cut_ take 2.mp4"},
      {" x ", "x.mp4"},           {"a/b", "a_b.mp4"},
      {"é", "_.mp4"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto path = ProjectRenderPath(folders_, "p", row.name);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->get<std::string>(), (library_ / "p" / "renders" / row.file).string());
  }
}

TEST_F(ProjectStoreTest, AudioPathAndDirPath) {
  auto audio = project_audio_path(folders_, "p", "scene 1", "mp3");
  ASSERT_TRUE(audio);
  EXPECT_EQ(*audio, library_ / "p" / "audio" / "scene_1.mp3");
  // An id of two blanks is not empty, so it is accepted and becomes the folder "__".
  EXPECT_EQ(ProjectDirPath(folders_, "  ")->get<std::string>(), (library_ / "__").string());
}

TEST_F(ProjectStoreTest, FailedSummaryWriteKeepsNewProjectDocument) {
  ASSERT_TRUE(ProjectSave(app_, "p", *ParseJson(R"({"v":1})"), Json::object()));
  // A folder where the summary's temporary file goes makes its write fail.
  fs::create_directories(library_ / "p" / "summary.json.tmp");
  // The project document is written first and the summary second, so this save reports the
  // summary's failure although the new project is already on disk.
  auto saved = ProjectSave(app_, "p", *ParseJson(R"({"v":2})"), Json::object());
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message.starts_with(
      "failed to write " + (library_ / "p" / "summary.json").string() + ": "))
      << saved.error().message;
  EXPECT_EQ(*ProjectLoad(folders_, "p"), *ParseJson(R"({"v":2})"));
}

// Two threads save a small and a large document under one id while a third keeps loading it. A
// load that met a half-written file would fail to parse and be counted.
TEST_F(ProjectStoreTest, ConcurrentSavesNeverLeaveTornDocument) {
  Json small = Json::object();
  small["size"] = "small";
  Json large = Json::object();
  large["size"] = "large";
  // The padding makes this document far longer than the other, so a mixture of the two or a
  // cut-off write would hardly pass as valid JSON.
  large["pad"] = std::string(200000, 'x');
  std::atomic<bool> stop{false};
  std::atomic<int> bad_reads{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(ProjectSave(app_, "race", w == 0 ? small : large, Json::object()));
      }
    });
  }
  std::thread reader([&] {
    while (!stop) {
      auto loaded = ProjectLoad(folders_, "race");
      // The reader may run before the first save has landed, so "not in the library" is an
      // expected answer and is not counted.
      if (!loaded && loaded.error().message.find("not in the library") == std::string::npos) {
        ++bad_reads;
      }
    }
  });
  // The writers are joined first so that the reader covers their whole run. The flag must be set
  // before joining the reader, whose loop ends on nothing else.
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(bad_reads, 0);
  auto final_doc = ProjectLoad(folders_, "race");
  ASSERT_TRUE(final_doc);
  EXPECT_TRUE((*final_doc)["size"] == "small" || (*final_doc)["size"] == "large");
}

// Shared by the helper process, which saves this document, and by the parent, which compares the
// padding it finds with it.
Json SavedProject(std::string_view which) {
  Json project = Json::object();
  project["size"] = std::string(which);
  if (which == "large") project["pad"] = std::string(400000, 'x');
  return project;
}

// Run only by the test below, as a program of its own: saves one project 60
// times through the real dispatcher and prints every failure.
TEST(ProjectStoreProcesses, DISABLED_HelperSavesInALoop) {
  // The parent passes both values through the environment; without them the helper stops here.
  const char* library = std::getenv("RB_TEST_SAVE_LIBRARY");
  const char* which = std::getenv("RB_TEST_SAVE_WHICH");
  ASSERT_NE(library, nullptr);
  ASSERT_NE(which, nullptr);
  testing::TestProgramOptions options;
  options.library_root = fs::path(library);
  testing::TestProgram program(std::move(options));
  const Json args{{"id", "race"}, {"project", SavedProject(which)}, {"summary", Json{{"id", "race"}}}};
  for (int i = 0; i < 60; ++i) {
    const Result<Json> saved = program.Invoke("project_save", args);
    // Failures are printed and the loop goes on, so the parent can find each one in the captured
    // output.
    if (!saved) std::printf("%s\n", saved.error().message.c_str());
  }
}

// Two copies of the program saving one project at once: every save lands
// (none fails on the other's temporary file) and the document left is one of
// the two, whole.
TEST(ProjectStoreProcesses, TwoProgramsSavingOneProjectBothLand) {
  testing::TempDir dir;
  const fs::path library = dir / "lib";
  fs::create_directories(library);
  std::vector<std::shared_ptr<ChildProcess>> helpers;
  for (const char* which : {"small", "large"}) {
    // The helper learns its library and project through its environment.
    ProcessOptions options;
    // env sets the two variables and then runs the command that follows, which here is this same
    // test program.
    options.program = "/usr/bin/env";
    // The link /proc/self/exe is resolved here in the parent, because inside the child it would
    // name env instead. The filter picks the one helper test, and as its name begins with
    // DISABLED_ it also needs the flag that runs disabled tests.
    options.args = {"RB_TEST_SAVE_LIBRARY=" + library.string(),
                    std::string("RB_TEST_SAVE_WHICH=") + which,
                    fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=ProjectStoreProcesses.DISABLED_HelperSavesInALoop",
                    "--gtest_also_run_disabled_tests", "--gtest_brief=1"};
    options.time_limit = std::chrono::seconds(240);
    auto started = ChildProcess::Start(std::move(options));
    ASSERT_TRUE(started.has_value()) << started.error().message;
    // Both helpers are started before either is waited for, so that their saves can overlap.
    helpers.push_back(*started);
  }
  for (const auto& helper : helpers) {
    const ProcessOutcome outcome = helper->Wait();
    EXPECT_TRUE(outcome.success()) << outcome.stdout_text;
    // A failed save does not make the helper fail, so the exit status is not enough and its output
    // is searched too.
    EXPECT_EQ(outcome.stdout_text.find("failed to"), std::string::npos) << outcome.stdout_text;
  }
  const Result<Json> document = read_json_document(library / "race" / "project.json");
  ASSERT_TRUE(document.has_value()) << document.error().message;
  // Stored with sorted keys: compared member by member.
  const bool small = (*document)["size"] == "small" && !document->contains("pad");
  const bool large = (*document)["size"] == "large" && (*document)["pad"] == SavedProject("large")["pad"];
  EXPECT_TRUE(small || large) << WriteJsonCompact(*document).substr(0, 200);
}

}  // namespace
}  // namespace rb
