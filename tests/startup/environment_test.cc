/*
 * Checks what `ReadProcessEnvironment` makes of a set of variables. The reader gets its values
 * through a lookup function, so each case supplies a map in place of the real process environment
 * and the results do not depend on the machine. The cases cover the exact match for tracing, a
 * variable whose mere presence counts, the filter on setting names and the certificate locations.
 */
#include "startup/environment.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace rb {
namespace {

using Variables = std::map<std::string, std::string>;

// An absent name gives no value, while an empty one gives an empty string. The two must stay apart
// because `APPIMAGE` counts as set even when empty.
ProcessEnvironment ReadFrom(const Variables& variables) {
  return ReadProcessEnvironment([&](const char* name) -> std::optional<std::string> {
    auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  });
}

TEST(ProcessEnvironmentTest, TracingOnlyWhenExactlyOne) {
  struct Row {
    const char* name;
    std::optional<std::string> value;
    bool trace;
  };
  const std::vector<Row> rows = {
      {"exactly 1", "1", true},
      {"true is not 1", "true", false},
      {"1 with a space", "1 ", false},
      {"empty", "", false},
      {"unset", std::nullopt, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Variables variables;
    if (row.value) variables["REELBINDER_TRACE"] = *row.value;
    EXPECT_EQ(ReadFrom(variables).trace, row.trace);
  }
}

TEST(ProcessEnvironmentTest, FoldersAppImageAndKeyFallbacks) {
  const ProcessEnvironment environment = ReadFrom({{"TMPDIR", "/tmp/elsewhere"},
                                                   {"APPIMAGE", ""},
                                                   {"OPENAI_API_KEY", "sk-from-the-environment"},
                                                   {"NOT_A_KEY_NAME", "kept out"}});
  EXPECT_EQ(environment.tmpdir, std::optional<std::string>("/tmp/elsewhere"));
  EXPECT_TRUE(environment.appimage);  // set, even to nothing
  EXPECT_EQ(environment.settings.count("OPENAI_API_KEY"), 1u);
  // A name the reader does not know as a setting is dropped.
  EXPECT_EQ(environment.settings.count("NOT_A_KEY_NAME"), 0u);
  EXPECT_FALSE(ReadFrom({}).appimage);
  EXPECT_FALSE(ReadFrom({}).tmpdir.has_value());
}

TEST(ProcessEnvironmentTest, CertificateLocationsForEveryClient) {
  struct Row {
    const char* name;
    Variables variables;
    std::string file;
    std::string dir;
  } rows[] = {
      {"both set", {{"SSL_CERT_FILE", "/etc/ca.pem"}, {"SSL_CERT_DIR", "/etc/certs"}}, "/etc/ca.pem",
       "/etc/certs"},
      {"folder only", {{"SSL_CERT_DIR", "/etc/certs"}}, "", "/etc/certs"},
      {"unset", {}, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // An unset location reads as an empty string, and each is read on its own: with the folder
    // alone set, `file` is "" and `dir` is still filled.
    const CertificateLocations read = ReadFrom(row.variables).certificates;
    EXPECT_EQ(read.file, row.file);
    EXPECT_EQ(read.dir, row.dir);
  }
}

}  // namespace
}  // namespace rb
