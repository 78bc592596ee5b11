// The scene director's request: the provider and model, the footage kinds the
// director may choose from, the editing style, the scenes, the cast and story
// bible, the title-card sequences and the switches. Read once, from "req",
// by the command layer's record reader (an object by key, or an array of the
// fields in their declared order with trailing fields defaulted).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record_reader.h"
#include "llm/cast.h"

namespace rb {

struct DirectSceneInput {
  std::string narration;
  std::uint64_t durationMs = 0;
  std::uint32_t maxShots = 0;
  std::uint32_t minShots = 0;
  std::vector<std::uint64_t> wordMs;
  // The user's note; the command puts the scene's editor line in its place.
  std::optional<std::string> note;
  static const RecordSpec<DirectSceneInput>& Spec();
};

struct SequenceCard {
  std::uint64_t from = 0;
  std::uint64_t to = 0;  // inclusive
  std::string card;
  static const RecordSpec<SequenceCard>& Spec();
};

struct DirectRequest {
  std::string provider;
  std::string model;
  std::vector<std::string> palette;
  std::string pacing;
  bool directMotion = false;
  bool directTransitions = false;
  std::string imageStyle;
  std::vector<DirectSceneInput> scenes;
  std::vector<CastMember> cast;
  bool context = false;
  std::optional<std::string> bible;
  std::vector<SequenceCard> sequences;
  std::vector<std::string> before;
  std::optional<std::string> format;
  bool host = false;
  bool hostPlaces = false;
  static const RecordSpec<DirectRequest>& Spec();
};

}  // namespace rb
