/*
 * Plans a whiteboard video with a chat model in two separate calls: one reads the whole script
 * into a short text brief, the other turns a run of boards into drawable elements. Both build a
 * system and a user message, send them through RunWritingAttempts, and pass it a reader that
 * returns nothing for a reply it can't use. The plan request has a brief field, which is how the
 * first call's text can guide the second. A call that succeeds without a usable reply still gives
 * a value of the normal shape: an empty string, or one empty list per board.
 */
#include "llm/whiteboard.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "core/text.h"
#include "core/util.h"
#include "llm/attempts.h"
#include "llm/chart.h"
#include "llm/reply.h"

namespace rb {
namespace {

// The adjacent literals join into one string with nothing between them, and the seams fall in the
// middle of words ("bef" + "ore"). An edit must keep the spaces exactly as they are at each seam.
constexpr std::string_view kBriefSystem =
    R"txt(You are the director of a whiteboard explainer video, reading the whole narration once bef)txt"
    R"txt(ore anything is drawn. You find what the video is about, the words that mean something par)txt"
    R"txt(ticular in it, the one idea the video exists to land, a single visual thread that can run )txt"
    R"txt(through it (one recurring character, object or metaphor a hand can draw simply), and the f)txt"
    R"txt(igures worth seeing written. You never rewrite the narration or add a claim. The narration)txt"
    R"txt( may be in any language: write the idea and thread in plain English, and copy figures lett)txt"
    R"txt(er for letter in the narration's own language and script, never translated. Reply with JSO)txt"
    R"txt(N only.)txt";

// The five keys named here are the ones ReadBrief looks up, so a key must be renamed in both
// places. Only "idea" is required there.
constexpr std::string_view kBriefReturn =
    R"txt(Return ONLY JSON: {"world": "what the video is about, in under ten plain English words", ")txt"
    R"txt(terms": ["each word that could be drawn wrongly, with what it means here, such as containe)txt"
    R"txt(r = steel shipping container"], "idea": "the one idea, in a sentence", "thread": "one recu)txt"
    R"txt(rring character, object or metaphor, described so it can be drawn the same way every time")txt"
    R"txt(, "figures": ["each figure worth writing, as it is said"]})txt";

