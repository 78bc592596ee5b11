/*
 * Checks three writers that share one pattern: headings, the opening hook, and the conversion of
 * on-screen text. Each builds a prompt from its request, asks the model again when a reply is
 * unusable, and reduces what comes back to a small JSON answer. They differ in how they give up:
 * headings end in an empty array, the hook in null, and screen text in an error. Prompt builders
 * and readers are tested directly, attempts through a scripted client, and the last test runs the
 * three commands over loopback HTTP, where the order of queued responses must match the order of
 * the calls.
 */
#include "llm/writers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "llm/reply.h"
#include "support/fake_http_server.h"
#include "support/scripted_chat_client.h"
#include "support/test_program.h"

namespace rb {
namespace {

using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::ScriptedChatClient;
using testing::TestProgram;
using testing::TestProgramOptions;

// --- Heading ---

HeadingRequest Heading() {
  // Base request that tests copy and adjust. The spaces around the spoken words and the narration
  // are there for the trimming checks, and the title slot allows three words. The kicker, sub,
  // neighbouring scenes and avoid list stay unset.
  HeadingRequest request;
  request.provider = "groq";
  request.model = "m";
  request.style = "Chapter";
  request.styleHint = "a chapter title";
  request.text = {"Title", 3};
  request.shotWords = "  the long winter ";
  request.narration = " Then came the long winter of 1947. ";
  return request;
}

TEST(HeadingTest, UserMessageWithAndWithoutBlocks) {
  // Every optional block is filled in. Slot labels are lowered in the prompt, accents included, so
  // "ÉTAPE" becomes "étape". The scene before is trimmed, but avoid entries are quoted as given,
  // so " Winter " keeps its spaces.
  HeadingRequest full = Heading();
  full.kicker = HeadingSlot{"ÉTAPE", 3};
  full.sub = HeadingSlot{"Line", 8};
  full.before = "  Autumn ended. ";
  full.after = "Spring came.";
  full.avoid = {"the long winter", " Winter "};
  EXPECT_EQ(
      HeadingUserMessage(full),
      "Heading style: Chapter - a chapter title.\n"
      "\n"
      "The scene before (context only, never quote):\n\"\"\"\nAutumn ended.\n\"\"\"\n\n"
      "This scene's narration (the only words you may quote):\n"
      "\"\"\"\nThen came the long winter of 1947.\n\"\"\"\n"
      "\n"
      "Said while this picture is on screen (take the heading from here when you can):\n"
      "\"\"\"\nthe long winter\n\"\"\"\n"
      "\n"
      "The scene after (context only, never quote):\n\"\"\"\nSpring came.\n\"\"\"\n\n"
      "Already suggested, give something different: \"the long winter\", \" Winter \"\n\n"
      "Give up to three different choices, best first. Each has:\n"
      "- \"text\": the title (up to 3 words)\n"
      "- \"kicker\": the étape (optional, a short label over the heading, up to 3 words)\n"
      "- \"sub\": the line (optional, a line under the heading that adds to it, up to 8 words)\n"
      "\n"
      "Every value must be an exact, unbroken run of words from this scene's narration. "
      "Prefer a complete phrase that names what the moment is about over the start of a long "
      "sentence.\n"
      "\n"
      "Return ONLY JSON: {\"headings\": [{\"text\": string, \"kicker\"?: string, \"sub\"?: "
      "string}]}");
  // A blank scene before is left out together with its title, as is the unset scene after. The
  // block for words said on screen stays even when it is empty. Without their slots the kicker and
  // sub lines go, yet the closing JSON shape still names both.
  HeadingRequest bare = Heading();
  bare.before = "   ";
  bare.shotWords = "";
  EXPECT_EQ(HeadingUserMessage(bare),
            "Heading style: Chapter - a chapter title.\n"
            "\n"
            "This scene's narration (the only words you may quote):\n"
            "\"\"\"\nThen came the long winter of 1947.\n\"\"\"\n"
            "\n"
            "Said while this picture is on screen (take the heading from here when you can):\n"
            "\"\"\"\n\n\"\"\"\n"
            "\n"
            "Give up to three different choices, best first. Each has:\n"
            "- \"text\": the title (up to 3 words)\n"
            "\n"
            "Every value must be an exact, unbroken run of words from this scene's narration. "
            "Prefer a complete phrase that names what the moment is about over the start of a long "
            "sentence.\n"
            "\n"
            "Return ONLY JSON: {\"headings\": [{\"text\": string, \"kicker\"?: string, \"sub\"?: "
            "string}]}");
  // The whole text is pinned, so a change of wording in the prompt must be repeated here.
  EXPECT_EQ(HeadingSystemMessage(),
            "You are the editor of a narrated documentary video, choosing the words of a heading "
            "that appears over one picture while a line is spoken. A good heading is a short, "
            "complete phrase that names what this moment is about: a place, a turning point, a "
            "figure, a striking claim, the name of a chapter. It reads well on its own, never "
            "stops mid-phrase, and never ends on a small word like the, of, to or and. You never "
            "write new words: every heading, label and line under is copied exactly from the scene "
            "narration you are given, as one unbroken run of its words in the same order (numbers "
            "may be written as digits). The scenes before and after are only there so you "
            "understand the story; never quote them. Use only standard ASCII. Reply with JSON "
            "only.");
}

TEST(HeadingTest, ReadHeadingField) {
  struct Row {
    const char* name;
    Json item;
    // Largest number of words allowed; a longer value is refused as a whole, not shortened.
    std::uint32_t max;
    std::optional<std::string> want;
  };
  // The value is trimmed first, then full stops, commas, semicolons and colons are cut from its
  // end until none is left. Nothing is trimmed after that, so "Winter ..." keeps the space before
  // its dots, and a value made of marks alone gives nothing. An exclamation mark stays. A limit of
  // zero refuses every word; it does not mean unlimited.
  const std::vector<Row> rows = {
      {"full stop", {{"text", "The Long Winter."}}, 3, "The Long Winter"},
      {"space kept before marks", {{"text", "Winter ..."}}, 3, "Winter "},
      {"marks repeatedly", {{"text", "Winter;:,."}}, 3, "Winter"},
      {"only marks", {{"text", ".,;:"}}, 3, std::nullopt},
      {"too many words", {{"text", "a b c d"}}, 3, std::nullopt},
      {"zero allows nothing", {{"text", "a"}}, 0, std::nullopt},
      {"trimmed first", {{"text", "  Winter!  "}}, 3, "Winter!"},
      {"not text", {{"text", 5}}, 3, std::nullopt},
      {"not an object", Json("Winter"), 3, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(read_heading_field(row.item, "text", row.max), row.want);
  }
}

TEST(HeadingTest, ChoicesFromReplies) {
  struct Row {
    const char* name;
    std::vector<std::string> avoid;
    // Whether the request has a kicker slot of up to three words; without one, a kicker in the
    // reply is ignored.
    bool kicker;
    std::string reply;
    std::string want;
  };
  // An object with its own "text" counts as a single choice. An overlong kicker is dropped and its
  // heading kept. Choices are compared with the avoid list after cleaning and without ASCII case,
  // so " The long winter. " matches "the long winter". The avoid entry itself is not cleaned, so
  // "snow " does not block "Snow". Of two equal choices the first spelling stays. "Été" and "ÉTÉ"
  // count as different, because case is folded for ASCII letters alone.
  const std::vector<Row> rows = {
      {"bare object",
       {},
       false,
       R"({"text":"The Long Winter"})",
       R"([{"text":"The Long Winter"}])"},
      {"kicker ignored without a slot",
       {},
       false,
       R"({"headings":[{"text":"Winter","kicker":"Part","sub":"x"}]})",
       R"([{"text":"Winter"}])"},
      {"kicker too long left out",
       {},
       true,
       R"({"headings":[{"text":"Winter","kicker":"one two three four"},{"text":"Snow","kicker":"Part 1"}]})",
       R"([{"text":"Winter"},{"text":"Snow","kicker":"Part 1"}])"},
      {"avoid folds ASCII case",
       {"the long winter"},
       false,
       R"({"headings":[{"text":"The Long Winter"},{"text":" The long winter. "},{"text":"Snow"}]})",
       R"([{"text":"Snow"}])"},
      {"avoid entries are not trimmed",
       {"snow "},
       false,
       R"({"headings":[{"text":"Snow"}]})",
       R"([{"text":"Snow"}])"},
      {"duplicates dropped",
       {},
       false,
       R"({"headings":[{"text":"Black Sea"},{"text":"BLACK SEA"}]})",
       R"([{"text":"Black Sea"}])"},
      {"non-ASCII letters are not folded",
       {},
       false,
       R"({"headings":[{"text":"Été"},{"text":"ÉTÉ"}]})",
       R"([{"text":"Été"},{"text":"ÉTÉ"}])"},
      {"three at most",
       {},
       false,
       R"({"headings":[{"text":"a"},{"text":"b"},{"text":"c"},{"text":"d"},{"text":"e"}]})",
       R"([{"text":"a"},{"text":"b"},{"text":"c"}])"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HeadingRequest request = Heading();
    request.avoid = row.avoid;
    if (row.kicker) request.kicker = HeadingSlot{"Kicker", 3};
    ScriptedChatClient client;
    // One reply is queued per row, so each of these cases is meant to be settled on the first
    // attempt.
    client.Reply(row.reply);
    auto answer = llm_write_heading(client, request);
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(WriteJsonCompact(*answer), row.want);
  }
}

TEST(HeadingTest, AttemptsAndEmptyNarration) {
  HeadingRequest request = Heading();
  // A limit of zero makes every title unusable, which uses up all three attempts without a
  // transport error. The answer is then an empty array, and the temperature drops from 0.6 to 0.3
  // after the first attempt.
  request.text.maxWords = 0;
  ScriptedChatClient client;
  for (int i = 0; i < 3; ++i) client.Reply(R"({"text":"Winter"})");
  auto none = llm_write_heading(client, request);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, Json::array());
  ASSERT_EQ(client.RequestCount(), 3u);
  EXPECT_EQ(client.Requests()[0].temperature, 0.6f);
  EXPECT_EQ(client.Requests()[1].temperature, 0.3f);
  EXPECT_EQ(client.Requests()[2].max_tokens, 500u);

  ScriptedChatClient cut;
  // The JSON is complete and would be accepted, but the cut-off flag rules each reply out.
  for (int i = 0; i < 3; ++i) cut.Reply(R"({"text":"Winter"})", true);
  EXPECT_EQ(*llm_write_heading(cut, Heading()), Json::array());

  ScriptedChatClient failing;
  // Errors without the final flag use up an attempt and the call goes on, so the third reply still
  // gives a heading.
  failing.Error("a");
  failing.Error("b");
  failing.Reply(R"({"text":"Winter"})");
  EXPECT_EQ(WriteJsonCompact(*llm_write_heading(failing, Heading())), R"([{"text":"Winter"}])");

  HeadingRequest blank = Heading();
  // A narration of whitespace alone leaves nothing to quote, so the call returns before contacting
  // the model.
  blank.narration = " \n ";
  ScriptedChatClient unused;
  EXPECT_EQ(*llm_write_heading(unused, blank), Json::array());
  EXPECT_EQ(unused.RequestCount(), 0u);
}

// --- Hook ---

HookRequest Hook(std::vector<std::string> styles = {}, std::string aspect = "") {
  // With no styles the prompt offers the built-in list, and with no aspect it treats the video as
  // a short vertical one. The narration carries outer whitespace that the prompt must trim.
  HookRequest request;
  request.provider = "groq";
  request.model = "m";
  request.narration = "  In 13 days, the city will run dry. \n";
  request.styles = std::move(styles);
  request.aspect = std::move(aspect);
  return request;
}

TEST(HookTest, UserMessage) {
  // The indentation, the spaces before line ends and the run of blank lines are part of the prompt
  // sent to the model, so they must match byte for byte.
  const std::string tail =
      "\n"
      "\n"
      "\n"
      "         Rules: \"lead\" (0-8 words), \"punch\" (1-4 words) and \"sub\" (optional, up to 10 "
      "words) \n"
      "         must each be quoted exactly from the narration, in the same order of words; only a "
      "\n"
      "         question may add question words. Prefer the most gripping line in the opening, not "
      "\n"
      "         simply the first one. Never invent a number, date, name or claim.\n"
      "\n"
      "\n"
      "         Return ONLY JSON: {\"style\": string, \"lead\": string, \"punch\": string, "
      "\"sub\"?: "
      "string, \"beats\"?: [string]}";
  const std::string head =
      "The video opens with this narration:\n\"\"\"\nIn 13 days, the city will run "
      "dry.\n\"\"\"\n\n";
  // Style names are matched exactly: "Glitch" and the unknown "nope" are dropped, leaving one line
  // in the list.
  EXPECT_EQ(
      HookUserMessage(Hook({"glitch", "Glitch", "nope"}, "16:9")),
      head +
          "This is a long-form 16:9 video: prefer a documentary tone (cold-open, highlighter, "
          "focus, question) unless the line is itself a shock.\n\n"
          "Pick the ONE style that fits the strongest line best:\n"
          "- \"glitch\": danger, warnings, technology: a one-word lead, a one- or two-word punch" +
          tail);
  // The aspect is compared without trimming, so the trailing space turns "16:9" into a vertical
  // video. The empty style list brings in the built-in styles, with "rapid-fire" as the last line
  // before the rules.
  const std::string vertical = HookUserMessage(Hook({}, "16:9 "));
  EXPECT_NE(vertical.find("\nThis is a short vertical video: prefer a hard, fast hook.\n"),
            std::string::npos);
  EXPECT_NE(vertical.find("- \"statement\": a stakes line"), std::string::npos);
  EXPECT_NE(vertical.find("- \"rapid-fire\": three short punchy phrases in a row: \"beats\" is a "
                          "list of 2-3 phrases of one to three words\n\n\n"),
            std::string::npos);
  // A list holding just unknown names is not the same as an empty one: the prompt then offers no
  // style at all, and the reader below refuses every reply to such a request.
  EXPECT_EQ(HookUserMessage(Hook({"nope"})),
            head +
                "This is a short vertical video: prefer a hard, fast hook.\n\n"
                "Pick the ONE style that fits the strongest line best:\n" +
                tail);
  // Adding or removing a style must update this count.
  EXPECT_EQ(HOOK_STYLES.size(), 11u);
  EXPECT_EQ(HookSystemMessage(),
            "You write the opening hook of a narrated video: the few words that slam onto the "
            "screen in its first four seconds, over the first picture, while the narration starts. "
            "A hook makes a viewer need to keep watching — a shocking figure, a deadline, a "
            "mystery, a stakes line, a date that changed everything. You never write new claims: "
            "every word you put on screen is quoted exactly from the narration you are given "
            "(numbers may be written as digits), except that a question may wrap the narration's "
            "own words in question words (what, why, who, how, was, is...). Short beats long: a "
            "punch line is one to four words. Use only standard ASCII. Reply with JSON only.");
}

TEST(HookTest, ReadingReplies) {
  struct Row {
    const char* name;
    std::vector<std::string> styles;
    std::string reply;
    std::optional<std::string> want;  // none: unusable
  };
  const std::string punch80(80, 'P');
  // A "hook" key must hold an object; a string there makes the reply unusable even with a good
  // "punch" beside it. An unknown or differently cased style falls back to "statement", or to the
  // first known style in the request's list, and a real style outside that list is replaced too.
  // Beats keep the first three non-blank strings, so a, b and c remain, and the last of them
  // becomes the punch when none is given. "lead" is written even when empty, while empty "sub" and
  // "beats" are left out.
  const std::vector<Row> rows = {
      {"hook object",
       {},
       R"({"hook":{"style":"number","punch":"13 DAYS"}})",
       R"({"style":"number","lead":"","punch":"13 DAYS"})"},
      {"capital style falls back",
       {},
       R"({"style":"Number","punch":"x"})",
       R"({"style":"statement","lead":"","punch":"x"})"},
      {"falls back to the first listed style",
       {"nope", "countdown", "focus"},
       R"({"style":"glitch","punch":"x"})",
       R"({"style":"countdown","lead":"","punch":"x"})"},
      {"no listed style", {"nope"}, R"({"style":"glitch","punch":"x"})", std::nullopt},
      {"beats to punch",
       {},
       R"({"style":"rapid-fire","beats":["a"," ",7,"b","c","d"]})",
       R"({"style":"rapid-fire","lead":"","punch":"c","beats":["a","b","c"]})"},
      {"no punch, no beats", {}, R"({"style":"statement","lead":"x"})", std::nullopt},
      {"blank sub left out",
       {},
       R"({"punch":"x","sub":"  ","beats":[]})",
       R"({"style":"statement","lead":"","punch":"x"})"},
      {"cuts by characters",
       {},
       R"({"punch":")" + punch80 + R"(","lead":" é ","sub":"s"})",
       R"({"style":"statement","lead":"é","punch":")" + std::string(60, 'P') + R"(","sub":"s"})"},
      {"hook not an object", {}, R"({"hook":"x","punch":"y"})", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto answer = ReadHook(*ParseJson(row.reply), Hook(row.styles));
    if (!row.want) {
      EXPECT_EQ(answer, std::nullopt);
      continue;
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(WriteJsonCompact(*answer), *row.want);
  }
  // Characters are counted as code points, not bytes: two of the two-byte "é" take four bytes, and
  // the four-byte emoji counts as one. Cutting by bytes could split a letter and leave invalid
  // UTF-8.
  EXPECT_EQ(TakeChars("ééé", 2), "éé");
  EXPECT_EQ(TakeChars("a😀b", 2), "a😀");
}

TEST(HookTest, Attempts) {
  ScriptedChatClient unusable;
  // All three replies are flagged as cut off, so the call succeeds with null. The third attempt
  // runs at 0.4 instead of the first one's 0.7.
  for (int i = 0; i < 3; ++i) unusable.Reply(R"({"punch":"x"})", true);
  EXPECT_EQ(*llm_write_hook(unusable, Hook()), Json(nullptr));
  ASSERT_EQ(unusable.RequestCount(), 3u);
  EXPECT_EQ(unusable.Requests()[0].temperature, 0.7f);
  EXPECT_EQ(unusable.Requests()[2].temperature, 0.4f);
  EXPECT_EQ(unusable.Requests()[0].max_tokens, 400u);

  ScriptedChatClient final_error;
  // An error flagged as final is returned at once, which the single request below confirms.
  final_error.Error("no credit", true);
  auto failed = llm_write_hook(final_error, Hook());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "no credit");
  EXPECT_EQ(final_error.RequestCount(), 1u);

  HookRequest blank = Hook();
  blank.narration = " \n\t";
  ScriptedChatClient unused;
  EXPECT_EQ(*llm_write_hook(unused, blank), Json(nullptr));
  EXPECT_EQ(unused.RequestCount(), 0u);
}

// --- On-screen text ---

ScreenTextRequest Screen(std::vector<std::string> items, std::string mode = "translate",
                         std::string target = "", std::string kind = "") {
  // The defaults ask for a translation with no target language and no kind, which the prompt reads
  // as English and as general on-screen text.
  ScreenTextRequest request;
  request.provider = "groq";
  request.model = "m";
  request.mode = std::move(mode);
  request.target = std::move(target);
  request.kind = std::move(kind);
  request.items = std::move(items);
  return request;
}

TEST(ScreenTextTest, UserMessage) {
  // Items go out exactly as given, blank ones included, so the line count of 3 and the positions
  // still match the request. The target language is trimmed before it is put into the sentence.
  EXPECT_EQ(
      ScreenTextUserMessage(Screen({"Grüße", "", " a "}, "translate", " German ", "captions")),
      "These are captions of what the narrator says, one stretch of speech per line.\n"
      "\n"
      "Translate each line into German, written in German's usual script. Keep it natural and "
      "about as short as the original: it is read on screen in the time it is shown. A line "
      "already in German comes back unchanged.\n"
      "\n"
      "Lines (a JSON array of 3):\n"
      "[\"Grüße\",\"\",\" a \"]\n"
      "\n"
      "Return ONLY JSON: {\"lines\": [string, ...]} with exactly 3 strings, the converted "
      "lines in the same order.");
  // A blank target falls back to English. The kind is matched with case, so "Captions" gets the
  // general introduction instead of the one for captions.
  const std::string blank_target =
      ScreenTextUserMessage(Screen({"x"}, "translate", "  ", "Captions"));
  EXPECT_TRUE(blank_target.starts_with(
      "These are short headings, labels, list items and notes drawn on screen, one per line.\n\n"
      "Translate each line into English, written in English's usual script."));
  // In this mode the target language has no influence and its name must not reach the prompt.
  const std::string roman = ScreenTextUserMessage(Screen({"x"}, "roman", "German"));
  EXPECT_NE(roman.find("\n\nWrite each line in English (Latin) letters"), std::string::npos);
  EXPECT_EQ(roman.find("German"), std::string::npos);
  EXPECT_EQ(ScreenTextSystemMessage(),
            "You convert the words shown on screen in a narrated video: captions of what is said, "
            "and short headings, labels and notes. You keep every line's meaning exactly: you "
            "never add, explain, summarise or drop anything, and you never merge or split lines. "
            "Numbers, figures, dates, names and symbols are kept. Reply with JSON only.");
}

TEST(ScreenTextTest, TokenLimit) {
  // By the sum shown below, 200 plus 8 per line plus 2 per character, these two lines come to 256
  // and are raised to the floor of 400. The next case comes to 88200 and is held at 8000.
  EXPECT_EQ(ScreenTextTokenLimit({std::string(10, 'a'), std::string(10, 'b')}), 400u);
  EXPECT_EQ(ScreenTextTokenLimit(std::vector<std::string>(1000, std::string(40, 'x'))), 8000u);
  // 200 + 8 + 2 * 150 characters (300 bytes) = 508.
  std::string wide;
  for (int i = 0; i < 150; ++i) wide += "é";
  EXPECT_EQ(ScreenTextTokenLimit({wide}), 508u);
}

TEST(ScreenTextTest, Replies) {
  ScriptedChatClient client;
  // Two lines for three items cannot be matched up by position, so the whole reply is rejected and
  // asked for again at a lower temperature.
  client.Reply(R"({"lines":["a","b"]})");
  // The count is right, so this reply is accepted. The number and the blank string become null in
  // their own places, which keeps every answer at the index of its item.
  client.Reply(R"({"lines":[" one ",5,"  "]})");
  auto answer = llm_screen_text(client, Screen({"1", "2", "3"}));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(WriteJsonCompact(*answer), R"(["one",null,null])");
  ASSERT_EQ(client.RequestCount(), 2u);
  EXPECT_EQ(client.Requests()[0].temperature, 0.2f);
  EXPECT_EQ(client.Requests()[1].temperature, 0.1f);

  ScriptedChatClient short_replies;
  // Replies that never have the right count end in an error, not in an empty answer as with
  // headings and hooks.
  for (int i = 0; i < 3; ++i) short_replies.Reply(R"({"lines":["a","b"]})");
  auto failed = llm_screen_text(short_replies, Screen({"1", "2", "3"}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message,
            "The language model did not return the lines it was asked to convert.");

  ScriptedChatClient unused;
  EXPECT_EQ(*llm_screen_text(unused, Screen({})), Json::array());
  EXPECT_EQ(unused.RequestCount(), 0u);
}

// The three commands through the command layer against a loopback Ollama.
TEST(WritersCommandTest, TemperaturesLimitsAndRefusals) {
  FakeHttpServer server;
  // Wraps model text in the chat completion shape the program reads, with the content as a plain
  // string.
  const auto reply = [](const std::string& content) {
    return FakeResponse::Text(
        200, WriteJsonCompact(
                 Json{{"choices", Json::array({Json{{"message", Json{{"content", content}}}}})}}));
  };
  TestProgramOptions options;
  options.keys = {{"OLLAMA_URL", server.Url()}};
  TestProgram program(options);
  const Json base = {{"provider", "ollama"}, {"model", "llama3"}};

  // The first response holds no JSON and forces a retry, so the heading command uses two of the
  // four requests checked below.
  server.Enqueue(reply("no json"));
  server.Enqueue(reply(R"({"text":"Winter"})"));
  Json heading = base;
  // A slot is passed as a pair of label and word limit. A null kicker is accepted as no kicker,
  // and the optional fields not listed here may be missing altogether.
  heading.update(Json{{"style", "s"},
                      {"styleHint", "h"},
                      {"text", Json::array({"Title", 3})},
                      {"kicker", nullptr},
                      {"shotWords", "w"},
                      {"narration", "Winter came."}});
  auto headings = program.Invoke("llm_write_heading", {{"req", heading}});
  ASSERT_TRUE(headings.has_value()) << headings.error().message;
  EXPECT_EQ(WriteJsonCompact(*headings), R"([{"text":"Winter"}])");

  server.Enqueue(reply(R"({"punch":"13 DAYS"})"));
  Json hook = base;
  hook["narration"] = "In 13 days.";
  auto hooked = program.Invoke("llm_write_hook", {{"req", hook}});
  ASSERT_TRUE(hooked.has_value()) << hooked.error().message;
  EXPECT_EQ(WriteJsonCompact(*hooked), R"({"style":"statement","lead":"","punch":"13 DAYS"})");

  server.Enqueue(reply(R"({"lines":["Hallo"]})"));
  Json screen = base;
  // The target is left out, which is allowed; the refusal below shows that an explicit null is
  // not.
  screen.update(Json{{"mode", "translate"}, {"items", Json::array({"Hello"})}});
  auto lines = program.Invoke("llm_screen_text", {{"req", screen}});
  ASSERT_TRUE(lines.has_value()) << lines.error().message;
  EXPECT_EQ(WriteJsonCompact(*lines), R"(["Hallo"])");

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  // In order: heading, heading retry, hook, screen text. The digits come from 32-bit floats
  // widened to double, so 0.6 is written as 0.6000000238418579.
  const std::vector<std::string> temperatures = {"0.6000000238418579", "0.30000001192092896",
                                                 "0.699999988079071", "0.20000000298023224"};
  // For the one word "Hello" the screen text sum is 200 + 8 + 10 = 218, so its limit is the floor
  // of 400.
  const std::vector<int> limits = {500, 500, 400, 400};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    const Json body = *ParseJson(requests[i].body);
    EXPECT_EQ(WriteJsonCompact(body["temperature"]), temperatures[i]);
    EXPECT_EQ(body["max_tokens"], limits[i]);
  }

  struct Refusal {
    const char* command;
    Json req;
    std::string message;
  };
  // Each broken request is a copy of a working one with a single change, so the message can be
  // traced to that field.
  Json null_target = screen;
  null_target["target"] = nullptr;
  Json negative = heading;
  negative["text"] = Json::array({"Title", -1});
  Json no_items = screen;
  no_items.erase("items");
  const std::vector<Refusal> refusals = {
      {"llm_screen_text", null_target,
       "invalid args `req` for command `llm_screen_text`: invalid type: null, expected a string"},
      {"llm_write_heading", negative,
       "invalid args `req` for command `llm_write_heading`: invalid value: integer `-1`, expected "
       "u32"},
      {"llm_screen_text", no_items,
       "invalid args `req` for command `llm_screen_text`: missing field `items`"},
  };
  for (const Refusal& row : refusals) {
    SCOPED_TRACE(row.message);
    auto refused = program.Invoke(row.command, {{"req", row.req}});
    // Refusal happens while the arguments are decoded, so no response is queued for these calls.
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, row.message);
  }

  // Blank input is a success, not a refusal, and each command gives its own empty answer: an
  // array, null, and an array again.
  Json empty_heading = heading;
  empty_heading["narration"] = "  ";
  EXPECT_EQ(*program.Invoke("llm_write_heading", {{"req", empty_heading}}), Json::array());
  Json empty_hook = hook;
  empty_hook["narration"] = "";
  EXPECT_EQ(*program.Invoke("llm_write_hook", {{"req", empty_hook}}), Json(nullptr));
  Json empty_screen = screen;
  empty_screen["items"] = Json::array();
  EXPECT_EQ(*program.Invoke("llm_screen_text", {{"req", empty_screen}}), Json::array());
  // Still the four requests from the working calls, so neither the refusals nor the blank inputs
  // reached the server.
  EXPECT_EQ(server.RequestCount(), 4u);
}

}  // namespace
}  // namespace rb
