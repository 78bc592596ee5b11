/*
 * Fixes the wording that image prompts are made of, from the preset table and the normalised style
 * key up to the finished prompt. The table is compared with tab-separated data files and then held
 * to common rules of construction, which also cover the suffixes that are not quoted in full. The
 * prompt cases take the photorealistic suffix from that same table and build the other long
 * sentences with small helpers.
 */
#include "visuals/prompt.h"

#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace rb {
namespace {

constexpr std::string_view kNoText = "NO TEXT, no words, no writing, no captions, no labels.";
// Differs from kNoText by "no numbers" in the middle, so neither sentence is an ending of the
// other and ends_with can tell them apart.
constexpr std::string_view kNoNumbers =
    "NO TEXT, no words, no numbers, no writing, no captions, no labels.";

// Splits at the first tab only and skips lines without one. A file that cannot be opened gives an
// empty list, which is why callers assert the size before using the rows.
std::vector<std::pair<std::string, std::string>> ReadPairs(const std::string& name) {
  std::vector<std::pair<std::string, std::string>> rows;
  std::ifstream in(std::string(RB_TEST_DATA_DIR) + "/" + name);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    rows.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  return rows;
}

// Starts at 1 for the first sentence and searches from position 2 to pass the leading mark. For ".
// A. B. C." it finds marks at 3 and 6 and returns 3; the last full stop has no space after it and
// adds nothing.
std::size_t CountSentences(std::string_view suffix) {
  // After the leading ". ", sentences are separated by ". ".
  std::size_t count = 1;
  for (std::size_t at = suffix.find(". ", 2); at != std::string_view::npos;
       at = suffix.find(". ", at + 2)) {
    ++count;
  }
  return count;
}

TEST(StylePresets, TableMatchesTheFixedIdsPrefixesAndQuotedSuffixes) {
  const auto golden = ReadPairs("preset_prefixes.tsv");
  ASSERT_EQ(golden.size(), 112u);
  const auto presets = style_presets();
  ASSERT_EQ(presets.size(), 112u);
  std::set<std::string_view> ids;
  // Rows are paired by position, so the order of the table is fixed too. The size checks above
  // must stop the test first, or golden[i] could run past the end.
  for (std::size_t i = 0; i < presets.size(); ++i) {
    SCOPED_TRACE(golden[i].first);
    EXPECT_EQ(presets[i].id, golden[i].first);
    EXPECT_EQ(presets[i].prefix, golden[i].second);
    EXPECT_TRUE(ids.insert(presets[i].id).second);
    EXPECT_GE(presets[i].id.size(), 3u);
    EXPECT_LE(presets[i].id.size(), 25u);
    // An id must already be in the form style_key produces, or a normalised spelling could not
    // equal it.
    EXPECT_EQ(style_key(presets[i].id), presets[i].id);
  }
  const auto quoted = ReadPairs("preset_quoted_suffixes.tsv");
  ASSERT_EQ(quoted.size(), 11u);
  for (const auto& [id, suffix] : quoted) {
    SCOPED_TRACE(id);
    auto preset = find_style_preset(id);
    ASSERT_TRUE(preset);
    EXPECT_EQ(preset->suffix, suffix);
  }
}

TEST(StylePresets, EverySuffixIsBuiltTheSameWay) {
  const std::set<std::string_view> numbers = {"datavisualization", "educationaldiagram",
                                              "hardwareexplainercartoon", "minimalistinfographic",
                                              "moneymathcartoon"};
  for (const StylePreset& preset : style_presets()) {
    SCOPED_TRACE(std::string(preset.id));
    const std::string_view suffix = preset.suffix;
    EXPECT_TRUE(suffix.starts_with(". "));
    EXPECT_GE(suffix.size(), 263u);
    EXPECT_LE(suffix.size(), 515u);
    const std::string_view no_text = numbers.contains(preset.id) ? kNoNumbers : kNoText;
    EXPECT_TRUE(suffix.ends_with(std::string(" ") + std::string(no_text)));
    // The first NO TEXT must be the start of the closing sentence, which rules out an earlier one
    // in the look's own text.
    EXPECT_EQ(suffix.find("NO TEXT"), suffix.size() - no_text.size());
    const std::size_t sentences = preset.id == "creatorvlogphotoreal" ? 4
                                  : preset.id == "pencilwashmetaphor" ? 6
                                                                      : 5;
    // The look's sentences and the no-text sentence.
    EXPECT_EQ(CountSentences(suffix), sentences + 1);
    // The scene description is put straight after the prefix, so the prefix has to end in a word
    // that leads into it, with its space.
    const bool into = preset.prefix.ends_with("of ") || preset.prefix.ends_with("evoking ") ||
                      preset.prefix.ends_with("inspired by ");
    EXPECT_TRUE(into);
  }
}

// Only ASCII letters and digits survive: ë in Zoë is dropped, not turned into e.
TEST(StyleKey, KeepsLettersAndDigitsLowerCased) {
  const std::pair<const char*, const char*> rows[] = {
      {"Sketchbook stick-figures", "sketchbookstickfigures"},
      {"sketchbook_stick_figures", "sketchbookstickfigures"},
      {"Photo-Realistic", "photorealistic"},
      {"photo realistic!", "photorealistic"},
      {"3D Render", "3drender"},
      {"Zoë", "zo"},
      {"", ""},
  };
  for (const auto& [in, out] : rows) {
    SCOPED_TRACE(in);
    EXPECT_EQ(style_key(in), out);
  }
}

TEST(NumberListText, JoinsWithAnd) {
  const std::pair<std::vector<std::size_t>, const char*> rows[] = {
      {{}, ""}, {{3}, "3"}, {{1, 3}, "1 and 3"}, {{1, 2, 4}, "1, 2 and 4"}, {{1, 2, 3, 4}, "1, 2, 3 and 4"},
  };
  for (const auto& [numbers, text] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(number_list_text(numbers), text);
  }
}

// With a style sample among the references this replaces the preset's prefix and suffix, and any
// style text is left out as well, so the picture alone sets the look.
const std::string kStyleSampleBase =
    "A fox. Match the style reference exactly: the same medium, line work, shading, colour "
    "palette, lighting and finish, for the people and the background alike. NO TEXT, no words, "
    "no writing, no captions, no labels.";

// The lead brings the picture numbers and the verb, and the style says where the look comes from:
// a sample picture if there is one, otherwise the description below.
std::string Keep(const std::string& lead, const std::string& label, const std::string& style) {
  return lead + " " + label + ". Keep " + label +
         " recognisable: the same face shape, features, hairstyle, hair colour, skin tone and "
         "build, and the same clothes unless the description changes them. Draw " +
         label + " in " + style + ", not as a copy of the photo.";
}

std::string Sample(const std::string& lead) {
  return lead +
         " a style sample only: match its medium, line work, shading, colour palette, lighting and "
         "texture. Do not copy any person, face, character, object, text or layout from it; what "
         "the picture shows comes only from the description.";
}

TEST(BuildImagePrompt, Cases) {
  const std::string photo(find_style_preset("photorealistic")->suffix);
  const std::string no_text(kNoText);
  // The cut falls near the space and full stop after the 2499 letters and loses "more". Marks left
  // at the new end are trimmed afterwards, so the prompt shows the letters and a single full stop.
  // Trimming before the cut would find only "more" at the end and remove nothing.
  const std::string long_style = std::string(2499, 'x') + " .more";
  // In labels the position gives the picture number, counted from 1. A text names a person and
  // nullopt marks a style sample.
  struct Row {
    const char* name;
    std::string style_id;
    std::optional<std::string> style_text;
    ReferenceLabels labels;
    std::string prompt;
  };
  // Blank style text, even with an ideographic space, counts as unset and runs the preset. Text of
  // full stops counts as set although nothing of it remains, so the anime preset is still
  // bypassed. A leading Medium is split at its first comma: "watercolour, soft washes" puts
  // watercolour before the scene and leaves "Medium: soft washes" in the visual style.
  const Row rows[] = {
      {"preset through a messy id", "Photo-Realistic", std::nullopt, {},
       "Photorealistic photograph of A fox" + photo},
      {"blank style text runs the preset", "photo realistic!", std::string(" \t\u3000"), {},
       "Photorealistic photograph of A fox" + photo},
      {"custom", "custom-7f3a", std::nullopt, {},
       "High-quality detailed image of A fox. Professional lighting, detailed composition, vivid "
       "colors. " + no_text},
      {"capital custom is unmatched", "Custom look", std::nullopt, {},
       "Custom look style: high-quality detailed image of A fox. Professional lighting, detailed "
       "composition, vivid colors. " + no_text},
      {"unmatched with dashes", "neon-noir", std::nullopt, {},
       "neon noir style: high-quality detailed image of A fox. Professional lighting, detailed "
       "composition, vivid colors. " + no_text},
      {"empty id", "", std::nullopt, {},
       " style: high-quality detailed image of A fox. Professional lighting, detailed "
       "composition, vivid colors. " + no_text},
      {"medium with remainder", "anime", std::string("Medium: watercolour, soft washes; Palette: pastel blue."), {},
       "watercolour of A fox. " + no_text + " Visual style: Medium: soft washes; Palette: pastel blue."},
      {"medium alone", "anime", std::string("Medium: charcoal"), {}, "charcoal of A fox. " + no_text},
      {"medium any case, second untouched", "", std::string("mEdIuM:  ink , wet.  ; Light: low;  medium: oil"), {},
       "ink of A fox. " + no_text + " Visual style: Medium: wet; Light: low; medium: oil."},
      {"empty medium head", "", std::string("Medium: , loose"), {},
       "A fox. " + no_text + " Visual style: Medium: , loose."},
      {"three full stops", "anime", std::string("..."), {}, "A fox. " + no_text},
      {"words joined", "", std::string("  soft \n\t light  "), {},
       "A fox. " + no_text + " Visual style: soft light."},
      {"cut before the trailing marks", "", long_style, {},
       "A fox. " + no_text + " Visual style: " + std::string(2499, 'x') + "."},
      {"one style sample", "anime", std::string("Medium: oil"), {std::nullopt},
       Sample("Reference image 1 is") + " Include only the people the description itself asks "
       "for. " + kStyleSampleBase},
      {"groups and samples", "anime", std::nullopt,
       {std::string("Anna"), std::nullopt, std::string("Anna"), std::string("Ben")},
       Keep("Reference images 1 and 3 show", "Anna", "the art style of reference image 2") + " " +
           Keep("Reference image 4 shows", "Ben", "the art style of reference image 2") + " " +
           Sample("Reference image 2 is") +
           " Anyone else in the picture is a different person and must not share Anna and Ben's "
           "face. " + kStyleSampleBase},
      {"labels by exact text", "photorealistic", std::nullopt,
       {std::string("anna"), std::string("Anna"), std::string("Carl")},
       Keep("Reference image 1 shows", "anna", "the art style described below") + " " +
           Keep("Reference image 2 shows", "Anna", "the art style described below") + " " +
           Keep("Reference image 3 shows", "Carl", "the art style described below") +
           " Anyone else in the picture is a different person and must not share anna, Anna and "
           "Carl's face. Photorealistic photograph of A fox" + photo},
      {"two samples", "x", std::nullopt, {std::nullopt, std::nullopt},
       Sample("Reference images 1 and 2 are") +
           " Include only the people the description itself asks for. " + kStyleSampleBase},
  };
  // Equal labels share one sentence, as Anna does for pictures 1 and 3, but anna and Anna stay two
  // people. People come before samples, whatever their order in the list. The closing rule depends
  // on whether anyone is named: others must not share the named faces, or only people from the
  // description may appear.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(build_image_prompt("A fox", row.style_id, row.style_text, row.labels), row.prompt);
  }
}

}  // namespace
}  // namespace rb
