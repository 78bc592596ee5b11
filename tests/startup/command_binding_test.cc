// How commands are bound: the whole table pinned against a golden text, every
// record a row takes bound once the program is assembled, and a record read
// once by the argument reader and handed to its handler.
#include <atomic>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/command_table.h"
#include "core/record_reader.h"
#include "support/invoke.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace rb {
namespace {

// These words go into the golden text, so renaming one changes every row that uses the kind. A
// trailing "?" marks the optional form: `kText` gives "text" and `kOptionalText` gives "text?".
std::string_view KindWord(ArgKind kind) {
  switch (kind) {
    case ArgKind::kText: return "text";
    case ArgKind::kOptionalText: return "text?";
    case ArgKind::kFlag: return "flag";
    case ArgKind::kOptionalFlag: return "flag?";
    case ArgKind::kWholeNumber: return "u64";
    case ArgKind::kSmallWholeNumber: return "u32";
    case ArgKind::kTextList: return "texts";
    case ArgKind::kOptionalTextList: return "texts?";
    case ArgKind::kJson: return "json";
    case ArgKind::kObject: return "object";
    case ArgKind::kRecord: return "record";
    case ArgKind::kRecordList: return "records";
  }
  return "?";
}

// One line a row: name, how it runs, then each argument as key:kind[:record].
std::string TableText(const CommandTable& table) {
  std::string text;
  for (const CommandEntry& entry : table.entries()) {
    text += fmt::format("{} {}", entry.name, entry.run == RunKind::kInline ? "inline" : "task");
    for (const ArgSpec& spec : entry.args) {
      text += fmt::format(" {}:{}", spec.key, KindWord(spec.kind));
      // The record name is added only when the spec has one: a text argument `id` gives "
      // id:text", while a record argument `req` gives " req:record:" followed by its record name.
      if (!spec.record.empty()) text += fmt::format(":{}", spec.record);
    }
    // Each row ends in a newline, the last one too, so the golden file has to end with one.
    text += '\n';
  }
  return text;
}

TEST(CommandBinding, TableMatchesTheGoldenText) {
  rb::testing::TestProgram program;
  const std::string golden = rb::testing::ReadFile(std::string(RB_TEST_DATA_DIR) + "/commands.golden");
  EXPECT_EQ(TableText(program.commands()), golden);
  EXPECT_EQ(program.commands().entries().size(), 92u);
}

TEST(CommandBinding, EveryRecordIsBoundOnceAssembled) {
  rb::testing::TestProgram program;
  EXPECT_EQ(program.commands().UnboundRecords(), std::vector<std::string_view>{});

  // A bare table knows the names and nothing else; the assembly stops at any.
  const CommandTable bare;
  const std::vector<std::string_view> unbound = bare.UnboundRecords();
  EXPECT_EQ(unbound.size(), 21u);
  EXPECT_EQ(unbound.front(), "RenderRequest");
  EXPECT_EQ(unbound.back(), "CapCutExportRequest");
}

TEST(CommandBinding, ShapeOnlyBindingNeverReplacesAReader) {
  CommandTable table;
  table.BindRecord("StockPickRequest", [](const Json&) -> Result<void> { return Fail("mine"); });
  // The order matters: the shape comes second, over a name that already has a reader. If it
  // replaced the reader, the "mine" failure below would not appear. `StockSearchRequest` gets the
  // shape alone, for contrast.
  table.BindRecordShape("StockPickRequest");
  table.BindRecordShape("StockSearchRequest");
  AppContext app;
  app.commands = &table;
  const Result<Json> picked =
      rb::testing::InvokeCommand("stock_pick", Json{{"req", Json::object()}}, &app);
  ASSERT_FALSE(picked.has_value());
  EXPECT_EQ(picked.error().message, "invalid args `req` for command `stock_pick`: mine");
  const Result<Json> searched =
      rb::testing::InvokeCommand("stock_search", Json{{"req", 3}}, &app);
  ASSERT_FALSE(searched.has_value());
  EXPECT_EQ(searched.error().message,
            "invalid args `req` for command `stock_search`: invalid type: integer `3`, expected "
            "struct StockSearchRequest");
}

// Bound below under the names of other records: what ties a record name to a C++ type is the
// reader given for it.
struct Pick {
  std::string id;
  std::uint32_t count = 0;
  // Built on the first call and shared afterwards. A missing `count` reads as 1, from the spec,
  // not as the 0 of the member initialiser.
  static const RecordSpec<Pick>& Spec() {
    static const RecordSpec<Pick> spec("Pick", {
                                                   Required("id", &Pick::id),
                                                   Defaulted("count", &Pick::count, 1u),
                                               });
    return spec;
  }
};

TEST(CommandBinding, HandlerGetsTheRecordReadOnce) {
  CommandTable table;
  std::atomic<int> reads{0};
  RecordReader reader = ReadsRecord<Pick>();
  // Only the single-record half is wrapped. The list half goes through unchanged, so `reads`
  // counts single records.
  table.BindRecordReader("StockPickRequest",
                         {[&reads, one = reader.one](const Json& value) {
                            ++reads;
                            return one(value);
                          },
                          reader.list});
  table.BindRecordReader("RenderScene", ReadsRecord<Pick>());
  table.Bind("stock_pick", [](CommandContext&, const Args& args) -> Result<Json> {
    const Pick* pick = args.Record<Pick>("req");
    if (pick == nullptr) return Fail("no record");
    return Json(fmt::format("{} x{}", pick->id, pick->count));
  });
  table.Bind("render_subtitles", [](CommandContext&, const Args& args) -> Result<Json> {
    const auto* scenes = args.Record<std::vector<Pick>>("scenes");
    // A list has to be asked for by its own type: the same argument asked for as one `Pick` gives
    // null.
    if (scenes == nullptr || args.Record<Pick>("scenes") != nullptr) return Fail("wrong record");
    return Json(scenes->size());
  });
  AppContext app;
  app.commands = &table;

  EXPECT_EQ(rb::testing::InvokeCommand("stock_pick", Json{{"req", Json{{"id", "a"}}}}, &app),
            Json("a x1"));
  // One read for one call: the handler takes the stored record and does not parse the JSON again.
  EXPECT_EQ(reads.load(), 1);
  // A negative count is an error instead of wrapping round in the unsigned field, and it is
  // reported under the argument `req`, not under `count`.
  const Result<Json> refused = rb::testing::InvokeCommand(
      "stock_pick", Json{{"req", Json{{"id", "a"}, {"count", -1}}}}, &app);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "invalid args `req` for command `stock_pick`: invalid value: integer `-1`, expected "
            "u32");
  // The second scene is an array, read by position in spec order: "b" is the id and 2 the count.
  // Both forms may stand in one list, whose size here is 2.
  EXPECT_EQ(rb::testing::InvokeCommand(
                "render_subtitles",
                Json{{"scenes", Json::array({Json{{"id", "a"}}, Json::array({"b", 2})})},
                     {"path", "/x.srt"}},
                &app),
            Json(2));
}

}  // namespace
}  // namespace rb
