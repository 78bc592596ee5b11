// The whiteboard explainer's planning commands: the brief that reads the
// whole narration once (llm_whiteboard_brief) and the plan of a run of
// boards, one list of drawn elements per board (llm_whiteboard_plan).
// Thread-safe: nothing shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/record_reader.h"
#include "llm/chart.h"
#include "llm/chat.h"

namespace rb {

struct WhiteboardBriefRequest {
  std::string provider;
  std::string model;
  std::string script;

  static const RecordSpec<WhiteboardBriefRequest>& Spec();
};

std::string WhiteboardBriefSystemMessage();
std::string WhiteboardBriefUserMessage(const WhiteboardBriefRequest& request);
// The five labelled lines, or "" after three unusable replies. Failure: the
// chat failure.
Result<Json> llm_whiteboard_brief(ChatClient& client, const WhiteboardBriefRequest& request);

struct WhiteboardBoardInput {
  std::string narration;
  std::vector<std::uint64_t> wordMs;

  static const RecordSpec<WhiteboardBoardInput>& Spec();
};

struct WhiteboardPlanRequest {
  std::string provider;
  std::string model;
  std::vector<WhiteboardBoardInput> boards;
  std::string brief;
  std::vector<std::string> drawn;
  std::vector<std::string> icons;
  std::string before;
  std::string after;

  static const RecordSpec<WhiteboardPlanRequest>& Spec();
};

struct BoardElement {
  std::uint64_t word = 0;
  std::string kind;
  std::optional<std::string> text;
  std::optional<std::string> icon;
  std::optional<std::string> shape;
  std::optional<std::string> prompt;
  std::optional<ChartSpec> chart;
  bool share = false;
};

std::string WhiteboardPlanSystemMessage();
std::string WhiteboardPlanUserMessage(const WhiteboardPlanRequest& request);
std::uint32_t WhiteboardPlanTokenLimit(std::size_t boards);
// One element of a reply, or none when it is not usable.
std::optional<BoardElement> parse_board_element(const Json& value);
Json BoardElementJson(const BoardElement& element);
// One list of elements per board; a list of empty lists after three unusable
// replies; [] for no boards. Failure: the chat failure.
Result<Json> llm_whiteboard_plan(ChatClient& client, const WhiteboardPlanRequest& request);

}  // namespace rb
