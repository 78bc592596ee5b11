// The one door from image generation to the six image services: a call names
// the service by its provider id and carries everything the request settled
// (the stored key or address, model, final prompt, aspect ratio, seed and the
// reference pictures as JPEG data URLs). It answers a data URL holding the
// picture or the address of the finished picture, or one sentence naming the
// service that failed. Each exchange builds its own HTTP clients, waits on the
// services context's clock and stops at its next wait once the call's cancel
// token fires (then answering "cancelled"). Thread-safe: calls share nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel_token.h"
#include "core/command.h"
#include "core/error.h"
#include "core/http.h"

namespace rb {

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
};

// Chooses the service by the exact provider id. Failure: "unknown image
// provider: {}" (nothing sent), else the service's own sentence.
Result<std::string> generate_image(const ImageCall& call);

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

// The exchanges behind generate_image.
Result<std::string> together_image(const ImageCall& call);
Result<std::string> modal_image(const ImageCall& call);

// The sentence of a transfer that failed before an answer came, or
// "cancelled" when the call's token stopped it: "{service} request failed:
// {}" with the client library's text, redacted of `key`.
std::string ImageRequestFailure(std::string_view service, const HttpError& error,
                                std::string_view key);

// One request and its whole answer, telling a failure before the answer's
// head from one while its body was read, and stopping once the body passes
// `body_cap` bytes (`too_large`).
struct ReceivedAnswer {
  HttpResponse response;
  bool head_seen = false;
  bool too_large = false;
  std::optional<HttpError> error;
};
ReceivedAnswer ReceiveAnswer(HttpClient& client, const HttpRequest& request,
                             const CancelToken& cancel, std::uint64_t body_cap = UINT64_MAX);

// Sends one request of an image exchange and reads the whole answer.
// Failure: "cancelled" when the call's token stopped it; "{service} request
// failed: {}" before an answer came; "{service} read failed: {}" while its
// body was read (for a refusal only when `refusal_body_may_fail` is false:
// otherwise its body counts as empty); `too_large` once the body passes
// `body_cap` bytes. Every text is redacted of the call's key.
struct ImageSend {
  std::string_view service;
  std::uint64_t body_cap = UINT64_MAX;
  std::string_view too_large;
  bool refusal_body_may_fail = false;
};
Result<HttpResponse> SendImageRequest(HttpClient& client, const HttpRequest& request,
                                      const ImageCall& call, const ImageSend& how);

// The first 300 characters of a refused answer's body, as text, redacted of
// `key`.
std::string QuotedBody(std::string_view body, std::string_view key);

}  // namespace rb
