// The request record of a scene picture (`ImageGenRequest`, under "req" of
// image_prompt_preview and image_generate) and the provider settings both
// commands resolve from it: the default model, how many reference pictures a
// provider reads and which of the request's references are usable.
// Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel_token.h"
#include "core/command.h"
#include "core/error.h"
#include "core/record_reader.h"

namespace rb {

struct ReferenceImage {
  std::string path;
  std::optional<std::string> label;
  static const RecordSpec<ReferenceImage>& Spec();
};

struct ImageGenRequest {
  std::string projectId;
  std::string sceneId;
  std::string provider;
  std::string model;
  std::string sceneDescription;
  std::string imageStyle;
  std::optional<std::string> stylePrompt;
  std::string aspectRatio;
  std::vector<ReferenceImage> referenceImages;
  std::optional<std::uint64_t> seed;
  std::optional<std::string> rawPrompt;
  std::optional<std::string> jobTag;
  static const RecordSpec<ImageGenRequest>& Spec();
};

// The request under "req" of the call's arguments (already checked by the
// command layer).
Result<ImageGenRequest> ReadImageGenRequest(const Args& args);

// The model to use: `model` unchanged when it holds more than white space,
// else the first entry of the provider's list. Failure: "{} lists no image
// models", or the list's failure unchanged.
Result<std::string> default_image_model(AppContext& app, std::string_view provider,
                                        std::string_view key, std::string_view model,
                                        const CancelToken& cancel = CancelToken::Never());

// 4 for "reelbinder", the Runware row's limit for "runware" (0 when the model
// is not in the table), 0 for every other provider.
std::uint32_t max_reference_images(std::string_view provider, std::string_view model);

// The first `limit` references whose path names a regular file (links
// followed), in request order; a limit of 0 looks at no file.
std::vector<ReferenceImage> usable_references(const std::vector<ReferenceImage>& references,
                                              std::uint32_t limit);

// The prompt image_prompt_preview answers; never fails.
std::string image_prompt_preview(AppContext& app, const ImageGenRequest& request);

}  // namespace rb