// The layout, length and spacing rules are requests to the model; parse_board_element checks only
// that an element has a word number, a known kind and that kind's field. The promise that each
// board says how many pictures it needs is kept by WhiteboardPlanUserMessage, which writes the
// count in front of every board.
constexpr std::string_view kPlanSystem =
    R"txt(You are the director of a professional whiteboard explainer video: a hand draws on a board)txt"
    R"txt( while a narrator speaks, and every drawing lands on the word that needs it. You compose s)txt"
    R"txt(creens the way a good infographic designer does, not a teleprompter. The viewer already he)txt"
    R"txt(ars every sentence, so the board never repeats the narration: it shows drawings, short lab)txt"
    R"txt(els, figures and charts. Times in brackets are when the voice really says those words, so )txt"
    R"txt(pace to them: the hand needs about 3 seconds for a picture and 1 second for every 8 letter)txt"
    R"txt(s written. A screen stays up until the next thing that is not marked "share", so build eac)txt"
    R"txt(h screen from these layouts and use a different one from the screen before. TRIO: two or t)txt"
    R"txt(hree pictures side by side, each with its short label under it, for dates, stages, places )txt"
    R"txt(or things compared; give every picture after the first "share": true and every label "shar)txt"
    R"txt(e": true, right after its own picture. For "Work began in 1900, the bridge opened in 1910,)txt"
    R"txt( and the city took over in 1950" that is: a picture of a shovel, its label 1900, a picture)txt"
    R"txt( of a bridge, its label 1910, a picture of a city hall, its label 1950, on one screen. Thi)txt"
    R"txt(s is the layout to reach for first, because it is what makes a board look designed. TITLED)txt"
    R"txt(: a title of two to four words first, then one big picture or chart under it, then one sho)txt"
    R"txt(rt label with "share": true. CHART: whenever a board says two or more figures that can be )txt"
    R"txt(compared (amounts over years, before and after, two sizes such as "A is 400 meters long, B)txt"
    R"txt( was 269", a ranking), draw a chart with every one of them instead of writing them; a shor)txt"
    R"txt(t title just before it says what it measures. LIST: three or more names or steps as one no)txt"
    R"txt(te, separated by commas, written one under the other. BIG LINE: at most one short sentence)txt"
    R"txt( alone on a screen, for the turning point or the closing thought; the video's last board e)txt"
    R"txt(nds on one. WORDS: a note is a label, not a sentence. Most are one to five words, such as )txt"
    R"txt(a date, a figure with what it counts, or a headline like "Prices rose" or "12% of trade st)txt"
    R"txt(opped". Use up to 12 words only for a big line. Never write a whole sentence of the narrat)txt"
    R"txt(ion, never join two facts in one note, and never leave a fragment: a label must make sense)txt"
    R"txt( alone. Use the board's own names and key words, and fix any spelling the transcript got w)txt"
    R"txt(rong. PICTURES: read the brief and the boards around this one, so you know what story you )txt"
    R"txt(are drawing. A prompt names the exact thing as this story means it, because the artist see)txt"
    R"txt(s nothing else: "a steel shipping container", never just "a container", which comes back a)txt"
    R"txt(s a kitchen tub. ONE simple object, person or symbol that stands for the idea, a plain lin)txt"
    R"txt(e drawing on white, never a busy scene, landscape, crowd or anything with text in it. Writ)txt"
    R"txt(e each prompt as a short drawing brief of 6 to 14 words: the subject, what it is doing, an)txt"
    R"txt(d the detail the line itself gives, because one word leaves the artist guessing. "A farmer)txt"
    R"txt( lifting a heavy sack onto a cart", never "sack"; "a woman holding her phone with a blank )txt"
    R"txt(screen", never "phone"; a person who comes back is named, then what they do. Pictures can )txt"
    R"txt(be up to about 6 in every 10 things drawn, but let each script decide: a script of ideas m)txt"
    R"txt(ay need fewer and a script of things and places more. Each board below says how many pictu)txt"
    R"txt(res it needs: draw that many, each a different subject. A figure, date or amount that is s)txt"
    R"txt(aid always appears, as a label or on a chart. Carry the video's visual thread from board t)txt"
    R"txt(o board. The number of things follows the length of the board: about one for every 6 spoke)txt"
    R"txt(n words. Things start at least 3 words apart, a picture's own label starts 5 words after i)txt"
    R"txt(t, and anything else starts 7 words after a picture, so the hand can finish. No idea is dr)txt"
    R"txt(awn twice. Never use an icon just to fill a place: an icon must name something the line ac)txt"
    R"txt(tually says. You never invent a claim, a word or a figure. The narration may be in any lan)txt"
    R"txt(guage: a picture's prompt is always in plain English, in standard ASCII, whatever the narr)txt"
    R"txt(ation's language, while notes and chart labels are always in the narration's own language )txt"
    R"txt(and script, never translated or transliterated. Reply with JSON only.)txt";

// The contract between the model and parse_board_element: the kinds, the field names and the
// zero-based word numbers must match what is read there. The line breaks inside these raw literals
// are part of the prompt. The sample reply follows the spacing rules of the system message, with
// pictures at words 0 and 8 and their labels five words later at 5 and 13, so a change to those
// rules needs a change here too.
constexpr std::string_view kPlanTail =
    R"txt(An element's "word" is the number of the word it starts on; the first element of a board s)txt"
    R"txt(tarts on word 0.
"kind" is one of:
- "picture" with "prompt": a short drawing brief of 6 t)txt"
    R"txt(o 14 words, one simple subject named exactly as this story means it and what it is doing, )txt"
    R"txt(no art style
- "text" with "text": a short label or headline of one to five words that mak)txt"
    R"txt(es sense alone, in the narration's language (a list: names between commas; a big line: up )txt"
    R"txt(to 12 words)
- "icon" with "icon": a name from the list
- "shape" with "shape": arrow, cir)txt"
    R"txt(cle, underline or box
- "chart" with "chart": {"kind": "bar", "unit": string, "points": [{)txt"
    R"txt("label": string, "value": number}]}, 2 to 6 figures that are all said on that board

Retur)txt"
    R"txt(n ONLY JSON, one entry per board, in order, every element with the field its kind needs, f)txt"
    R"txt(or example:
{"boards": [{"elements": [{"word": 0, "kind": "picture", "prompt": "a heavy pa)txt"
    R"txt(dlock snapping shut on an iron gate"}, {"word": 5, "kind": "text", "text": "1859", "share")txt"
    R"txt(: true}, {"word": 8, "kind": "picture", "prompt": "a steam ship sailing through a narrow d)txt"
    R"txt(esert canal", "share": true}, {"word": 13, "kind": "text", "text": "1869", "share": true},)txt"
    R"txt( {"word": 16, "kind": "text", "text": "Egypt earned"}, {"word": 19, "kind": "chart", "char)txt"
    R"txt(t": {"kind": "bar", "unit": "B", "points": [{"label": "2021", "value": 6.3}, {"label": "20)txt"
    R"txt(22", "value": 8}]}}]}]})txt";

