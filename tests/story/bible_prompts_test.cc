/*
 * Pins the wording of the story bible prompts and the rules for turning model replies into one
 * bible. A long script is read in parts; a merge prompt asks the model to join them, and
 * assemble_bible combines the parts with that reply, renumbering entries and repointing the
 * sequences that name them. A later plan reply is filtered and written into the bible's scenes.
 * Much of the input is malformed on purpose, since replies may hold wrong types, blanks or unknown
 * ids.
 */
#include "story/bible_prompts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/digest.h"
#include "story/story_bible.h"

namespace rb {
namespace {

Json J(std::string_view text) { return ParseJson(text).value(); }

BibleRequest BibleRequestFor(std::size_t scenes, std::string look = "", bool characters = false) {
  BibleRequest request;
  request.provider = "ollama";
  request.model = "llama3";
  for (std::size_t i = 0; i < scenes; ++i) request.scenes.push_back("Line " + std::to_string(i + 1));
  request.look = std::move(look);
  request.characters = characters;
  return request;
}

TEST(BiblePrompts, SystemPromptsArePinned) {
  struct Row {
    std::string_view text;
    std::size_t bytes;
    const char* hash;
  };
  // Each row holds the byte length and the first eight hex digits of the SHA-256. Any edit to a
  // prompt, even of one space, needs both values updated.
  const Row rows[] = {{BIBLE_SYSTEM_PROMPT, 680, "471c5681"},
                      {BIBLE_MERGE_SYSTEM_PROMPT, 357, "57fdc202"},
                      {BIBLE_GRAPHICS_SYSTEM_PROMPT, 594, "93655719"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.hash);
    EXPECT_EQ(row.text.size(), row.bytes);
    EXPECT_TRUE(HexLower(Sha256(row.text)).starts_with(row.hash));
  }
}

TEST(BiblePrompts, PartPromptPieces) {
  BibleRequest request = BibleRequestFor(120, "  warm film  ");
  // The false flag marks a part of a longer script, which changes the opening line, the chapter
  // rule and whether a look is asked for.
  const std::string part = bible_part_prompt(request, {40, 80}, false);
  EXPECT_TRUE(part.starts_with(
      "Here is scenes 41-80 of 120 (one part of a longer script), one numbered line per scene:\n41. "
      "Line 41\n42. Line 42\n"));
  EXPECT_NE(part.find("80. Line 80\n\nWrite the story bible for these scenes.\n"), std::string::npos);
  // A look chosen by the user is trimmed and stated as fixed, and `look` is also left out of the
  // JSON shape at the end, so that the model is not asked for it in one place and forbidden it in
  // another.
  EXPECT_NE(part.find("a few words.\nThe look is fixed by the chosen style: warm film. Do not invent "
                      "another and do not return a \"look\".\n- \"locations\": "),
            std::string::npos);
  EXPECT_EQ(part.find("\"characters\""), std::string::npos);
  EXPECT_NE(part.find("covering every scene from 41 to 80 exactly once"), std::string::npos);
  EXPECT_NE(part.find("\"beat\": one of setup, rising, turn, climax, resolution, aside, \"where\""),
            std::string::npos);
  EXPECT_NE(part.find("\"role\": one of opening, chapter-start, build, reveal, stat, place, "
                      "timeline, quote, person, climax, outro}] for every scene.\n- \"chapters\": "
                      "where a new chapter starts among these scenes, about one every 25-50 scenes, "
                      "if any; each"),
            std::string::npos);
  EXPECT_TRUE(part.ends_with(
      "Return ONLY JSON: {\"logline\": string, \"tone\": string, \"era\": string, \"locations\": "
      "[...], \"motifs\": [...], \"sequences\": [...], \"scenes\": [...], \"chapters\": [...], "
      "\"hooks\": [...]}"));

  // A look of only blanks counts as none, so this whole-script prompt asks the model for one.
  request = BibleRequestFor(12, " ", true);
  // A blank scene is left out but keeps its number: the list goes from 2 to 4. Renumbering would
  // make the scene numbers in the reply point at the wrong scenes.
  request.scenes[2] = " \n";
  // Names and looks are trimmed. An entry with a blank name is dropped even if it has a look, and
  // one without a look is listed by name alone.
  request.cast = {{"Mara", ""}, {" ", "ghost"}, {" Ivo ", " tall "}};
  const std::string whole = bible_part_prompt(request, {0, 12}, true);
  EXPECT_TRUE(whole.starts_with(
      "Here is the whole narration, scenes 1-12, one numbered line per scene:\n1. Line 1\n2. Line "
      "2\n4. Line 4\n"));
  EXPECT_NE(whole.find("- \"look\": {\"palette\": a few colours, \"lighting\": a few words, "
                       "\"texture\": a few words} for the whole video.\n"),
            std::string::npos);
  EXPECT_NE(whole.find("Only people; never the narrator. These characters are already set up: keep "
                       "their names and looks exactly and give them the first ids, adding a look "
                       "where none is given:\n  - Mara\n  - Ivo: tall\n\n- \"motifs\""),
            std::string::npos);
  EXPECT_NE(whole.find("\"chapters\": where each chapter starts, about one every 25-50 scenes, the "
                       "first at scene 1;"),
            std::string::npos);
  EXPECT_TRUE(whole.ends_with(
      "\"era\": string, \"look\": {...}, \"locations\": [...], \"characters\": [...], \"motifs\": "
      "[...], \"sequences\": [...], \"scenes\": [...], \"chapters\": [...], \"hooks\": [...]}"));
  EXPECT_EQ(cast_lines(request.cast), (std::vector<std::string>{"  - Mara", "  - Ivo: tall"}));
  // With an empty cast, the sentence about characters already set up disappears together with its
  // list.
  request.cast.clear();
  EXPECT_NE(bible_part_prompt(request, {0, 12}, true).find("never the narrator.\n- \"motifs\""),
            std::string::npos);
}

TEST(BiblePrompts, MergeAndPlanPrompts) {
  BibleRequest request = BibleRequestFor(20, "", true);
  // The merge prompt keeps only usable values: the tone 7, the motifs 1 and blank, and the
  // location without an id leave no trace. Entries are named by part, counted from 1, and id, so
  // that L1 of part 1 and L1 of part 2 stay apart. A character without a description still gets
  // its line.
  std::vector<PartBible> parts = {
      {{0, 10}, J(R"({"logline":" A ","tone":7,"look":{"z":1,"a":[2]},"motifs":[1,"fog"," "],
                      "characters":[{"id":"C1","name":"Mara"}]})")},
      {{10, 20}, J(R"({"era":"1900","locations":[{"id":"L1","name":"Old harbour","desc":"grey stone quay, fishing boats, low fog"},{"name":"x"}]})")},
  };
  EXPECT_EQ(bible_merge_prompt(request, parts),
            "A story bible was read in 2 parts. Merge them into one.\n\n"
            "Part 1 (scenes 1-10):\n  logline: A\n  look: {\"z\":1,\"a\":[2]}\n"
            "  character 1:C1 Mara: \n  motifs: fog\n"
            "Part 2 (scenes 11-20):\n  era: 1900\n"
            "  location 2:L1 Old harbour: grey stone quay, fishing boats, low fog\n"
            "\nEvery entry is named \"part:id\". The same place (or person) in several parts becomes "
            "ONE entry; list in \"from\" every \"part:id\" it merges. Give the merged entries new ids "
            "L1, L2... (and C1, C2... for characters) in order of first appearance. Write one "
            "logline, tone and era for the whole video.\n\nReturn ONLY JSON: {\"logline\": string, "
            "\"tone\": string, \"era\": string, \"look\": {\"palette\": string, \"lighting\": "
            "string, \"texture\": string}, \"locations\": [{\"id\": \"L1\", \"name\": string, "
            "\"desc\": string, \"from\": [\"1:L2\", ...]}], \"characters\": [{\"id\": \"C1\", "
            "\"name\": string, \"desc\": string, \"from\": [\"1:C2\", ...]}], \"motifs\": [string]}");

  std::vector<std::string> scenes(61, "s");
  scenes[60] = "  ";
  // The range holds a single blank scene, so the heading is followed by no numbered line.
  const std::string plan = bible_plan_prompt("Ships", {60, 61}, scenes, 61);
  EXPECT_TRUE(plan.starts_with("The video: Ships\n\nScenes 61 to 61 of 61:\n\nMark the scenes"));
  EXPECT_TRUE(bible_plan_prompt("", {0, 2}, scenes, 61)
                  .starts_with("The video: \n\nScenes 1 to 2 of 61:\n1. s\n2. s\n\nMark"));
  EXPECT_TRUE(plan.ends_with("{\"plan\": [{\"n\": number, \"kind\": string, \"what\": string}]}"));
}

TEST(BiblePrompts, AssembleWithMerge) {
  BibleRequest request = BibleRequestFor(20);
  // Both parts use L1, for different places, so an id means something only together with its part.
  // The second part's sequences try a known id, an unknown id, a number and an entry that is no
  // object.
  std::vector<PartBible> parts = {
      {{0, 10}, J(R"({"logline":"part","locations":[{"id":"L1","name":"Quay"}],
                      "sequences":[{"from":1,"where":"L1"}],"scenes":[{"n":1}],"motifs":["a","b","c"]})")},
      {{10, 20}, J(R"({"look":null,"locations":[{"id":"L1","name":"Inn"},{"id":"L3","name":"Dock"}],
                       "sequences":[{"where":"L3"},{"where":"L9"},{"where":5},"x"],"hooks":[1],
                       "motifs":["d","e","f"],"characters":[{"id":"C1"}]})")},
  };
  // A null logline makes the merge fall back to the first part's, while the empty motifs list is
  // taken as it is. L7 claims 1:L1 and 2:L3; the number in `from` is ignored, and the description
  // 3 becomes empty.
  const Json merge = J(R"({"logline":null,"tone":"calm","look":[1],
      "locations":[{"id":"L7","name":"Harbour","desc":3,"from":["1:L1","2:L3",4]},"junk"],
      "characters":[{"id":"C9","from":["2:C1"]}],"motifs":[]})");
  // Ids are given afresh by position: L7 becomes L1, the junk entry an empty L2, and 2:L1, which
  // no merged entry claims, is added last as L3 so it is not lost. Sequences follow: 2:L3 now
  // reads L1, the unknown L9 becomes empty, and the values 5 and `x` pass through unchanged.
  const Json bible = assemble_bible(request, parts, &merge);
  EXPECT_EQ(WriteJsonCompact(bible),
            R"({"logline":"part","tone":"calm","look":[1],)"
            R"("locations":[{"id":"L1","name":"Harbour","desc":""},{"id":"L2","name":"","desc":""},{"id":"L3","name":"Inn","desc":""}],)"
            R"("motifs":[],"sequences":[{"from":1,"where":"L1"},{"where":"L1"},{"where":""},{"where":5},"x"],)"
            R"("scenes":[{"n":1}],"chapters":[],"hooks":[1]})");

