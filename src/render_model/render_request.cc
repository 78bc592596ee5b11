/*
 * Turns the JSON of a render job into a RenderRequest through the field tables given by the Spec
 * functions. Both read_render_request_arg overloads find the job in a command's arguments and
 * share ReadRequestArgValue, so the two routes word their refusals alike. ReadRenderRequest reads
 * a bare value without that wrapping.
 */
#include "render_model/render_request.h"

#include <fmt/format.h>

namespace rb {
namespace {

constexpr std::string_view kReqKey = "req";

// A null pointer stands for an absent key. A key that is present but holds JSON null still goes to
// the reader, which reports its own fault.
Result<RenderRequest> ReadRequestArgValue(std::string_view command, const Json* value) {
  auto refuse = [&](const std::string& reason) {
    return Fail(fmt::format("invalid args `{}` for command `{}`: {}", kReqKey, command, reason));
  };
  if (value == nullptr) {
    return refuse(fmt::format("command {} missing required key {}", command, kReqKey));
  }
  auto request = ReadRenderRequest(*value);
  if (!request) return refuse(request.error().message);
  return request;
}

}  // namespace

const RecordSpec<LookSpec>& LookSpec::Spec() {
  using S = LookSpec;
  // Built on the first call and shared afterwards; C++ makes the initialisation of a local static
  // thread-safe.
  static const RecordSpec<S> spec("LookSpec", {
      Defaulted("grade", &S::grade),
      Defaulted("strength", &S::strength, 1.0),
      Defaulted("finish", &S::finish),
  });
  return spec;
}

const RecordSpec<RenderRequest>& RenderRequest::Spec() {
  using S = RenderRequest;
  static const RecordSpec<S> spec("RenderRequest", {
      Required("fps", &S::fps),
      Required("width", &S::width),
      Required("height", &S::height),
      Required("outPath", &S::out_path),
      Required("scenes", &S::scenes),
      Required("caption", &S::caption),
      Defaulted("narration", &S::narration),
      Defaulted("narrationClips", &S::narration_clips),
      Defaulted("silentScenes", &S::silent_scenes),
      Defaulted("music", &S::music),
      Defaulted("overlays", &S::overlays),
      Defaulted("graphics", &S::graphics),
      Defaulted("audioClips", &S::audio_clips),
      Defaulted("sfx", &S::sfx),
      Defaulted("penClips", &S::pen_clips),
      Defaulted("loudness", &S::loudness, false),
      Defaulted("look", &S::look),
  });
  return spec;
}

Result<RenderRequest> ReadRenderRequest(const Json& value) { return Read<RenderRequest>(value); }

Result<RenderRequest> read_render_request_arg(std::string_view command, const Json& arguments) {
  const Json* value = nullptr;
  // Arguments that are not an object leave the pointer null, so they get the same answer as a
  // missing key.
  if (arguments.is_object()) {
    auto it = arguments.find(std::string(kReqKey));
    if (it != arguments.end()) value = &*it;
  }
  return ReadRequestArgValue(command, value);
}

// A job that was already read is returned as a copy, with no second parse; otherwise the raw value
// takes the same path as in the JSON overload.
Result<RenderRequest> read_render_request_arg(std::string_view command, const Args& args) {
  // The argument reader has read the job already when its reader is bound.
  if (const RenderRequest* read = args.Record<RenderRequest>(kReqKey)) return *read;
  return ReadRequestArgValue(command, args.Has(kReqKey) ? &args.Value(kReqKey) : nullptr);
}

}  // namespace rb
