// The user's own image server: where it is (the stored address made into its
// API base), its optional key, the connection test the settings page runs and
// the generation exchange behind the provider id "reelbinder" (submit a job,
// poll it, ask it to stop at our time limit). The address comes from the key
// store, not from the service table: the user says where the server runs.
// Thread-safe: nothing is shared between calls.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/command.h"
#include "core/error.h"
#include "core/http.h"
#include "core/json.h"
#include "core/keychain.h"
#include "visuals/dispatch.h"

namespace rb {

// Trimmed, trailing '/' removed, "http://" put in front unless it begins with
// "http://" or "https://" (case-sensitive), "/v1" appended unless it ends so.
std::string image_server_base_url(std::string_view address);

// REELBINDER_IMAGE_API_KEY as stored; none when it can't be read or is blank.
std::optional<std::string> image_server_api_key(const std::shared_ptr<KeyStore>& keys);

// {"ok","headline","detail","warning"}. Failure: "Add the server URL first."
Result<Json> reelbinder_image_check(AppContext& app, const CancelToken& cancel);

// The size preset of a model id, turned for the aspect ratio.
ImageSize image_server_size(std::string_view model, std::string_view aspect_ratio);

std::string image_server_unreachable_text(std::string_view base, const HttpError& error);
// The sentence for a refused answer or a failed job; `body` is redacted of
// `key` before anything of it is quoted.
std::string image_server_error_text(int status, std::string_view body, std::string_view key = "");
// The picture text of a finished job's "result".
Result<std::string> image_server_result_url(const Json* result);

// The generation exchange for generate_image.
Result<std::string> image_server_image(const ImageCall& call);

}  // namespace rb
