// The one door from image generation to the six image services: a call names
// the service by its provider id and carries everything the request settled
// (the stored key or address, model, final prompt, aspect ratio, seed and the
// reference pictures as JPEG data URLs). It answers a data URL holding the
// picture, the address of the finished picture, or the picture itself kept in
// a scratch file as it arrived, or one sentence naming the service that
// failed. JSON answers are held under JsonAnswerCap of the service. Each
// exchange builds its own HTTP clients, waits on the services context's clock
// and stops at its next wait once the call's cancel token fires (then
// answering "cancelled"). Thread-safe: calls share nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/cancel_token.h"
#include "core/command.h"
#include "core/error.h"
#include "core/files.h"
#include "core/http.h"
#include "core/json.h"
#include "visuals/models.h"

namespace rb {

// One line on standard error.
void StderrDiagnostic(std::string_view line);

struct ImageCall {
  AppContext* app = nullptr;
  CancelToken cancel = CancelToken::Never();
  std::optional<std::uint64_t> seed;
  std::string provider;
  std::string key;  // an API key or token, or the address of the user's endpoint
  std::string model;
  std::string prompt;
  std::string aspect_ratio;
  std::vector<std::string> references;  // "data:image/jpeg;base64,{}"
  // Where a passing failure worth a diagnostic line goes (an ai33 poll
  // miss): standard error unless a test listens.
  std::function<void(std::string_view)> diagnostic = StderrDiagnostic;
};

// A data URL or an address, or the picture itself.
using ImageAnswer = std::variant<std::string, ScratchFile>;

// Chooses the service by the exact provider id. Failure: "unknown image
// provider: {}" (nothing sent), else the service's own sentence.
Result<ImageAnswer> generate_image(const ImageCall& call);

// The call's pauses: the context's clock, cut short by the call's token.
Sleeper CallSleeper(const ImageCall& call);

// Width and height for Together and Modal: 1344 x 768 for exactly "16:9",
// 768 x 1344 for anything else.
struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ImageSize&) const = default;
};
ImageSize landscape_or_portrait(std::string_view aspect_ratio, ImageSize landscape);

// Together's generation steps: none for a model ending in "FLUX.2-pro", 5 for
// one containing "Lightning", else 28.
std::optional<std::uint32_t> together_steps(std::string_view model);

// Modal's step count: the text after the model id's last '-' read as a whole
// number ('+' allowed); 1 to 50 is taken, anything else gives 4.
std::uint32_t modal_steps(std::string_view model);

// ai33: the model id split at its first '@' (a variant only when something
// follows it); a ratio text "w:h" as w / h when both sides read above 0; the
// ratio sent for a listing entry (exact text, else the nearest by the
// logarithm of the value, "auto" and non-ratios skipped, the earlier entry on
// a tie); and "model_parameters" as compact JSON with its keys in byte order.
struct Ai33ModelId {
  std::string base;
  std::optional<std::string> variant;
};
Ai33ModelId split_ai33_model_id(std::string_view model);
std::optional<double> aspect_ratio_value(std::string_view text);
std::string ai33_aspect_ratio(std::string_view requested, const Ai33ImageModel* entry);
std::string ai33_model_parameters(const std::string& aspect_ratio,
                                  const std::optional<std::string>& variant,
                                  const Ai33ImageModel* entry);

// Replicate: "/v1/models/{owner}/{name}/predictions" with owner and name each
// one encoded segment; the picture address of a finished prediction.
std::string replicate_predictions_path(std::string_view model);
Result<std::string> replicate_output_url(const Json& prediction);

// Runware: the task id of a wall-clock reading in nanoseconds, and the task
// object of a call.
__extension__ typedef unsigned __int128 RunwareNanos;
std::string runware_task_uuid(RunwareNanos nanos);
Json runware_task(const ImageCall& call, std::string task_uuid);

// The exchanges behind generate_image.
Result<std::string> together_image(const ImageCall& call);
Result<ScratchFile> modal_image(const ImageCall& call);
Result<std::string> ai33_image(const ImageCall& call);
Result<std::string> replicate_image(const ImageCall& call);
Result<std::string> runware_image(const ImageCall& call);

// The sentence of a transfer that failed before an answer came, or
// "cancelled" when the call's token stopped it: "{service} request failed:
// {}" with the client library's text, redacted of `key`.
std::string ImageRequestFailure(std::string_view service, const HttpError& error,
                                std::string_view key);

// Sends one request of an image exchange and reads the whole answer, JSON
// held under JsonAnswerCap(service); with `picture`, a success answer's body
// goes there as it arrives instead, at most `picture_cap` bytes. Failure:
// "cancelled" when the call's token stopped it; the cap's sentence, or
// `too_large` when set and a success answer passes `picture_cap`; "failed to
// keep the answer: {}"; "{service} request failed: {}" before an answer came;
// "{service} read failed: {}" while its body was read (for a refusal only
// when `refusal_body_may_fail` is false: otherwise its body counts as empty).
// Every text is redacted of the call's key.
struct ImageSend {
  std::string_view service;
  bool refusal_body_may_fail = false;
  ScratchFile* picture = nullptr;
  std::uint64_t picture_cap = kMediaAnswerCap;
  std::string_view too_large;
};
Result<HttpResponse> SendImageRequest(HttpClient& client, const HttpRequest& request,
                                      const ImageCall& call, const ImageSend& how);

// The first 300 characters of a refused answer's body, as text, redacted of
// `key`.
std::string QuotedBody(std::string_view body, std::string_view key);

}  // namespace rb
