/*
 * Checks two local sources: script files on disk and the models offered by an Ollama server.
 * Scripts are read from a temporary directory, first by calling ReadScriptFile and later through
 * the script_read command. The model list is requested through a TestProgram pointed at a fake
 * HTTP server, where each answer must be queued before the call that uses it. Stopping that server
 * comes last, for the unreachable case.
 */
#include "llm/local.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/fake_http_server.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace rb {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::TempDir;
using testing::TestProgram;
using testing::TestProgramOptions;
using testing::WriteFile;

// Seeks to the last position and writes one byte, which sets the length without writing the rest.
// The size must be at least 1, since 0 would seek to -1.
void WriteSized(const std::filesystem::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  out.seekp(static_cast<std::streamoff>(size) - 1);
  out.put('a');
}

TEST(ScriptReadTest, Cases) {
  TempDir dir;
  WriteFile(dir / "a.TXT", "Hello\r\nworld  ");
  WriteFile(dir / "b.Md", "# t");
  WriteFile(dir / "c.docx", "x");
  WriteFile(dir / "noext", "x");
  WriteFile(dir / ".txt", "x");
  WriteFile(dir / "d.txÄ", "x");
  WriteFile(dir / "empty.txt", "");
  // Two marks at the start are both removed, while the one at the end stays as text.
  WriteFile(dir / "bom.txt", "\xEF\xBB\xBF\xEF\xBB\xBFhi\xEF\xBB\xBF");
  // The length is given because the literal contains NUL bytes; without it the string would end
  // after "h", at 3 bytes instead of 6.
  WriteFile(dir / "utf16.txt", std::string("\xFF\xFEh\0i\0", 6));
  WriteFile(dir / "bad.srt", "ok \xC3\x28");
  std::filesystem::create_directory(dir / "folder.txt");
  // Opening a FIFO for reading normally waits for a writer, and /dev/zero below never ends, so
  // both must be refused by file type before any reading.
  ASSERT_EQ(::mkfifo((dir / "pipe.txt").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "zero.text");
  // One byte short of 11 * 1048576, so the "10 MB" in the expected message shows that the size is
  // rounded down.
  WriteSized(dir / "over.txt", 11'534'335);

  struct Row {
    const char* name;
    std::string file;
    std::string want;  // the text, or the failure after "!"
  };
  const std::vector<Row> rows = {
      {"upper-case extension, text unchanged", "a.TXT", "Hello\r\nworld  "},
      {"mixed case", "b.Md", "# t"},
      {"docx", "c.docx", "!unsupported script file type: .docx (expected txt, md, srt, text)"},
      {"no extension", "noext", "!unsupported script file type: . (expected txt, md, srt, text)"},
      {"leading-dot name", ".txt",
       "!unsupported script file type: . (expected txt, md, srt, text)"},
      {"non-ASCII kept", "d.txÄ",
       "!unsupported script file type: .txÄ (expected txt, md, srt, text)"},
      {"empty", "empty.txt", ""},
      {"byte order marks at the start only", "bom.txt", "hi\xEF\xBB\xBF"},
      {"UTF-16", "utf16.txt", "!script is not valid UTF-8 text"},
      {"bad UTF-8", "bad.srt", "!script is not valid UTF-8 text"},
      {"folder", "folder.txt", "!not a file"},
      {"FIFO", "pipe.txt", "!not a file"},
      {"link to a device", "zero.text", "!not a file"},
      {"missing", "missing.txt", "!could not open script: No such file or directory (os error 2)"},
      {"too large", "over.txt", "!script is 10 MB — the limit is 8 MB"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto text = ReadScriptFile(dir / row.file);
    if (row.want.starts_with("!")) {
      ASSERT_FALSE(text.has_value());
      EXPECT_EQ(text.error().message, row.want.substr(1));
    } else {
      ASSERT_TRUE(text.has_value()) << text.error().message;
      EXPECT_EQ(*text, row.want);
    }
  }
}

TEST(ScriptReadTest, ExactlyTheLimitIsRead) {
  TempDir dir;
  WriteFile(dir / "exact.txt", std::string(8'388'608, 'a'));
  auto text = ReadScriptFile(dir / "exact.txt");
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_EQ(text->size(), 8'388'608u);
}

TEST(OllamaModelsTest, SizeText) {
  struct Row {
    std::uint64_t bytes;
    const char* want;
  };
  // Below 1073741824 bytes the size is divided by 1048576 and printed in full, without an
  // exponent. From there on it has one decimal: 1342177280 is exactly 1.25 GB and prints as 1.2.
  for (const Row& row :
       {Row{524'288'000, "500 MB"}, Row{300'000'000, "286.102294921875 MB"},
        Row{1'073'741'824, "1.0 GB"}, Row{0, "0 MB"}, Row{1, "0.00000095367431640625 MB"},
        Row{1'048'576, "1 MB"}, Row{1'342'177'280, "1.2 GB"}, Row{4'661'224'676, "4.3 GB"}}) {
    SCOPED_TRACE(row.bytes);
    EXPECT_EQ(ModelSizeText(row.bytes), row.want);
  }
}

TEST(OllamaModelsTest, RowsAndFailures) {
  FakeHttpServer server;
  TestProgramOptions options;
  options.keys = {{"OLLAMA_URL", server.Url() + "//"}, {"OLLAMA_API_KEY", "k"}};
  TestProgram program(options);
  // A "model" member that is present but empty or not a string drops the entry, even with a usable
  // name beside it. Sizes written as 3.0e9 or 4.5 do not count as sizes, and the number 7 is left
  // out of the description.
  const std::string models = R"({"models":[
    {"name":"mistral"},
    {"model":"llama3:8b","size":4661224676,"details":{"parameter_size":"8.0B","quantization_level":"Q4_0"}},
    {"name":"Qwen2","size":3.0e9,"details":{"parameter_size":"","quantization_level":7}},
    {"model":"","name":"skipped"},
    {"model":5,"name":"skipped"},
    {"name":"tiny","size":4.5},
    "x",
    {"name":"llama3:8b","size":1}
  ]})";
  server.Enqueue(FakeResponse::Text(200, models));
  auto rows = program.Invoke("ollama_list_models");
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  // Rows are sorted by byte value, so "Qwen2" precedes the lower-case names. The two llama3:8b
  // rows are both kept, in the order they arrived.
  EXPECT_EQ(WriteJsonCompact(*rows),
            R"([{"id":"Qwen2","label":"Qwen2","description":""},)"
            R"({"id":"llama3:8b","label":"llama3:8b","description":"8.0B · Q4_0 · 4.3 GB"},)"
            R"({"id":"llama3:8b","label":"llama3:8b","description":"0.00000095367431640625 MB"},)"
            R"({"id":"mistral","label":"mistral","description":""},)"
            R"({"id":"tiny","label":"tiny","description":""}])");
  ASSERT_EQ(server.RequestCount(), 1u);
  const auto request = server.Requests()[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "/api/tags");
  EXPECT_EQ(request.Header("authorization"), nullptr);
  ASSERT_NE(request.Header("user-agent"), nullptr);
  EXPECT_EQ(*request.Header("user-agent"),
            "ReelBinder/4.5.0 (desktop video generator; stock media search)");

  struct Row {
    const char* name;
    FakeResponse answer;
    std::string message;
  };
  // Each é takes two bytes in UTF-8, so the expected 300 characters are 600 bytes; a message cut
  // at 300 bytes would hold only 150 of them and fail.
  std::string long_body;
  for (int i = 0; i < 400; ++i) long_body += "é";
  std::string first_300;
  for (int i = 0; i < 300; ++i) first_300 += "é";
  const std::vector<Row> failures = {
      {"status", FakeResponse::Text(404, long_body), "ollama returned 404: " + first_300},
      {"not JSON", FakeResponse::Text(200, "{"), "ollama models parse failed: "},
      {"nothing pulled", FakeResponse::Text(200, R"({"models":[]})"),
       "ollama is running but has nothing pulled — run `ollama pull <model>` first"},
      {"empty object", FakeResponse::Text(200, "{}"),
       "ollama is running but has nothing pulled — run `ollama pull <model>` first"},
  };
  for (const Row& row : failures) {
    SCOPED_TRACE(row.name);
    server.Enqueue(row.answer);
    auto failed = program.Invoke("ollama_list_models");
    ASSERT_FALSE(failed.has_value());
    // Only the start is compared, because the parse failure goes on with details that are not
    // fixed here.
    EXPECT_TRUE(failed.error().message.starts_with(row.message)) << failed.error().message;
  }

  // The message names the address without the two slashes that were added to OLLAMA_URL.
  const std::string origin = server.Url();
  server.Stop();
  auto unreachable = program.Invoke("ollama_list_models");
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_TRUE(unreachable.error().message.starts_with("ollama is not reachable at " + origin +
                                                      " — start Ollama first ("))
      << unreachable.error().message;
}

TEST(ScriptReadTest, FromTheCommand) {
  TempDir dir;
  WriteFile(dir / "s.txt", "\xEF\xBB\xBFOnce upon a time.\n");
  TestProgram program;
  auto text = program.Invoke("script_read", {{"path", (dir / "s.txt").string()}});
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_EQ(*text, Json("Once upon a time.\n"));
  // s.docx was never created, yet the error is about its type: the extension is checked before a
  // missing file is reported.
  auto refused = program.Invoke("script_read", {{"path", (dir / "s.docx").string()}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "unsupported script file type: .docx (expected txt, md, srt, text)");
}

}  // namespace
}  // namespace rb
