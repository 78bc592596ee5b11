/*
 * Wraps a scene in one of three wordings and puts the reference sentences in front. A label entry
 * without text decides first and points the prompt at the sample picture; failing that, a style
 * text that is not blank is used, and last the style id. The id is reduced to a key and looked up
 * in a table that is parsed on first use and then kept. The table's rows are views into the
 * embedded text, so a preset's words are copied only when a prompt is formatted.
 */
#include "visuals/prompt.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "core/text.h"
#include "core/util.h"
#include "visuals/presets_data.h"

namespace rb {
namespace {

// A matched preset is the one wording that does not add this, because its suffix brings its own.
constexpr std::string_view kNoText = "NO TEXT, no words, no writing, no captions, no labels.";

// Cuts each row at its first two tabs; a further tab would stay inside the suffix. A last line
// without a line break is still read, since substr with npos takes the rest.
std::vector<StylePreset> ReadPresets() {
  std::vector<StylePreset> rows;
  std::string_view data = StylePresetsTsv();
  while (!data.empty()) {
    const std::size_t end = data.find('\n');
    std::string_view line = data.substr(0, end);
    data = end == std::string_view::npos ? std::string_view() : data.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t tab1 = line.find('\t');
    // A missing first tab is carried over as npos, so the single check below catches rows with no
    // tab and rows with one.
    const std::size_t tab2 = tab1 == std::string_view::npos ? tab1 : line.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) {
      // The data is compiled in: a broken row is a build mistake.
      std::fprintf(stderr, "presets.tsv: malformed row: %.*s\n", static_cast<int>(line.size()),
                   line.data());
      std::abort();
    }
    rows.push_back({line.substr(0, tab1), line.substr(tab1 + 1, tab2 - tab1 - 1),
                    line.substr(tab2 + 1)});
  }
  return rows;
}

// The second argument is a set of characters, not an ending: "ink. ;" trimmed with ". ;" gives
// "ink".
std::string_view TrimTrailing(std::string_view text, std::string_view chars) {
  while (!text.empty() && chars.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

std::string JoinWithAnd(const std::vector<std::string>& items) {
  if (items.empty()) return {};
  std::string out = items.front();
  for (std::size_t i = 1; i < items.size(); ++i) {
    out += (i + 1 == items.size()) ? " and " : ", ";
    out += items[i];
  }
  return out;
}

// Case 2: the user's own style text, already known to hold more than white
// space.
std::string StyleTextPrompt(std::string_view scene, std::string_view style_text) {
  // Runs of white space, line breaks included, become one space. The split below relies on it: a
  // semicolon followed by a line break turns into "; " and is found.
  std::string joined;
  for (std::string_view word : split_words(style_text)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  // Cut first and trimmed second, so a cut that lands on a separator leaves none dangling, and the
  // full stop added at the end is not doubled. The limit counts code points, not bytes.
  const std::string cleaned(TrimTrailing(FirstCodePoints(joined, 2500), ". ;"));
  std::vector<std::string> pieces;
  std::string_view rest = cleaned;
  // Only a semicolon with a space after it separates pieces; "a;b" stays whole. Blank pieces are
  // dropped.
  for (;;) {
    const std::size_t at = rest.find("; ");
    std::string_view piece = TrimWhiteSpace(rest.substr(0, at));
    if (!piece.empty()) pieces.emplace_back(piece);
    if (at == std::string_view::npos) break;
    rest = rest.substr(at + 2);
  }
  std::string subject(scene);
  std::string style_part = cleaned;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // Only the comparison is lower-cased; the value is taken from the original piece, 7 being the
    // length of "medium:".
    if (!AsciiLower(pieces[i]).starts_with("medium:")) continue;
    std::string_view value = TrimTrailing(TrimWhiteSpace(std::string_view(pieces[i]).substr(7)), ". ");
    const std::size_t comma = value.find(',');
    const std::string_view head = TrimWhiteSpace(value.substr(0, comma));
    const std::string_view remainder =
        comma == std::string_view::npos ? std::string_view() : TrimWhiteSpace(value.substr(comma + 1));
    // The medium moves into the subject. For the scene "a harbour", "Medium: oil painting, thick
    // strokes; soft light" gives the subject "oil painting of a harbour" and the style "Medium:
    // thick strokes; soft light". With nothing before the comma, subject and style stay as they
    // were.
    if (!head.empty()) {
      subject = fmt::format("{} of {}", head, scene);
      std::vector<std::string> kept;
      for (std::size_t j = 0; j < pieces.size(); ++j) {
        if (j != i) {
          kept.push_back(pieces[j]);
        } else if (!remainder.empty()) {
          kept.push_back(fmt::format("Medium: {}", remainder));
        }
      }
      style_part.clear();
      for (const std::string& piece : kept) {
        if (!style_part.empty()) style_part += "; ";
        style_part += piece;
      }
    }
    break;  // only the first medium piece counts
  }
  // Empty when the medium was the only piece and had no remainder, or when the text held nothing
  // but separators; the "Visual style" sentence would then have no content.
  if (style_part.empty()) return fmt::format("{}. {}", subject, kNoText);
  return fmt::format("{}. {} Visual style: {}.", subject, kNoText, style_part);
}

// Case 3: a preset, a custom style or an unmatched one.
std::string PresetPrompt(std::string_view scene, std::string_view style_id) {
  if (!style_id.empty()) {
    // The look-up ignores case and punctuation, so "Pop-Art" and "pop art" reach the same row. It
    // comes before the "custom" test, which reads the raw id and is case-sensitive.
    if (auto preset = find_style_preset(style_key(style_id))) {
      return fmt::format("{}{}{}", preset->prefix, scene, preset->suffix);
    }
    if (style_id.size() >= 6 && style_id.starts_with("custom")) {
      return fmt::format(
          "High-quality detailed image of {}. Professional lighting, detailed composition, vivid "
          "colors. {}",
          scene, kNoText);
    }
  }
  std::string shown(style_id);
  for (char& c : shown) {
    if (c == '-') c = ' ';
  }
  return fmt::format(
      "{} style: high-quality detailed image of {}. Professional lighting, detailed composition, "
      "vivid colors. {}",
      shown, scene, kNoText);
}

// Pictures are numbered from 1 in sending order, and equal labels share one sentence. The labels
// {"the girl", none, "the girl"} give "Reference images 1 and 3 show the girl" and name image 2 as
// the style sample.
std::string ReferenceSentences(const ReferenceLabels& labels) {
  std::vector<std::size_t> style_numbers;
  std::vector<std::pair<std::string, std::vector<std::size_t>>> groups;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const std::size_t number = i + 1;
    if (!labels[i]) {
      style_numbers.push_back(number);
      continue;
    }
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const auto& g) { return g.first == *labels[i]; });
    if (group == groups.end()) {
      groups.push_back({*labels[i], {number}});
    } else {
      group->second.push_back(number);
    }
  }
  // Ties the people to the sample pictures if there are some, otherwise to the style wording,
  // which build_image_prompt places after these sentences.
  const std::string art_style =
      style_numbers.empty()
          ? std::string("the art style described below")
          : fmt::format("the art style of reference image {}", number_list_text(style_numbers));
  std::vector<std::string> sentences;
  for (const auto& [label, numbers] : groups) {
    const std::string lead = numbers.size() == 1
                                 ? fmt::format("Reference image {} shows", numbers.front())
                                 : fmt::format("Reference images {} show", number_list_text(numbers));
    sentences.push_back(fmt::format(
        "{0} {1}. Keep {1} recognisable: the same face shape, features, hairstyle, hair colour, "
        "skin tone and build, and the same clothes unless the description changes them. Draw {1} "
        "in {2}, not as a copy of the photo.",
        lead, label, art_style));
  }
  if (!style_numbers.empty()) {
    const std::string lead = style_numbers.size() == 1
                                 ? fmt::format("Reference image {} is", style_numbers.front())
                                 : fmt::format("Reference images {} are", number_list_text(style_numbers));
    sentences.push_back(fmt::format(
        "{} a style sample only: match its medium, line work, shading, colour palette, lighting "
        "and texture. Do not copy any person, face, character, object, text or layout from it; "
        "what the picture shows comes only from the description.",
        lead));
  }
  // No groups means style samples only, as the caller skips an empty label list.
  if (groups.empty()) {
    sentences.emplace_back("Include only the people the description itself asks for.");
  } else {
    std::vector<std::string> names;
    for (const auto& group : groups) names.push_back(group.first);
    sentences.push_back(fmt::format(
        "Anyone else in the picture is a different person and must not share {}'s face.",
        JoinWithAnd(names)));
  }
  std::string out;
  for (const std::string& sentence : sentences) {
    if (!out.empty()) out += ' ';
    out += sentence;
  }
  return out;
}

}  // namespace

