// llm_revise_shots: new pictures for shots whose picture the video already
// shows elsewhere, all shots in one request, one answer entry per shot.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/record_reader.h"
#include "llm/cast.h"
#include "llm/chat.h"

namespace rb {

struct ReviseItem {
  std::string footage;
  std::string words;
  std::string narration;
  std::vector<std::string> avoid;

  static const RecordSpec<ReviseItem>& Spec();
};

struct ReviseRequest {
  std::string provider;
  std::string model;
  std::string imageStyle;
  std::optional<std::string> bible;  // none: no story bible; "" is an empty one
  std::vector<CastMember> cast;
  std::vector<ReviseItem> items;

  static const RecordSpec<ReviseRequest>& Spec();
};

// The two messages of the request.
std::string ReviseSystemMessage(const ReviseRequest& request);
std::string ReviseUserMessage(const ReviseRequest& request);

// One entry per item, in item order: {"visualPrompt", "loc"?} or null.
// Failure: the chat failure that ended the attempts.
Result<Json> llm_revise_shots(ChatClient& client, const ReviseRequest& request);

}  // namespace rb
