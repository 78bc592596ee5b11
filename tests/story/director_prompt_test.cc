/*
 * Checks the system prompt that director_system_prompt builds from a DirectRequest and two counts
 * of bible ids. A table of short marker texts turns the long prompt into a list of block names in
 * the order they appear, so one comparison catches a missing, extra, repeated or misplaced block.
 * Further tests check exact wording where it depends on the pacing or where two blocks join. The
 * small palette and figure helpers are called directly at the end.
 */
#include "story/director_prompt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "llm/prompt_blocks.h"

namespace rb {
namespace {

// A match anywhere in the prompt counts as that block, so each text has to be distinctive enough
// to occur in its own block alone. The three card entries share the same opening and differ in the
// words after it, which is how the tests tell the card variants apart. When the prompt's wording
// changes, its marker has to change here too, or the block drops out of the list and the rows that
// expect it fail.
const std::pair<const char*, const char*> kMarkers[] = {
    {"video", "THIS VIDEO: "},
    {"bible", "STORY BIBLE — the whole video"},
    {"ids", " Each shot may also give "},
    {"loc", "\"loc\": the id of the bible location"},
    {"castids", "\"cast\": the ids of the bible characters"},
    {"footage-rule", " The bible and the \"where we are\" notes"},
    {"stock-rule", " A stock \"visual\" is only a search query"},
    {"hooks", " The bible's \"hooks\""},
    {"footage", "Footage types you may use:\n"},
    {"ai-image", "- \"ai-image\": "},
    {"stock-image", "- \"stock-image\": "},
    {"stock-video", "- \"stock-video\": "},
    {"card-sparing", "- \"motion-graphic\": no picture"},
    {"card-no-pictures", "- \"motion-graphic\": there are NO pictures"},
    {"card-only", "- \"motion-graphic\": the ONLY footage type"},
    {"chart", "- \"chart\": "},
    {"map", "- \"map\": "},
    {"timeline", "- \"timeline\": "},
    {"figures", "- \"figures\": "},
    {"words", "Every word of a scene is numbered."},
    {"count", "Each scene says how many shots it needs."},
    {"chart-rule", "A scene whose line states a figure"},
    {"figures-exception", "The one exception: a count of people"},
    {"map-rule", "A scene whose line describes a journey"},
    {"timeline-rule", "A scene whose line walks through"},
    {"figures-rule", "A scene whose line is about people or things"},
    {"hold", "Never show a map, a globe"},
    {"doc-hold", "In this documentary a chart, map or timeline holds"},
    {"notes", "A scene marked \"editor: <kind>: <what>\""},
    {"motion", "Give each shot a \"motion\""},
    {"transition", "Give each shot a \"transition\""},
    {"cards", "For a \"motion-graphic\" shot, also give it a \"template\""},
    {"cards-only", "Every shot's \"footage\" is \"motion-graphic\" and every \"visual\" is the words"},
    {"cards-no-pictures", "There are no pictures: every shot that is not a chart"},
    {"host", "\n\nTHE HOST: "},
    {"places", "\"place\" is one of left, right, center, corner, full:"},
    {"keep-place", "The host keeps the place the user chose"},
    {"look", "The finished video's look is \""},
    {"layout", "LAYOUT: "},
    {"characters", "Recurring characters:\n"},
    {"pacing", "Pacing: "},
};

// The markers found, in the order they appear.
std::vector<std::string> Blocks(const std::string& prompt) {
  // The offset comes first in the pair, so sorting puts the names in prompt order whatever their
  // order in kMarkers.
  std::vector<std::pair<std::size_t, std::string>> found;
  for (const auto& [name, text] : kMarkers) {
    std::size_t at = 0;
    while ((at = prompt.find(text, at)) != std::string::npos) {
      found.emplace_back(at, name);
      // Stepping one character past the start of the match lets the search go on to later copies;
      // without it the same offset would be found forever. Repeats stay in the list, and the row
      // with ai-image twice relies on that.
      at += 1;
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  // The binding is not const, so the names can be moved out; found is not used again.
  for (auto& [at, name] : found) names.push_back(std::move(name));
  return names;
}

// Sets what the tests share and leaves the other fields at their DirectRequest defaults, so each
// case spells out the switches that matter to it. Expected lists also depend on those defaults:
// the rows that never set directMotion expect no motion block.
DirectRequest GroqDirectRequest(std::vector<std::string> palette, std::string pacing = "standard") {
  DirectRequest request;
  request.provider = "groq";
  request.model = "m";
  request.palette = std::move(palette);
  request.pacing = std::move(pacing);
  return request;
}

using Names = std::vector<std::string>;

TEST(DirectorSystemPrompt, BlocksInOrder) {
  // The two counts sit beside the request because director_system_prompt takes them as separate
  // arguments, locations before characters.
  struct Row {
    const char* name;
    DirectRequest request;
    std::size_t locations = 0;
    std::size_t characters = 0;
    Names want;
  };
  std::vector<Row> rows;
  {
    DirectRequest r = GroqDirectRequest({"ai-image"});
    // This switch brings the motion block, and the named cast member below brings the characters
    // block.
    r.directMotion = true;
    r.cast = {{"Mara", ""}};
    rows.push_back({"ai-image alone", r, 0, 0,
                    {"footage", "ai-image", "words", "count", "motion", "layout", "characters", "pacing"}});
  }
  {
    DirectRequest r = GroqDirectRequest({"motion-graphic"});
    // Motion is asked for here as well, yet no motion block is expected: a palette of cards alone
    // leaves it out.
    r.directMotion = true;
    rows.push_back({"cards only", r, 0, 0,
                    {"footage", "card-only", "words", "count", "notes", "cards-only", "pacing"}});
  }
  {
    // A chart beside the cards moves both card texts from the cards-only form to the no-pictures
    // form, and adds the chart rule and the hold rule.
    DirectRequest r = GroqDirectRequest({"motion-graphic", "chart"});
    rows.push_back({"cards with chart", r, 0, 0,
                    {"footage", "card-no-pictures", "chart", "words", "count", "chart-rule", "hold",
                     "notes", "cards-no-pictures", "pacing"}});
  }
  {
    DirectRequest r = GroqDirectRequest({"motion-graphic", "ai-image"});
    // Both id counts are 0 in this row, so the bible text appears without the sentence that
    // introduces loc and cast ids. The picture kind in the palette switches the cards to their
    // sparing form.
    r.bible = "{\"x\":1}";
    rows.push_back({"cards with pictures and a bible", r, 0, 0,
                    {"bible", "footage-rule", "hooks", "footage", "card-sparing", "ai-image", "words",
                     "count", "notes", "cards", "layout", "pacing"}});
  }
  {
    // The footage lines follow the palette, with figures before map, while the rules further down
    // come in a different order: map, timeline, figures.
    DirectRequest r = GroqDirectRequest({"ai-image", "chart", "figures", "map", "timeline", "stock-video"},
                              "documentary");
    r.format = "  A history channel  ";
    r.bible = " {} ";
    r.imageStyle = " noir ";
    r.directTransitions = true;
    // hostPlaces stays unset, so the host block says to keep the user's place instead of listing
    // places to choose from.
    r.host = true;
    // Two locations and no characters give the loc text without the cast ids text.
    rows.push_back({"everything", r, 2, 0,
                    {"video", "bible", "ids", "loc", "footage-rule", "stock-rule", "footage", "ai-image",
                     "chart", "figures", "map", "timeline", "stock-video", "words", "count",
                     "chart-rule", "figures-exception", "map-rule", "timeline-rule", "figures-rule",
                     "hold", "doc-hold", "notes", "transition", "host", "keep-place", "look",
                     "layout", "pacing"}});
  }
  {
    DirectRequest r = GroqDirectRequest({"stock-image"});
    r.host = true;
    // With this set, the list of places takes the spot of the keep-place sentence. The counts are
    // the reverse of the row before: 0 locations and 3 characters give the cast ids text without
    // loc.
    r.hostPlaces = true;
    r.bible = "b";
    rows.push_back({"host places, bible with characters only", r, 0, 3,
                    {"bible", "ids", "castids", "stock-rule", "footage", "stock-image", "words",
                     "count", "host", "places", "pacing"}});
  }
  {
    // Kind names are matched with case, so Chart gets neither a footage line nor a chart rule,
    // though the notes block still appears. The repeated ai-image is not merged and is listed
    // twice.
    DirectRequest r = GroqDirectRequest({"Chart", "ai-image", "ai-image"});
    // This value and the two after it are blank once trimmed, the em space U+2003 included, so no
    // video, bible or look block appears. The counts of 4 in this row change nothing, because
    // without bible text there are no ids to explain.
    r.format = " \u2003";
    r.bible = "\n";
    r.imageStyle = "\t";
    // A cast member with a blank name is skipped even though its second field has text. With
    // nobody left, the heading of the characters block goes too.
    r.cast = {{" ", "nobody"}};
    rows.push_back({"unknown kind, twice, blanks", r, 4, 4,
                    {"footage", "ai-image", "ai-image", "words", "count", "notes", "layout", "pacing"}});
  }
  {
    DirectRequest r = GroqDirectRequest({"figures"});
    rows.push_back({"figures alone", r, 0, 0,
                    {"footage", "figures", "words", "count", "figures-rule", "hold", "notes", "pacing"}});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string prompt = director_system_prompt(row.request, row.locations, row.characters);
    // The brief has no marker, and the pacing marker covers just the start of its block, so both
    // ends of the prompt are checked separately from the list.
    EXPECT_TRUE(prompt.starts_with(std::string(SHOT_EDITOR_BRIEF) + "\n\n"));
    EXPECT_TRUE(prompt.ends_with("— the (Ns) marks in the scene say where each second falls."));
    // Whole lists are compared, so a block that should be absent fails the row just as a missing
    // one does.
    EXPECT_EQ(Blocks(prompt), row.want);
  }
}

// The longest time a shot may stay up is written as a word and has to agree wherever the prompt
// repeats it. For documentary that means "about seven seconds", "The seven-second limit" and
// "longer than seven seconds"; the other pacings say four.
TEST(DirectorSystemPrompt, HoldWordAndPacing) {
  struct Row {
    const char* pacing;
    const char* hold;
    const char* opening;
  };
  // Pacing names have to match exactly. The leading space in " Documentary" and the capital in
  // "Calm" both lead to the standard pacing with four as the hold word, so " Documentary" does not
  // get seven. Those two rows check a shorter opening, since the standard row already covers the
  // full sentence.
  const Row rows[] = {
      {"documentary", "seven",
       "Pacing: documentary. Let pictures breathe — about eleven cuts a minute, five to seven "
       "seconds a shot."},
      {"punchy", "four",
       "Pacing: punchy. Keep it moving — about twenty-seven cuts a minute, a little over two seconds "
       "a shot. Most scenes cut at least once."},
      {"calm", "four",
       "Pacing: calm. Let shots breathe — about fifteen cuts a minute, around four seconds a shot."},
      {"standard", "four", "Pacing: standard. About twenty cuts a minute, around three seconds a shot."},
      {" Documentary", "four", "Pacing: standard."},
      {"Calm", "four", "Pacing: standard."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pacing);
    const std::string prompt = director_system_prompt(GroqDirectRequest({"chart"}, row.pacing), 0, 0);
    const std::string hold = row.hold;
    EXPECT_NE(prompt.find("longer than about " + hold + " seconds, so a scene needing 4 shots"),
              std::string::npos);
    EXPECT_NE(prompt.find("The " + hold + "-second limit is for pictures only:"), std::string::npos);
    EXPECT_NE(prompt.find("No single shot may stay on screen longer than " + hold +
                          " seconds: if a scene runs longer than that, it must cut, and start the "
                          "shots at words that leave none of them on screen past " +
                          hold + " seconds"),
              std::string::npos);
    // The blank line in front shows that pacing starts a paragraph of its own.
    EXPECT_NE(prompt.find(std::string("\n\n") + row.opening), std::string::npos);
    EXPECT_NE(prompt.find(" Vary the rhythm like a hand-cut edit: quicker cuts on lists, action and "
                          "tension, longer holds on emotional or quiet lines, and never three shots "
                          "in a row of the same length. No single shot"),
              std::string::npos);
  }
}

TEST(DirectorSystemPrompt, QuotedPieces) {
  DirectRequest r = GroqDirectRequest({"ai-image", "stock-image", "motion-graphic", "chart", "figures"});
  r.directMotion = true;
  r.directTransitions = true;
  r.bible = "B";
  r.format = " F ";
  r.imageStyle = " S ";
  // One location and one character make the prompt explain both loc and cast, in the joined form
  // that the first piece quotes.
  const std::string prompt = director_system_prompt(r, 1, 1);
  // Many of these pieces run across the join between two blocks, such as "phrase. Each scene
  // says", so a lost or doubled space there fails the test. The format and style are trimmed on
  // the way: " F " becomes "THIS VIDEO: F", and " S " becomes "S" in the sentence about the look.
  const char* pieces[] = {
      "THIS VIDEO: F\n\nSTORY BIBLE — the whole video, read before any shot was planned. Keep to it: "
      "the same place always looks the same, people look the same wherever they appear, and each "
      "stretch of the story keeps its own time of day and mood.\nB\n Each shot may also give "
      "\"loc\": the id of the bible location the shot is set in, when it is set in one, and "
      "\"cast\": the ids of the bible characters in the shot, only those the line puts on screen. A "
      "location's",
      "lighting, mood. The narration is a voice-over, not a person on screen:",
      "\"visual\" is a SHORT stock-footage search query of 2-5 concrete nouns (e.g. \"stormy ocean "
      "cliff\") — keywords only, no style adjectives, no sentences.",
      "an animated text card for a bold short claim, a title, or a beat between ideas that lands "
      "harder as text than as another image — never for a line that states numbers, which is a "
      "chart's job. \"visual\" is the literal on-screen text",
      "(people of every era and job — caveman, pharaoh, legionary, knight, king, soldier, astronaut; vehicles and armies — tank "
      "ww2, fighter jet, ship, train, rocket; buildings — factory, house, castle, pyramid, bank; "
      "money — coins, cash stack, chart board; nature and animals, dinosaurs too — volcano, tree, "
      "t rex, horse, mammoth)",
      "one of [anchor, apple, arrow-down-right,",
      "the same one every time. A \"motion-graphic\" shot may also give: \"icon\"",
      "never a single word or two. \n\nThe finished video's look is \"S\" — write ai-image "
      "prompts that will suit it, but never name it or any other style in the prompt itself.\n\n"
      "LAYOUT: ",
      "reads only those words.\n\nPacing: standard.",
      "phrase. Each scene says",
      "worded twice. A scene whose line states",
      "usual. Give each shot a \"motion\": where the eye travels across it, one of in, out, left, "
      "right, up, down.",
      "must move. Give each shot a \"transition\"",
      "from the bottom. For a \"motion-graphic\" shot",
  };
  for (const char* piece : pieces) {
    SCOPED_TRACE(piece);
    EXPECT_NE(prompt.find(piece), std::string::npos);
  }
  // Without "chart" the card purpose names statistics.
  const std::string plain = director_system_prompt(GroqDirectRequest({"motion-graphic", "ai-image"}), 0, 0);
  EXPECT_NE(plain.find("an animated text card for a bold short claim, a statistic, a title, or a "
                       "beat between ideas that lands harder as text than as another image. "),
            std::string::npos);
}

TEST(DirectorSystemPrompt, FigureExamplesKeepOnlyDrawableNames) {
  // Hyphens turn into spaces for the prompt, so tank-ww2 reads "tank ww2". worker and the
  // capitalised Knight are not drawable names and drop out, and the rest keep their order.
  EXPECT_EQ(figure_examples({"tank-ww2", "worker", "t-rex", "Knight"}),
            (std::vector<std::string>{"tank ww2", "t rex"}));
  // A palette is text only when it has motion-graphic and no picture kind. Chart and the unknown x
  // do not change that, stock-video does, and chart without motion-graphic is not enough.
  EXPECT_TRUE(palette_is_text_only({"motion-graphic", "chart", "x"}));
  EXPECT_FALSE(palette_is_text_only({"motion-graphic", "stock-video"}));
  EXPECT_FALSE(palette_is_text_only({"chart"}));
  // An unknown kind gives no line at all, which is why Chart leaves no trace among the footage
  // lines in the block table.
  EXPECT_FALSE(footage_kind_line("Chart", false, {}, ""));
}

}  // namespace
}  // namespace rb
