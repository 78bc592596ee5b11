/*
 * Routes an image call to the exchange of its service and holds what those exchanges share:
 * picture sizes, step counts, pauses, sending and the wording of failures. SendImageRequest is the
 * central helper; it sorts a transfer's outcome into an answer or one redacted sentence. An answer
 * with a refusal status comes back as a response, so its caller has to check the status.
 */
#include "visuals/dispatch.h"

#include <charconv>
#include <cstdio>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/json.h"
#include "core/text.h"
#include "visuals/image_server.h"

namespace rb {

// The exchanges answer either a string or a ScratchFile, and the return converts both into
// ImageAnswer.
Result<ImageAnswer> generate_image(const ImageCall& call) {
  const std::string_view id = call.provider;
  if (id == "together") return together_image(call);
  if (id == "modal") return modal_image(call);
  if (id == "reelbinder") return image_server_image(call);
  if (id == "ai33") return ai33_image(call);
  if (id == "replicate") return replicate_image(call);
  if (id == "runware") return runware_image(call);
  return Fail(fmt::format("unknown image provider: {}", id));
}

void StderrDiagnostic(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
}

Sleeper CallSleeper(const ImageCall& call) {
  // The clock and the token are captured by value, so the sleeper does not refer back to `call`.
  return [clock = call.app->clock, cancel = call.cancel](std::chrono::nanoseconds duration) {
    return clock->SleepFor(duration, cancel);
  };
}

ImageSize landscape_or_portrait(std::string_view aspect_ratio, ImageSize landscape) {
  if (aspect_ratio == "16:9") return landscape;
  return {landscape.height, landscape.width};
}

std::optional<std::uint32_t> together_steps(std::string_view model) {
  // Tested first, so an id that contains "Lightning" but ends in "FLUX.2-pro" gets no step count.
  if (model.ends_with("FLUX.2-pro")) return std::nullopt;
  return model.find("Lightning") != std::string_view::npos ? 5 : 28;
}

// "x-8" gives 8, "x-+8" gives 8 and "x-80" gives 4. Without a '-' the whole id is read.
std::uint32_t modal_steps(std::string_view model) {
  const std::size_t dash = model.rfind('-');
  std::string_view tail = dash == std::string_view::npos ? model : model.substr(dash + 1);
  if (tail.starts_with('+')) tail.remove_prefix(1);
  if (tail.empty() || tail.find_first_not_of("0123456789") != std::string_view::npos) return 4;
  std::uint32_t steps = 0;
  const auto [end, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), steps);
  // Digits alone can still overflow: 99999999999 does not fit 32 bits, from_chars reports it, and
  // the result is 4.
  if (ec != std::errc() || end != tail.data() + tail.size()) return 4;
  return steps >= 1 && steps <= 50 ? steps : 4;
}

std::string ImageRequestFailure(std::string_view service, const HttpError& error,
                                std::string_view key) {
  if (error.kind == HttpErrorKind::kCancelled) return "cancelled";
  return RedactSecret(fmt::format("{} request failed: {}", service, error_chain_text(error)), key);
}

Result<HttpResponse> SendImageRequest(HttpClient& client, const HttpRequest& request,
                                      const ImageCall& call, const ImageSend& how) {
  ReceivedAnswer answer =
      how.picture ? ReceiveAnswerToFile(client, request, call.cancel,
                                        AnswerCap{how.service, how.picture_cap}, *how.picture)
                  : ReceiveAnswer(client, request, call.cancel, JsonAnswerCap(how.service));
  if (!answer.error) return std::move(answer.response);
  const HttpError& error = *answer.error;
  // Has to come before AnswerRefused, whose branch would answer with the general sentence instead
  // of the one in `too_large`.
  if (error.kind == HttpErrorKind::kTooLarge && how.picture && !how.too_large.empty() &&
      answer.response.IsSuccess()) {
    return Fail(std::string(how.too_large));
  }
  if (AnswerRefused(error)) return Fail(error.message);
  if (error.kind == HttpErrorKind::kCancelled || !answer.head_seen) {
    return Fail(ImageRequestFailure(how.service, error, call.key));
  }
  // The status alone is enough for such a caller. The half-read body is cleared so that it isn't
  // quoted as if it were whole.
  if (how.refusal_body_may_fail && !answer.response.IsSuccess()) {
    answer.response.body.clear();
    return std::move(answer.response);
  }
  return Fail(RedactSecret(fmt::format("{} read failed: {}", how.service, error_chain_text(error)),
                           call.key));
}

std::string QuotedBody(std::string_view body, std::string_view key) {
  // The key is taken out before the cut. The other way round, a key lying across the 300th
  // character would be split, no longer match, and leave its first part in the text.
  return std::string(FirstCodePoints(RedactSecret(LossyUtf8(body), key), 300));
}

}  // namespace rb
