#include "narration/voice_pace.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace rb {
namespace {

// A recording of 10 s whose silences a detector reported in any order,
// overlapping, past its end, or leaving a click of a few milliseconds: the
// voice sounds 1-4 s and 6-9 s.
TEST(VoiceClock, TellsWhereTheVoiceSounds) {
  const struct {
    const char* name;
    std::vector<Pause> silences;
  } rows[] = {
      {"in order", {{0, 1000}, {4000, 6000}, {9000, 10000}}},
      {"out of order, overlapping, past the end",
       {{9000, 12000}, {4500, 6000}, {0, 1000}, {4000, 5000}}},
      {"a click of 20 ms between two silences, and the length rounded",
       {{0, 1000}, {4000, 5000}, {5020, 6000}, {9000, 9995}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const VoiceClock clock(10000, row.silences);
    ASSERT_TRUE(clock.HasSound());
    EXPECT_EQ(clock.Start(), 1000u);
    EXPECT_EQ(clock.End(), 9000u);
    EXPECT_EQ(clock.Total(), 6000u);
    EXPECT_EQ(clock.Voiced(500), 0u);
    EXPECT_EQ(clock.Voiced(2000), 1000u);
    EXPECT_EQ(clock.Voiced(5000), 3000u);
    EXPECT_EQ(clock.Voiced(7000), 4000u);
    EXPECT_EQ(clock.Voiced(60000), 6000u);
    // The moment between the two sounds: a word starts after the silence
    // and ends before it.
    EXPECT_EQ(clock.At(3000, true), 6000u);
    EXPECT_EQ(clock.At(3000, false), 4000u);
    EXPECT_EQ(clock.At(0, true), 1000u);
    EXPECT_EQ(clock.At(6000, false), 9000u);
    EXPECT_EQ(clock.At(7000, true), 9000u);
    // Made up: inside a silence, 100 ms or more from any sound.
    EXPECT_TRUE(clock.Silent(4500, 5500));
    EXPECT_TRUE(clock.Silent(9100, 9100));
    EXPECT_FALSE(clock.Silent(3950, 4500));
    EXPECT_FALSE(clock.Silent(4500, 5950));
    EXPECT_FALSE(clock.Silent(2000, 2500));
  }
  EXPECT_FALSE(VoiceClock(10000, {{0, 10000}}).HasSound());
  EXPECT_FALSE(VoiceClock(10000, {{0, 4000}, {4010, 10000}}).HasSound());
  EXPECT_FALSE(VoiceClock(0, {}).HasSound());
  EXPECT_EQ(VoiceClock(10000, {}).Total(), 10000u);
}

}  // namespace
}  // namespace rb
