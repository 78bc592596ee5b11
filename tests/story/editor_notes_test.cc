/*
 * Checks how editor notes and hints found in the narration turn into at most one line per scene.
 * figures_line and auto_chart_phrase each read a single narration, while editor_lines needs the
 * whole list of scenes, since a note may move to a neighbour and some lines must keep their
 * distance from the one before. The palette decides which kinds may appear, and minShots whether a
 * second hint can join a note. The first test guards the table of figure subjects.
 */
#include "story/editor_notes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "story/figure_subjects.h"
#include "story/vocabularies.h"

namespace rb {
namespace {

using Lines = std::vector<std::optional<std::string>>;

DirectSceneInput Scene(std::string narration, std::optional<std::string> note = std::nullopt,
                       std::uint32_t min_shots = 1) {
  DirectSceneInput scene;
  scene.narration = std::move(narration);
  scene.note = std::move(note);
  // The rows vary this value because it decides whether a scene has room for a note and a hint
  // together.
  scene.minShots = min_shots;
  scene.maxShots = 4;
  return scene;
}

const std::vector<std::string> kAll = {"ai-image", "motion-graphic", "chart", "map", "timeline",
                                       "figures"};

TEST(EditorNotes, SubjectTable) {
  // Several keys can lead to the same figure, so the 753 keys share 145 names.
  EXPECT_EQ(FIGURE_SUBJECTS.size(), 753u);
  std::set<std::string_view> names;
  std::set<std::string_view> keys;
  for (const FigureSubject& subject : FIGURE_SUBJECTS) {
    SCOPED_TRACE(subject.key);
    EXPECT_TRUE(is_drawable_figure(subject.name));
    names.insert(subject.name);
    keys.insert(subject.key);
  }
  EXPECT_EQ(names.size(), 145u);
  // A set drops repeats, so a key listed twice would bring this down to 752.
  EXPECT_EQ(keys.size(), 753u);
}

TEST(EditorNotes, FiguresAndAutoChart) {
  EXPECT_EQ(figures_line("A knight and a castle")->line, "figures: draw knight, castle");
  // One subject alone is not enough for a line. Two subjects are, and so is one subject in a
  // comparison such as "taller than", or a count of people.
  EXPECT_FALSE(figures_line("a knight"));
  EXPECT_EQ(figures_line("taller than a castle")->line, "figures: draw castle");
  const std::optional<FiguresLine> group = figures_line("They lost 300 men in a day");
  ASSERT_TRUE(group);
  EXPECT_EQ(group->line, "figures: a group for \"300\" with its number on a label");
  EXPECT_EQ(group->people_count, "300");
  // The soldiers become the group that carries the number, so they are not listed again among the
  // figures to draw.
  EXPECT_EQ(figures_line("They sent 30 soldiers to the castle")->line,
            "figures: draw castle; a group for \"30\" with its number on a label");
  // The first count wins, spoken or not.
  EXPECT_EQ(figures_line("Four knights held the castle for 30 soldiers")->people_count, "four");
  // The smallest offset of any key counts, then the name.
  EXPECT_EQ(figures_line("a tank and a ship and a bank then ships and tanks")->line,
            "figures: draw tank-ww2, ship, bank");
  // "explorers' ship" never matches: the apostrophe never reaches a token.
  EXPECT_EQ(figures_line("the explorers' ship and a castle")->line, "figures: draw ship, castle");

  // Some numbers earn no chart: a position such as "number 7", the spelled-out "Three days later",
  // "5 years ago" and the 2 in "only 2 left" all give nothing.
  EXPECT_EQ(auto_chart_phrase("They lost 300 men in a day"), "300");
  EXPECT_FALSE(auto_chart_phrase("The tower is number 7 on the list"));
  EXPECT_FALSE(auto_chart_phrase("Three days later they left"));
  EXPECT_FALSE(auto_chart_phrase("It fell 5 years ago"));
  // A refused number does not end the search: 7 is passed over and 9 is taken.
  EXPECT_EQ(auto_chart_phrase("number 7 and then 9 more"), "9");
  EXPECT_FALSE(auto_chart_phrase("only 2 left"));
}

TEST(EditorNotes, Lines) {
  // want holds one entry per scene, with nullopt where the scene gets no line.
  struct Row {
    const char* name;
    std::vector<DirectSceneInput> scenes;
    std::vector<std::string> palette;
    Lines want;
  };
  // The narration has a capital T where the card note has a small one, so the card rows also show
  // that the phrase is found without regard to case.
  const std::string door = "He came back. The door was open.";
  const std::string card = "card: the door was open";
  // Cards sit at indexes 4, 6 and 7: the one at 6 is two scenes after the last card and is
  // dropped, the one at 7 is three after it and stays. A note whose phrase is not in its own scene
  // moves to a neighbour that says it, but not onto a scene with a note of its own, even a failed
  // one. With minShots 3, "map: Rome" is joined by the chart hint for 450; with 1 it stands alone.
  const Row rows[] = {
      {"people count replaces the chart", {Scene("They lost 300 men in a day")}, {"chart", "figures"},
       {"figures: a group for \"300\" with its number on a label"}},
      {"automatic chart alone", {Scene("They lost 300 men in a day", std::nullopt, 2)}, {"chart"},
       {"chart: the figure \"300\" said here"}},
      {"cards three scenes apart",
       {Scene("a"), Scene("b"), Scene("c"), Scene("d"), Scene(door, card), Scene("f"),
        Scene(door, card), Scene(door, card)},
       kAll,
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "card: \"the door was open\"",
        std::nullopt, std::nullopt, "card: \"the door was open\""}},
      {"a note moves to the next scene",
       {Scene("He rested"), Scene("Nothing here", "chart: 49 ships"), Scene("Only 49 ships came")},
       {"chart"},
       {std::nullopt, std::nullopt, "chart: 49 ships"}},
      {"the previous scene keeps its own note",
       {Scene("49 ships", "map: Rome"), Scene("nothing", "chart: 49 ships"), Scene("49 ships sailed")},
       {"chart", "map"},
       {"chart: the figure \"49\" said here", std::nullopt, "chart: 49 ships"}},
      {"a note moves back",
       {Scene("Only 49 ships came"), Scene("Nothing", "chart: 49 ships")}, {"chart", "motion-graphic"},
       {"chart: 49 ships", std::nullopt}},
      {"a failed note is dropped",
       {Scene("a"), Scene("b", "chart: 49 ships"), Scene("c")}, kAll,
       {std::nullopt, std::nullopt, std::nullopt}},
      {"figures never two in a row",
       {Scene("A knight and a castle"), Scene("A knight and a castle"), Scene("A knight and a castle")},
       {"figures"},
       {"figures: draw knight, castle", std::nullopt, "figures: draw knight, castle"}},
      {"map joined with the chart", {Scene("Rome had 450 temples", "map: Rome", 3)}, {"map", "chart"},
       {"map: Rome; chart: the figure \"450\" said here"}},
      {"one shot keeps the note alone", {Scene("Rome had 450 temples", "map: Rome", 1)}, {"map", "chart"},
       {"map: Rome"}},
      {"a chart note stays alone", {Scene("Rome had 450 temples", "chart: 450 temples", 3)}, {"chart"},
       {"chart: 450 temples"}},
      {"figures joined", {Scene("A knight and a castle", "map: castle", 2)}, {"map", "figures"},
       {"map: castle; figures: draw knight, castle"}},
      {"empty palette", {Scene("They lost 300 men", "chart: 300 men"), Scene(door, card)}, {},
       {std::nullopt, std::nullopt}},
      {"no graphic kinds",
       {Scene("They lost 300 men", "chart: 300 men"), Scene("A knight and a castle")}, {"ai-image"},
       {std::nullopt, std::nullopt}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Among three equal scenes the figures line goes to the first and third, because the second
    // directly follows one that has it.
    EXPECT_EQ(editor_lines(row.scenes, row.palette), row.want);
  }
}

}  // namespace
}  // namespace rb
