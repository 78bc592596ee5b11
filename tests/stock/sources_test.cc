/*
 * Checks which stock media sources are offered for a kind of media and a set of API keys. The
 * table test calls the row builder directly with a test program's keys, while the other test goes
 * through the dispatcher and compares whole rows as compact JSON. Both call UseKeys first, because
 * program_ is empty until then.
 */
#include "stock/sources.h"

#include <gtest/gtest.h>

#include "support/test_program.h"

#include "core/keychain.h"
#include "support/invoke.h"

namespace rb {
namespace {

std::vector<std::string> Ids(const Json& rows) {
  std::vector<std::string> ids;
  for (const Json& row : rows) ids.push_back(row["id"].get<std::string>());
  return ids;
}

class StockSourcesTest : public ::testing::Test {
 protected:
  // Replaces the whole program, so a table can change keys from row to row; the new one is built
  // before the old one is destroyed.
  void UseKeys(std::map<std::string, std::string, std::less<>> keys) {
    testing::TestProgramOptions options;
    options.keys = std::move(keys);
    program_ = std::make_unique<testing::TestProgram>(std::move(options));
  }
  std::unique_ptr<testing::TestProgram> program_;
};

TEST_F(StockSourcesTest, UsableSourcesByKindAndKeys) {
  using V = std::vector<std::string>;
  const std::map<std::string, std::string, std::less<>> both = {{"PEXELS_API_KEY", "p"},
                                                                {"PIXABAY_API_KEY", "x"}};
  // Only the exact kind `video` brings the list with archive; `audio` and `Video` get the image
  // list. Pexels and Pixabay each appear only when their own key is set.
  struct Row {
    const char* name;
    std::map<std::string, std::string, std::less<>> keys;
    const char* kind;
    V ids;
  } rows[] = {
      {"image, both keys", both, "image", {"pexels", "pixabay", "openverse", "wikimedia", "nasa"}},
      {"video, both keys", both, "video", {"pexels", "pixabay", "wikimedia", "nasa", "archive"}},
      {"image, no key", {}, "image", {"openverse", "wikimedia", "nasa"}},
      {"image, only pixabay", {{"PIXABAY_API_KEY", "x"}}, "image",
       {"pixabay", "openverse", "wikimedia", "nasa"}},
      {"video, no key", {}, "video", {"wikimedia", "nasa", "archive"}},
      {"audio counts as image", {}, "audio", {"openverse", "wikimedia", "nasa"}},
      {"Video with a capital", {}, "Video", {"openverse", "wikimedia", "nasa"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UseKeys(row.keys);
    EXPECT_EQ(Ids(StockSourcesJson(program_->app().keys, row.kind)), row.ids);
  }
}

TEST_F(StockSourcesTest, RowsThroughTheDispatcher) {
  UseKeys({{"PEXELS_API_KEY", "p"}});
  auto answer = program_->Invoke("stock_sources", *ParseJson(R"({"kind":"image"})"));
  ASSERT_TRUE(answer);
  // The second literal needs the x delimiter because its text holds a closing parenthesis followed
  // by a quote.
  EXPECT_EQ(WriteJsonCompact((*answer)[0]),
            R"({"id":"pexels","label":"Pexels","needsKey":true,"attributionRequired":false,)"
            R"x("license":"Pexels License (free, attribution not required)"})x");
  // Without a Pixabay key, Openverse moves up to the second row.
  EXPECT_EQ(WriteJsonCompact((*answer)[1]),
            R"({"id":"openverse","label":"Openverse","needsKey":false,"attributionRequired":true,)"
            R"("license":"Creative Commons, per item — the credit line says which"})");
  // No app is passed here, so the expected answer is the refusal of the arguments alone.
  auto missing = testing::InvokeCommand("stock_sources", Json::object(), nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "invalid args `kind` for command `stock_sources`: command stock_sources missing "
            "required key kind");
}

}  // namespace
}  // namespace rb
