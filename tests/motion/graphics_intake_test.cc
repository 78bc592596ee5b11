/*
 * Checks how rendered frames and sound are taken in as raw bodies, first through the small parsers
 * for headers, frame numbers, image signatures and keep paths, then through whole commands.
 * Command tests run graphic_frame, graphic_sound and graphic_discard against a TestProgram and
 * compare both the answer and the files left on disk. Frames land under the workspace in a folder
 * named after the cleaned job id, while sound lands in the project's visuals folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/settings.h"
#include "motion/graphics_intake.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace rb {
namespace {

using testing::ReadFile;
using testing::TestProgram;

RawBody Bytes(std::string_view text) { return RawBody(text.begin(), text.end()); }
// Four signature bytes are enough to count as a PNG here; no valid image has to follow. The free
// text after them lets a test tell one stored frame from another.
RawBody Png(std::string_view rest = "frame") { return Bytes(std::string("\x89PNG", 4) + std::string(rest)); }

TEST(GraphicsIntake, RequiredHeader) {
  // A tab and an empty value pass. A control byte or a byte above ASCII makes the header count as
  // missing, with the same message as an absent one.
  const Headers headers = {{"x-job", "a\tb c"}, {"x-bad", "a\x01"}, {"x-high", "caf\xc3\xa9"},
                           {"x-empty", ""}};
  struct Row {
    const char* name;
    const char* want;  // nullptr: refused
  } rows[] = {{"x-job", "a\tb c"}, {"x-empty", ""}, {"x-bad", nullptr}, {"x-high", nullptr},
              {"x-none", nullptr}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto value = required_header(headers, row.name);
    if (row.want != nullptr) {
      ASSERT_TRUE(value.has_value());
      EXPECT_EQ(*value, row.want);
    } else {
      ASSERT_FALSE(value.has_value());
      EXPECT_EQ(value.error().message, std::string("missing ") + row.name + " header");
    }
  }
}

// One plus sign and leading zeros are accepted. The range ends at 4294967295, the largest 32-bit
// value, so 4294967296 gives no value instead of wrapping to 0.
TEST(GraphicsIntake, FrameIndex) {
  struct Row {
    const char* text;
    std::optional<std::uint32_t> want;
  } rows[] = {{"0", 0},           {"+12", 12},           {"0012", 12},        {"17999", 17999},
              {"4294967295", 4294967295u},               {"4294967296", std::nullopt},
              {"-1", std::nullopt}, {"", std::nullopt},  {" 1", std::nullopt}, {"1.0", std::nullopt},
              {"+", std::nullopt},  {"++1", std::nullopt}, {"abc", std::nullopt}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(ParseFrameIndex(row.text), row.want);
  }
}

TEST(GraphicsIntake, SniffFrameFormat) {
  struct Row {
    const char* name;
    RawBody body;
    std::optional<std::string_view> want;
  } rows[] = {{"png", Png(), "png"},
              {"jpeg, three bytes", RawBody{0xFF, 0xD8, 0xFF}, "jpg"},
              {"cut png", RawBody{0x89, 0x50, 0x4E}, std::nullopt},
              {"gif", Bytes("GIF89a"), std::nullopt},
              {"webp", Bytes("RIFF\0\0\0\0WEBP"), std::nullopt},
              {"empty", RawBody{}, std::nullopt}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(sniff_frame_format(row.body), row.want);
  }
}

// A percent sign that does not start a readable hex pair stays as it is: in "%%41" the first one
// is kept and "%41" becomes A. The pair "+A" reads as 10, a newline. The lone byte E9 is not valid
// UTF-8 and comes out as the replacement character, EF BF BD.
TEST(GraphicsIntake, KeepHeaderDecoding) {
  struct Row {
    const char* value;
    const char* want;
  } rows[] = {{"%2Fp%2Fa.mp4", "/p/a.mp4"}, {"50%", "50%"},      {"%zz1", "%zz1"},
              {"%+A", "\n"},                {"", ""},            {"a%4", "a%4"},
              {"%e9", "\xef\xbf\xbd"},      {"%41%42", "AB"},    {"%%41", "%A"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(DecodeKeepHeader(row.value), row.want);
  }
}

// The slash and the space drop out of "Intro/1 b", giving the folder Intro1b, and the parsed
// number is padded to five digits, so "+1" becomes f_00001. 17999 is the last number below the
// limit.
TEST(GraphicsIntake, FramesLandInTheJobFolder) {
  TestProgram program;
  struct Row {
    const char* index;
    const char* file;
  } rows[] = {{"+1", "f_00001.png"}, {"0003", "f_00003.png"}, {"17999", "f_17999.png"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.index);
    const RawBody body = Png(row.index);
    ASSERT_EQ(program.InvokeRaw("graphic_frame", body, {{"x-job", "Intro/1 b"}, {"x-index", row.index}}),
              Json(nullptr));
    EXPECT_EQ(ReadFile(program.folders().workspace_root() / "graphics" / "Intro1b" / row.file),
              std::string(body.begin(), body.end()));
  }
  // The same number again replaces the frame; a JPEG is stored as .jpg.
  ASSERT_TRUE(program.InvokeRaw("graphic_frame", Png("again"), {{"x-job", "Intro/1 b"}, {"x-index", "1"}})
                  .has_value());
  EXPECT_EQ(ReadFile(program.folders().workspace_root() / "graphics" / "Intro1b" / "f_00001.png"), std::string("\x89PNGagain"));
  ASSERT_TRUE(program.InvokeRaw("graphic_frame", RawBody{0xFF, 0xD8, 0xFF}, {{"x-job", "Intro/1 b"}, {"x-index", "4"}})
                  .has_value());
  EXPECT_TRUE(std::filesystem::exists(program.folders().workspace_root() / "graphics" / "Intro1b" / "f_00004.jpg"));
  EXPECT_EQ(program.Invoke("graphic_discard", Json{{"job", "Intro/1 b"}}), Json(nullptr));
  EXPECT_FALSE(std::filesystem::exists(program.folders().workspace_root() / "graphics" / "Intro1b"));
  // Discarding a job whose folder is already gone still succeeds.
  EXPECT_EQ(program.Invoke("graphic_discard", Json{{"job", "Intro/1 b"}}), Json(nullptr));
}

// Rows with two faults pin the order of the checks: "abc" with a text body must report the index.
// An empty job passes the header check and fails later as an id, and "..." fails the same way
// because nothing is left of it after cleaning.
TEST(GraphicsIntake, FrameRefusalsInOrder) {
  TestProgram program;
  struct Row {
    const char* name;
    Headers headers;
    RawBody body;
    std::string error;
  } rows[] = {
      {"no job", {{"x-index", "1"}}, Png(), "missing x-job header"},
      {"control byte in job", {{"x-job", "a\x7f"}, {"x-index", "1"}}, Png(), "missing x-job header"},
      {"no index", {{"x-job", "j"}}, Png(), "missing x-index header"},
      {"bad index before bad body", {{"x-job", "j"}, {"x-index", "abc"}}, Bytes("text"),
       "bad x-index header"},
      {"limit", {{"x-job", "j"}, {"x-index", "18000"}}, Png(), "frame 18000 is past the 18000-frame limit"},
      {"not an image", {{"x-job", "j"}, {"x-index", "1"}}, Bytes("GIF89a"), "frame is not a PNG or JPEG"},
      {"empty job", {{"x-job", ""}, {"x-index", "1"}}, Png(), "empty graphics job id"},
      {"job of dots", {{"x-job", "..."}, {"x-index", "1"}}, Png(), "empty graphics job id"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto answer = program.InvokeRaw("graphic_frame", row.body, row.headers);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message, row.error);
  }
  // A JSON call with good headers.
  const Headers headers = {{"x-job", "j"}, {"x-index", "1"}};
  // The context points at the headers and the app but is given no raw body, so the headers pass
  // and the body is what gets refused.
  CommandContext context;
  context.headers = &headers;
  context.app = &program.app();
  const auto json = graphic_frame(context);
  ASSERT_FALSE(json.has_value());
  EXPECT_EQ(json.error().message, "expected raw image bytes");
}

// Writes the two tags a WAV starts with, at offsets 0 and 8, and leaves the rest zero. Below 12
// bytes there is no room for both, so the body stays blank.
std::string Wav(std::size_t size) {
  std::string body(size, '\0');
  if (size >= 12) {
    body.replace(0, 4, "RIFF");
    body.replace(8, 4, "WAVE");
  }
  return body;
}

TEST(GraphicsIntake, SoundLandsInTheVisualsFolder) {
  // Declared before the program so that it is destroyed after it.
  testing::TempDir library;
  testing::TestProgramOptions options;
  options.library_root = library.path();
  TestProgram program(std::move(options));
  const auto visuals = program.folders().projects_dir() / "p1" / "visuals";
  std::filesystem::create_directories(visuals);
  // Of these, intro_4.png alone must go when a new intro sound arrives: intro__x.png does not
  // count as an earlier intro file, kept_1.mp4 has another stem, and intro_9.mp4 is named in
  // x-keep.
  for (const char* name : {"intro_4.png", "intro__x.png", "kept_1.mp4", "intro_9.mp4"}) {
    std::ofstream(visuals / name) << "old";
  }
  const std::string body = Wav(44);
  // The keep path is sent with its leading slash as %2F, and substr(1) drops the plain one, so it
  // has to be decoded before it can match a file.
  const auto answer = program.InvokeRaw(
      "graphic_sound", RawBody(body.begin(), body.end()),
      {{"x-project", "p1"}, {"x-media", "intro"},
       {"x-keep", "%2F" + (visuals / "intro_9.mp4").string().substr(1)}});
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  const std::filesystem::path path = answer->get<std::string>();
  EXPECT_EQ(path.parent_path(), visuals);
  EXPECT_TRUE(path.filename().string().starts_with("intro_"));
  EXPECT_EQ(path.extension(), ".wav");
  EXPECT_EQ(ReadFile(path), body);
  EXPECT_FALSE(std::filesystem::exists(visuals / "intro_4.png"));
  EXPECT_TRUE(std::filesystem::exists(visuals / "intro__x.png"));
  EXPECT_TRUE(std::filesystem::exists(visuals / "intro_9.mp4"));
  EXPECT_TRUE(std::filesystem::exists(visuals / "kept_1.mp4"));

  // An empty name stem takes no other scene's files.
  const auto unnamed = program.InvokeRaw("graphic_sound", RawBody(body.begin(), body.end()),
                                         {{"x-project", "p1"}, {"x-media", ""}});
  ASSERT_TRUE(unnamed.has_value()) << unnamed.error().message;
  EXPECT_TRUE(std::filesystem::path(unnamed->get<std::string>()).filename().string().starts_with("_"));
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::exists(visuals / "kept_1.mp4"));
}

TEST(GraphicsIntake, SoundRefusals) {
  testing::TempDir library;
  testing::TestProgramOptions options;
  options.library_root = library.path();
  TestProgram program(std::move(options));
  // The 43-byte body has correct tags and is one byte short of the accepted 44, while the 44 x's
  // have the length but no tags. An empty project gets past the header check and is refused as an
  // id, hence its different message.
  struct Row {
    const char* name;
    Headers headers;
    std::string body;
    std::string error;
  } rows[] = {
      {"no project", {{"x-media", "m"}}, Wav(44), "missing x-project header"},
      {"no media", {{"x-project", "p"}}, Wav(44), "missing x-media header"},
      {"43 bytes", {{"x-project", "p"}, {"x-media", "m"}}, Wav(43), "sound is not a WAV file"},
      {"not wave", {{"x-project", "p"}, {"x-media", "m"}}, std::string(44, 'x'), "sound is not a WAV file"},
      {"empty project", {{"x-project", ""}, {"x-media", "m"}}, Wav(44), "missing project id"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto answer = program.InvokeRaw("graphic_sound", RawBody(row.body.begin(), row.body.end()), row.headers);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message, row.error);
  }
}

}  // namespace
}  // namespace rb
