/*
 * These tests pin the word lists offered to the model, and the texts that present them in a
 * prompt, against accidental change. The first checks the size of each list and the start and end
 * of its joined text; the second checks that the two lookup functions accept exact names only. An
 * entry added to or removed from a list therefore needs its count here changed too.
 */
#include "story/vocabularies.h"

#include <gtest/gtest.h>

#include <string>

#include "llm/chart.h"

namespace rb {
namespace {

// Compares only the two ends of a long text and prints up to 120 characters of the end that
// failed. The size check keeps the unsigned subtraction from wrapping on a shorter text.
void ExpectEnds(const std::string& text, std::string_view head, std::string_view tail) {
  EXPECT_TRUE(text.starts_with(head)) << text.substr(0, 120);
  EXPECT_TRUE(text.ends_with(tail)) << text.substr(text.size() > 120 ? text.size() - 120 : 0);
}

// For lists checked only at their ends, the count is what catches an entry added or lost in the
// middle.
TEST(DirectorVocabularies, CountsAndSentForms) {
  EXPECT_EQ(FOOTAGE_KINDS.size(), 8u);
  EXPECT_EQ(CARD_TEMPLATES.size(), 16u);
  EXPECT_EQ(CARD_BACKDROPS.size(), 8u);
  EXPECT_EQ(CARD_ENTRANCES.size(), 5u);
  EXPECT_EQ(PICTOGRAM_ICONS.size(), 159u);
  EXPECT_EQ(MAP_KINDS.size(), 12u);
  EXPECT_EQ(ROUTE_VEHICLES.size(), 4u);
  EXPECT_EQ(FIGURE_PEOPLE.size(), 75u);
  EXPECT_EQ(FIGURE_ACTIONS.size(), 11u);
  EXPECT_EQ(FIGURE_OBJECTS.size(), 70u);
  EXPECT_EQ(HOST_PLACES.size(), 5u);
  EXPECT_EQ(HOST_POSES.size(), 6u);
  EXPECT_EQ(HOST_MOODS.size(), 5u);

  ExpectEnds(chart_kinds_text(), "bar (compare 2-6 values side by side), hbar (rank 3-6 items, biggest first)",
             "kpi (2-4 separate headline figures, each on its own tile)");
  ExpectEnds(map_kinds_text(), "focus (zoom in on one place), pins (mark 2-6 places one after another)",
             "distance (exactly two places and the distance the line gives between them — give "
             "\"values\": [that distance] and \"unit\", e.g. \"km\" or \"miles\")");
  ExpectEnds(card_templates_text(), "statement (one bold line), stat (a number or a very short claim)",
             "date (a date the line says, stamped: \"March 23, 2021\")");
  // Names in a row can share one hint, placed after the last of them: rise, slide and drop are
  // explained together. A name such as icon-title can also stand without a hint.
  EXPECT_NE(card_templates_text().find(
                "framed (text locked inside an outline frame), rise, slide, drop (plain text rising "
                "up, sliding in, or dropping down), icon-title"),
            std::string::npos);
  ExpectEnds(figure_objects_text(), "tank-ww2 (drive, fire), decoy-tank (deflate)",
             "horse (walk), mammoth (walk, roar)");
  // An object with no actions is listed bare, like bank, while school carries its action in
  // brackets.
  EXPECT_NE(figure_objects_text().find(", bank, school (lights),"), std::string::npos);
  ExpectEnds(joined_names(FIGURE_PEOPLE), "anchor, soldier, scientist", "hero, alien, zombie");
  ExpectEnds(joined_names(FIGURE_ACTIONS), "walk, run", "push, argue");
  ExpectEnds(joined_names(PICTOGRAM_ICONS), "anchor, apple", "x, zap");
  ExpectEnds(joined_names(CARD_BACKDROPS), "plain, glow", "sweep, footage");
  ExpectEnds(joined_names(CARD_ENTRANCES), "auto, words", "scramble, wipe");
  // Short lists are compared whole, so their order is fixed as well as their content.
  EXPECT_EQ(joined_names(ROUTE_VEHICLES), "plane, ship, car, train");
  EXPECT_EQ(joined_names(HOST_PLACES), "left, right, center, corner, full");
  EXPECT_EQ(joined_names(HOST_POSES), "idle, point, present, shrug, explain, wave");
  EXPECT_EQ(joined_names(HOST_MOODS), "neutral, happy, worried, angry, sad");
  ExpectEnds(joined_names(FOOTAGE_KINDS), "ai-image, stock-image", "timeline, figures");
}

// Lookups neither fold case nor match part of a name: "chart" is accepted but "Chart" is not, and
// "worker" fails although "office-worker" passes. The two groups are separate questions, so
// "figures" is a data graphic without being drawable, and "tank-ww2" is the reverse.
TEST(DirectorVocabularies, MembershipIsExact) {
  struct Row {
    const char* text;
    bool data_graphic;
    bool drawable;
  };
  const Row rows[] = {
      {"figures", true, false},  {"Chart", false, false},     {" map", false, false},
      {"timeline", true, false}, {"worker", false, false},    {"tank-ww2", false, true},
      {"office-worker", false, true}, {"mammoth", false, true}, {"Knight", false, false},
      {"chart", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(is_data_graphic(row.text), row.data_graphic);
    EXPECT_EQ(is_drawable_figure(row.text), row.drawable);
  }
}

}  // namespace
}  // namespace rb
