/*
 * Pins the fixed prompt texts and the small helpers that feed prompts: reading ids out of a story
 * bible, listing recurring characters, telling stock footage apart and shortening stock queries.
 * The texts are held by byte size and a few fragments, so an accidental edit shows up here before
 * it changes what a model is sent. The helpers run over literal inputs and expected outputs, and
 * the tests share no state.
 */
#include "llm/prompt_blocks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rb {
namespace {

// Counts UTF-8 code points by skipping continuation bytes, whose top two bits are 10. An em dash
// is E2 80 94, so it adds 1 here but 3 to size().
std::size_t Scalars(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

TEST(PromptBlocksTest, FixedTexts) {
  EXPECT_EQ(SHOT_EDITOR_BRIEF.size(), 1803u);
  EXPECT_EQ(Scalars(SHOT_EDITOR_BRIEF), 1797u);
  EXPECT_NE(SHOT_EDITOR_BRIEF.find("word.Hold the video together"), std::string_view::npos);
  EXPECT_TRUE(SHOT_EDITOR_BRIEF.starts_with("You are the editor of a narrated video"));
  EXPECT_TRUE(SHOT_EDITOR_BRIEF.ends_with("since there the text IS the picture)."));
  EXPECT_EQ(VOICE_OVER_RULE.size(), 475u);
  EXPECT_EQ(
      STOCK_QUERY_INSTRUCTION,
      "a SHORT stock-footage search query of 2-5 concrete nouns (e.g. \"stormy ocean cliff\") "
      "— keywords only, no style adjectives, no sentences");
  EXPECT_EQ(STOCK_QUERY_INSTRUCTION.size(), 137u);
  EXPECT_EQ(STOCK_STOP_WORDS.front(), "a");
  EXPECT_EQ(STOCK_STOP_WORDS.back(), "backdrop");
}

TEST(PromptBlocksTest, BibleIds) {
  struct Row {
    const char* name;
    std::optional<std::string> bible;
    std::vector<std::string> locations;
    std::vector<std::string> characters;
  };
  // Ids are trimmed, so "  L2 " gives L2, and repeats stay, as C1 twice shows. Entries without a
  // usable string id are skipped one by one, while text that is no JSON object gives two empty
  // lists instead of an error.
  const std::vector<Row> rows = {
      {"mixed entries",
       R"({"locations":[{"id":"L1"},{"id":"  L2 "},{"name":"x"},{"id":""},{"id":3},"L9"],"characters":"C1"})",
       {"L1", "L2"},
       {}},
      {"both lists",
       R"({"locations":[{"id":"L1"}],"characters":[{"id":"C1"},{"id":"C1"}]})",
       {"L1"},
       {"C1", "C1"}},
      {"not JSON", "{", {}, {}},
      {"an array", "[]", {}, {}},
      {"blank", "  ", {}, {}},
      {"none", std::nullopt, {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const BibleIds ids = bible_cast_and_places(row.bible);
    EXPECT_EQ(ids.location_ids, row.locations);
    EXPECT_EQ(ids.character_ids, row.characters);
  }
}

TEST(PromptBlocksTest, RecurringCharacters) {
  const std::string rule =
      "Put one of them in an ai-image shot only when the line is about them; every other shot "
      "leaves them out. When they do appear, call them by name exactly as written above, never "
      "\"the man\" or \"she\", and do not describe how they look; their appearance is applied "
      "later.\n\n";
  EXPECT_EQ(recurring_characters_block({{"  the keeper ", ""}, {"", "no name"}}),
            "Recurring characters:\n- the keeper\n" + rule);
  // A blank description drops the colon too, leaving "- Bo"; a blank name drops the whole line,
  // and with no line left the heading and rule go as well.
  EXPECT_EQ(recurring_characters_block({{"Ana", " tall, red coat "}, {"Bo", "  "}}),
            "Recurring characters:\n- Ana: tall, red coat\n- Bo\n" + rule);
  EXPECT_EQ(recurring_characters_block({}), "");
  EXPECT_EQ(recurring_characters_block({{" ", "x"}}), "");
  // U+3000, the ideographic space, is trimmed like an ASCII one, so this name counts as blank.
  EXPECT_EQ(cast_line({"\u3000", "x"}), std::nullopt);
}

TEST(PromptBlocksTest, StockFootage) {
  EXPECT_TRUE(is_stock_footage("stock-video"));
  EXPECT_TRUE(is_stock_footage("stock-image"));
  EXPECT_FALSE(is_stock_footage("Stock-video"));
  EXPECT_FALSE(is_stock_footage(" stock-video"));
  EXPECT_FALSE(is_stock_footage("stock"));
  EXPECT_FALSE(is_stock_footage("ai-image"));
}

TEST(PromptBlocksTest, TidyStockQuery) {
  struct Row {
    const char* query;
    const char* want;
  };
  // The query is cut at the first comma, colon or bracket, stop words go whatever their case, and
  // at most five words stay. "A stormy ocean cliff at dusk, dramatic lighting" loses its tail,
  // then "A" and "at". When nothing would be left, as with "The" before the comma, the trimmed
  // query comes back whole.
  const std::vector<Row> rows = {
      {"stormy ocean cliff", "stormy ocean cliff"},
      {"  stormy ocean cliff \n", "stormy ocean cliff"},
      {"A stormy ocean cliff at dusk, dramatic lighting", "stormy ocean cliff dusk"},
      {"ocean, cliff", "ocean"},
      {"old harbour cranes loading ships under grey skies today",
       "old harbour cranes loading ships"},
      {" The, old harbour ", "The, old harbour"},
      {"rock'n'roll x-ray \"guitar\" !! stage lights over crowd tonight",
       "rock'n'roll x-ray guitar stage lights"},
      {"one two three four five six seven; eight", "one two three four five"},
      {"big (red) balloon over the busy city square", "big"},
      {"THE Ocean AT dusk: waves crash hard here", "Ocean dusk"},
      {"E=mc² equation ½ cup flour on the table today", "E=mc² equation ½ cup flour"},
      {"ÉTÉ Au bord de la mer avec les enfants", "ÉTÉ Au bord de la"},
      {"the a an of, and", "the a an of, and"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.query);
    EXPECT_EQ(tidy_stock_query(row.query), row.want);
  }
}

}  // namespace
}  // namespace rb