// A missing key or a value that is not a list gives an empty string, so a weak list never costs
// the whole brief.
std::string JoinedList(const Json& reply, const char* key) {
  auto it = reply.find(key);
  if (it == reply.end() || !it->is_array()) return "";
  return JoinSkippingLeadingEmpty(json_string_list(*it), "; ");
}

// Folds "absent" and "not usable as text" into an empty string, which suits the brief; TextField
// below keeps them apart from a real value, which the element check needs.
std::string TextOf(const Json& reply, const char* key) {
  auto it = reply.find(key);
  if (it == reply.end()) return "";
  return json_string_value(*it).value_or("");
}

// Decides whether a brief reply is usable: it must be an object with an idea. Any other part may
// be missing, and its line then ends after the colon. The result is plain text under fixed
// headings, ready to be placed in a later prompt, not JSON.
std::optional<std::string> ReadBrief(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  const std::string idea = TextOf(reply, "idea");
  if (idea.empty()) return std::nullopt;
  return fmt::format(
      "World of the video: {}\nWhat words mean here: {}\nThe one idea: {}\nVisual thread: "
      "{}\nFigures to write: {}",
      TextOf(reply, "world"), JoinedList(reply, "terms"), idea, TextOf(reply, "thread"),
      JoinedList(reply, "figures"));
}

// A letter of a script other than basic and extended Latin.
bool NeedsLanguageNote(std::string_view text) {
  // NextChar moves i forward itself, which is why the loop has no step of its own.
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = NextChar(text, i);
    // U+0250 is the first code point after the Latin Extended-B block. An accented é (U+00E9)
    // stays below it, and a Cyrillic Ж (U+0416) is caught. The alphabetic test lets typographic
    // marks through, such as a long dash (U+2014), which lies above the limit but also turns up in
    // English text.
    if (c >= 0x250 && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  }
  return false;
}

// An empty value drops the heading with it, so the model is never shown a title with nothing under
// it.
std::string Paragraph(std::string_view heading, std::string_view value) {
  if (value.empty()) return "";
  return fmt::format("{}\n{}\n\n", heading, value);
}

std::optional<std::string> TextField(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return json_string_value(*it);
}

}  // namespace

// The spec is a function-local static: built on the first call, initialized once even with several
// threads, and alive for the rest of the program, so the returned reference stays valid.
const RecordSpec<WhiteboardBriefRequest>& WhiteboardBriefRequest::Spec() {
  static const RecordSpec<WhiteboardBriefRequest> spec(
      "WhiteboardBriefRequest", {
                                    Required("provider", &WhiteboardBriefRequest::provider),
                                    Required("model", &WhiteboardBriefRequest::model),
                                    Required("script", &WhiteboardBriefRequest::script),
                                });
  return spec;
}

std::string WhiteboardBriefSystemMessage() { return std::string(kBriefSystem); }

// The script goes between triple quotes to set it apart from the instructions, and the reply
// format comes last.
std::string WhiteboardBriefUserMessage(const WhiteboardBriefRequest& request) {
  return fmt::format("Narration:\n\"\"\"\n{}\n\"\"\"\n\n{}", TrimWhiteSpace(request.script),
                     kBriefReturn);
}

// Gives the brief as a JSON string. An error from the attempts is passed on with its message only.
Result<Json> llm_whiteboard_brief(ChatClient& client, const WhiteboardBriefRequest& request) {
  // The last value is the limit on the reply, the place where the plan call puts
  // WhiteboardPlanTokenLimit. It is fixed here because a brief has the same five parts whatever
  // the script's length.
  const WritingCall call{request.provider,
                         request.model,
                         WhiteboardBriefSystemMessage(),
                         WhiteboardBriefUserMessage(request),
                         0.4f,
                         0.4f,
                         800};
  const std::function<std::optional<std::string>(const Json&)> read = ReadBrief;
  auto brief = RunWritingAttempts<std::string>(client, call, read);
  if (!brief) return Fail(brief.error().message);
  // Two layers are unwrapped: the Result was checked above, and the optional inside is empty when
  // no reply passed ReadBrief. That case is a success with an empty string, which the plan prompt
  // simply leaves out.
  return Json(brief->value_or(""));
}

