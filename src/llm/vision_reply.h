// Reading one vision model reply into results for the pictures of one batch:
// its own fence cleaning (not the writing tools' extraction), picture numbers
// read strictly, things kept only with a label and four numbers 0..1000, and
// boxes converted to fractions of the picture in both forms the services use.
// Pure: no chat, no files. Thread-safe: stateless.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace rb {

struct VisionPicture {
  std::string id;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct FoundThing {
  std::string label;
  std::array<float, 4> box{};  // x1, y1, x2, y2 as fractions of the picture
};

struct VisionResult {
  std::string id;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<FoundThing> things;
};

struct VisionReading {
  std::vector<VisionResult> results;
  std::vector<std::string> missed;
};

// Never fails: an unreadable reply misses every picture of the batch.
VisionReading read_vision_reply(std::string_view reply, const std::vector<VisionPicture>& pictures,
                                bool xy_boxes);

// A box of four numbers on the 0..1000 scale as fractions of a w x h picture;
// none when it is thinner than 0.005 either way. `xy_boxes`: [x1,y1,x2,y2],
// possibly measured on the longer side's scale; else [ymin,xmin,ymax,xmax].
std::optional<std::array<float, 4>> convert_box(const std::array<double, 4>& numbers, bool xy_boxes,
                                                std::uint32_t width, std::uint32_t height);

// A picture number: a JSON integer >= 0, or a text that, trimmed, is an
// optional '+' and digits fitting 64 bits.
std::optional<std::uint64_t> VisionPictureNumber(const Json& value);

// The answer's "results" entries.
Json VisionResultsJson(const std::vector<VisionResult>& results);

}  // namespace rb