// The static is initialised once even when several threads call first, and the vector is not
// changed afterwards, so the returned span and its views stay valid.
std::span<const StylePreset> style_presets() {
  static const std::vector<StylePreset> presets = ReadPresets();
  return presets;
}

// Characters outside ASCII are dropped, not converted, so an id made only of them gives an empty
// key.
std::string style_key(std::string_view style_id) {
  std::string key;
  for (char c : style_id) {
    if (IsAsciiAlnum(c)) key += AsciiLower(c);
  }
  return key;
}

std::optional<StylePreset> find_style_preset(std::string_view key) {
  for (const StylePreset& preset : style_presets()) {
    if (preset.id == key) return preset;
  }
  return std::nullopt;
}

std::string number_list_text(std::span<const std::size_t> numbers) {
  std::vector<std::string> items;
  for (std::size_t n : numbers) items.push_back(std::to_string(n));
  return JoinWithAnd(items);
}

std::string build_image_prompt(std::string_view scene_description, std::string_view image_style,
                               const std::optional<std::string>& style_prompt,
                               const ReferenceLabels& labels) {
  std::string base;
  const bool style_sample =
      std::any_of(labels.begin(), labels.end(), [](const auto& label) { return !label; });
  if (style_sample) {
    base = fmt::format(
        "{}. Match the style reference exactly: the same medium, line work, shading, colour "
        "palette, lighting and finish, for the people and the background alike. {}",
        scene_description, kNoText);
  } else if (style_prompt && !TrimWhiteSpace(*style_prompt).empty()) {
    base = StyleTextPrompt(scene_description, *style_prompt);
  } else {
    base = PresetPrompt(scene_description, image_style);
  }
  if (labels.empty()) return base;
  // The order matters: without a style sample the sentences speak of "the art style described
  // below", which is the base text.
  return ReferenceSentences(labels) + " " + base;
}

}  // namespace rb