  // Without a merge reply the parts are joined in order: each location gets the next id, and the
  // six motifs are cut to five.
  const Json without = assemble_bible(request, parts, nullptr);
  EXPECT_EQ(WriteJsonCompact(without["locations"]),
            R"([{"id":"L1","name":"Quay","desc":""},{"id":"L2","name":"Inn","desc":""},{"id":"L3","name":"Dock","desc":""}])");
  EXPECT_EQ(WriteJsonCompact(without["motifs"]), R"(["a","b","c","d","e"])");
  EXPECT_FALSE(without.contains("characters"));
  EXPECT_FALSE(without.contains("tone"));
  // A merge reply that is no object counts as none.
  const Json array = J("[1]");
  EXPECT_EQ(assemble_bible(request, parts, &array), without);

  // The same merge reply yields characters only once the request asks for them; C9 is renumbered
  // to C1.
  request.characters = true;
  const Json with = assemble_bible(request, parts, &merge);
  EXPECT_EQ(WriteJsonCompact(with["characters"]), R"([{"id":"C1","name":"","desc":""}])");
}

// Two merged entries claim the same source. Both are kept, but the sequence points to the later
// one, so L1 ends up as L2.
TEST(BiblePrompts, RepeatedFromLaterWins) {
  BibleRequest request = BibleRequestFor(4);
  std::vector<PartBible> parts = {{{0, 4}, J(R"({"locations":[{"id":"L1"}],"sequences":[{"where":"L1"}]})")}};
  const Json merge = J(R"({"locations":[{"from":["1:L1"]},{"from":["1:L1"]}]})");
  const Json bible = assemble_bible(request, parts, &merge);
  EXPECT_EQ(bible["locations"].size(), 2u);
  EXPECT_EQ(bible["sequences"][0]["where"], "L2");
}

TEST(BiblePrompts, PlanItems) {
  // The range {60, 120} allows scenes 61 to 120. Dropped are 60 and 121 as outside it, `75`, 75.0
  // and 1e2 because n must be an integer in the JSON, `Chart` for its capital, 71 for its blank
  // text, and the entry that is no object.
  const Json reply = J(R"({"plan":[{"n":60,"kind":"chart","what":"a"},{"n":121,"kind":"chart","what":"a"},
      {"n":"75","kind":"chart","what":"a"},{"n":75.0,"kind":"chart","what":"a"},{"n":1e2,"kind":"map","what":"a"},
      {"n":70,"kind":"Chart","what":"a"},{"n":71,"kind":"map","what":" "},{"n":72,"kind":"map","what":" Paris to Vienna "},
      {"n":120,"kind":"card","what":"x"},"junk"]})");
  const std::vector<PlanItem> items = read_plan_items(reply, {60, 120});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].n, 72u);
  EXPECT_EQ(WriteJsonCompact(items[0].show), R"({"kind":"map","what":"Paris to Vienna"})");
  EXPECT_EQ(items[1].n, 120u);
  EXPECT_TRUE(read_plan_items(J(R"({"plan":{}})"), {0, 5}).empty());

  // An existing `show` is never replaced, not even a null one. Scene 12 therefore keeps the first
  // of its two items, 13 stays null, and 14, which has no entry yet, is appended at the end.
  Json bible = J(R"({"scenes":[{"n":12,"role":"stat"},{"n":13,"show":null},"x"]})");
  add_plan_to_scenes(bible, {{12, J(R"({"kind":"chart","what":"49,000 residents"})")},
                             {12, J(R"({"kind":"card","what":"later"})")},
                             {13, J(R"({"kind":"map","what":"Rome"})")},
                             {14, J(R"({"kind":"map","what":"Rome"})")}});
  EXPECT_EQ(WriteJsonCompact(bible),
            R"({"scenes":[{"n":12,"role":"stat","show":{"kind":"chart","what":"49,000 residents"}},{"n":13,"show":null},"x",{"n":14,"show":{"kind":"map","what":"Rome"}}]})");
  // A missing scenes list is created even when there is nothing to add, but one of the wrong type
  // is left alone.
  Json bare = Json::object();
  add_plan_to_scenes(bare, {});
  EXPECT_EQ(WriteJsonCompact(bare), R"({"scenes":[]})");
  Json odd = J(R"({"scenes":5})");
  add_plan_to_scenes(odd, {{1, J("{}")}});
  EXPECT_EQ(WriteJsonCompact(odd), R"({"scenes":5})");
}

TEST(BiblePrompts, MergeFailureRule) {
  struct Row {
    const char* sentence;
    bool ends;
  };
  // The rows fit a case-sensitive search for `rate` anywhere in the sentence: `Rate limited` does
  // not match and `moderate` does. Rewording the rate limit sentences can therefore change whether
  // a failed merge ends the command.
  const Row rows[] = {
      {"Groq is rate limiting this key: still refusing after 300s of waiting and retrying. Give it "
       "a few minutes, or switch to another provider in Settings.",
       true},
      {"Groq's rate limit is spent: it asked to be left alone for 2h 0m, which is a daily "
       "allowance rather than a short burst. Wait it out, or switch to another provider in Settings.",
       true},
      {"Groq says this key has no credit left. Add credit to the account, or switch to another "
       "provider in Settings.",
       false},
      {"The story bible could not be read from the model's answer.", false},
      {"Rate limited", false},
      {"moderate", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sentence);
    EXPECT_EQ(merge_failure_ends_command(row.sentence), row.ends);
  }
}

}  // namespace
}  // namespace rb
