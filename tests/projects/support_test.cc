/*
 * Checks the plain-text support report and the text helpers behind it. The first tests feed single
 * strings to the helpers that hide secrets, read the system's name and shorten the home folder.
 * The later ones build whole reports from an app context with a temporary library, storing an
 * encoder status or writing log files first, because the report reads both when it is built.
 * Expected lines include their padding blanks, so the column layout is checked as well.
 */
#include "projects/support.h"

#include <sys/time.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "render_model/encoder_status.h"
#include "core/settings.h"
#include "support/test_program.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace rb {
namespace {

// Two separate rules are covered. A value directly after a known label is hidden whatever its
// length, while a word without a label has to look like a key: a known prefix and 20 characters,
// or 24 characters with mixed case and a digit.
TEST(RedactReport, HidesLabelledValuesAndKeyLikeWords) {
  const std::string long_key = "sk-" + std::string(17, 'a');           // 20 characters
  const std::string short_key = "sk-" + std::string(16, 'a');          // 19 characters
  const std::string mixed24 = "Abcdefghijklmnopqrstuvw1";              // 24, mixed case, digit
  const std::string mixed23 = "Abcdefghijklmnopqrstuv1";               // 23
  struct Row {
    const char* name;
    std::string in;
    std::string out;
  } rows[] = {
      {"bearer token", "Authorization: Bearer abc.def-123", "Authorization: Bearer [hidden]"},
      {"query api_key", "GET /v1?api_key=xyz&q=1", "GET /v1?api_key=[hidden]&q=1"},
      {"header keeps its case", "X-Api-Key: s3cr3t", "X-Api-Key: [hidden]"},
      {"blank after label keeps value", "password= hunter2", "password= hunter2"},
      {"label inside a word", "monkey=abc", "monkey=abc"},
      {"prefix key", "key " + long_key, "key [hidden]"},
      {"short prefix key stays", short_key, short_key},
      {"hex name stays", "0123456789abcdef0123456789abcdef.jpg",
       "0123456789abcdef0123456789abcdef.jpg"},
      {"mixed 24 hidden", "x " + mixed24 + " y", "x [hidden] y"},
      {"mixed 23 stays even with dots", mixed23 + "..--", mixed23 + "..--"},
      {"dotted capital I skips labels", "\u0130 key=abc", "\u0130 key=abc"},
      {"label at start", "token=abc", "token=[hidden]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(redact_report(row.in), row.out);
  }
}

// The prefixes are matched exactly, case and punctuation included: "xai-" counts, "xai_" does not.
TEST(RedactReport, PublishedKeyPrefixes) {
  struct Row {
    const char* prefix;
    bool published;
  } rows[] = {
      {"sk-", true},  {"sk_", true},  {"r8_", true},   {"gsk_", true}, {"AIza", true},
      {"xai-", true}, {"SK-", false}, {"aiza", false}, {"xai_", false}, {"r8-", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.prefix);
    // Lower-case filler, so only the prefix can make these look like keys.
    const std::string twenty = row.prefix + std::string(20 - std::strlen(row.prefix), 'a');
    const std::string nineteen = row.prefix + std::string(19 - std::strlen(row.prefix), 'a');
    EXPECT_EQ(redact_report("x " + twenty + " y"),
              row.published ? "x [hidden] y" : "x " + twenty + " y");
    EXPECT_EQ(redact_report("x " + nineteen + " y"), "x " + nineteen + " y");
  }
}

// Double quotes are removed, single quotes are kept and a carriage return at the end is dropped.
// "Linux" is the fallback for a missing line or missing text, but an empty quoted name counts as
// found and stays empty.
TEST(PrettyName, OsReleaseLines) {
  struct Row {
    const char* name;
    std::optional<std::string> text;
    const char* value;
  } rows[] = {
      {"double quotes", "NAME=x\nPRETTY_NAME=\"Debian GNU/Linux 12\"\n", "Debian GNU/Linux 12"},
      {"single quotes kept", "PRETTY_NAME='Arch'\r\n", "'Arch'"},
      {"no line", "NAME=x\n", "Linux"},
      {"unreadable", std::nullopt, "Linux"},
      {"empty quotes", "PRETTY_NAME=\"\"", ""},
      {"leading blank does not count", " PRETTY_NAME=x", "Linux"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(PrettyNameFromOsRelease(row.text), row.value);
  }
}

TEST(ShortenHome, ReplacesEveryOccurrence) {
  // The home folder is replaced as plain text wherever it appears: in "/home/anna" the first nine
  // characters match, which leaves "~a".
  EXPECT_EQ(ShortenHome("/home/ann/x and /home/anna/x", "/home/ann"), "~/x and ~a/x");
  // A home of "/" is left out of the replacement, as otherwise each slash in the report would
  // become "~".
  EXPECT_EQ(ShortenHome("/x", "/"), "/x");
  // The home uses backslashes and the text forward slashes, yet they match.
  EXPECT_EQ(ShortenHome("C:/Users/ann/x", "C:\\Users\\ann"), "~/x");
}

class SupportReportTest : public ::testing::Test {
 protected:
  testing::TempDir temp_;
  testing::TestContext context_{temp_.path() / "lib"};
  AppContext& app_ = context_.app();
};

TEST_F(SupportReportTest, FactsWithoutEncoderAndNoLog) {
  fs::create_directories(temp_.path() / "lib" / "a");
  fs::create_directories(temp_.path() / "lib" / "b");
  fs::create_directories(temp_.path() / "lib" / ".thumbs");
  // No log folder is passed, so its line is missing and the log part holds the placeholder. With
  // no encoder status stored, the GPU line is left out too, and the hidden folder does not count
  // as a project.
  const std::string report = build_support_report(app_, "4.5.0", std::nullopt);
  EXPECT_TRUE(report.starts_with("App           Reelbinder 4.5.0\nBuild         linux-"))
      << report;
  EXPECT_NE(report.find("\nArch          x86_64\nEncoder       not checked yet this session\n"),
            std::string::npos);
  EXPECT_EQ(report.find("GPUs"), std::string::npos);
  EXPECT_NE(report.find("Custom place  yes\nProjects      2\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("Log folder"), std::string::npos);
  EXPECT_TRUE(report.ends_with("\n--- Last lines of the log ---\n(no log file yet)\n"));
}

// Two reports from one context: first with two GPUs and no note, then with no GPU and a note.
TEST_F(SupportReportTest, EncoderLines) {
  EncoderStatus status;
  status.gpus = {{"NVIDIA", "GeForce"}, {"Intel", "UHD 630"}};
  status.label = "NVIDIA NVENC";
  status.codec = "h264_nvenc";
  status.preference = "auto";
  store_encoder_status(app_, status);
  std::string report = build_support_report(app_, "4.5.0", std::nullopt);
  // Each GPU gets an indented line with its name alone, without the vendor: "GeForce", not "NVIDIA
  // GeForce".
  EXPECT_NE(report.find("GPUs          \n              GeForce\n              UHD 630\n"
                        "Encoder       NVIDIA NVENC (h264_nvenc, preference auto)\n"),
            std::string::npos)
      << report;
  status.gpus.clear();
  status.note = "No GPU encoder was found — rendering on the CPU.";
  store_encoder_status(app_, status);
  report = build_support_report(app_, "4.5.0", std::nullopt);
  // An empty list reads "none reported", which differs from leaving the line out when no status
  // was stored. The note follows the encoder after a hyphen.
  EXPECT_NE(report.find("GPUs          none reported\nEncoder       NVIDIA NVENC (h264_nvenc, "
                        "preference auto) - No GPU encoder was found — rendering on the CPU.\n"),
            std::string::npos)
      << report;
}

// Sets the access and modification times to the same whole second, so tests can decide which log
// is newest without waiting.
void SetModified(const fs::path& path, time_t seconds) {
  struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  utimes(path.c_str(), times);
}

// The report quotes one log, the ".log" file changed last, and at most its last 300 lines.
TEST_F(SupportReportTest, TailOfNewestLog) {
  const fs::path logs = temp_.path() / "logs";
  std::string thousand;
  for (int i = 1; i <= 1000; ++i) thousand += "line " + std::to_string(i) + "\n";
  testing::WriteFile(logs / "Reelbinder.log", thousand);
  testing::WriteFile(logs / "Reelbinder_2025-01-01_00-00-00.log", "old line\n");
  testing::WriteFile(logs / "NEWER.LOG", "ignored\n");
  // Times are set after all the files are written, since writing would reset them. "NEWER.LOG"
  // gets the latest time of all, so its absence from the report shows that the capital extension
  // rules it out.
  SetModified(logs / "Reelbinder.log", 2000000000);
  SetModified(logs / "Reelbinder_2025-01-01_00-00-00.log", 1000000000);
  SetModified(logs / "NEWER.LOG", 2100000000);
  std::string report = build_support_report(app_, "4.5.0", logs);
  EXPECT_NE(report.find("Log folder    " + logs.string() + "\n"), std::string::npos);
  // 30 is the length of the marker line with its newline, so the tail begins at the first quoted
  // log line.
  const std::string tail = report.substr(report.find("--- Last lines of the log ---\n") + 30);
  // 1000 lines less the last 300 leaves 701 as the first one shown.
  EXPECT_TRUE(tail.starts_with("line 701\n")) << tail.substr(0, 40);
  EXPECT_TRUE(tail.ends_with("line 1000\n"));

  // The dated file now beats the plain one, 2050000000 to 2000000000, so the choice follows the
  // time and not the name.
  SetModified(logs / "Reelbinder_2025-01-01_00-00-00.log", 2050000000);
  report = build_support_report(app_, "4.5.0", logs);
  EXPECT_TRUE(report.ends_with("--- Last lines of the log ---\nold line\n"));
}

// A folder whose one file is named ".LOG" gives the same placeholder as having no log at all.
TEST_F(SupportReportTest, OnlyCapitalExtensionMeansNoLog) {
  const fs::path logs = temp_.path() / "logs";
  testing::WriteFile(logs / "Reelbinder.LOG", "x\n");
  EXPECT_TRUE(build_support_report(app_, "4.5.0", logs).ends_with("(no log file yet)\n"));
}

TEST_F(SupportReportTest, HomeShortenedInLogLinesToo) {
  const fs::path logs = temp_.path() / "logs";
  testing::WriteFile(logs / "Reelbinder.log", "opened " + temp_.path().string() + "/x\n");
  // The temporary folder becomes the home before the report is built, so both the library path and
  // the quoted log line contain it.
  app_.environment.user_dirs.home = temp_.path().string();
  const std::string report = build_support_report(app_, "4.5.0", logs);
  // The search covers the whole report, so the full path may not survive in the log folder line
  // either.
  EXPECT_EQ(report.find(temp_.path().string()), std::string::npos) << report;
  EXPECT_NE(report.find("opened ~/x\n"), std::string::npos);
  EXPECT_NE(report.find("Library       ~/lib\n"), std::string::npos);
}

}  // namespace
}  // namespace rb
