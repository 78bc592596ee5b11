/*
 * Decides scene by scene which graphic to ask for, in three passes over the whole run: try each
 * note on its own scene, offer failed notes to a neighbour, then add automatic charts and figures.
 * The last pass must run in scene order, since its spacing rules look back at the last card and
 * figures placed. The automatic part finds each number's place among the narration's words and
 * judges it by the words around it.
 */
#include "story/editor_notes.h"

#include <algorithm>
#include <array>
#include <map>

#include "core/text.h"
#include "story/figure_subjects.h"
#include "story/note_checks.h"

namespace rb {
namespace {

constexpr std::array<std::string_view, 3> kNoAmountBefore = {"number", "no", "top"};
// Looked for in the two words after the number, so "20 years later" is caught as well as "20
// later".
constexpr std::array<std::string_view, 3> kTimeAfter = {"later", "earlier", "ago"};
constexpr std::array<std::string_view, 4> kComparisons = {"than", "imagine", "versus", "compared"};
// The array size is written out by hand: a number larger than the list would add empty entries
// without a compile error.
constexpr std::array<std::string_view, 41> kPeopleWords = {
    "men",        "women",     "people",     "workers",    "soldiers",  "troops",    "children",
    "kids",       "families",  "engineers",  "artists",    "actors",    "employees", "staff",
    "sailors",    "prisoners", "villagers",  "citizens",   "residents", "survivors", "passengers",
    "miners",     "slaves",    "farmers",    "students",   "scientists", "officers", "commanders",
    "crew",       "guards",    "spies",      "knights",    "warriors",  "persons",   "adults",
    "volunteers", "doctors",   "nurses",     "teachers",   "pilots",    "builders"};

template <std::size_t N>
bool OneOf(const std::array<std::string_view, N>& words, std::string_view token) {
  return std::find(words.begin(), words.end(), token) != words.end();
}

// Joins the narration of up to five scenes before scene i, leaving out i itself: scene 7 gets
// scenes 2 to 6, and scene 0 gets an empty text.
std::string Context(const std::vector<DirectSceneInput>& scenes, std::size_t i) {
  const std::size_t first = i >= 5 ? i - 5 : 0;
  std::string out;
  for (std::size_t j = first; j < i; ++j) {
    if (j > first) out += ' ';
    out += scenes[j].narration;
  }
  return out;
}

}  // namespace

// Takes the first number that passes, not the largest. In "top 10 cities lost 40 ships" the 10 is
// skipped for the word before it and 40 is taken. A phrase that cannot be found among the words is
// accepted without the neighbour checks.
std::optional<std::string> auto_chart_phrase(std::string_view narration) {
  const std::vector<std::string> tokens = tokenize_words(narration);
  for (const NumberMention& mention : number_mentions(narration)) {
    if (mention.value < 3) continue;
    const std::vector<std::string> run = tokenize_words(mention.phrase);
    if (const std::optional<std::size_t> p = find_token_run(tokens, run)) {
      if (*p >= 1 && OneOf(kNoAmountBefore, tokens[*p - 1])) continue;
      const std::size_t after = *p + run.size();
      if ((after < tokens.size() && OneOf(kTimeAfter, tokens[after])) ||
          (after + 1 < tokens.size() && OneOf(kTimeAfter, tokens[after + 1]))) {
        continue;
      }
    }
    return mention.phrase;
  }
  return std::nullopt;
}

// A count of people is enough by itself. Without one, two drawable things are needed, or one
// together with a comparison word such as "than". Only the word right after the number is tested
// for people.
std::optional<FiguresLine> figures_line(std::string_view narration) {
  const std::vector<std::string> tokens = tokenize_words(narration);
  std::optional<std::string> people;
  for (const NumberMention& mention : number_mentions(narration)) {
    const std::vector<std::string> run = tokenize_words(mention.phrase);
    const std::optional<std::size_t> p = find_token_run(tokens, run);
    if (!p) continue;
    const std::size_t after = *p + run.size();
    if (after < tokens.size() && OneOf(kPeopleWords, tokens[after])) {
      people = mention.phrase;
      break;
    }
  }

  // Spaces around each word make the search match whole words only, so a key "cat" would not be
  // found in "cathedral", and keys of several words work too.
  std::string padded = " ";
  for (const std::string& token : tokens) padded += token + " ";
  std::map<std::string_view, std::size_t> first_at;  // figure name -> smallest offset
  for (const FigureSubject& subject : FIGURE_SUBJECTS) {
    const std::size_t at = padded.find(" " + std::string(subject.key) + " ");
    if (at == std::string::npos) continue;
    // Several keys may lead to the same figure name; the earliest offset is kept, so the later
    // sort by offset follows the narration and the first three names win.
    const auto [it, added] = first_at.emplace(subject.name, at);
    if (!added) it->second = std::min(it->second, at);
  }
  std::vector<std::pair<std::size_t, std::string_view>> found;
  for (const auto& [name, at] : first_at) found.emplace_back(at, name);
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  for (std::size_t i = 0; i < found.size() && i < 3; ++i) names.emplace_back(found[i].second);
  const bool comparison = std::any_of(tokens.begin(), tokens.end(), [](const std::string& token) {
    return OneOf(kComparisons, token);
  });

  std::vector<std::string> pieces;
  if (people) {
    if (!names.empty()) pieces.push_back("draw " + JoinSkippingLeadingEmpty(names, ", "));
    pieces.push_back("a group for \"" + *people + "\" with its number on a label");
  } else if (names.size() >= 2 || (names.size() == 1 && comparison)) {
    pieces.push_back("draw " + JoinSkippingLeadingEmpty(names, ", "));
  } else {
    return std::nullopt;
  }
  return FiguresLine{"figures: " + JoinSkippingLeadingEmpty(pieces, "; "), people};
}

std::vector<std::optional<std::string>> editor_lines(const std::vector<DirectSceneInput>& scenes,
                                                     const std::vector<std::string>& palette) {
  const std::size_t n = scenes.size();
  std::vector<std::optional<std::string>> notes(n);
  std::vector<std::string> contexts(n);
  std::vector<std::optional<std::string>> lines(n);
  for (std::size_t i = 0; i < n; ++i) {
    notes[i] = scenes[i].note;
    contexts[i] = Context(scenes, i);
    lines[i] = editor_line_for_note(notes[i], scenes[i].narration, contexts[i], palette);
  }

  // A note that fails on its own scene may fit the scene before or after,
  // when that one has no note of its own; the note then moves there.
  for (std::size_t i = 0; i < n; ++i) {
    if (lines[i] || !notes[i]) continue;
    std::vector<std::size_t> tries;
    if (i >= 1) tries.push_back(i - 1);
    if (i + 1 < n) tries.push_back(i + 1);
    for (const std::size_t j : tries) {
      // A scene with a note of its own takes no other, even if its own note failed. The scene
      // before is tried first, then the one after.
      if (notes[j]) continue;
      std::optional<std::string> line =
          editor_line_for_note(notes[i], scenes[j].narration, contexts[j], palette);
      if (!line) continue;
      lines[j] = std::move(line);
      notes[j] = std::move(notes[i]);
      // A moved-from optional still holds a value, so without the reset this scene would count as
      // having a note and could not receive one from the next scene.
      notes[i].reset();
      break;
    }
  }

  std::optional<std::size_t> last_card;
  std::optional<std::size_t> last_figures;
  for (std::size_t i = 0; i < n; ++i) {
    std::optional<std::string> line = lines[i];
    // With a card at scene 0, cards from notes at 1 and 2 are dropped and one at 3 stays. The
    // scene is then free for an automatic line.
    if (line && note_kind(*line) == "card" && last_card && i - *last_card < 3) line.reset();

    // A plain text and a flag rather than an optional: GCC 12 misreads the
    // optional's state here.
    std::string chart_phrase;
    bool chart = false;
    if (HoldsText(palette, "chart")) {
      if (std::optional<std::string> phrase = auto_chart_phrase(scenes[i].narration)) {
        chart_phrase = std::move(*phrase);
        chart = true;
      }
    }
    std::optional<FiguresLine> figures;
    if (HoldsText(palette, "figures") && !(last_figures && i - *last_figures < 2)) {
      figures = figures_line(scenes[i].narration);
    }
    // The same count would otherwise appear as both chart and figures. Figures win, and nothing is
    // lost: both are added under the same condition, an empty line or room for several shots.
    if (chart && figures && figures->people_count == chart_phrase) chart = false;

    // A second graphic is joined on only when the scene must have more than one shot; with one
    // shot, the first line found stands.
    const bool several = scenes[i].minShots > 1;
    if (chart) {
      const std::string automatic = "chart: the figure \"" + chart_phrase + "\" said here";
      if (!line) {
        line = automatic;
      } else if (note_kind(*line) != "chart" && several) {
        line = *line + "; " + automatic;
      }
    }
    if (figures) {
      bool taken = true;
      if (!line) {
        line = figures->line;
      } else if (several) {
        line = *line + "; " + figures->line;
      } else {
        taken = false;
      }
      // Moves only when the figures were really written, so a rejected line does not block the
      // next scene.
      if (taken) last_figures = i;
    }
    // Searches the whole text, because a card may be followed by joined chart or figures parts.
    if (line && line->find("card:") != std::string::npos) last_card = i;
    lines[i] = std::move(line);
  }
  return lines;
}

}  // namespace rb
