/*
 * Turns a model's reply about a batch of pictures into labelled boxes. The reply is stripped of
 * code fences, parsed, and gathered into a map from picture number to raw candidates; the caller's
 * picture list is then walked in order, and each picture ends up either in the results or among
 * the missed ids. Boxes are converted only in that second pass, because they need the picture's
 * size. Problems are dropped at the smallest level possible: a bad thing costs only itself, a bad
 * entry only its picture.
 */
#include "llm/vision_reply.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "core/text.h"

namespace rb {
namespace {

// The numbers are still in the service's own order and scale here; convert_box gives them meaning.
struct Candidate {
  std::string label;
  std::array<double, 4> numbers{};
};

std::string_view CleanReply(std::string_view reply) {
  constexpr std::string_view kFence = "```";
  // Trimming comes first so that the prefix and suffix tests meet the fences. The json form must
  // go before the bare one, or the word "json" would stay in front of the object and break the
  // parse.
  std::string_view text = TrimWhiteSpace(reply);
  while (text.starts_with("```json")) text.remove_prefix(7);
  while (text.starts_with(kFence)) text.remove_prefix(kFence.size());
  while (text.ends_with(kFence)) text.remove_suffix(kFence.size());
  return TrimWhiteSpace(text);
}

// A missing or malformed list gives no candidates, yet the caller still records the picture as
// answered, so it is reported with no things rather than as missed.
std::vector<Candidate> ReadThings(const Json& element) {
  std::vector<Candidate> candidates;
  auto things = element.find("things");
  if (things == element.end() || !things->is_array()) return candidates;
  for (const Json& thing : *things) {
    if (!thing.is_object()) continue;
    std::string label;
    if (auto it = thing.find("label"); it != thing.end() && it->is_string()) {
      label = std::string(TrimWhiteSpace(it->get_ref<const std::string&>()));
    }
    std::vector<double> numbers;
    if (auto box = thing.find("box_2d"); box != thing.end() && box->is_array()) {
      for (const Json& number : *box) {
        if (number.is_number()) numbers.push_back(number.get<double>());
      }
    }
    if (label.empty() || numbers.size() != 4) continue;
    // Written as a negated range so that a NaN, which fails both comparisons, is refused too.
    if (std::any_of(numbers.begin(), numbers.end(),
                    [](double n) { return !(n >= 0 && n <= 1000); })) {
      continue;
    }
    candidates.push_back(
        Candidate{std::move(label), {numbers[0], numbers[1], numbers[2], numbers[3]}});
  }
  return candidates;
}

}  // namespace

std::optional<std::uint64_t> VisionPictureNumber(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (!value.is_string()) return std::nullopt;
  std::string_view text = TrimWhiteSpace(value.get_ref<const std::string&>());
  // std::from_chars does not accept a plus sign, so one is removed first; the digit test then
  // refuses a second sign.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // Digits beyond 64 bits end here with an out-of-range error.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

std::optional<std::array<float, 4>> convert_box(const std::array<double, 4>& numbers, bool xy_boxes,
                                                std::uint32_t width, std::uint32_t height) {
  // A zero size counts as 1, which keeps the divisions below defined.
  const double w = std::max<std::uint32_t>(width, 1);
  const double h = std::max<std::uint32_t>(height, 1);
  const double longer = std::max(w, h);
  const double shorter = std::min(w, h);
  const auto [a, b, c, d] = numbers;
  double x1, y1, x2, y2;
  if (!xy_boxes) {
    x1 = b / 1000;
    y1 = a / 1000;
    x2 = d / 1000;
    y2 = c / 1000;
  } else {
    // Numbers on the longer side's scale can't go far past shorter/longer along the shorter side.
    // For 384 x 192 the limit is 500 plus 30 of slack: a y of 700 means each side has its own
    // scale, while 250 is read as 250 * 2 / 1000 = 0.5. A square's limit is 1030, never passed,
    // and both formulas agree there.
    const double along_shorter = w < h ? std::max(a, c) : std::max(b, d);
    if (along_shorter > 1000 * shorter / longer + 30) {
      x1 = a / 1000;
      y1 = b / 1000;
      x2 = c / 1000;
      y2 = d / 1000;
    } else {
      x1 = a * (longer / w) / 1000;
      y1 = b * (longer / h) / 1000;
      x2 = c * (longer / w) / 1000;
      y2 = d * (longer / h) / 1000;
    }
  }
  // The slack can push an edge over 1: in that 384 x 192 picture, 520 becomes 1.04.
  x1 = std::clamp(x1, 0.0, 1.0);
  y1 = std::clamp(y1, 0.0, 1.0);
  x2 = std::clamp(x2, 0.0, 1.0);
  y2 = std::clamp(y2, 0.0, 1.0);
  // Swapped corners give a negative difference, so they are dropped here as well.
  if (y2 - y1 < 0.005 || x2 - x1 < 0.005) return std::nullopt;
  return std::array<float, 4>{static_cast<float>(x1), static_cast<float>(y1),
                              static_cast<float>(x2), static_cast<float>(y2)};
}

VisionReading read_vision_reply(std::string_view reply, const std::vector<VisionPicture>& pictures,
                                bool xy_boxes) {
  std::map<std::uint64_t, std::vector<Candidate>> found;
  if (Result<Json> parsed = ParseJson(CleanReply(reply)); parsed && parsed->is_object()) {
    auto listed = parsed->find("pictures");
    if (listed != parsed->end() && listed->is_array()) {
      for (const Json& element : *listed) {
        if (!element.is_object()) continue;
        auto n = element.find("n");
        if (n == element.end()) continue;
        const std::optional<std::uint64_t> number = VisionPictureNumber(*n);
        if (!number) continue;
        // When a number is repeated, the last entry replaces the earlier ones.
        found[*number] = ReadThings(element);
      }
    }
  }
  VisionReading reading;
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    const VisionPicture& picture = pictures[i];
    // Picture numbers are zero-based positions in the batch; numbers past its end are never looked
    // up.
    auto entry = found.find(i);
    if (entry == found.end()) {
      reading.missed.push_back(picture.id);
      continue;
    }
    VisionResult result{picture.id, picture.width, picture.height, {}};
    for (const Candidate& candidate : entry->second) {
      if (auto box = convert_box(candidate.numbers, xy_boxes, picture.width, picture.height)) {
        result.things.push_back(FoundThing{candidate.label, *box});
      }
    }
    reading.results.push_back(std::move(result));
  }
  return reading;
}

Json VisionResultsJson(const std::vector<VisionResult>& results) {
  Json out = Json::array();
  for (const VisionResult& result : results) {
    // The array is written even when empty, so every entry has the same four keys.
    Json things = Json::array();
    for (const FoundThing& thing : result.things) {
      Json box = Json::array();
      for (const float edge : thing.box) box.push_back(JsonF32(edge));
      things.push_back(Json{{"label", thing.label}, {"box", std::move(box)}});
    }
    Json entry = Json::object();
    entry["id"] = result.id;
    entry["width"] = result.width;
    entry["height"] = result.height;
    entry["things"] = std::move(things);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace rb
