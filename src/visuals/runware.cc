// Runware image inference: one task in one synchronous request, its settings
// taken from the model's row of the built-in table.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/json.h"
#include "core/text.h"
#include "visuals/dispatch.h"
#include "visuals/models.h"

namespace rb {
namespace {

constexpr std::uint64_t kSeedMost = 2147483647;
// Counted in code points rather than bytes, so the cut never splits a character.
constexpr std::size_t kPromptMost = 3000;
constexpr std::string_view kNegativePrompt =
    "text, words, letters, writing, captions, labels, watermark, signature, logo";

}  // namespace

// Lays the time out as a version 4 style UUID, with 4 and 8 as the fixed version and variant
// digits. The low 48 bits appear twice, in the first two groups and again in the last. For nanos 1
// the text is 00000001-0000-4000-8000-000000000001.
std::string runware_task_uuid(RunwareNanos nanos) {
  const auto bits = [&](int from, int count) {
    // The mask keeps exactly `count` bits, 4095 for a count of 12, so no value outgrows the hex
    // width of its group.
    return static_cast<std::uint64_t>((nanos >> from) & ((static_cast<RunwareNanos>(1) << count) - 1));
  };
  return fmt::format("{:08x}-{:04x}-4{:03x}-8{:03x}-{:012x}", bits(0, 32), bits(32, 16),
                     bits(48, 12), bits(60, 12), bits(0, 48));
}

Json runware_task(const ImageCall& call, std::string task_uuid) {
  // A model outside the table still gets a task: 768 by 1344 or its reverse, 20 steps, the
  // negative prompt and the seed if given, but no references.
  const std::optional<RunwareModel> row = runware_model_by_id(call.model);
  std::uint32_t short_side = 768;
  std::uint32_t long_side = 1344;
  if (row && row->own_size) {
    short_side = row->short_side;
    long_side = row->long_side;
  }
  // Only the exact text "16:9" is landscape, 1344 by 768 with the default sides; any other value
  // gives portrait.
  const bool landscape = call.aspect_ratio == "16:9";
  const std::uint8_t kind = row ? row->kind : 0;
  Json task = Json::object();
  task["taskType"] = "imageInference";
  task["taskUUID"] = std::move(task_uuid);
  task["model"] = call.model;
  task["positivePrompt"] = std::string(FirstCodePoints(call.prompt, kPromptMost));
  task["width"] = landscape ? long_side : short_side;
  task["height"] = landscape ? short_side : long_side;
  task["numberResults"] = 1;
  task["outputFormat"] = "PNG";
  task["outputType"] = "URL";
  // Kinds 0 and 1 carry a step count and kind 0 alone a negative prompt; other kinds are sent
  // neither key.
  if (kind == 0 || kind == 1) task["steps"] = row ? row->default_steps : 20;
  if (kind == 0) task["negativePrompt"] = kNegativePrompt;
  if (row && row->reference_limit > 0 && !call.references.empty()) {
    // The row's limit is applied here whatever the caller passed: five references against a limit
    // of 2 send the first two.
    const std::size_t count =
        std::min<std::size_t>(call.references.size(), row->reference_limit);
    Json pictures = Json::array();
    for (std::size_t i = 0; i < count; ++i) pictures.push_back(call.references[i]);
    task["inputs"] = Json{{"referenceImages", std::move(pictures)}};
  }
  // Larger seeds are clamped, not wrapped, so 3000000000 is sent as 2147483647 and all seeds above
  // that bound act as one.
  if (call.seed && (!row || row->takes_seed)) task["seed"] = std::min(*call.seed, kSeedMost);
  return task;
}

Result<std::string> runware_image(const ImageCall& call) {
  const auto since_epoch = call.app->clock->Now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A clock set before the epoch gives a negative count, which is taken as 0 before the id is
  // built.
  const RunwareNanos n = nanos < 0 ? 0 : static_cast<RunwareNanos>(nanos);
  const Json body = Json::array({runware_task(call, runware_task_uuid(n))});
  HttpClient client = TRY(http_client(call.app->environment.certificates, 180));
  ImageSend how;
  how.service = "runware";
  const HttpResponse answer = TRY(SendImageRequest(
      client,
      HttpRequest::PostJson(call.app->bases.Url("runware", "/v1"), body)
          .WithHeader("Authorization", "Bearer " + call.key),
      call, how));
  if (!answer.IsSuccess()) {
    return Fail(fmt::format("runware {}: {}", answer.status, QuotedBody(answer.body, call.key)));
  }
  auto parsed = ParseJson(LossyUtf8(answer.body));
  if (!parsed) return Fail(fmt::format("runware parse failed: {}", parsed.error().message));
  // Looked at before "errors", so an answer holding both a usable URL and an error list counts as
  // a success.
  const Json* data = JsonMember(*parsed, "data");
  if (data && data->is_array() && !data->empty()) {
    if (const Json* url = JsonMember((*data)[0], "imageURL"); url && url->is_string()) {
      return url->get<std::string>();
    }
  }
  const Json* errors = JsonMember(*parsed, "errors");
  if (errors && errors->is_array() && !errors->empty()) {
    if (const Json* message = JsonMember((*errors)[0], "message"); message && message->is_string()) {
      // The message is the service's own text and could echo the key, hence the redaction before
      // it reaches the caller.
      return Fail(RedactSecret(fmt::format("runware: {}", message->get<std::string>()), call.key));
    }
  }
  return Fail("runware: no image URL in response");
}

}  // namespace rb
