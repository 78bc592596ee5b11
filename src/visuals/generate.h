// The image generation command: one picture for one scene, from the request
// through the chosen image service to a file in the project's "visuals"
// folder. A job tag makes it cancellable until the picture's bytes are in
// hand; from then on it lands the picture and answers the item, so the
// project never points at a file a late cancel pruned. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/command.h"
#include "core/error.h"
#include "core/json.h"
#include "visuals/request.h"

namespace rb {

// The picture bytes a service answer stands for: a data URL's payload (the
// text after its first ',' up to the next ','), decoded as strict standard
// base64. Failure: "malformed data URL", "the generated image is too large to
// use", "failed to decode image data: {}".
Result<std::string> decode_data_url(std::string_view data_url);

// "png", "jpg", "gif" or "webp" by the bytes' signature; none otherwise.
std::optional<std::string_view> picture_extension(std::string_view bytes);

// The MediaItem of the stored picture, or one sentence.
Result<Json> image_generate(AppContext& app, const ImageGenRequest& request);

}  // namespace rb
