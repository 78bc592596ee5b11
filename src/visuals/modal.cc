// The user's own endpoint on Modal: one synchronous request whose answer is
// the picture's bytes, kept in a scratch file as they arrive. The stored key
// is the endpoint's address.
#include <fmt/format.h>

#include "core/json.h"
#include "core/text.h"
#include "visuals/dispatch.h"

namespace rb {
namespace {

// The most of a picture the other services' data URLs may hold: reading
// stops past it.
constexpr std::uint64_t kModalBodyMost = 67'108'863;

}  // namespace

Result<ScratchFile> modal_image(const ImageCall& call) {
  const std::string address(TrimWhiteSpace(call.key));
  if (!address.starts_with("http://") && !address.starts_with("https://")) {
    return Fail(
        "modal: MODAL_ENDPOINT_URL must be the full https://…modal.run URL printed by `modal "
        "deploy`");
  }
  const ImageSize size = landscape_or_portrait(call.aspect_ratio, {1344, 768});
  Json body = Json::object();
  body["prompt"] = call.prompt;
  body["width"] = size.width;
  body["height"] = size.height;
  body["num_inference_steps"] = modal_steps(call.model);
  HttpClient client = TRY(http_client(call.app->environment.certificates, 300));
  ScratchFile picture = TRY(ScratchFile::Create(*call.app->folders));
  ImageSend how;
  how.service = "modal";
  how.refusal_body_may_fail = true;
  how.picture = &picture;
  how.picture_cap = kModalBodyMost;
  how.too_large = "the generated image is too large to use";
  const HttpResponse answer =
      TRY(SendImageRequest(client, HttpRequest::PostJson(address, body), call, how));
  if (answer.IsSuccess()) {
    if (picture.size() == 0) return Fail("modal: endpoint returned no image");
    return picture;
  }
  if (answer.status == 404) {
    return Fail("modal: endpoint not found — re-check the URL from `modal deploy`");
  }
  return Fail(fmt::format("modal returned {}: {}", answer.status, QuotedBody(answer.body, "")));
}

}  // namespace rb
