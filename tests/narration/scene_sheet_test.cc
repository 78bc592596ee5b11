/*
 * Checks how scene sheets are written to disk and how timing files and a folder's media are read
 * back. Two tables call the naming functions directly, one for a sheet's folder name and one for a
 * file's name inside it. The remaining tests share a fixture that sends commands to a test program
 * and works in a temporary folder. They compare the answer or the exact error sentence, and look
 * at the disk where a command should have left something or nothing.
 */
#include "narration/scene_sheet.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/test_program.h"

namespace fs = std::filesystem;

namespace rb {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(CleanSheetName, KeepsLettersNumbersAndSixMarks) {
  struct Row {
    const char* name;
    std::string in;
    std::string want;
  };
  // The rows fit one order of steps: spaces are trimmed first, then dots, and spaces are not
  // trimmed again. So "  outline . " becomes "outline ." and then "outline ", keeping its last
  // space. Each refused character becomes its own underscore, without merging: "]{" gives "__".
  // The fallback name stands in when nothing is left, whereas an ellipsis character is not a dot
  // and leaves "_".
  const Row rows[] = {
      {"colon and slash", "My Scenes: Part 1/2", "My Scenes_ Part 1_2"},
      {"space then dot at the end", "  outline . ", "outline "},
      {"two spaces and a dot on each side", "  .outline.  ", "outline"},
      {"dots then spaces", ". Q3 .", " Q3 "},
      {"outline", "  outline.", "outline"},
      {"three dots", "...", "scene sheet"},
      {"empty", "", "scene sheet"},
      {"only spaces", "   ", "scene sheet"},
      {"ellipsis", "\u2026", "_"},
      {"star and trailing dots", "  Ep.4: Rise/Fall \u2606..", "Ep.4_ Rise_Fall _"},
      {"scripts", "Caf\u00e9 \u65e5\u672c", "Caf\u00e9 \u65e5\u672c"},
      {"tab and ideographic space", "a\tb\u3000c", "a_b_c"},
      {"other numbers", "\u00bd \u2167 \u0663", "\u00bd \u2167 \u0663"},
      {"devanagari vowel sign", "\u0915\u093f", "\u0915\u093f"},
      {"combining acute is a mark", "e\u0301", "e_"},
      {"brackets kept, others not", "(a)[b]{c}", "(a)_b__c_"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(clean_sheet_name(row.in), row.want);
  }
}

TEST(SheetFileName, LastComponentOfTheKey) {
  struct Row {
    const char* key;
    const char* want;  // nullptr: refused
  };
  // A trailing slash or "/." is dropped before the last component is taken, so "a/." gives "a". A
  // final ".." is refused rather than resolved, while ".." earlier in the key is simply left
  // behind with the other folders.
  const Row rows[] = {
      {"cues.csv", "cues.csv"},     {"notes/cues.csv", "cues.csv"}, {"../../esc.txt", "esc.txt"},
      {"/abs/x.txt", "x.txt"},      {"notes/", "notes"},            {"a/.", "a"},
      {"a/..", nullptr},            {"..", nullptr},                {"", nullptr},
      {"/", nullptr},               {".", nullptr},                 {"a/../", nullptr},
      {".hidden", ".hidden"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    auto name = sheet_file_name(row.key);
    if (row.want == nullptr) {
      ASSERT_FALSE(name.has_value());
      // The error quotes the whole key as given, not its last component.
      EXPECT_EQ(name.error().message, std::string("bad sheet file name: ") + row.key);
    } else {
      ASSERT_TRUE(name.has_value()) << name.error().message;
      EXPECT_EQ(*name, row.want);
    }
  }
}

// Each test gets its own program and folder, so numbered sheet names start afresh. Write returns
// the command's answer unchecked, letting a test expect either a path or a refusal; without files
// it sends an empty object.
class SheetTest : public ::testing::Test {
 protected:
  Result<Json> Write(const fs::path& dir, const std::string& folder, Json files = Json::object()) {
    return program_.Invoke("sync_write_sheet",
                           {{"dir", dir.string()}, {"folder", folder}, {"files", std::move(files)}});
  }
  testing::TestProgram program_;
  TempDir root_;
};

TEST_F(SheetTest, WritesANewSheetFolderEachTime) {
  const fs::path picked = root_ / "picked";
  fs::create_directories(picked);
  const std::string name = "  Ep.4: Rise/Fall \u2606..";
  auto first = Write(picked, name, {{"../../esc.txt", "escaped"}, {"notes/cues.csv", "a,b"}});
  ASSERT_TRUE(first.has_value()) << first.error().message;
  const fs::path sheet = picked / "Ep.4_ Rise_Fall _";
  EXPECT_EQ(*first, sheet.string());
  EXPECT_EQ(ReadFile(sheet / "esc.txt"), "escaped");
  EXPECT_EQ(ReadFile(sheet / "cues.csv"), "a,b");
  EXPECT_TRUE(fs::is_directory(sheet / "images"));
  EXPECT_TRUE(fs::is_empty(sheet / "images"));
  // From inside the sheet, "../../esc.txt" would climb to root_ and "../esc.txt" to picked;
  // neither place may receive the file.
  EXPECT_FALSE(fs::exists(root_ / "esc.txt"));
  EXPECT_FALSE(fs::exists(picked / "esc.txt"));

  auto second = Write(picked, name);
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(*second, (picked / "Ep.4_ Rise_Fall _ (2)").string());
  // The link points at nothing, so a check that follows links would call "(3)" free. The next
  // sheet must be "(4)": a name counts as taken even by a dangling link.
  fs::create_symlink(root_ / "nowhere", picked / "Ep.4_ Rise_Fall _ (3)");
  auto fourth = Write(picked, name);
  ASSERT_TRUE(fourth.has_value()) << fourth.error().message;
  EXPECT_EQ(*fourth, (picked / "Ep.4_ Rise_Fall _ (4)").string());

  // These cleaned names differ from each other and from the earlier sheets, so none gets a number.
  // The last one keeps its outer spaces on disk.
  const std::pair<const char*, const char*> names[] = {
      {"...", "scene sheet"}, {"\u2026", "_"}, {". Q3 .", " Q3 "}};
  for (const auto& [given, want] : names) {
    SCOPED_TRACE(given);
    auto made = Write(picked, given);
    ASSERT_TRUE(made.has_value()) << made.error().message;
    EXPECT_EQ(*made, (picked / want).string());
    EXPECT_TRUE(fs::is_empty(picked / want / "images"));
  }
}

TEST_F(SheetTest, Refusals) {
  const fs::path picked = root_ / "picked";
  fs::create_directories(picked);
  WriteFile(root_ / "file", "x");
  struct Row {
    const char* name;
    fs::path dir;
    Json files;
    std::string error;
  };
  // The rows run in this order and share the folder name "s", which the checks after the loop rely
  // on. The "images" key fails because the sheet already has a folder of that name. In the last
  // row 5 comes before true whether keys are sorted or kept as written, so the error names the
  // integer.
  const Row rows[] = {
      {"file as dir", root_ / "file", Json::object(), "that folder doesn't exist"},
      {"missing dir", root_ / "gone", Json::object(), "that folder doesn't exist"},
      {"climbing key", picked, {{"a/..", "x"}}, "bad sheet file name: a/.."},
      {"key meets the images folder", picked, {{"images", "x"}},
       "could not write images: Is a directory (os error 21)"},
      {"value not a text", picked, {{"b.txt", "x"}, {"a.txt", 5}, {"c", true}},
       "invalid args `files` for command `sync_write_sheet`: invalid type: integer `5`, expected a "
       "string"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto answer = Write(row.dir, "s", row.files);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message, row.error);
  }
  // The refused values made no sheet; the others made theirs before failing.
  EXPECT_TRUE(fs::exists(picked / "s (2)"));
  // The climbing key left "s" and the images key "s (2)", so "s (3)" could only come from the row
  // with a value that is not a text.
  EXPECT_FALSE(fs::exists(picked / "s (3)"));
}

TEST_F(SheetTest, ReadCues) {
  WriteFile(root_ / "a.SRT", "1\n00:00:01,000 --> 00:00:02,000\nHi\n");
  // The limit is inclusive: 2097152 bytes (2 * 1024 * 1024) are read whole, and one byte more is
  // refused.
  WriteFile(root_ / "exact.txt", std::string(2097152, 'a'));
  WriteFile(root_ / "over.txt", std::string(2097153, 'a'));
  // A lone 0xE9 byte is not valid UTF-8; the read still succeeds, with U+FFFD in its place.
  WriteFile(root_ / "latin.csv", "caf\xe9");
  // The byte order mark must come back as part of the text. The hex escape ends here because W is
  // no hex digit; text starting with 0-9 or A-F would be swallowed by it.
  WriteFile(root_ / "bom.vtt", "\xef\xbb\xbfWEBVTT");
  WriteFile(root_ / "x.json", "{}");
  WriteFile(root_ / "noext", "x");
  fs::create_directories(root_ / "y.vtt");
  // Nobody writes to this pipe, so an ordinary blocking open for reading would wait on it. It has
  // an accepted extension, so the name alone does not rule it out.
  ASSERT_EQ(::mkfifo((root_ / "x.txt").c_str(), 0600), 0);

  auto read = [&](const char* name) {
    return program_.Invoke("sync_read_cues", {{"path", (root_ / name).string()}});
  };
  auto srt = read("a.SRT");
  ASSERT_TRUE(srt.has_value()) << srt.error().message;
  EXPECT_EQ(*srt, "1\n00:00:01,000 --> 00:00:02,000\nHi\n");
  auto exact = read("exact.txt");
  ASSERT_TRUE(exact.has_value()) << exact.error().message;
  EXPECT_EQ(exact->get<std::string>().size(), 2097152u);
  EXPECT_EQ(*read("latin.csv"), "caf\uFFFD");
  EXPECT_EQ(*read("bom.vtt"), "\uFEFFWEBVTT");

  struct Row {
    const char* name;
    std::string error;
  };
  const std::string too_large = "that file is too large to be a timing file";
  // The pipe and the folder get the same sentence as the oversized file. A name without an
  // extension leaves the gap in "a . file".
  const Row rows[] = {
      {"over.txt", too_large},
      {"x.txt", too_large},
      {"y.vtt", too_large},
      {"x.json", "a .json file can't hold timings \u2014 use txt, csv, tsv, srt, vtt"},
      {"noext", "a . file can't hold timings \u2014 use txt, csv, tsv, srt, vtt"},
      {"gone.txt", "could not open that file: No such file or directory (os error 2)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto started = std::chrono::steady_clock::now();
    auto answer = read(row.name);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message, row.error);
  }
}

TEST_F(SheetTest, FolderMedia) {
  const fs::path dir = root_ / "media";
  WriteFile(dir / "a.MP4", "v");
  WriteFile(root_ / "pic.webp", "i");
  // The link's target lies outside the listed folder; the row must still carry the link's own path
  // and name.
  fs::create_symlink(root_ / "pic.webp", dir / "b.webp");
  WriteFile(dir / "c.flac", "a");
  WriteFile(dir / "d.Srt", "c");
  WriteFile(dir / "e.doc", "d");
  fs::create_directories(dir / "f.jpg");
  fs::create_symlink(root_ / "gone.png", dir / "g.png");
  // This name has nothing before its extension. Being hidden is not what keeps it out, since the
  // next test expects ".my.mp4" to be listed.
  WriteFile(dir / ".mkv", "hidden");

  auto answer = program_.Invoke("sync_folder_media", {{"dir", dir.string()}});
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  // The listing's own order is kept; compare as a set of rows.
  std::vector<std::string> rows;
  for (const Json& item : *answer) rows.push_back(WriteJsonCompact(item));
  std::sort(rows.begin(), rows.end());
  // Rows are compared as text, so the order of keys matters as well as their values.
  auto row = [&](const char* name, const char* kind) {
    return WriteJsonCompact(Json{{"path", (dir / name).string()}, {"name", name}, {"kind", kind}});
  };
  EXPECT_EQ(rows, (std::vector<std::string>{row("a.MP4", "video"), row("b.webp", "image"),
                                            row("d.Srt", "cues")}));
  // Sorted keys would put "kind" first; this pins the order in which they were written.
  EXPECT_TRUE(rows[0].starts_with(R"({"path":)"));

  auto missing = program_.Invoke("sync_folder_media", {{"dir", (root_ / "gone").string()}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message,
            "could not open that folder: No such file or directory (os error 2)");
}

// The program's own hidden temporaries (a graphic encode's, a landing's, a
// render's output temporary) are never listed; other hidden files are.
TEST_F(SheetTest, FolderMediaLeavesOutTheProgramsTemporaries) {
  const fs::path dir = root_ / "own";
  struct Row {
    const char* name;
    const char* kind;  // null: not listed
  };
  // The last four rows are near misses that must stay listed: no leading dot, no number pair,
  // capital hex digits, and a single number where the temporaries have two joined by a hyphen.
  const Row rows[] = {
      {".s1.mp4.4242-0.mp4", nullptr},
      {".s1.png.4242-17.tmp", nullptr},
      {".clip.webm.1-2.webm", nullptr},
      {".reelbinder-0123456789abcdef.mp4", nullptr},
      {"s1.mp4.4242-0.mp4", "video"},
      {".my.mp4", "video"},
      {".reelbinder-0123456789ABCDEF.mp4", "video"},
      {".take.4242.mp4", "video"},
  };
  for (const Row& row : rows) WriteFile(dir / row.name, "x");
  auto answer = program_.Invoke("sync_folder_media", {{"dir", dir.string()}});
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Stays null when no item has this name, which is how a file left out is told from a listed
    // one. It points into the answer, which outlives the loop.
    const Json* found = nullptr;
    for (const Json& item : *answer) {
      if (item["name"] == row.name) found = &item;
    }
    if (row.kind == nullptr) {
      EXPECT_EQ(found, nullptr);
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ((*found)["kind"], row.kind);
    }
  }
}

}  // namespace
}  // namespace rb
