// Small pieces several subsystems share: the model-picker record and its JSON
// form, reading a JSON value as text, splitting text into words, the media
// kind of a file by its extension and form encoding for query strings.
// Thread-safe: everything here is stateless.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace rb {

// One model or size offered in a picker.
struct ModelOption {
  std::string id;           // sent back when the user picks it
  std::string label;        // the name shown
  std::string description;  // one line of explanation
  std::uint32_t max_refs = 0;           // most reference pictures taken; 0: not stated
  std::optional<float> cost_per_1k;     // price per thousand; none: not stated
};

// Owned copies of the three texts, maxRefs 0 and no price.
ModelOption model_option(std::string_view id, std::string_view label,
                         std::string_view description);

// A JSON array, one object per option in list order: "id", "label",
// "description", then "maxRefs" when not 0, then "costPer1k" when a price is
// given (the shortest text of the float, null when it is not finite).
Json model_options_to_json(std::vector<ModelOption> options);

// A string as itself, an integer that fits in 64 signed bits as its decimal
// digits; none for anything else.
std::optional<std::string> json_value_text(const Json& value);

// The maximal runs of characters without Unicode White_Space, in order; the
// slices point into `text`. Bytes that are not valid UTF-8 count as part of a
// word.
std::vector<std::string_view> split_words(std::string_view text);
// The same, except that a no-break space (U+00A0, U+2007, U+202F) holds its
// neighbours in one word, as the writer meant: "pas\u00a0:" is one word.
std::vector<std::string_view> split_written_words(std::string_view text);

// The final component of a path, trailing separators and "." components
// ignored ("notes/" and "notes/." give "notes"); none when there is no such
// component or it is "..".
std::optional<std::string> final_path_component(const std::filesystem::path& path);

// The extension of the final component (after its last '.'; a name that only
// begins with '.' has none), ASCII letters lower-cased; the empty text when
// there is none or it is not valid UTF-8.
std::string file_extension_lower(const std::filesystem::path& path);

// "image", "video" or "audio" for a lower-case extension without the point;
// none for anything else.
std::optional<std::string_view> media_kind_for_ext(std::string_view ext);

// Form encoding of the UTF-8 bytes: ASCII letters, digits and "-._~" stay, a
// space becomes '+', every other byte "%XX" (upper-case hex).
std::string form_urlencode(std::string_view text);
// One path segment of a URL: RFC 3986 unreserved bytes stay, every other byte
// becomes %XX, and a segment that is only "." or ".." is written %2E / %2E%2E
// so no client folds it away as a dot segment. "a b/c" -> "a%20b%2Fc".
std::string encode_url_path_segment(std::string_view segment);

}  // namespace rb
