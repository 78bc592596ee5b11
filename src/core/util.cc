/*
 * Turns values into text and takes text apart: model options and JSON scalars, words, file names,
 * media kinds and URL encoding. The file helpers chain: file_extension_lower takes its name from
 * final_path_component, and its result has the form media_kind_for_ext expects. The two word
 * splitters share one scanner and differ in which characters part words, while the two URL
 * encoders share one byte encoder and differ in how they treat spaces and dot segments.
 */
#include "core/util.h"

#include <array>
#include <cmath>
#include <limits>

#include "core/text.h"

namespace rb {

ModelOption model_option(std::string_view id, std::string_view label,
                         std::string_view description) {
  return ModelOption{std::string(id), std::string(label), std::string(description), 0,
                     std::nullopt};
}

Json model_options_to_json(std::vector<ModelOption> options) {
  Json out = Json::array();
  for (ModelOption& option : options) {
    Json item = Json::object();
    item["id"] = std::move(option.id);
    item["label"] = std::move(option.label);
    item["description"] = std::move(option.description);
    // Zero, the value model_option sets, leaves the key out, whereas a cost that is set but not
    // finite is written as null, because JSON has no infinity or NaN.
    if (option.max_refs != 0) item["maxRefs"] = option.max_refs;
    if (option.cost_per_1k) {
      const float cost = *option.cost_per_1k;
      item["costPer1k"] = std::isfinite(cost) ? JsonF32(cost) : Json(nullptr);
    }
    out.push_back(std::move(item));
  }
  return out;
}

std::optional<std::string> json_value_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Goes before the is_number_integer test, which in nlohmann::json holds for unsigned values too.
  // Values above 9223372036854775807 give none here; fractions, booleans and null do so at the
  // end.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return std::to_string(n);
  }
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  return std::nullopt;
}

namespace {

template <typename Parts>
std::vector<std::string_view> SplitWhere(std::string_view text, Parts parts) {
  std::vector<std::string_view> words;
  // npos means the scan stands between words, so runs of separators and those at either end yield
  // no empty words: "a  bc" gives "a" and "bc". The views point into text.
  std::size_t word_start = std::string_view::npos;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    // An invalid sequence decodes to U+FFFD, which is not white space: its
    // bytes stay in their word.
    if (parts(NextChar(text, i))) {
      if (word_start != std::string_view::npos) {
        words.push_back(text.substr(word_start, start - word_start));
        word_start = std::string_view::npos;
      }
    } else if (word_start == std::string_view::npos) {
      word_start = start;
    }
  }
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

}  // namespace

std::vector<std::string_view> split_words(std::string_view text) {
  return SplitWhere(text, IsUnicodeWhiteSpace);
}

std::vector<std::string_view> split_written_words(std::string_view text) {
  return SplitWhere(text, [](char32_t c) {
    // The three excepted characters are no-break spaces, so a number and its unit joined by U+00A0
    // stay one word.
    return IsUnicodeWhiteSpace(c) && c != 0x00A0 && c != 0x2007 && c != 0x202F;
  });
}

std::optional<std::string> final_path_component(const std::filesystem::path& path) {
  // The final component as a path library that drops trailing separators and
  // "." components sees it: "a/b.txt/" and "a/b.txt/." both end in "b.txt".
  std::string name;
  bool has_name = false;
  for (const std::filesystem::path& part : path) {
    const std::string& text = part.native();
    if (text.empty() || (text == "." && has_name)) continue;
    name = text;
    // A root alone counts as no name, so "/" gives none; a component after it sets the flag.
    has_name = text != "/";
  }
  if (!has_name || name == "." || name == "..") return std::nullopt;
  return name;
}

std::string file_extension_lower(const std::filesystem::path& path) {
  const std::optional<std::string> final_name = final_path_component(path);
  if (!final_name) return "";
  const std::string& name = *final_name;
  const auto dot = name.rfind('.');
  // A dot in first place marks a hidden name, not an extension: ".profile" gives "", while
  // "a.tar.GZ" gives "gz".
  if (dot == std::string::npos || dot == 0) return "";
  const std::string ext = name.substr(dot + 1);
  if (!IsValidUtf8(ext)) return "";
  return AsciiLower(ext);
}

std::optional<std::string_view> media_kind_for_ext(std::string_view ext) {
  struct Kind {
    std::string_view kind;
    // Each row fills the six places. A shorter row would leave empty entries, and these would
    // match the "" that file_extension_lower returns for a name without an extension.
    std::array<std::string_view, 6> extensions;
  };
  static constexpr Kind kKinds[] = {
      {"image", {"jpg", "jpeg", "png", "webp", "bmp", "gif"}},
      {"video", {"mp4", "webm", "mov", "mkv", "avi", "m4v"}},
      {"audio", {"mp3", "wav", "m4a", "aac", "ogg", "flac"}},
  };
  for (const Kind& kind : kKinds) {
    for (std::string_view candidate : kind.extensions) {
      if (candidate == ext) return kind.kind;
    }
  }
  return std::nullopt;
}

namespace {

// RFC 3986 unreserved bytes as they are, a space as `space` when given, every
// other byte %XX.
std::string PercentEncode(std::string_view text, std::optional<char> space) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Unsigned, since a negative char would make b >> 4 index outside kHex; the bytes C3 A9 come
    // out as %C3%A9.
    const auto b = static_cast<unsigned char>(ch);
    const bool unreserved = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                            (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' ||
                            b == '~';
    if (unreserved) {
      out += ch;
    } else if (b == ' ' && space) {
      out += *space;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

}  // namespace

std::string encode_url_path_segment(std::string_view segment) {
  // libcurl folds "." and ".." segments away; written encoded they stay.
  if (segment == ".") return "%2E";
  if (segment == "..") return "%2E%2E";
  return PercentEncode(segment, std::nullopt);
}

// A literal plus is percent-encoded, so it stays distinct from a space: "a b+c" becomes "a+b%2Bc".
std::string form_urlencode(std::string_view text) { return PercentEncode(text, '+'); }

}  // namespace rb
