/*
 * Builds chat prompts from narration or on-screen lines and turns the JSON replies into heading
 * choices, an opening hook or converted lines. Each llm_ function answers empty input without a
 * chat call, packs its two messages into a WritingCall and gives RunWritingAttempts a reader for
 * the reply. A reader returns nullopt to reject a reply, so the rules for what is acceptable sit
 * in the readers, while the prompts only ask for it. Once the attempts are used up, headings
 * become [] and the hook null, but the line conversion fails, because its caller needs one result
 * per item.
 */
#include "llm/writers.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "core/text.h"
#include "core/util.h"
#include "llm/attempts.h"
#include "llm/reply.h"

namespace rb {
namespace {

// Adjacent literals are joined with nothing between them, so a break may fall inside a word, as in
// "a" + "ppears". When editing, keep every space inside one of the pieces.
constexpr std::string_view kHeadingSystem =
    R"txt(You are the editor of a narrated documentary video, choosing the words of a heading that a)txt"
    R"txt(ppears over one picture while a line is spoken. A good heading is a short, complete phrase)txt"
    R"txt( that names what this moment is about: a place, a turning point, a figure, a striking clai)txt"
    R"txt(m, the name of a chapter. It reads well on its own, never stops mid-phrase, and never ends)txt"
    R"txt( on a small word like the, of, to or and. You never write new words: every heading, label )txt"
    R"txt(and line under is copied exactly from the scene narration you are given, as one unbroken r)txt"
    R"txt(un of its words in the same order (numbers may be written as digits). The scenes before an)txt"
    R"txt(d after are only there so you understand the story; never quote them. Use only standard AS)txt"
    R"txt(CII. Reply with JSON only.)txt";

// The exception for question words goes with the "question" entry of HOOK_STYLES and with the
// rules in HookUserMessage; change them together or the model gets conflicting orders.
constexpr std::string_view kHookSystem =
    R"txt(You write the opening hook of a narrated video: the few words that slam onto the screen in)txt"
    R"txt( its first four seconds, over the first picture, while the narration starts. A hook makes )txt"
    R"txt(a viewer need to keep watching — a shocking figure, a deadline, a mystery, a stakes line, )txt"
    R"txt(a date that changed everything. You never write new claims: every word you put on screen i)txt"
    R"txt(s quoted exactly from the narration you are given (numbers may be written as digits), exce)txt"
    R"txt(pt that a question may wrap the narration's own words in question words (what, why, who, h)txt"
    R"txt(ow, was, is...). Short beats long: a punch line is one to four words. Use only standard AS)txt"
    R"txt(CII. Reply with JSON only.)txt";

// The ban on merging and splitting matters to the code: llm_screen_text matches lines to items by
// position and rejects a reply with another count.
constexpr std::string_view kScreenTextSystem =
    R"txt(You convert the words shown on screen in a narrated video: captions of what is said, and s)txt"
    R"txt(hort headings, labels and notes. You keep every line's meaning exactly: you never add, exp)txt"
    R"txt(lain, summarise or drop anything, and you never merge or split lines. Numbers, figures, da)txt"
    R"txt(tes, names and symbols are kept. Reply with JSON only.)txt";

// Goes into the user message for mode "roman", so the system message stays the same in both modes.
constexpr std::string_view kRomanInstruction =
    R"txt(Write each line in English (Latin) letters, the way people type this language in chat: Hin)txt"
    R"txt(glish for Hindi, Roman Urdu for Urdu, and the same for any other language. Do NOT translat)txt"
    R"txt(e: keep the same words in the same order, one written word for each spoken word. Words tha)txt"
    R"txt(t are English already keep their normal English spelling ("computer", not "kampyutar"). Us)txt"
    R"txt(e plain ASCII letters with no accents or marks. A line already in English letters comes ba)txt"
    R"txt(ck unchanged.)txt";


// --- Heading ---

std::string SlotLine(std::string_view key, const HeadingSlot& slot, std::string_view note) {
  // The note runs straight into "up to", so it must be empty or end in a comma and a space. Label
  // "Title" with 6 words and no note gives: - "text": the title (up to 6 words).
  return fmt::format("- \"{}\": the {} ({}up to {} words)", key, LowercaseUnicode(slot.label), note,
                     slot.maxWords);
}

// Blank text gives "", so callers can put the block in front of a line without testing for it.
// Otherwise the block ends with an empty line, which keeps the quoted scene apart from what
// follows.
std::string ContextBlock(std::string_view label, std::string_view text) {
  const std::string_view trimmed = TrimWhiteSpace(text);
  if (trimmed.empty()) return "";
  return fmt::format("{} (context only, never quote):\n\"\"\"\n{}\n\"\"\"\n\n", label, trimmed);
}

// Keeps the order of the reply, which the prompt asks to be best first, and drops unusable or
// repeated items one by one. One good item is enough to accept the reply.
std::optional<Json> ReadHeadings(const Json& reply, const HeadingRequest& request) {
  std::vector<Json> items;
  const Json& listed = JsonMemberOrNull(reply, "headings");
  if (listed.is_array()) {
    items.assign(listed.begin(), listed.end());
  } else {
    // Without a "headings" array the reply itself is tried as a single heading, so {"text": "The
    // Last Train"} still counts. A reply of some other shape yields no text and ends as unusable.
    items.push_back(reply);
  }
  Json choices = Json::array();
  std::vector<std::string> taken;
  for (const Json& item : items) {
    std::optional<std::string> text = read_heading_field(item, "text", request.text.maxWords);
    // The text is the one part a choice cannot do without. An unusable kicker or sub further down
    // is merely left out.
    if (!text) continue;
    // Only ASCII case is ignored: "THE FALL" repeats "The Fall", but accented letters must match
    // exactly. The lambda refers to text, so text must stay intact until both searches are done.
    const auto seen = [&text](const std::string& other) {
      return EqualsIgnoringAsciiCase(*text, other);
    };
    // The prompt already asks for something different from avoid; this check enforces it. It also
    // compares with choices accepted earlier in the same reply, so the first of two equal headings
    // wins and a repeat does not use up one of the three places.
    if (std::any_of(request.avoid.begin(), request.avoid.end(), seen) ||
        std::any_of(taken.begin(), taken.end(), seen)) {
      continue;
    }
    Json choice = Json::object();
    choice["text"] = *text;
    // Tied to the request, so a kicker the model adds unasked does not reach the caller; sub works
    // the same way.
    if (request.kicker) {
      if (auto kicker = read_heading_field(item, "kicker", request.kicker->maxWords)) {
        choice["kicker"] = *kicker;
      }
    }
    if (request.sub) {
      if (auto sub = read_heading_field(item, "sub", request.sub->maxWords)) choice["sub"] = *sub;
    }
    // The choice holds its own copy by now and seen is not called again, so the text can be moved
    // out.
    taken.push_back(std::move(*text));
    choices.push_back(std::move(choice));
  }
  // An empty list is reported as unusable and not as [], which marks the attempt as failed. When
  // more than three remain, the later ones go, as they are the weaker in a best-first list.
  if (choices.empty()) return std::nullopt;
  while (choices.size() > 3) choices.erase(choices.end() - 1);
  return choices;
}

// --- Hook ---

bool StyleAllowed(const HookRequest& request, std::string_view name) {
  // Names are compared exactly, so "Glitch" in the list does not allow "glitch".
  return request.styles.empty() ||
         std::find(request.styles.begin(), request.styles.end(), name) != request.styles.end();
}

// Needed beside StyleAllowed, which accepts any name at all when the request lists no styles.
// ReadHook therefore asks both before it trusts a style from the reply.
bool IsHookStyle(std::string_view name) {
  return std::any_of(HOOK_STYLES.begin(), HOOK_STYLES.end(),
                     [name](const HookStyle& style) { return style.name == name; });
}

// Hook text that is too long is shortened to count characters, whereas read_heading_field refuses
// a heading with too many words. None means there was no usable text.
std::optional<std::string> ClippedText(const Json& value, std::size_t count) {
  std::optional<std::string> text = json_string_value(value);
  if (!text) return std::nullopt;
  return TakeChars(*text, count);
}

}  // namespace

// --- Heading ---

const RecordSpec<HeadingSlot>& HeadingSlot::Spec() {
  // Built on the first call and shared from then on. C++ guarantees that a local static is
  // initialised once even when several threads arrive together.
  static const RecordSpec<HeadingSlot> spec("HeadingSlot",
                                            {
                                                Required("label", &HeadingSlot::label),
                                                Required("maxWords", &HeadingSlot::maxWords),
                                            });
  return spec;
}

const RecordSpec<HeadingRequest>& HeadingRequest::Spec() {
  // The Defaulted fields may be left out of a request, and HeadingUserMessage then drops the
  // matching slot line, context block or avoid list from the prompt.
  static const RecordSpec<HeadingRequest> spec(
      "HeadingRequest", {
                            Required("provider", &HeadingRequest::provider),
                            Required("model", &HeadingRequest::model),
                            Required("style", &HeadingRequest::style),
                            Required("styleHint", &HeadingRequest::styleHint),
                            Required("text", &HeadingRequest::text),
                            Defaulted("kicker", &HeadingRequest::kicker),
                            Defaulted("sub", &HeadingRequest::sub),
                            Required("shotWords", &HeadingRequest::shotWords),
                            Required("narration", &HeadingRequest::narration),
                            Defaulted("before", &HeadingRequest::before, std::string()),
                            Defaulted("after", &HeadingRequest::after, std::string()),
                            Defaulted("avoid", &HeadingRequest::avoid),
                        });
  return spec;
}

std::string HeadingSystemMessage() { return std::string(kHeadingSystem); }

std::string HeadingUserMessage(const HeadingRequest& request) {
  // Only slots the request carries are described to the model, in the order text, kicker, sub.
  // ReadHeadings applies the same conditions when it reads the reply.
  std::vector<std::string> slots = {SlotLine("text", request.text, "")};
  if (request.kicker) {
    slots.push_back(
        SlotLine("kicker", *request.kicker, "optional, a short label over the heading, "));
  }
  if (request.sub) {
    slots.push_back(
        SlotLine("sub", *request.sub, "optional, a line under the heading that adds to it, "));
  }
  std::string avoid;
  // Two entries A and B become "A", "B" on one line, followed by an empty line. With no entries
  // the string stays empty and adds nothing to the message.
  if (!request.avoid.empty()) {
    std::string joined;
    for (const std::string& entry : request.avoid) {
      if (!joined.empty()) joined += ", ";
      joined += fmt::format("\"{}\"", entry);
    }
    avoid = fmt::format("Already suggested, give something different: {}\n\n", joined);
  }
  // Entries are joined with a newline, so each "" makes a blank line. The context blocks and the
  // avoid text are glued to the front of the following entry instead of standing alone, since an
  // empty one would otherwise leave a stray blank line.
  const std::vector<std::string> lines = {
      fmt::format("Heading style: {} - {}.", request.style, request.styleHint),
      "",
      ContextBlock("The scene before", request.before) +
          "This scene's narration (the only words you may quote):",
      "\"\"\"",
      std::string(TrimWhiteSpace(request.narration)),
      "\"\"\"",
      "",
      "Said while this picture is on screen (take the heading from here when you can):",
      "\"\"\"",
      std::string(TrimWhiteSpace(request.shotWords)),
      "\"\"\"",
      "",
      ContextBlock("The scene after", request.after) + avoid +
          "Give up to three different choices, best first. Each has:",
      JoinTexts(slots, "\n"),
      "",
      "Every value must be an exact, unbroken run of words from this scene's narration. Prefer a "
      "complete phrase that names what the moment is about over the start of a long sentence.",
      "",
      "Return ONLY JSON: {\"headings\": [{\"text\": string, \"kicker\"?: string, \"sub\"?: "
      "string}]}",
  };
  return JoinTexts(lines, "\n");
}

std::optional<std::string> read_heading_field(const Json& item, std::string_view key,
                                              std::uint32_t max_words) {
  std::optional<std::string> text = json_string_value(JsonMemberOrNull(item, key));
  if (!text) return std::nullopt;
  // Strips a whole run of marks, so "The wall falls..." becomes "The wall falls". Question and
  // exclamation marks stay, as they carry meaning in a heading.
  while (!text->empty() && std::string_view(".,;:").find(text->back()) != std::string_view::npos) {
    text->pop_back();
  }
  // Counted after the stripping, so a text of nothing but dots has no words and is refused. Too
  // many words also means refusal, not a cut, because a shortened heading could stop mid-phrase.
  // "The wall falls" passes with max_words 3 and fails with 2.
  const std::size_t words = split_words(*text).size();
  if (words < 1 || words > max_words) return std::nullopt;
  return text;
}

Result<Json> llm_write_heading(ChatClient& client, const HeadingRequest& request) {
  // With no narration there is nothing to quote from, so the model is not asked.
  if (TrimWhiteSpace(request.narration).empty()) return Json::array();
  const WritingCall call{request.provider,
                         request.model,
                         HeadingSystemMessage(),
                         HeadingUserMessage(request),
                         0.6f,
                         0.3f,
                         500};
  // Captures the request by reference, which is enough because the reader is used within this call
  // and the request outlives it.
  const std::function<std::optional<Json>(const Json&)> read = [&request](const Json& reply) {
    return ReadHeadings(reply, request);
  };
  auto choices = RunWritingAttempts<Json>(client, call, read);
  // The result has two layers. The outer error is a chat failure and is passed on with its
  // message; an empty optional inside means no reply was usable, which becomes [] below.
  if (!choices) return Fail(choices.error().message);
  return choices->value_or(Json::array());
}

// --- Hook ---

const std::array<HookStyle, 11> HOOK_STYLES = {{
    {"statement",
     "a stakes line or a shocking claim: lead words build, one to three punch words land"},
    {"number",
     "the line gives a striking figure: the punch is that figure with its unit, e.g. \"13 DAYS\""},
    {"question",
     "the story opens on a mystery: a short question built from the narration's own words, ending "
     "in ?"},
    {"highlighter",
     "a calm, serious line: lead is the start of one sentence, punch its key ending"},
    {"focus", "a reveal: lead sets it up, punch is the revealed thing, sub finishes the sentence"},
    {"cold-open",
     "a documentary opening on a date: punch is the date exactly as said, sub a short line after "
     "it"},
    {"redacted", "secrets, files, investigations: lead is the typed line, punch the revealed line"},
    {"countdown",
     "a deadline or time limit: punch is the time as said, e.g. \"15 MINUTES\"; lead the threat"},
    {"glitch", "danger, warnings, technology: a one-word lead, a one- or two-word punch"},
    {"knockout",
     "one huge short title or number (one to three words): punch; sub the line after it"},
    {"rapid-fire",
     "three short punchy phrases in a row: \"beats\" is a list of 2-3 phrases of one to three "
     "words"},
}};

const RecordSpec<HookRequest>& HookRequest::Spec() {
  // Without styles any style may be chosen, and without aspect the message takes the short
  // vertical wording.
  static const RecordSpec<HookRequest> spec(
      "HookRequest", {
                         Required("provider", &HookRequest::provider),
                         Required("model", &HookRequest::model),
                         Required("narration", &HookRequest::narration),
                         Defaulted("styles", &HookRequest::styles),
                         Defaulted("aspect", &HookRequest::aspect, std::string()),
                     });
  return spec;
}

std::string HookSystemMessage() { return std::string(kHookSystem); }

std::string HookUserMessage(const HookRequest& request) {
  std::vector<std::string> styles;
  // Walks the table and not the request, so the styles appear in table order and a requested name
  // the table lacks is silently left out of the prompt.
  for (const HookStyle& style : HOOK_STYLES) {
    if (StyleAllowed(request, style.name)) {
      styles.push_back(fmt::format("- \"{}\": {}", style.name, style.description));
    }
  }
  // Only the exact text "16:9" selects the long-form tone; "1:1" or a missing aspect counts as
  // short vertical.
  const std::string format =
      request.aspect == "16:9"
          ? "This is a long-form 16:9 video: prefer a documentary tone (cold-open, highlighter, "
            "focus, question) unless the line is itself a shock."
          : "This is a short vertical video: prefer a hard, fast hook.";
  const std::vector<std::string> lines = {
      "The video opens with this narration:",
      "\"\"\"",
      std::string(TrimWhiteSpace(request.narration)),
      "\"\"\"",
      "",
      format,
      "",
      "Pick the ONE style that fits the strongest line best:",
      JoinTexts(styles, "\n"),
      "",
      "",
      "         Rules: \"lead\" (0-8 words), \"punch\" (1-4 words) and \"sub\" (optional, up to 10 "
      "words) ",
      "         must each be quoted exactly from the narration, in the same order of words; only "
      "a ",
      "         question may add question words. Prefer the most gripping line in the opening, "
      "not ",
      "         simply the first one. Never invent a number, date, name or claim.",
      "",
      "",
      "         Return ONLY JSON: {\"style\": string, \"lead\": string, \"punch\": string, "
      "\"sub\"?: string, \"beats\"?: [string]}",
  };
  return JoinTexts(lines, "\n");
}

// A reply needs a style and a punch to be usable. A bad style is replaced and a missing punch may
// come from the beats, so fewer replies are thrown away.
std::optional<Json> ReadHook(const Json& reply, const HookRequest& request) {
  // The hook may be wrapped in a "hook" member or be the reply itself; both shapes read the same
  // from here on.
  const Json& hook = reply.is_object() && reply.contains("hook") ? reply["hook"] : reply;
  const std::string raw_style = ClippedText(JsonMemberOrNull(hook, "style"), 20).value_or("");
  std::optional<std::string> style;
  // A style that is unknown or not allowed gives way to "statement" when that is allowed, else to
  // the first requested name found in HOOK_STYLES. With styles {"neon", "glitch"} and a reply of
  // "number", "neon" is passed over and "glitch" is used.
  if (IsHookStyle(raw_style) && StyleAllowed(request, raw_style)) {
    style = raw_style;
  } else if (StyleAllowed(request, "statement")) {
    style = "statement";
  } else {
    for (const std::string& listed : request.styles) {
      if (IsHookStyle(listed)) {
        style = listed;
        break;
      }
    }
  }
  // Reached without a style only when the request lists styles and none of them is in the table.
  // No reply can be usable then, and llm_write_hook ends with null.
  if (!style) return std::nullopt;
  std::vector<std::string> beats;
  if (const Json& listed = JsonMemberOrNull(hook, "beats"); listed.is_array()) {
    for (const Json& beat : listed) {
      // Counts accepted beats and not entries looked at, so one without usable text does not take
      // one of the three places.
      if (beats.size() == 3) break;
      if (std::optional<std::string> text = ClippedText(beat, 40))
        beats.push_back(std::move(*text));
    }
  }
  std::optional<std::string> punch = ClippedText(JsonMemberOrNull(hook, "punch"), 60);
  // The last beat stands in for a missing punch: "Run", "Hide", "Fight" gives the punch "Fight",
  // and the beats still hold all three. This has to follow the beats loop.
  if (!punch && !beats.empty()) punch = beats.back();
  if (!punch) return std::nullopt;
  const std::optional<std::string> sub = ClippedText(JsonMemberOrNull(hook, "sub"), 120);
  // lead is present in the answer even when the reply has none, while sub and beats are left out
  // when absent, so callers must test for those two.
  const std::string lead = ClippedText(JsonMemberOrNull(hook, "lead"), 120).value_or("");
  Json answer = Json::object();
  answer["style"] = *style;
  answer["lead"] = lead;
  answer["punch"] = *punch;
  if (sub) answer["sub"] = *sub;
  if (!beats.empty()) answer["beats"] = beats;
  return answer;
}

Result<Json> llm_write_hook(ChatClient& client, const HookRequest& request) {
  // Null is the answer both here and when no reply was usable, so a caller cannot tell the two
  // apart.
  if (TrimWhiteSpace(request.narration).empty()) return Json(nullptr);
  const WritingCall call{request.provider,
                         request.model,
                         HookSystemMessage(),
                         HookUserMessage(request),
                         0.7f,
                         0.4f,
                         400};
  const std::function<std::optional<Json>(const Json&)> read = [&request](const Json& reply) {
    return ReadHook(reply, request);
  };
  auto hook = RunWritingAttempts<Json>(client, call, read);
  // Only a chat failure is an error here; running out of usable replies is not.
  if (!hook) return Fail(hook.error().message);
  return hook->value_or(Json(nullptr));
}

// --- On-screen text ---

const RecordSpec<ScreenTextRequest>& ScreenTextRequest::Spec() {
  // A missing target means English and a missing kind means headings and notes, both settled in
  // ScreenTextUserMessage.
  static const RecordSpec<ScreenTextRequest> spec(
      "ScreenTextRequest", {
                               Required("provider", &ScreenTextRequest::provider),
                               Required("model", &ScreenTextRequest::model),
                               Required("mode", &ScreenTextRequest::mode),
                               Defaulted("target", &ScreenTextRequest::target, std::string()),
                               Defaulted("kind", &ScreenTextRequest::kind, std::string()),
                               Required("items", &ScreenTextRequest::items),
                           });
  return spec;
}

std::string ScreenTextSystemMessage() { return std::string(kScreenTextSystem); }

std::string ScreenTextUserMessage(const ScreenTextRequest& request) {
  const std::string kind =
      request.kind == "captions"
          ? "These are captions of what the narrator says, one stretch of speech per line."
          : "These are short headings, labels, list items and notes drawn on screen, one per line.";
  std::string instruction;
  // Every mode other than "roman" is handled as a translation, and target is ignored for "roman".
  if (request.mode == "roman") {
    instruction = std::string(kRomanInstruction);
  } else {
    std::string target(TrimWhiteSpace(request.target));
    if (target.empty()) target = "English";
    // The single argument fills all three {0} places, so the language name is written the same way
    // throughout.
    instruction = fmt::format(
        "Translate each line into {0}, written in {0}'s usual script. Keep it natural and about "
        "as short as the original: it is read on screen in the time it is shown. A line already "
        "in {0} comes back unchanged.",
        target);
  }
  // The items travel as a JSON array, so a line holding quotes or line breaks remains one entry.
  // The count is given twice because the reader rejects any other number of lines. Doubled braces
  // in the last entry are fmt's way of writing a literal brace.
  const std::vector<std::string> lines = {
      kind,
      "",
      instruction,
      "",
      fmt::format("Lines (a JSON array of {}):", request.items.size()),
      WriteJsonCompact(Json(request.items)),
      "",
      fmt::format("Return ONLY JSON: {{\"lines\": [string, ...]}} with exactly {} strings, the "
                  "converted lines in the same order.",
                  request.items.size()),
  };
  return JoinTexts(lines, "\n");
}

std::uint32_t ScreenTextTokenLimit(const std::vector<std::string>& items) {
  std::uint64_t chars = 0;
  for (const std::string& item : items) chars += CountChars(item);
  // Summed in 64 bits so that long input cannot wrap before the clamp brings it into 32-bit range.
  // 10 items with 300 characters give 200 + 80 + 600 = 880; 3 items with 30 characters give 284,
  // raised to 400.
  const std::uint64_t limit = 200 + 8 * static_cast<std::uint64_t>(items.size()) + 2 * chars;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(limit, 400, 8000));
}

