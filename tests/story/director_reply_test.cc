/*
 * Feeds JSON replies to the director reply reader and compares what survives, mostly written back
 * as compact JSON. Single shots go through read_planned_shot, host plans through read_host_plan
 * and whole replies through parse_director_reply. The cases describe a lenient reader: a bad
 * optional field is dropped or replaced by a default while the shot stays, and a shot is refused
 * when it is not an object or has no visual text. Comparing full JSON strings makes an unexpected
 * extra field fail too, and it ties the expected text to the field order of the writers.
 */
#include "story/director_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"

namespace rb {
namespace {

// Order matters: a shot that names no footage takes the first picture kind of the palette, which
// is ai-image here.
const std::vector<std::string> kPalette = {"ai-image", "stock-video", "motion-graphic", "chart",
                                           "map",      "timeline",    "figures"};
// Location ids first, then character ids. The rows use L9 and C9 as ids that lie outside these
// sets and must be dropped.
const BibleIds kIds{{"L1", "L2"}, {"C1", "C2"}};

// The shot JSON of one shot object read with `palette`, or "none".
std::string Shot(const std::string& json, const std::vector<std::string>& palette = kPalette) {
  // Each row has to hold valid JSON, because value() is taken without a check. Replies that are
  // not JSON are covered by WholeReplies.
  const std::optional<PlannedShot> shot =
      read_planned_shot(ParseJson(json).value(), palette, kIds);
  return shot ? WriteJsonCompact(PlannedShotJson(*shot)) : "none";
}

// Weights are clamped, so 50 becomes 10.0 and 0.01 becomes 0.1, while 0, -2 and the text "3" give
// the default 1.0. A from of 2.5 rounds up to 3, and 1e300 stops at 4294967295, the largest 32-bit
// unsigned value. Text counts as a number when all of it is plain decimal after trimming: " 7 "
// gives 7, but "7 words", "0x10" and "inf" give no fromWord.
TEST(DirectorReply, ShotFields) {
  // The two fallback names behave differently. visualPrompt stands in even when visual is present
  // but blank, whereas fromWord is read when from is absent. A from of null still counts as
  // present, so that shot gets no start word although fromWord is 4.
  struct Row {
    const char* name;
    std::string shot;
    std::string want;
    // Three rows bring their own palette, with chart first. They show that a picture kind wins
    // wherever it stands in the list, and that the first entry is taken when the palette has no
    // picture kind.
    std::vector<std::string> palette = kPalette;
  };
  // Nested data is filtered entry by entry and then judged on what is left. Places
  // ["Paris",3,"Vienna"] keep the two texts, and a timeline needs two events that have a when; if
  // too little remains, the data goes but the shot stays. An empty list of map values is written
  // as [], an absent one is left out, and a route drops its values. A kicker is cut to length
  // before its words are counted: the long one shrinks from five words to three and passes, while
  // "a b c d e" stays at five and is dropped.
  const Row rows[] = {
      {"not an object", R"("x")", "none"},
      {"no visual", R"({"footage":"ai-image","visual":"  "})", "none"},
      {"visualPrompt stands in", R"({"footage":"ai-image","visual":"","visualPrompt":" a cat "})",
       R"({"footage":"ai-image","visualPrompt":"a cat","weight":1.0})"},
      {"footage missing, picture first", R"({"visual":"v"})",
       R"({"footage":"ai-image","visualPrompt":"v","weight":1.0})", {"chart", "ai-image"}},
      {"footage missing, all graphics", R"({"visual":"v"})",
       R"({"footage":"chart","visualPrompt":"v","weight":1.0})", {"chart", "map"}},
      {"footage case counts", R"({"footage":"AI-image","visual":"v"})",
       R"({"footage":"chart","visualPrompt":"v","weight":1.0})", {"chart", "map"}},
      {"weight 0", R"({"footage":"ai-image","visual":"v","weight":0})",
       R"({"footage":"ai-image","visualPrompt":"v","weight":1.0})"},
      {"weight negative", R"({"footage":"ai-image","visual":"v","weight":-2})",
       R"({"footage":"ai-image","visualPrompt":"v","weight":1.0})"},
      {"weight text", R"({"footage":"ai-image","visual":"v","weight":"3"})",
       R"({"footage":"ai-image","visualPrompt":"v","weight":1.0})"},
      {"weight 50", R"({"footage":"ai-image","visual":"v","weight":50})",
       R"({"footage":"ai-image","visualPrompt":"v","weight":10.0})"},
      {"weight 0.01", R"({"footage":"ai-image","visual":"v","weight":0.01})",
       R"({"footage":"ai-image","visualPrompt":"v","weight":0.1})"},
      {"from 2.5", R"({"footage":"ai-image","visual":"v","from":2.5})",
       R"({"footage":"ai-image","visualPrompt":"v","weight":1.0,"fromWord":3})"},
      {"from text", R"({"footage":"ai-image","visual":"v","from":" 7 "})",
       R"({"footage":"ai-image","visualPrompt":"v","weight":1.0,"fromWord":7})"},
      {"from negative", R"({"footage":"ai-image","visual":"v","from":-1})",
       R"({"footage":"ai-image","visualPrompt":"v","weight":1.0})"},
      {"from null never falls back", R"({"footage":"ai-image","visual":"v","from":null,"fromWord":4})",
       R"({"footage":"ai-image","visualPrompt":"v","weight":1.0})"},
      {"fromWord when from absent", R"({"footage":"ai-image","visual":"v","fromWord":4})",
       R"({"footage":"ai-image","visualPrompt":"v","weight":1.0,"fromWord":4})"},
      {"from hex text", R"({"footage":"ai-image","visual":"v","from":"0x10"})",
       R"({"footage":"ai-image","visualPrompt":"v","weight":1.0})"},
      {"from partial text", R"({"footage":"ai-image","visual":"v","from":"7 words"})",
       R"({"footage":"ai-image","visualPrompt":"v","weight":1.0})"},
      {"from inf text", R"({"footage":"ai-image","visual":"v","from":"inf"})",
       R"({"footage":"ai-image","visualPrompt":"v","weight":1.0})"},
      {"from huge", R"({"footage":"ai-image","visual":"v","from":1e300})",
       R"({"footage":"ai-image","visualPrompt":"v","weight":1.0,"fromWord":4294967295})"},
      {"from half below cap", R"({"footage":"ai-image","visual":"v","from":"4294967294.5"})",
       R"({"footage":"ai-image","visualPrompt":"v","weight":1.0,"fromWord":4294967295})"},
      {"template capital dropped", R"({"footage":"ai-image","visual":"v","template":"Stat"})",
       R"({"footage":"ai-image","visualPrompt":"v","weight":1.0})"},
      {"template kept on any footage", R"({"footage":"ai-image","visual":"v","template":" stat "})",
       R"({"footage":"ai-image","visualPrompt":"v","weight":1.0,"template":"stat"})"},
      {"icon on a chart dropped", R"({"footage":"chart","visual":"v","icon":"ship"})",
       R"({"footage":"chart","visualPrompt":"v","weight":1.0})"},
      {"card fields",
       R"({"footage":"motion-graphic","visual":"v","icon":"ship","backdrop":"glow","entrance":"Words",
           "emphasis":"a","kicker":"one two three four","sub":"s","items":["x",2," y ","z","w","q"],
           "motion":" in ","transition":"fade"})",
       R"({"footage":"motion-graphic","visualPrompt":"v","weight":1.0,"motion":"in","transition":"fade","icon":"ship","emphasis":"a","backdrop":"glow","items":["x","y","z","w"],"kicker":"one two three four","sub":"s"})"},
      {"kicker of five words", R"({"footage":"motion-graphic","visual":"v","kicker":"a b c d e"})",
       R"({"footage":"motion-graphic","visualPrompt":"v","weight":1.0})"},
      {"kicker cut first", R"({"footage":"motion-graphic","visual":"v","kicker":"abcdefghij abcdefghij abcdefghij abcdefghij x"})",
       R"({"footage":"motion-graphic","visualPrompt":"v","weight":1.0,"kicker":"abcdefghij abcdefghij abcdefghij"})"},
      {"one item", R"({"footage":"motion-graphic","visual":"v","items":["x"]})",
       R"({"footage":"motion-graphic","visualPrompt":"v","weight":1.0})"},
      {"map route",
       R"({"footage":"map","visual":"v","map":{"kind":" Route ","places":["Paris",3,"Vienna"],"vehicle":"Train","values":[1],"label":"1805"}})",
       R"({"footage":"map","visualPrompt":"v","weight":1.0,"map":{"kind":"route","places":["Paris","Vienna"],"label":"1805","vehicle":"train"}})"},
      {"map shade values",
       R"({"footage":"map","visual":"v","map":{"kind":"shade","places":["A","B"],"values":["1,500",2,"lots"],"unit":"%"}})",
       R"({"footage":"map","visualPrompt":"v","weight":1.0,"map":{"kind":"shade","places":["A","B"],"values":[1500.0,2.0],"unit":"%"}})"},
      {"map values absent", R"({"footage":"map","visual":"v","map":{"kind":"bubbles","places":["A"]}})",
       R"({"footage":"map","visualPrompt":"v","weight":1.0,"map":{"kind":"bubbles","places":["A"]}})"},
      {"map values empty", R"({"footage":"map","visual":"v","map":{"kind":"bubbles","places":["A"],"values":[]}})",
       R"({"footage":"map","visualPrompt":"v","weight":1.0,"map":{"kind":"bubbles","places":["A"],"values":[]}})"},
      {"map without places", R"({"footage":"map","visual":"v","map":{"kind":"pins","places":[" "]}})",
       R"({"footage":"map","visualPrompt":"v","weight":1.0})"},
      {"map on another footage ignored", R"({"footage":"ai-image","visual":"v","map":{"kind":"pins","places":["A"]}})",
       R"({"footage":"ai-image","visualPrompt":"v","weight":1.0})"},
      {"timeline of one event", R"({"footage":"timeline","visual":"v","timeline":{"events":[{"when":"1869","label":"x"}]}})",
       R"({"footage":"timeline","visualPrompt":"v","weight":1.0})"},
      {"timeline",
       R"({"footage":"timeline","visual":"v","timeline":{"title":"T","events":[{"when":"1869"},{"label":"no when"},"x",{"when":"1870","label":"b"}]}})",
       R"({"footage":"timeline","visualPrompt":"v","weight":1.0,"timeline":{"title":"T","events":[{"when":"1869","label":""},{"when":"1870","label":"b"}]}})"},
      {"figures labels only", R"({"footage":"figures","visual":"v","figures":{"labels":[{"text":"x"}]}})",
       R"({"footage":"figures","visualPrompt":"v","weight":1.0})"},
      {"figures",
       R"({"footage":"figures","visual":"v","figures":{"board":"paper","tag":" 1944 ","groups":[1,{"who":"soldier"},{"a":1},{"b":2}],"objects":"x"}})",
       R"({"footage":"figures","visualPrompt":"v","weight":1.0,"figures":{"groups":[{"who":"soldier"},{"a":1}],"objects":[],"labels":[],"tag":"1944","board":"paper"}})"},
      {"stock tidied", R"({"footage":"stock-video","visual":"stormy ocean cliff at dusk, dramatic"})",
       R"({"footage":"stock-video","visualPrompt":"stormy ocean cliff dusk","weight":1.0})"},
      {"loc and cast", R"({"footage":"ai-image","visual":"v","loc":" L2 ","cast":["C2","C9",7,"C2","C1"]})",
       R"({"footage":"ai-image","visualPrompt":"v","weight":1.0,"loc":"L2","cast":["C2","C1"]})"},
      {"unknown loc", R"({"footage":"ai-image","visual":"v","loc":"L9","cast":"C1"})",
       R"({"footage":"ai-image","visualPrompt":"v","weight":1.0})"},
  };
  // Ids are checked against kIds with order kept and repeats removed, so ["C2","C9",7,"C2","C1"]
  // becomes ["C2","C1"]. Case is treated differently from field to field: the template "Stat" is
  // dropped, while the map kind " Route " is read as route. A card keeps four item texts, so of x,
  // y, z, w and q the last is lost.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Shot(row.shot, row.palette), row.want);
  }
}

