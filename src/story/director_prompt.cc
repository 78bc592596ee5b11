/*
 * Builds the scene director's system prompt as one string, switching whole paragraphs on or off by
 * what the request allows. director_system_prompt runs the show: it appends the brief, the bible,
 * one line per allowed footage kind, the cutting rules, the optional motion, transition, card and
 * host rules, and last the look and the pacing. The helpers return text made from their arguments
 * and the shared word lists, and they change no state. Order matters, because the bible block
 * speaks of the footage rules "below" it. Most sentences end in a space so that the next optional
 * one can follow directly.
 */
#include "story/director_prompt.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"
#include "llm/chart.h"
#include "llm/prompt_blocks.h"
#include "story/vocabularies.h"

namespace rb {
namespace {

// One matching kind is enough, and an empty palette gives false. The text card wording depends on
// this: with a data graphic in the palette, it can't say that every shot is a card.
bool HasDataGraphic(const std::vector<std::string>& palette) {
  return std::any_of(palette.begin(), palette.end(),
                     [](const std::string& kind) { return is_data_graphic(kind); });
}

// True as soon as one kind is something other than a picture, text cards included. A palette of
// pictures alone gives false, which drops both the bible's footage warning and the editor mark
// rule.
bool HasNonPicture(const std::vector<std::string>& palette) {
  return std::any_of(palette.begin(), palette.end(),
                     [](const std::string& kind) { return !is_picture_kind(kind); });
}

// The text of an optional field when it holds something besides white space.
std::optional<std::string_view> NotBlank(const std::optional<std::string>& text) {
  // A missing field and one holding only white space give the same answer, so the callers need one
  // test to leave out the whole paragraph. The result is a view and not a copy, so the request's
  // string must outlive it.
  if (!text) return std::nullopt;
  const std::string_view trimmed = TrimWhiteSpace(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace

// Written as a fragment, with no capital and no full stop, because footage_kind_line sets it in
// the middle of a sentence after "visual" is and adds the full stop itself.
const std::string_view CARD_TEXT_RULE =
    "the literal on-screen text of an animated text card, never a description of an image or a "
    "scene — 2-8 words taken or distilled from the narration it plays over, written the way they "
    "should appear (numerals for a statistic, short and punchy for a claim)";

namespace {

// The bible arrives already trimmed and not blank. The two counts say how many ids the bible
// offers, and they decide whether a shot is asked for "loc" and "cast" at all.
std::string BibleBlock(const DirectRequest& request, std::string_view bible, std::size_t locations,
                       std::size_t characters) {
  std::string out =
      "STORY BIBLE — the whole video, read before any shot was planned. Keep to it: the same place "
      "always looks the same, people look the same wherever they appear, and each stretch of the "
      "story keeps its own time of day and mood.\n";
  out += bible;
  out += "\n";
  std::vector<std::string> phrases;
  // With a count of zero the field isn't mentioned, so the model isn't invited to make up an id.
  // With 2 locations and 0 characters, the sentence asks for "loc" alone.
  if (locations > 0) {
    phrases.emplace_back(
        "\"loc\": the id of the bible location the shot is set in, when it is set in one");
  }
  if (characters > 0) {
    phrases.emplace_back(
        "\"cast\": the ids of the bible characters in the shot, only those the line puts on screen");
  }
  // With no ids of either sort, the promise that a fixed look is added goes too. The model must
  // then keep describing places and people in "visual", since no id stands for them.
  if (!phrases.empty()) {
    out += fmt::format(
        " Each shot may also give {}. A location's and a character's fixed look is added to the "
        "picture automatically, so in \"visual\" do not describe it again: name the place or person "
        "briefly and spend the words on the subject, the action, the framing and the light.",
        JoinSkippingLeadingEmpty(phrases, ", and "));
  }
  out +=
      " Keep each ai-image \"visual\" under 25 words. When the bible's \"era\" is a past period, name "
      "that period in every ai-image \"visual\" that shows people, clothes, vehicles, streets or "
      "rooms (\"1980s Soviet\", \"1962\"), unless the line is about today.";
  const std::vector<std::string>& palette = request.palette;
  // The bible is full of places and moods, which could pull a line with figures towards a picture.
  // This passage keeps the footage choice with the rules that follow, and has no use when the
  // palette holds only pictures.
  if (HasNonPicture(palette)) {
    out +=
        " The bible and the \"where we are\" notes say how the PICTURES look; they never decide the "
        "footage. Every footage rule below applies exactly as if there were no bible: a line with "
        "figures, places or dates still gets its chart, map or timeline.";
  }
  // Stock footage is found by search, so the style words the bible encourages for ai-image would
  // only muddy the query. The model has to treat the same bible differently for the two kinds.
  if (std::any_of(palette.begin(), palette.end(),
                  [](const std::string& kind) { return is_stock_footage(kind); })) {
    out +=
        " A stock \"visual\" is only a search query: the bible tells it WHAT to search for, never "
        "how it looks — no colours, light, mood, texture or composition words, and no sentence.";
  }
  // Only a mixed palette needs to be told which lines earn a card. In a text-only one, cards are
  // already the default shot.
  if (HoldsText(palette, "motion-graphic") && !palette_is_text_only(palette)) {
    out += " The bible's \"hooks\" are the lines most worth a motion-graphic card of their own words.";
  }
  out += "\n\n";
  return out;
}

// Doubled braces print as single ones, and the three plain {} take the people, the actions and the
// objects in that order. The four closing braces after "decoy-tank" end the label entry and then
// the whole "figures" object. Moving a passage that holds a {} means moving its argument too.
std::string FiguresRuleLine() {
  return fmt::format(
      "- \"figures\": a drawn stick-figure scene on paper, in the explainer-channel style: rows of "
      "cartoon people, drawn objects, and handwritten labels with arrows. Use it to have the viewer "
      "imagine being someone, for counts of people (\"4 of 9 workers\"), for two sides, and for a "
      "cause and its effect. \"visual\" is a caption of 2-6 words. Also give \"figures\": {{\"tag\"?: "
      "a place or date the line says, under 28 characters; \"groups\": up to 2 of {{\"who\": one of "
      "{}; \"count\": 1-12; \"side\"?: left, center or right; \"mood\"?: neutral, happy, worried, "
      "angry or sad; \"highlight\"?: {{\"count\": how many of them the line singles out, "
      "\"mood\"?}}; \"action\"?: one of {} (walk, run and carry come in from the side; fall, sit and "
      "jump happen on their word; point is toward the scene's objects; push, argue, wave and "
      "celebrate keep going), left out when they only stand; \"actionWord\"?: the line's word it "
      "starts on, copied exactly}}; \"objects\": up to 3 of {{\"name\": one of {}; \"side\"?; "
      "\"motion\"?: one of the motions in brackets after that object's name, or none}}; \"labels\": "
      "up to 3 of {{\"text\": under 40 characters, in the line's own words, any number exactly as "
      "spoken; \"points\": \"group\" (the first group), \"group2\", \"highlight\", or the \"name\" of "
      "one of the scene's objects exactly as written (\"decoy-tank\")}}}}. A comparison draws both "
      "things side by side. Each group, highlight, object and label may give \"fromWord\": the one "
      "word of the line on which it comes in, copied exactly as spoken; without it the thing is "
      "drawn on the word that names it. Only names from these lists: there is nothing else to draw.",
      joined_names(FIGURE_PEOPLE), joined_names(FIGURE_ACTIONS), figure_objects_text());
}

// Gives a short taste of the library by theme, for the rule on when to use a figures shot. Each
// name goes through figure_examples, so one the library can't draw drops out instead of being
// promised. The names appear with spaces here, "t-rex" as "t rex"; the lists to copy from are in
// FiguresRuleLine.
std::string LibraryText() {
  const auto group = [](std::vector<std::string_view> names) {
    return JoinSkippingLeadingEmpty(figure_examples(names), ", ");
  };
  return fmt::format(
      "people of every era and job — {}; vehicles and armies — {}; buildings — {}; money — {}; "
      "nature and animals, dinosaurs too — {}",
      group({"caveman", "pharaoh", "legionary", "knight", "king", "soldier", "astronaut"}),
      group({"tank-ww2", "fighter-jet", "ship", "train", "rocket"}),
      group({"factory", "house", "castle", "pyramid", "bank"}),
      group({"coins", "cash-stack", "chart-board"}),
      group({"volcano", "tree", "t-rex", "horse", "mammoth"}));
}

// Collects the "MUST include" rules for the kinds in the palette, then the limits they share. The
// result is empty when the palette has none of chart, map, timeline or figures. The hold is a word
// such as "four", set straight into the sentence.
std::string DataGraphicRules(const std::vector<std::string>& palette, std::string_view hold,
                             bool documentary) {
  std::string out;
  if (HoldsText(palette, "chart")) {
    out +=
        "A scene whose line states a figure — an amount, a percentage, a count, a comparison of two "
        "numbers, or a list of values — MUST include a \"chart\" shot built from those numbers "
        "(counter for one amount, progress for one percentage, versus for two, bar or hbar for "
        "several). Put figures on a chart, not on a motion-graphic. ";
    // Nested under the chart rule because it is an exception to it. Without it, "4 of 9 workers"
    // would be claimed by both the chart rule and the figures rule below.
    if (HoldsText(palette, "figures")) {
      out +=
          "The one exception: a count of people, or one drawn thing weighed against another, goes "
          "on a \"figures\" shot as below, not on a chart. ";
    }
  }
  if (HoldsText(palette, "map")) {
    out +=
        "A scene whose line describes a journey between named places, or names two or more "
        "countries or cities, MUST include a \"map\" shot (route for a journey, pins or spread for a "
        "list of places). ";
  }
  if (HoldsText(palette, "timeline")) {
    out +=
        "A scene whose line walks through two or more dated moments — years, dates, days — MUST "
        "include a \"timeline\" shot of those moments, in order. ";
  }
  if (HoldsText(palette, "figures")) {
    out += fmt::format(
        "A scene whose line is about people or things the stick-figure library draws ({}) doing "
        "something simple MUST include one \"figures\" shot when the line: counts people or how many "
        "it took (\"four men could lift one\", \"1,500 of 4,000 workers\"); compares one of those "
        "things with another (\"a tank cost more than a house\"); asks the viewer to imagine being "
        "someone; or shows a cause and its effect. Put the line's number on a label of the figures "
        "shot instead of a chart. Aim for about one scene in three, never two scenes in a row. ",
        LibraryText());
  }
  // The shared text that follows speaks of "these shots", which makes sense only after at least
  // one rule above. Leaving here keeps it out of a prompt with pictures and cards alone.
  if (out.empty()) return out;
  out += fmt::format(
      "Never show a map, a globe, a chart or a page of writing as an ai-image: that is what these "
      "shots are for. A chart, map or timeline may share the scene with pictures, and a scene with "
      "no numbers, places or dates uses none. The {}-second limit is for pictures only: a chart, "
      "map or timeline stays on screen for as long as its figures, places or dates are being "
      "spoken, from the word they begin on until the last of them has been said, and the next shot "
      "starts after it, never in the middle. Give each one at least three seconds, and never follow "
      "a chart with a text card repeating its number. Cut the pictures around it as usual. ",
      hold);
  // Raises the three-second minimum above to five and adds a ceiling. The twelve seconds also
  // stand in the documentary text of PacingText, so the two must change together.
  if (documentary) {
    out +=
        "In this documentary a chart, map or timeline holds at least five seconds and never more "
        "than twelve: if its words run on past twelve seconds, follow it with a picture. ";
  }
  return out;
}

// Called only when the palette holds "motion-graphic". In a mixed palette it adds the card fields
// alone, as the kind's own line already says what "visual" is; without pictures it repeats that
// "visual" is words, because every card depends on it.
std::string TextCardRules(const std::vector<std::string>& palette, bool cards_only) {
  if (!cards_only) {
    return fmt::format(
        "For a \"motion-graphic\" shot, also give it a \"template\", one of: {}. Vary it across the "
        "video rather than reusing the same one every time. {}",
        card_templates_text(), card_extras_rules());
  }
  // Each opening stops mid-sentence and is completed by "visual" in the format below: "... and
  // every" becomes "... and every "visual" is the words shown on screen". A new opening must end
  // so that it reads on in the same way.
  const std::string_view opening =
      HasDataGraphic(palette)
          ? "There are no pictures: every shot that is not a chart, map or timeline has \"footage\" "
            "\"motion-graphic\", and its"
          : "Every shot's \"footage\" is \"motion-graphic\" and every";
  return fmt::format(
      "{} \"visual\" is the words shown on screen — never describe an image, a person or a place. "
      "Give each card a \"template\", one of: {}. Vary it across the video rather than reusing the "
      "same one every time. {}",
      opening, card_templates_text(), card_extras_rules());
}

std::string HostBlock(bool host_places) {
  // This literal is appended as it stands, not passed through fmt, so its braces are single. The
  // beats passage further down is a format string and needs them doubled.
  std::string out =
      "\n\nTHE HOST: this video has a cartoon presenter who stands beside the pictures and talks "
      "with the voice. For every scene also give \"host\": {\"on\": true or false, \"place\"?, "
      "\"beats\"?}. Turn the host on for the opening scene (it says hello), the closing scene, a "
      "line that speaks to the viewer (you, imagine, think about, a question), a turn in the story "
      "(but, so, here is the thing, what went wrong) and beside a chart, map or timeline to present "
      "it; turn it off where the pictures must carry the moment alone (a reveal, a dramatic "
      "picture, a run of action). On in about half the scenes, never off for more than three "
      "scenes in a row. ";
  // With the choice left to the director, it gets the full list of places and the advice on
  // keeping one side. Otherwise the user's place stands, and only the corner and full exceptions
  // are offered.
  if (host_places) {
    out += fmt::format(
        "\"place\" is one of {}: left or right beside the pictures, on the side AWAY from the "
        "picture's main subject and from any title or words on screen (it faces the picture); "
        "center under them; corner (small, like a news anchor) over a chart, map, timeline or busy "
        "picture; full only for one big question to the viewer. Keep one side for a run of scenes "
        "and change it only when the story moves to a new place, person or time — never swap sides "
        "scene after scene. ",
        joined_names(HOST_PLACES));
  } else {
    out +=
        "The host keeps the place the user chose; give \"place\" only to send it to the corner "
        "(over a chart, map, timeline or busy picture) or full (one big question to the viewer). ";
  }
  out += fmt::format(
      "\"beats\": a list of {{\"s\": the sentence number in the scene (1 is its first), \"pose\", "
      "\"mood\"}}, for the sentences where the host should do something. \"pose\" is one of {}: "
      "point at what is shown (a figure, a place, a name), present an idea, shrug at a question or "
      "a puzzle, explain how or why, wave hello or goodbye, idle otherwise. \"mood\" is one of {}: "
      "how the line feels. Leave beats out and the app picks them from the words. ",
      joined_names(HOST_POSES), joined_names(HOST_MOODS));
  return out;
}

// The names are matched exactly, and any other value, an empty one included, gets the standard
// text. Each text's cuts and seconds agree: 60 / 11 is about 5.5 seconds, 60 / 27 about 2.2, 60 /
// 15 is 4 and 60 / 20 is 3. They must also stay within the hold limit that director_system_prompt
// sets, seven seconds for documentary and four for the rest; calm already sits at its limit.
std::string PacingText(std::string_view pacing) {
  if (pacing == "documentary") {
    return "Pacing: documentary. Let pictures breathe — about eleven cuts a minute, five to seven "
           "seconds a shot. Hold a strong picture while the line stays on it and cut when it moves "
           "on; hold a map, chart or timeline while its places or figures are spoken, up to twelve "
           "seconds. Shoot it like a broadcast documentary: a wide establishing shot for each new "
           "place or subject, then closer; real footage and archival-looking stock before "
           "illustration; places on maps and dates on timelines wherever they are allowed. Text "
           "cards are rare — only a name, a date or a figure worth underlining.";
  }
  if (pacing == "punchy") {
    return "Pacing: punchy. Keep it moving — about twenty-seven cuts a minute, a little over two "
           "seconds a shot. Most scenes cut at least once. Use close-ups, bold subjects and strong "
           "motion, and change the framing on every cut. A key phrase or number may land as a text "
           "card as long as it holds two seconds.";
  }
  if (pacing == "calm") {
    return "Pacing: calm. Let shots breathe — about fifteen cuts a minute, around four seconds a "
           "shot. Choose wide, spacious, uncluttered pictures with one idea each, and slow, gentle "
           "motion. A text card only for the line's one key phrase.";
  }
  return "Pacing: standard. About twenty cuts a minute, around three seconds a shot. Cut where the "
         "line turns and hold where it does not; vary the framing — wide, medium, close in turn, "
         "never three of the same in a row — and use a text card now and then for a key phrase or "
         "a surprising fact.";
}

}  // namespace

// Needs text cards in the palette and no picture kind. Data graphics don't count against it, which
// is why the text-only wordings still ask HasDataGraphic. An empty palette gives false.
bool palette_is_text_only(const std::vector<std::string>& palette) {
  return HoldsText(palette, "motion-graphic") &&
         std::none_of(palette.begin(), palette.end(),
                      [](const std::string& kind) { return is_picture_kind(kind); });
}

// Keeps the order given and skips names that can't be drawn, so the result may be shorter than the
// input or empty. The test runs on the name with its hyphens, before they become spaces:
// "fighter-jet" is looked up as such and shown as "fighter jet".
std::vector<std::string> figure_examples(const std::vector<std::string_view>& names) {
  std::vector<std::string> out;
  for (std::string_view name : names) {
    if (!is_drawable_figure(name)) continue;
    std::string shown(name);
    std::replace(shown.begin(), shown.end(), '-', ' ');
    out.push_back(std::move(shown));
  }
  return out;
}

// Shared by both wordings of TextCardRules, so cards get the same extra fields with or without
// pictures around them. Only the icon list is filled in; the template names tied to icons, the
// backdrops and the entrances are written out here and need changing by hand when those sets
// change.
std::string card_extras_rules() {
  return fmt::format(
      "A \"motion-graphic\" shot may also give: \"icon\", one of [{}], only when one plainly fits "
      "the words (a ship for shipping, an hourglass for time running out) — leave it out rather "
      "than force one; icons show on statement, rise, drop, stat, underline-title, slide, "
      "icon-title and number-label cards. \"emphasis\": the 1-3 words of the card's text that "
      "matter most, copied exactly. \"backdrop\", one of: plain, glow, gradient, grain, grid, "
      "shapes, sweep, footage (the picture before the card, blurred); pick one or two for the "
      "whole video and keep to them. \"entrance\", one of: auto (the template's own), words (each "
      "word as the narrator says it — best when the card repeats the line's own words), "
      "typewriter, scramble, wipe. A \"list\" card gives \"items\", 2-4 short phrases taken from "
      "the line, which its \"visual\" repeats; a \"flow\" card gives its steps the same way. "
      "\"kicker\": an optional label of 1-3 words shown small above the card's text, naming what "
      "it is (\"The cost\", \"Part two\", \"The truth\"), never a second headline. \"sub\": an "
      "optional line of at most 12 words under the text, taken from the narration. Use these on "
      "some cards, not all, and never with a number the narration does not say. A card needs time "
      "to arrive and be read: give it the words of at least two seconds of the line, never a "
      "single word or two. ",
      joined_names(PICTOGRAM_ICONS));
}

// Gives the bullet for one footage kind, or nothing for a kind it doesn't know, which the caller
// then leaves out of the list. The palette and cards_only matter only for "motion-graphic", and
// card_purpose only when that kind appears beside pictures.
std::optional<std::string> footage_kind_line(std::string_view kind, bool cards_only,
                                             const std::vector<std::string>& palette,
                                             std::string_view card_purpose) {
  if (kind == "ai-image") {
    return fmt::format(
        "- \"ai-image\": a generated still — a specific imagined moment, a character, a stylised or "
        "impossible subject, anything that must match the shots around it. \"visual\" is one vivid "
        "sentence describing the shot: subject, setting, action, camera angle, lighting, mood. {}",
        VOICE_OVER_RULE);
  }
  // Both stock kinds set the same search instruction before a full stop, so it has to read as the
  // end of a sentence.
  if (kind == "stock-image") {
    return fmt::format(
        "- \"stock-image\": a real photograph — a real place, object, or documentary subject that "
        "does not need to move. \"visual\" is {}.",
        STOCK_QUERY_INSTRUCTION);
  }
  if (kind == "stock-video") {
    return fmt::format(
        "- \"stock-video\": real moving footage — crowds, weather, machinery, hands working, "
        "travel. Use it where the movement itself is the point, not as decoration. \"visual\" is "
        "{}.",
        STOCK_QUERY_INSTRUCTION);
  }
  if (kind == "motion-graphic") {
    // Text cards have three wordings. Beside pictures they are to be used sparingly; with no
    // pictures they become the default, either for every shot that isn't a data graphic or for
    // every shot there is. The sparing advice would contradict the last two.
    if (!cards_only) {
      return fmt::format(
          "- \"motion-graphic\": no picture — an animated text card for {}. \"visual\" is {}. Use it "
          "sparingly, for the line that deserves emphasis, never as a default when you are unsure "
          "what to show.",
          card_purpose, CARD_TEXT_RULE);
    }
    if (HasDataGraphic(palette)) {
      return fmt::format(
          "- \"motion-graphic\": there are NO pictures in this video. Every shot that is not a "
          "chart, map or timeline is an animated text card, and its \"visual\" is {}. Never "
          "describe an image, a scene, a person or a place in a \"visual\": there is nothing to draw "
          "it with. When a scene has several cards, their texts follow the line in order, each "
          "saying something new.",
          CARD_TEXT_RULE);
    }
    return fmt::format(
        "- \"motion-graphic\": the ONLY footage type in this video. Every shot is an animated text "
        "card and there are no pictures at all. \"visual\" is {}. When a scene has several shots, "
        "their texts follow the line in order, each saying something new.",
        CARD_TEXT_RULE);
  }
  // Values must come from the scene's own line, and the split into value and unit keeps them as
  // spoken: "4.2 billion" becomes 4.2 with "B", not 4200000000.
  if (kind == "chart") {
    return fmt::format(
        "- \"chart\": an animated chart, for a line that itself states numbers — a comparison, a "
        "trend over time, shares of a whole, a ranking, or one striking figure. Every value MUST be "
        "a number spoken in that scene's own line: never estimate, recall or invent one, and never "
        "use a chart for a line without numbers. \"visual\" is a chart title of 2-6 words. Also "
        "give \"chart\": {{\"kind\": one of {}; \"points\": [{{\"label\": string, \"value\": "
        "number}}]; optional \"unit\" written after each value (\"%\", \"M\", \" years\") and "
        "optional \"prefix\" before it (\"$\")}}. Write a value exactly as spoken — \"4.2 billion\" "
        "is value 4.2 with unit \"B\".",
        chart_kinds_text());
  }
  if (kind == "map") {
    return fmt::format(
        "- \"map\": an animated map, for a line about where something is or happened, a journey, or "
        "how far something spread. Only places the line itself names. \"visual\" is a caption of "
        "2-6 words. Also give \"map\": {{\"kind\": one of {}; \"places\": [real countries, major "
        "cities or continents, named the usual English way]; optional \"label\", a year or a few "
        "words — never numbers or percentages, which belong on a chart; for a route, optional "
        "\"vehicle\": one of {} — only how the line says the journey was made, omitted when it does "
        "not say}}.",
        map_kinds_text(), joined_names(ROUTE_VEHICLES));
  }
  // Has nothing to fill in, so it skips fmt and writes its braces once. Adding a {} here would
  // mean formatting the text and doubling all the others.
  if (kind == "timeline") {
    return std::string(
        "- \"timeline\": an animated timeline, for a line that moves through dated moments. Every "
        "date MUST be spoken in that scene's own line. \"visual\" is a title of 2-6 words. Also "
        "give \"timeline\": {\"events\": [{\"when\": the date as the line says it (\"1869\", "
        "\"March 2021\", \"day six\"), \"label\": what happened, 2-6 words}], 2-6 events in "
        "order}.");
  }
  if (kind == "figures") return FiguresRuleLine();
  return std::nullopt;
}

// The two counts are of the bible's ids and are used only when the request has a bible that isn't
// blank. The palette decides most of the rest, so a rule for a kind should appear only when that
// kind is allowed; otherwise the model is tempted to use it.
std::string director_system_prompt(const DirectRequest& request, std::size_t locations,
                                   std::size_t characters) {
  const std::vector<std::string>& palette = request.palette;
  const bool cards_only = palette_is_text_only(palette);
  const bool documentary = request.pacing == "documentary";
  // One word feeds the shot count rule, the data graphic rules and the closing paragraph, so the
  // prompt states a single limit throughout.
  const std::string_view hold = documentary ? "seven" : "four";
  // With charts allowed, "a statistic" leaves the card's purposes and numbers are sent to the
  // chart, in line with DataGraphicRules. Without charts, a card is a fitting place for a number.
  const std::string_view card_purpose =
      HoldsText(palette, "chart")
          ? "a bold short claim, a title, or a beat between ideas that lands harder as text than as "
            "another image — never for a line that states numbers, which is a chart's job"
          : "a bold short claim, a statistic, a title, or a beat between ideas that lands harder as "
            "text than as another image";

  std::string out(SHOT_EDITOR_BRIEF);
  out += "\n\n";
  // The text goes in as an argument and not as part of the format string, so braces inside it are
  // printed and not parsed.
  if (std::optional<std::string_view> format = NotBlank(request.format)) {
    out += fmt::format("THIS VIDEO: {}\n\n", *format);
  }
  if (std::optional<std::string_view> bible = NotBlank(request.bible)) {
    out += BibleBlock(request, *bible, locations, characters);
  }
  // Lines follow the palette's order, and a kind listed twice would be described twice.
  std::vector<std::string> lines;
  for (const std::string& kind : palette) {
    if (std::optional<std::string> line = footage_kind_line(kind, cards_only, palette, card_purpose)) {
      lines.push_back(std::move(*line));
    }
  }
  out += "Footage types you may use:\n";
  out += JoinSkippingLeadingEmpty(lines, "\n");
  out += "\n\n";

  // A shot has no end of its own: the next shot's word closes it, which is why the numbers must
  // start at 0 and rise strictly. In a scene of 12 words, shots from 0 and 7 cover words 0 to 6
  // and 7 to 11, with no gap.
  out +=
      "Every word of a scene is numbered. Give each shot a \"from\": the number of the word it "
      "comes on screen at — the word where the line starts to be about what that shot shows. The "
      "first shot of every scene is \"from\": 0, each later shot starts at a later word than the "
      "one before it, and a shot stays on screen until the next shot's word. List the shots in the "
      "order they appear. Start each shot where the line turns: after a comma or a full stop, or "
      "on a word like and, but, which, when, as — never in the middle of a name, a number or a "
      "phrase. ";
  // As an example, a 16-second scene under the four-second limit needs 4 pictures; 2 would leave
  // each on screen for about 8 seconds.
  out += fmt::format(
      "Each scene says how many shots it needs. The lower number is arithmetic, not a suggestion: "
      "no picture may stay on screen longer than about {} seconds, so a scene needing 4 shots "
      "cannot be covered by 2 however strong those 2 are. Return at least the lower number for "
      "every scene, each shot something genuinely different — a new subject, a new moment, a new "
      "part of what the line describes — never the same picture worded twice. ",
      hold);
  out += DataGraphicRules(palette, hold, documentary);
  // The marks come with the scenes in the user message, and this explains how to read them. "card"
  // needs translating, since the footage kind is called "motion-graphic".
  if (HasNonPicture(palette)) {
    out +=
        "A scene marked \"editor: <kind>: <what>\" (several are split by \";\") is where the editor "
        "wants a graphic: it MUST include one shot of each kind showing that (a \"card\" is a "
        "motion-graphic of those words), placed on the words it shows, with pictures around it as "
        "usual. ";
  }
  // The movement is across a picture, so the request's flag has no effect when the palette has
  // none. Transitions below have no such test, because a text card also has to arrive somehow.
  if (request.directMotion && !cards_only) {
    out +=
        "Give each shot a \"motion\": where the eye travels across it, one of in, out, left, right, "
        "up, down. Choose it from the shot itself: push in on a face or a detail, pull out to "
        "reveal a place, track the way the action goes. Use \"still\" ONLY for stock-video, which "
        "is moving footage already; every generated or photographic still must move. ";
  }
  if (request.directTransitions) {
    out +=
        "Give each shot a \"transition\": how it arrives, one of none, fade, slide, slide-right, "
        "rise, zoom. \"none\" is a hard cut and must be the answer for the large majority of shots "
        "— keep the others for a real change of place, subject or time. slide and slide-right "
        "differ only in which side it arrives from; rise climbs in from the bottom. ";
  }
  // The palette test is made here and not inside TextCardRules, which takes the presence of cards
  // for granted.
  if (HoldsText(palette, "motion-graphic")) out += TextCardRules(palette, cards_only);
  if (request.host) out += HostBlock(request.hostPlaces);
  out += "\n\n";

  if (!TrimWhiteSpace(request.imageStyle).empty()) {
    out += fmt::format(
        "The finished video's look is \"{}\" — write ai-image prompts that will suit it, but never "
        "name it or any other style in the prompt itself.\n\n",
        TrimWhiteSpace(request.imageStyle));
  }
  // Placing words and recurring characters concern generated pictures alone. The model must use
  // the exact phrases because, as the text tells it, the camera reads only those.
  if (HoldsText(palette, "ai-image")) {
    out +=
        "LAYOUT: whenever an ai-image shows two or more people or things, its \"visual\" MUST place "
        "each one with these exact words — \"on the left\", \"on the right\", \"in the centre\", "
        "\"in the background\" or \"in the foreground\" — as in \"Napoleon on the left, the crowd "
        "on the right\". Never \"beside\" or \"behind\": the camera moves between the things as "
        "they are said and reads only those words.\n\n";
    out += recurring_characters_block(request.cast);
  }
  // Pacing comes last, followed by the hard limit, given twice because the sentence has two places
  // for it. The limit overrides the call for longer holds on quiet lines.
  out += fmt::format(
      "{} Vary the rhythm like a hand-cut edit: quicker cuts on lists, action and tension, longer "
      "holds on emotional or quiet lines, and never three shots in a row of the same length. No "
      "single shot may stay on screen longer than {} seconds: if a scene runs longer than that, it "
      "must cut, and start the shots at words that leave none of them on screen past {} seconds — "
      "the (Ns) marks in the scene say where each second falls.",
      PacingText(request.pacing), hold, hold);
  return out;
}

}  // namespace rb
