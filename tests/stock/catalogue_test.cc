/*
 * Pins the built-in list of stock media sources and the lookup by id. The first test fixes the ids
 * and their order, and needs strictly rising ranks, so no two rows may share one. The second looks
 * ids up singly and then checks the other fields of one row.
 */
#include "core/stock_catalogue.h"

#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace rb {
namespace {

TEST(StockSourceCatalogue, SixRowsInRankOrder) {
  const auto rows = stock_source_catalogue();
  std::vector<std::string_view> ids;
  for (const auto& row : rows) ids.push_back(row.id);
  EXPECT_EQ(ids, (std::vector<std::string_view>{"pexels", "pixabay", "openverse", "wikimedia",
                                                "nasa", "archive"}));
  for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_LT(rows[i - 1].rank, rows[i].rank);
}

TEST(StockSourceById, ExactIdOnly) {
  struct Row {
    const char* id;
    std::optional<std::string_view> label;
  } rows[] = {
      {"archive", "Internet Archive"},
      {"pexels", "Pexels"},
      {"Pexels", std::nullopt},
      {"pexels ", std::nullopt},
      {"", std::nullopt},
  };
  // A nullopt label means the lookup must find nothing. Case and a trailing space both count, so
  // "Pexels" and "pexels " miss.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    const auto found = stock_source_by_id(row.id);
    EXPECT_EQ(found ? std::optional<std::string_view>(found->label) : std::nullopt, row.label);
  }
  const auto archive = stock_source_by_id("archive");
  ASSERT_TRUE(archive.has_value());
  EXPECT_EQ(archive->key_name, std::nullopt);
  EXPECT_FALSE(archive->images);
  EXPECT_TRUE(archive->videos);
  EXPECT_FALSE(archive->searched_by_default);
  EXPECT_EQ(archive->license, "Public domain / Creative Commons \u2014 see the item page");
}

}  // namespace
}  // namespace rb
