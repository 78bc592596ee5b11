/*
 * Checks reading and saving of character files, which are UTF-8 texts of at most 65536 bytes under
 * a .json name. Most tests call the functions directly on a temporary folder and compare exact
 * error texts, so a change of wording breaks them. Others cover what a save must preserve: the old
 * content when it fails or is killed, the file mode, and a symbolic link. The last test goes
 * through the program's command table.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "motion/character_files.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace rb {
namespace {

using testing::TempDir;
using testing::TestProgram;

// A file that can't be opened also reads as an empty string, so an empty result does not prove
// that the file exists.
std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void Put(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(CharacterFiles, JsonExtensionInAnyCase) {
  // The name needs something before the extension: ".json" is a bare hidden name and fails, while
  // "..json" has "." in front of ".json" and passes. Only the last extension counts, so
  // "hero.json.bak" fails.
  struct Row {
    const char* path;
    bool ok;
  } rows[] = {{"hero.json", true},        {"hero.JSON", true},       {"dir/hero.Json", true},
              {"a.b.json", true},         {"hero", false},           {"hero.jsonx", false},
              {"hero.json.bak", false},   {".json", false},          {"dir/.json", false},
              {"..json", true},           {"hero.js", false},        {"", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    const auto checked = is_json_path(row.path);
    EXPECT_EQ(checked.has_value(), row.ok);
    if (!row.ok) {
      EXPECT_EQ(checked.error().message, "A character file ends in .json");
    }
  }
}

class CharacterFileTest : public ::testing::Test {
 protected:
  std::string P(const std::string& name) { return (dir_ / name).string(); }
  TempDir dir_;
};

TEST_F(CharacterFileTest, ReadsTextUnchanged) {
  struct Row {
    const char* name;
    std::string bytes;
  } rows[] = {{"empty", ""},
              {"word", "hello"},
              {"byte-order mark kept", "\xEF\xBB\xBF{\"a\":1}"},
              {"exactly the limit", std::string(65536, 'x')}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Put(P("c.json"), row.bytes);
    const auto text = character_file_read(P("c.json"));
    ASSERT_TRUE(text.has_value()) << text.error().message;
    EXPECT_EQ(*text, row.bytes);
  }
}

TEST_F(CharacterFileTest, ReadRefusals) {
  Put(P("big.json"), std::string(65537, 'x'));
  // The length is given because the text holds zero bytes, at which a plain literal would end.
  // 0xFF and 0xFE never occur in UTF-8.
  Put(P("utf16.json"), std::string("\xFF\xFE{\0}\0", 6));
  Put(P("hero.txt"), "{}");
  std::filesystem::create_directory(dir_ / "folder.json");
  struct Row {
    const char* name;
    std::string path;
    std::string error;
  } rows[] = {
      {"wrong extension", P("hero.txt"), "A character file ends in .json"},
      {"missing", P("none.json"),
       "Could not open " + P("none.json") + ": No such file or directory (os error 2)"},
      {"too large", P("big.json"), "This file is too large to be a character"},
      {"not UTF-8", P("utf16.json"), "This file is not a character: it is not text"},
      {"folder", P("folder.json"), "Could not read " + P("folder.json") + ": not a regular file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto text = character_file_read(row.path);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message, row.error);
  }
}

TEST_F(CharacterFileTest, EndlessSourcesAnswerAtOnce) {
  // Both names end in .json, so the extension check lets them through. Reading /dev/zero never
  // ends, and a normal open of a pipe without a writer blocks, so the file type has to be found
  // out without waiting on either.
  std::filesystem::create_symlink("/dev/zero", dir_ / "zero.json");
  ASSERT_EQ(::mkfifo(P("pipe.json").c_str(), 0600), 0);
  for (const std::string name : {"zero.json", "pipe.json"}) {
    SCOPED_TRACE(name);
    const auto started = std::chrono::steady_clock::now();
    const auto text = character_file_read(P(name));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message, "Could not read " + P(name) + ": not a regular file");
  }
}

TEST_F(CharacterFileTest, SavesWholeTexts) {
  struct Row {
    const char* name;
    std::string text;
  } rows[] = {{"empty", ""}, {"word", "hero"}, {"exactly the limit", std::string(65536, 'y')}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(character_file_save(P("s.json"), row.text).has_value());
    EXPECT_EQ(Slurp(dir_ / "s.json"), row.text);
  }
}

TEST_F(CharacterFileTest, SaveRefusals) {
  // The limit counts bytes, not characters: 21846 characters of three bytes each are 65538 bytes,
  // two over 65536.
  std::string three_byte_chars;
  for (int i = 0; i < 21846; ++i) three_byte_chars += "\xE2\x82\xAC";
  Put(P("kept.json"), "old");
  struct Row {
    const char* name;
    std::string path, text, error;
  } rows[] = {
      {"wrong extension", P("hero.json.bak"), "{}", "A character file ends in .json"},
      {"too large in bytes", P("kept.json"), three_byte_chars, "That character is too large to save"},
      {"missing folder", P("none/hero.json"), "{}",
       "Could not save " + P("none/hero.json") + ": No such file or directory (os error 2)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto saved = character_file_save(row.path, row.text);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().message, row.error);
  }
  // The refused save must not have emptied the existing file, nor may the other one have created
  // the missing folder.
  EXPECT_EQ(Slurp(dir_ / "kept.json"), "old");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "none"));
}

TEST_F(CharacterFileTest, SaveKeepsModeAndLinks) {
  Put(P("real.json"), "old");
  ::chmod(P("real.json").c_str(), 0640);
  // The save goes through the link. Renaming a new file onto the link's own path would replace the
  // link and leave real.json old, and a new file would lose the mode 0640 unless it is copied.
  std::filesystem::create_symlink("real.json", dir_ / "link.json");
  ASSERT_TRUE(character_file_save(P("link.json"), "new").has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "link.json"));
  EXPECT_EQ(Slurp(dir_ / "real.json"), "new");
  struct stat st {};
  ASSERT_EQ(::stat(P("real.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(CharacterFileTest, SaveCutShortLeavesTheOldFile) {
  const std::string old_text(3000, 'o');
  Put(P("hero.json"), old_text);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The limit holds for the child alone, so the test process can still write its files. _exit ends
  // the child here; otherwise it would return into the test runner and remove the folder the
  // parent still needs.
  if (child == 0) {
    // A file-size limit below the new text kills the save part-way.
    ::signal(SIGXFSZ, SIG_DFL);
    struct rlimit limit {1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    (void)character_file_save(P("hero.json"), std::string(8000, 'n'));
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Either ending is accepted, a kill by the signal or a normal exit after a failed save. What
  // counts is that all 3000 old bytes are still there.
  EXPECT_TRUE(WIFSIGNALED(status) || WEXITSTATUS(status) == 0);
  EXPECT_EQ(Slurp(dir_ / "hero.json"), old_text);
}

TEST(CharacterFileCommands, ThroughTheTable) {
  TempDir dir;
  TestProgram program;
  const std::string path = (dir / "hero.json").string();
  // A save answers null, and a read answers the text as a JSON string, not as a parsed object.
  ASSERT_EQ(program.Invoke("character_file_save", Json{{"path", path}, {"text", "{\"a\":1}"}}),
            Json(nullptr));
  EXPECT_EQ(program.Invoke("character_file_read", Json{{"path", path}}), Json("{\"a\":1}"));
  const auto refused = program.Invoke("character_file_read", Json{{"path", path + ".bak"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "A character file ends in .json");
}

}  // namespace
}  // namespace rb