// The plan is put into an otherwise empty ScenePlan because the writer used here works on a whole
// scene; its host part is then taken out.
std::string Host(const std::string& json) {
  // This needs a name of its own because read_host_plan takes a pointer to the value.
  const Json value = ParseJson(json).value();
  const std::optional<HostPlan> host = read_host_plan(&value);
  // Having no plan is different from a plan that is off: a numeric or missing on gives "none",
  // while the text "nope" gives a plan with on set to false.
  if (!host) return "none";
  ScenePlan plan;
  plan.host = host;
  return WriteJsonCompact(ScenePlanJson(plan)["host"]);
}

// Beats come back sorted by sentence, and the first beat given for a sentence wins. In the sorted
// row, sentence 3 keeps wave and loses point.
TEST(DirectorReply, HostPlans) {
  struct Row {
    const char* name;
    std::string host;
    std::string want;
  };
  // A sentence number has to be written as an integer, so 2.0, 2e0 and the text "2" are refused,
  // and 0 and 201 are out of range. As with from on a shot, a null s counts as present and blocks
  // the longer name. A beat with an unknown pose and no mood has nothing left to show and is
  // dropped.
  const Row rows[] = {
      {"on text Yes", R"({"on":" Yes "})", R"({"on":true,"beats":[]})"},
      {"on text nope", R"({"on":"nope","place":"Corner"})", R"({"on":false,"place":"corner","beats":[]})"},
      {"on number", R"({"on":1})", "none"},
      {"on missing", R"({"place":"left"})", "none"},
      {"beats sorted", R"({"on":true,"beats":[{"s":3,"pose":"wave"},{"s":1,"mood":"Sad"},{"s":3,"pose":"point"}]})",
       R"({"on":true,"beats":[{"sentence":1,"mood":"sad"},{"sentence":3,"pose":"wave"}]})"},
      {"bad sentences", R"({"on":true,"beats":[{"s":0,"pose":"wave"},{"s":201,"pose":"wave"},{"s":2.0,"pose":"wave"},{"s":"2","pose":"wave"},{"s":2e0,"pose":"wave"}]})",
       R"({"on":true,"beats":[]})"},
      {"present s never falls back", R"({"on":true,"beats":[{"s":null,"sentence":2,"pose":"wave"},{"sentence":4,"pose":"idle"}]})",
       R"({"on":true,"beats":[{"sentence":4,"pose":"idle"}]})"},
      {"beat without pose or mood", R"({"on":true,"beats":[{"s":2,"pose":"dance"}]})", R"({"on":true,"beats":[]})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Host(row.host), row.want);
  }
  // Twenty beats in falling order show whether the list is sorted before or after it is cut down.
  std::string many = R"({"on":true,"beats":[)";
  for (int s = 20; s >= 1; --s) many += R"({"s":)" + std::to_string(s) + R"(,"pose":"idle"},)";
  // Turns the comma after the last beat into the bracket that closes the list.
  many.back() = ']';
  many += "}";
  const Json value = ParseJson(many).value();
  const std::optional<HostPlan> host = read_host_plan(&value);
  ASSERT_TRUE(host);
  // Sorting comes before the cut, so the twelve beats kept are sentences 1 to 12; cutting first
  // would have left 9 to 20. ASSERT ends the test here on a wrong size, before front() and back()
  // could read an empty list.
  ASSERT_EQ(host->beats.size(), 12u);
  EXPECT_EQ(host->beats.front().sentence, 1u);
  EXPECT_EQ(host->beats.back().sentence, 12u);
}

TEST(DirectorReply, WholeReplies) {
  // The whole reply is refused when it holds no JSON, is not an object, or lacks a scenes array
  // with at least one entry.
  EXPECT_FALSE(parse_director_reply("no json", kPalette, kIds));
  EXPECT_FALSE(parse_director_reply("[1]", kPalette, kIds));
  EXPECT_FALSE(parse_director_reply(R"({"scenes":[]})", kPalette, kIds));
  EXPECT_FALSE(parse_director_reply(R"({"scenes":{}})", kPalette, kIds));
  EXPECT_FALSE(parse_director_reply(R"({"shots":[]})", kPalette, kIds));
  // The Markdown fence around the JSON does not stop it from being read. One plan comes back for
  // each entry of scenes, bad entries included, so a plan's index still matches its scene.
  const std::optional<std::vector<ScenePlan>> plans = parse_director_reply(
      "```json\n{\"scenes\": [\"x\", {\"shots\": [{\"visual\": \"a\"}, {\"visual\": \"\"}], "
      "\"host\": {\"on\": false}}, {\"shots\": 3}]}\n```",
      kPalette, kIds);
  ASSERT_TRUE(plans);
  ASSERT_EQ(plans->size(), 3u);
  // The text "x" in place of a scene gives a plan without shots instead of being skipped, which
  // would shift the plans after it.
  EXPECT_EQ(WriteJsonCompact(ScenePlanJson((*plans)[0])), R"({"shots":[]})");
  // The second shot has a blank visual and is dropped without affecting the first, which gets
  // ai-image and weight 1.0 by default.
  EXPECT_EQ(WriteJsonCompact(ScenePlanJson((*plans)[1])),
            R"({"shots":[{"footage":"ai-image","visualPrompt":"a","weight":1.0}],"host":{"on":false,"beats":[]}})");
  // A shots value that is not an array leaves this scene unplanned but does not fail the reply.
  EXPECT_FALSE((*plans)[2].Planned());
}

TEST(DirectorReply, ChartShot) {
  // The chart kind is read without regard to case, and the thousands comma in "1,200" is removed,
  // giving 1200.0.
  EXPECT_EQ(Shot(R"({"footage":"chart","visual":"Ships","chart":{"kind":"Bar","points":[{"label":"a","value":"1,200"},{"label":"b","value":8}]}})"),
            R"({"footage":"chart","visualPrompt":"Ships","weight":1.0,"chart":{"kind":"bar","points":[{"label":"a","value":1200.0},{"label":"b","value":8.0}]}})");
}

}  // namespace
}  // namespace rb
