// The short writing tools the interface calls directly: the heading over a
// picture (llm_write_heading), the opening hook (llm_write_hook) and the
// conversion of on-screen text (llm_screen_text). Each builds its two
// messages, runs the shared attempt scheme (attempts.h) and reads the reply
// by its own rules. Thread-safe: nothing shared.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/record_reader.h"
#include "llm/chat.h"

namespace rb {

// --- Heading ------------------------------------------------------------------

struct HeadingSlot {
  std::string label;
  std::uint32_t maxWords = 0;

  static const RecordSpec<HeadingSlot>& Spec();
};

struct HeadingRequest {
  std::string provider;
  std::string model;
  std::string style;
  std::string styleHint;
  HeadingSlot text;
  std::optional<HeadingSlot> kicker;  // none: not asked for
  std::optional<HeadingSlot> sub;
  std::string shotWords;
  std::string narration;
  std::string before;
  std::string after;
  std::vector<std::string> avoid;

  static const RecordSpec<HeadingRequest>& Spec();
};

std::string HeadingSystemMessage();
std::string HeadingUserMessage(const HeadingRequest& request);
// The text under `key` with trailing '.', ',', ';' and ':' removed, when it
// then has 1 to `max_words` words.
std::optional<std::string> read_heading_field(const Json& item, std::string_view key,
                                              std::uint32_t max_words);
// Up to three {"text", "kicker"?, "sub"?}; [] for an empty narration or when
// no attempt gives a usable choice. Failure: the chat failure.
Result<Json> llm_write_heading(ChatClient& client, const HeadingRequest& request);

// --- Opening hook -----------------------------------------------------------------

struct HookStyle {
  std::string_view name;
  std::string_view description;
};
extern const std::array<HookStyle, 11> HOOK_STYLES;

struct HookRequest {
  std::string provider;
  std::string model;
  std::string narration;
  std::vector<std::string> styles;  // empty: all allowed
  std::string aspect;

  static const RecordSpec<HookRequest>& Spec();
};

std::string HookSystemMessage();
std::string HookUserMessage(const HookRequest& request);
// The answer read from one reply, or none when it is unusable.
std::optional<Json> ReadHook(const Json& reply, const HookRequest& request);
// {"style","lead","punch","sub"?,"beats"?} or null. Failure: the chat failure.
Result<Json> llm_write_hook(ChatClient& client, const HookRequest& request);

// --- On-screen text -----------------------------------------------------------------

struct ScreenTextRequest {
  std::string provider;
  std::string model;
  std::string mode;
  std::string target;
  std::string kind;
  std::vector<std::string> items;

  static const RecordSpec<ScreenTextRequest>& Spec();
};

std::string ScreenTextSystemMessage();
std::string ScreenTextUserMessage(const ScreenTextRequest& request);
// 200 + 8 per item + 2 per character of all items, within 400..8000.
std::uint32_t ScreenTextTokenLimit(const std::vector<std::string>& items);
// One text or null per item. Failures: the chat failure; "The language model
// did not return the lines it was asked to convert." after three unusable
// replies.
Result<Json> llm_screen_text(ChatClient& client, const ScreenTextRequest& request);

}  // namespace rb
