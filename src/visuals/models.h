// The model pickers of the image services: built-in lists for "modal",
// "together", "runware", "replicate" and "reelbinder" (picture sizes), the
// Runware table with the settings its requests need, and the ai33 service's
// live listing, kept for an hour in one slot of the program's caches (the
// services context).
// Thread-safe; the listing slot has its own lock, never held across a request.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel_token.h"
#include "core/command.h"
#include "core/error.h"
#include "core/json.h"
#include "core/util.h"

namespace rb {

struct RunwareModel {
  std::string_view id;
  std::string_view label;
  std::string_view note;
  std::uint8_t kind;  // 0: steps and a negative prompt, 1: steps only, 2: neither
  std::uint32_t default_steps;
  std::uint32_t reference_limit;
  std::uint32_t price;  // hundredths per thousand pictures; 0: not given
  bool own_size;
  std::uint32_t short_side;
  std::uint32_t long_side;
  bool takes_seed;
};

std::span<const RunwareModel> runware_models();
// Exact, whole-text match.
std::optional<RunwareModel> runware_model_by_id(std::string_view id);

// The built-in list of a provider (exact id); none for every other id.
std::optional<std::vector<ModelOption>> builtin_model_options(std::string_view provider);

struct Ai33ImageModel {
  std::string model_id;
  std::vector<std::string> aspect_ratios;
  // The parameter ("resolution", "quality" or "creativity") and its values.
  std::optional<std::pair<std::string, std::vector<std::string>>> variant;
  std::vector<std::pair<std::string, std::string>> defaults;
  std::uint64_t max_prompt_length = 2000;
  std::optional<std::uint64_t> eta_seconds;
  std::optional<std::uint64_t> presented_credits;
};

// One element of the listing's "models"; none when it is not an object with a
// text "model_id".
std::optional<Ai33ImageModel> read_ai33_image_model(const Json& element);

// Whether a resolution value is offered: one that reads as a size below 1024
// ("720p", "512", "0.5k") is not; anything else is.
bool keeps_resolution(std::string_view value);

// "flux-kontext_pro-2" → "FLUX Kontext Pro 2".
std::string model_label_from_id(std::string_view model_id);

// "3 ratios · resolution 2K · ~12s · 40 credits".
std::string ai33_model_description(const Ai33ImageModel& model,
                                   const std::optional<std::pair<std::string, std::string>>& variant);

// The ai33 refusal texts by status; the body is redacted of `key` and cut to
// 300 characters where it is quoted.
std::string ai33_status_text(int status, std::string_view body, std::string_view key);

// The ai33 listing through the one-hour slot. Failure: "http client error:
// {}", "ai33 models request failed: {}", the status texts, "ai33 models parse
// failed: {}", "ai33 returned no image models".
Result<std::vector<Ai33ImageModel>> fetch_ai33_models(AppContext& app, std::string_view key,
                                                      const CancelToken& cancel);

// Failure: "unknown image provider: {}", or the ai33 listing's failure.
Result<std::vector<ModelOption>> list_image_models(AppContext& app, std::string_view provider,
                                                   std::string_view key, const CancelToken& cancel);

// The command's answer: built-in lists without a key, else the key and the
// provider's list.
Result<Json> image_list_models(AppContext& app, std::string_view provider);

}  // namespace rb
