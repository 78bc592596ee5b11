// vision_find_things: a vision-capable model names and boxes the main things
// in a project's pictures. The service is chosen by the keys the user has,
// every picture is sent as a small JPEG inside the request, batches go out one
// at a time through the chat client's sending routine (its retries, waits and
// key-limit learning), and each reply is read by vision_reply.h.
// Thread-safe: nothing shared.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.h"
#include "core/json.h"
#include "core/record_reader.h"
#include "llm/chat.h"

namespace rb {

struct VisionItem {
  std::string id;
  std::string path;
  std::string line;
  std::string prompt;

  static const RecordSpec<VisionItem>& Spec();
};

struct VisionRequest {
  std::vector<VisionItem> items;
  std::optional<std::string> prefer;
  std::optional<std::string> model;

  static const RecordSpec<VisionRequest>& Spec();
};

struct VisionProvider {
  std::string_view id;
  std::vector<std::string_view> models;  // the default first
  std::string_view path;
  std::string_view key_name;
  std::size_t per_request = 1;
  bool xy_boxes = false;
};

const std::vector<VisionProvider>& vision_providers();

struct VisionChoice {
  const VisionProvider* row = nullptr;
  std::string model;
  std::string address;
  std::string key;
};

// Blocks on the key store. Failures: "Finding things in pictures needs a
// Gemini, Groq or OpenAI key — add one in Settings."; the key store's sentence
// when the chosen key can't be read again.
Result<VisionChoice> choose_vision_provider(const AppContext& app,
                                            const std::optional<std::string>& prefer,
                                            const std::optional<std::string>& model);

// The finder prompt, with the [x1,y1,x2,y2] wording for such services.
std::string VisionFinderPrompt(bool xy_boxes);

struct PreparedPicture {
  std::string jpeg;
  std::uint32_t width = 0;  // as decoded
  std::uint32_t height = 0;
};

// The picture fitted within 384 x 384 as a quality-80 JPEG. Only a regular
// file no larger than the decoder's byte limit is read. Failures: "cannot
// read {}: {}", "cannot shrink {}: {}".
Result<PreparedPicture> prepare_picture(const std::string& path);

// The whole command after its argument checks, sending through `client`.
// Failures: "no pictures to look at", the choice's sentences, "background
// task failed: {}", a final chat failure before any result.
Result<Json> vision_find_things(const AppContext& app, ChatClient& client,
                                const VisionRequest& request);

}  // namespace rb
