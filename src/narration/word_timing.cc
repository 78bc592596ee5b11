/*
 * Turns JSON word objects into WordTiming records and back. Reading an array hands each element to
 * the single-object reader, which needs a text and two whole-number times; a fault in one element
 * drops that element alone.
 */
#include "narration/word_timing.h"

#include <cstdint>

namespace rb {
namespace {

std::optional<std::uint64_t> WholeMs(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // Unsigned values are tested first because is_number_integer is true for them too: one above
  // 2^63-1 read as a signed integer would turn negative and be refused.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace

std::optional<WordTiming> read_word_timing(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto word = value.find("word");
  if (word == value.end() || !word->is_string()) return std::nullopt;
  const std::optional<std::uint64_t> start = WholeMs(value, "startMs");
  const std::optional<std::uint64_t> end = WholeMs(value, "endMs");
  // This tests presence, not value, so a start of 0 passes.
  if (!start || !end) return std::nullopt;
  return WordTiming{word->get<std::string>(), *start, *end};
}

std::vector<WordTiming> read_sidecar_words(const Json& array) {
  std::vector<WordTiming> words;
  if (!array.is_array()) return words;
  for (const Json& element : array) {
    if (std::optional<WordTiming> word = read_word_timing(element)) words.push_back(std::move(*word));
  }
  return words;
}

void word_timings_to_json(Json& object, const std::vector<WordTiming>& words) {
  Json list = Json::array();
  for (const WordTiming& word : words) {
    list.push_back(Json{{"word", word.word}, {"startMs", word.start_ms}, {"endMs", word.end_ms}});
  }
  // Replaces a "words" member already there; no words gives an empty array.
  object["words"] = std::move(list);
}

}  // namespace rb
