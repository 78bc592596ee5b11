// The text prompt of a scene picture: the scene description wrapped in one of
// the 112 style presets, the user's own style text or a plain fallback, with
// the sentences that tell the image model how to use the reference pictures
// sent along. Pure: no files, no network, no state. Thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rb {

struct StylePreset {
  std::string_view id;      // a style key, 3 to 25 lower-case letters and digits
  std::string_view prefix;  // leads into the subject ("... of ")
  std::string_view suffix;  // ". " and the look, ending in the no-text sentence
};

// The 112 presets in table order, read once from the embedded data.
std::span<const StylePreset> style_presets();

// The ASCII letters and digits of a style id, letters lower-cased.
std::string style_key(std::string_view style_id);

// The preset whose id equals `key` exactly; none otherwise.
std::optional<StylePreset> find_style_preset(std::string_view key);

// "", "1", "1 and 2", "1, 2 and 4".
std::string number_list_text(std::span<const std::size_t> numbers);

// One entry per reference picture sent, in sending order: its label, or none
// for a picture that is only a style sample.
using ReferenceLabels = std::vector<std::optional<std::string>>;

// The prompt for a scene description, a style id and the user's optional
// style text. Never fails.
std::string build_image_prompt(std::string_view scene_description, std::string_view image_style,
                               const std::optional<std::string>& style_prompt,
                               const ReferenceLabels& labels);

}  // namespace rb
