/*
 * Checks that a hearing model's numbers can be set from text by name, including those of its
 * nested finder, written "finder.music_share". Good values must land in the right field, and bad
 * names or values must give an exact sentence and leave the model as it was. The last test walks
 * the full list of names, so a name added there is covered without a new row.
 */
#include "narration/hearing_model.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace rb {
namespace {

TEST(HearingModel, SetsANumberByItsName) {
  const struct {
    const char* name;
    const char* number;
    const char* value;
    // A predicate and not an expected value, because the fields differ in type and some sit inside
    // finder.
    std::function<bool(const HearingModel&)> holds;
  } rows[] = {
      {"a cost", "most_cost", "6", [](const HearingModel& m) { return m.most_cost == 6; }},
      {"a count", "look_back", "1000", [](const HearingModel& m) { return m.look_back == 1000; }},
      {"a time", "nearby_ms", "2500", [](const HearingModel& m) { return m.nearby_ms == 2500; }},
      {"a share", "least_heard_right", "1e-3",
       [](const HearingModel& m) { return m.least_heard_right == 0.001; }},
      {"the finder's share", "finder.music_share", "0.85",
       [](const HearingModel& m) { return m.finder.music_share == 0.85; }},
      {"the finder's level", "finder.stands_out_db", "9.5",
       [](const HearingModel& m) { return m.finder.stands_out_db == 9.5f; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HearingModel model;
    ASSERT_TRUE(SetModelNumber(model, row.number, row.value).has_value());
    EXPECT_TRUE(row.holds(model));
  }

  // The whole text must be a finite number, so "6x", " 6", "inf" and "nan" are refused. Counts
  // such as look_back have a sentence of their own for values that are numbers but negative or
  // fractional.
  const struct {
    const char* name;
    const char* number;
    const char* value;
    const char* sentence;
  } errors[] = {
      {"unknown", "most_costs", "6", "no model number is called \"most_costs\""},
      {"the finder's without its part", "music_share", "0.8",
       "no model number is called \"music_share\""},
      {"empty name", "", "6", "no model number is called \"\""},
      {"a word", "most_cost", "six", "most_cost takes a number, not \"six\""},
      {"nothing", "most_cost", "", "most_cost takes a number, not \"\""},
      {"trailing letters", "most_cost", "6x", "most_cost takes a number, not \"6x\""},
      {"infinite", "drift_ms", "inf", "drift_ms takes a number, not \"inf\""},
      {"not a number", "finder.lasts_db", "nan", "finder.lasts_db takes a number, not \"nan\""},
      {"negative count", "look_back", "-1",
       "look_back takes a whole number of 0 or more, not \"-1\""},
      {"fraction of a count", "finder.lowest_bin", "1.5",
       "finder.lowest_bin takes a whole number of 0 or more, not \"1.5\""},
      {"space before", "most_cost", " 6", "most_cost takes a number, not \" 6\""},
  };
  for (const auto& row : errors) {
    SCOPED_TRACE(row.name);
    HearingModel model;
    const Result<void> set = SetModelNumber(model, row.number, row.value);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().message, row.sentence);
    // A refused value must not leave a partial change behind.
    EXPECT_EQ(model, HearingModel{});
  }
}

// Every name reaches a number of its own: set alike, no two names give the
// same model, and none gives the model it had.
TEST(HearingModel, EachNameSetsItsOwnNumber) {
  const std::vector<std::string_view> names = ModelNumberNames();
  std::vector<HearingModel> set(names.size());
  for (std::size_t k = 0; k < names.size(); ++k) {
    SCOPED_TRACE(std::string(names[k]));
    // 13 suits counts and fractional fields alike, and must differ from each default, or the next
    // check fails.
    ASSERT_TRUE(SetModelNumber(set[k], names[k], "13").has_value());
    EXPECT_NE(set[k], HearingModel{});
    // Two names wired to one field would both give a default model with that field at 13, and so
    // compare equal.
    for (std::size_t j = 0; j < k; ++j) EXPECT_NE(set[j], set[k]) << names[j];
  }
}

}  // namespace
}  // namespace rb