Result<Json> llm_screen_text(ChatClient& client, const ScreenTextRequest& request) {
  if (request.items.empty()) return Json::array();
  const WritingCall call{request.provider,
                         request.model,
                         ScreenTextSystemMessage(),
                         ScreenTextUserMessage(request),
                         0.2f,
                         0.1f,
                         ScreenTextTokenLimit(request.items)};
  const std::size_t n = request.items.size();
  const std::function<std::optional<Json>(const Json&)> read =
      [n](const Json& reply) -> std::optional<Json> {
    const Json& lines = JsonMemberOrNull(reply, "lines");
    // Results are paired with items by position, so a missing or extra line would shift the ones
    // after it. The whole reply is refused instead.
    if (!lines.is_array() || lines.size() != n) return std::nullopt;
    Json answer = Json::array();
    for (const Json& line : lines) {
      std::optional<std::string> text = json_string_value(line);
      // A line that is not usable text becomes null in its own place. This keeps the following
      // lines aligned and lets the caller decide about that one item.
      answer.push_back(text ? Json(*text) : Json(nullptr));
    }
    return answer;
  };
  auto converted = RunWritingAttempts<Json>(client, call, read);
  if (!converted) return Fail(converted.error().message);
  // An empty optional means no reply had the right count. An empty list would break the
  // one-result-per-item promise, so this is a failure, unlike for headings and the hook.
  if (!*converted) {
    return Fail("The language model did not return the lines it was asked to convert.");
  }
  // The first star opens the Result and the second the optional; both were checked above.
  return std::move(**converted);
}

}  // namespace rb
