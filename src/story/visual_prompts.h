// llm_generate_visuals: one visual per narration line — a shot description
// for pictures, a short search query for stock footage, the words of a text
// card — written by a model in batches of 20 lines with the three lines
// before each batch for continuity. A batch that keeps failing is halved down
// to single lines; a line that still gets nothing keeps its own narration.
// Thread-safe: one run per call.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/command.h"
#include "core/error.h"
#include "core/json.h"
#include "core/record_reader.h"
#include "llm/cast.h"
#include "llm/chat.h"

namespace rb {

struct GenerateVisualsRequest {
  std::string provider;
  std::string model;
  std::string sourceMode;
  std::vector<std::string> narrations;
  std::vector<CastMember> cast;
  std::optional<std::string> bible;
  static const RecordSpec<GenerateVisualsRequest>& Spec();
};

// The user message of the batch (start, count) over the kept lines.
std::string visuals_user_message(const GenerateVisualsRequest& request,
                                 const std::vector<std::string>& lines, std::size_t start,
                                 std::size_t count);
std::string visuals_system_message(const GenerateVisualsRequest& request);

Result<Json> generate_visuals(const AppContext& app, ChatClient& client,
                              const GenerateVisualsRequest& request);

}  // namespace rb
