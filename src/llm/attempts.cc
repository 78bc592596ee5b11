#include "llm/attempts.h"

namespace rb {

ChatRequest WritingRequest(const WritingCall& call, int attempt) {
  ChatRequest request;
  request.provider = call.provider;
  request.model = call.model;
  request.messages = {{"system", call.system}, {"user", call.user}};
  request.temperature = attempt == 1 ? call.first_temperature : call.later_temperature;
  request.max_tokens = call.max_tokens;
  return request;
}

}  // namespace rb