const RecordSpec<WhiteboardBoardInput>& WhiteboardBoardInput::Spec() {
  static const RecordSpec<WhiteboardBoardInput> spec(
      "WhiteboardBoardInput", {
                                  Required("narration", &WhiteboardBoardInput::narration),
                                  Defaulted("wordMs", &WhiteboardBoardInput::wordMs),
                              });
  return spec;
}

// Provider, model and boards must be given. The rest is context: an empty brief, drawn list,
// before or after removes its paragraph from the prompt.
const RecordSpec<WhiteboardPlanRequest>& WhiteboardPlanRequest::Spec() {
  static const RecordSpec<WhiteboardPlanRequest> spec(
      "WhiteboardPlanRequest",
      {
          Required("provider", &WhiteboardPlanRequest::provider),
          Required("model", &WhiteboardPlanRequest::model),
          Required("boards", &WhiteboardPlanRequest::boards),
          Defaulted("brief", &WhiteboardPlanRequest::brief, std::string()),
          Defaulted("drawn", &WhiteboardPlanRequest::drawn),
          Defaulted("icons", &WhiteboardPlanRequest::icons),
          Defaulted("before", &WhiteboardPlanRequest::before, std::string()),
          Defaulted("after", &WhiteboardPlanRequest::after, std::string()),
      });
  return spec;
}

std::string WhiteboardPlanSystemMessage() { return std::string(kPlanSystem); }

// Builds the message from the general to the particular: context paragraphs, icon names, a
// language note if needed, the numbered boards, then the reply format. The boards must come after
// the sentence that introduces their word numbers, since the model answers with those numbers.
std::string WhiteboardPlanUserMessage(const WhiteboardPlanRequest& request) {
  std::string user;
  user += Paragraph("The director's read of the whole video:", request.brief);
  user += Paragraph("Already drawn on earlier boards, never repeat these:",
                    JoinTexts(request.drawn, "; "));
  user += Paragraph("Just said, before these boards:", request.before);
  user += Paragraph("Coming next, after these boards:", request.after);
  // Not built with Paragraph, so this heading is written even when there are no icons.
  user += "Icons you may use (any other name is dropped):\n";
  user += JoinTexts(request.icons, ", ") + "\n\n";
  // One letter in one board is enough to add the note, and it then covers the whole request.
  if (std::any_of(
          request.boards.begin(), request.boards.end(),
          [](const WhiteboardBoardInput& board) { return NeedsLanguageNote(board.narration); })) {
    user +=
        "These boards are not spoken in English. Write every note and chart label in the "
        "narration's own language and script, copying its spelling; only a picture's prompt is in "
        "English.\n\n";
  }
  user += "Each word below has its number. Plan every board:\n\n";
  for (std::size_t i = 0; i < request.boards.size(); ++i) {
    const WhiteboardBoardInput& board = request.boards[i];
    const std::uint64_t words = split_words(board.narration).size();
    // One picture for about eight words, rounded to the nearest and held between 1 and 4: 11 words
    // give 15 / 8 = 1, 12 give 2, 20 give 3, and from 28 words on it stays at 4.
    const std::uint64_t pictures = std::clamp<std::uint64_t>((words + 4) / 8, 1, 4);
    // One thing for every five words, rounded down, at least one. 20 words give 4 things beside 3
    // pictures. With these two formulas the pictures never outnumber the things, so a change to
    // either should be checked against the other.
    const std::uint64_t things = std::max<std::uint64_t>(words / 5, 1);
    if (i > 0) user += "\n\n";
    // Boards are counted from 1 for the model, but that number does not come back: the reply is
    // matched to the boards by position alone.
    user += fmt::format("Board {} ({} words, {} pictures, about {} things in all):\n{}", i + 1,
                        words, pictures, things, numbered_narration(board.narration, board.wordMs));
  }
  user += "\n\n";
  user += kPlanTail;
  return user;
}

// Grows with the number of boards up to a ceiling: 3 boards give 420 * 3 + 512 = 1772, 36 give
// 15632, and from 37 on the result is 16000. The sum is made in 64 bits and capped before the
// cast, so the narrowing loses nothing.
std::uint32_t WhiteboardPlanTokenLimit(std::size_t boards) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(420 * static_cast<std::uint64_t>(boards) + 512, 16000));
}

