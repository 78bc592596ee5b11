/*
 * Checks the exact replies of the capcut_status and capcut_export commands, invoked by name with
 * JSON arguments, where no drafts folder is found. Export has to read its arguments before it
 * looks for CapCut, so a malformed request gets a reader's error and only a readable one gets the
 * refusal.
 */
#include "capcut/capcut.h"

#include <gtest/gtest.h>

#include "support/invoke.h"
#include "support/temp_dir.h"

namespace rb {
namespace {

// Spliced as text into the rows as the value of `request`, so it must stay one complete object the
// reader accepts, or the refusal rows would get reader errors instead.
const char* kJob =
    R"({"fps":30,"width":1920,"height":1080,"outPath":"/tmp/x.mp4",)"
    R"("scenes":[{"visualKind":"image","durationMs":4000}],)"
    R"("caption":{"enabled":true,"font":"Inter","size":48,"color":"#ffffff",)"
    R"("outlineColor":"#000000","outlineSize":2,"position":"bottom","wordsPerCaption":3,)"
    R"("highlightCurrentWord":true,"highlightStyle":"color","highlightColor":"#ffcc00",)"
    R"("highlightBgColor":"#000000"}})";

// The parse is dereferenced unchecked, so args must be well-formed JSON, however wrong its fields.
Result<Json> Export(const std::string& args) {
  return testing::InvokeCommand("capcut_export", *ParseJson(args), nullptr);
}

// Compares compact text, so both keys must be present as null and in this order.
TEST(CapCutStatus, NoFolderNoVersion) {
  auto answer = testing::InvokeCommand("capcut_status", Json::object(), nullptr);
  ASSERT_TRUE(answer);
  EXPECT_EQ(WriteJsonCompact(*answer), R"({"draftDir":null,"appVersion":null})");
}

// A request may also be an array read by position: three elements suffice, two are too few, six
// too many. In an object, a wrong type is reported ahead of a missing field, and the unknown key
// `extra` is ignored.
TEST(CapCutExport, ReadsThenRefuses) {
  const std::string job = kJob;
  const std::string refusal =
      "CapCut does not seem to be installed \xE2\x80\x94 no drafts folder was found.";
  const std::string prefix = "invalid args `req` for command `capcut_export`: ";
  struct Row {
    const char* name;
    std::string args;
    std::string answer;
  } rows[] = {
      {"missing req", "{}", prefix + "command capcut_export missing required key req"},
      {"empty object", R"({"req":{}})", prefix + "missing field `request`"},
      {"no name", R"({"req":{"request":)" + job + R"(,"projectId":"p"}})",
       prefix + "missing field `name`"},
      {"complete", R"({"req":{"request":)" + job + R"(,"projectId":"p","name":"n","extra":1}})",
       refusal},
      {"null subtitle scenes",
       R"({"req":{"request":)" + job + R"(,"projectId":"p","name":"n","subtitleScenes":null}})",
       refusal},
      {"copyMedia as a string", R"({"req":{"request":)" + job +
                                    R"(,"projectId":"p","name":"n","copyMedia":"true"}})",
       prefix + "invalid type: string \"true\", expected a boolean"},
      {"type error before missing field", R"({"req":{"copyMedia":1}})",
       prefix + "invalid type: integer `1`, expected a boolean"},
      {"request rejected by its reader", R"({"req":{"request":{},"projectId":"p","name":"n"}})",
       prefix + "missing field `fps`"},
      {"array of three", R"({"req":[)" + job + R"(,"p","n"]})", refusal},
      {"array of two", R"({"req":[)" + job + R"(,"p"]})",
       prefix + "invalid length 2, expected struct CapCutExportRequest with 5 elements"},
      {"array of six", R"({"req":[)" + job + R"(,"p","n",false,null,1]})",
       prefix + "invalid length 6, expected fewer elements in array"},
      {"string", R"({"req":"x"})",
       prefix + "invalid type: string \"x\", expected struct CapCutExportRequest"},
      {"number", R"({"req":3})",
       prefix + "invalid type: integer `3`, expected struct CapCutExportRequest"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto answer = Export(row.args);
    // Fatal because error() is read next; a row that succeeds ends the test and leaves later rows
    // unrun.
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, row.answer);
  }
  // Counts bytes: 66 characters, with the dash taking three.
  EXPECT_EQ(std::string(refusal).size(), 68u);
}

}  // namespace
}  // namespace rb