// Reads one element of a reply, or gives nothing when it can't be drawn. Fields that belong to
// another kind are kept if present; they neither help nor harm the element. The word number is not
// compared with the board's length, which this function doesn't know.
std::optional<BoardElement> parse_board_element(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto word = value.find("word");
  // Only a non-negative JSON integer passes: 5 is accepted, while -1, 5.0 and "5" cost the
  // element.
  if (word == value.end() || !word->is_number_unsigned()) return std::nullopt;
  std::optional<std::string> kind = TextField(value, "kind");
  if (!kind) return std::nullopt;
  BoardElement element;
  element.word = word->get<std::uint64_t>();
  // Lowercased before the comparisons below, so "Picture" counts as "picture" and is also written
  // out that way.
  element.kind = LowercaseUnicode(*kind);
  element.text = TextField(value, "text");
  element.icon = TextField(value, "icon");
  element.shape = TextField(value, "shape");
  element.prompt = TextField(value, "prompt");
  // A chart that can't be read leaves the field unset, which drops the element only if its kind is
  // "chart".
  if (auto chart = value.find("chart"); chart != value.end()) element.chart = parse_chart(&*chart);
  // Only a real JSON true counts; the text "true" or the number 1 gives false.
  if (auto share = value.find("share"); share != value.end()) element.share = *share == Json(true);
  // Each kind needs its own field, and a kind outside these five matches no line, so it is refused
  // as incomplete. A new kind has to be added here as well as in the prompt.
  const bool complete =
      (element.kind == "text" && element.text) || (element.kind == "icon" && element.icon) ||
      (element.kind == "shape" && element.shape) || (element.kind == "chart" && element.chart) ||
      (element.kind == "picture" && element.prompt);
  if (!complete) return std::nullopt;
  return element;
}

// Writes only the fields that are set, and "share" only when true, so a reader must take a missing
// "share" as false.
Json BoardElementJson(const BoardElement& element) {
  Json out = Json::object();
  out["word"] = element.word;
  out["kind"] = element.kind;
  if (element.text) out["text"] = *element.text;
  if (element.icon) out["icon"] = *element.icon;
  if (element.shape) out["shape"] = *element.shape;
  if (element.prompt) out["prompt"] = *element.prompt;
  if (element.chart) chart_to_json(out, element.chart);
  if (element.share) out["share"] = true;
  return out;
}

// Gives one array of elements per requested board, in the same order, so the caller can pair them
// by index whatever the model sent back.
Result<Json> llm_whiteboard_plan(ChatClient& client, const WhiteboardPlanRequest& request) {
  const std::size_t n = request.boards.size();
  // Nothing to plan, so no request is sent.
  if (n == 0) return Json::array();
  const WritingCall call{request.provider,
                         request.model,
                         WhiteboardPlanSystemMessage(),
                         WhiteboardPlanUserMessage(request),
                         0.5f,
                         0.3f,
                         WhiteboardPlanTokenLimit(n)};
  // The reader captures the board count by value and builds the final answer itself, so checking a
  // reply and converting it are one step.
  const std::function<std::optional<Json>(const Json&)> read =
      [n](const Json& reply) -> std::optional<Json> {
    if (!reply.is_object()) return std::nullopt;
    auto boards = reply.find("boards");
    if (boards == reply.end() || !boards->is_array()) return std::nullopt;
    Json plan = Json::array();
    bool any = false;
    // Runs over the boards asked for, not those received. With 3 requested, a reply of 2 leaves
    // the third empty, and a reply of 5 has its last two ignored.
    for (std::size_t i = 0; i < n; ++i) {
      Json elements = Json::array();
      if (i < boards->size() && (*boards)[i].is_object()) {
        auto listed = (*boards)[i].find("elements");
        if (listed != (*boards)[i].end() && listed->is_array()) {
          for (const Json& item : *listed) {
            // A refused item is left out alone; its neighbours stay in the order the model gave
            // them.
            if (auto element = parse_board_element(item))
              elements.push_back(BoardElementJson(*element));
          }
        }
      }
      any = any || !elements.empty();
      plan.push_back(std::move(elements));
    }
    // Some empty boards are acceptable, but a reply without a single usable element is refused, as
    // if it could not be read.
    if (!any) return std::nullopt;
    return plan;
  };
  auto plan = RunWritingAttempts<Json>(client, call, read);
  if (!plan) return Fail(plan.error().message);
  if (*plan) return std::move(**plan);
  // No usable reply is still a success: n empty arrays, the same shape as a real plan, so indexing
  // by board keeps working.
  return Json(std::vector<Json>(n, Json::array()));
}

}  // namespace rb
