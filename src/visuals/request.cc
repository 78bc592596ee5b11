/*
 * Reads the "req" argument into a typed request and resolves the provider settings that depend on
 * it. The Spec tables bind JSON keys to struct fields for the reader. Settings build on each
 * other: the model comes first, the reference limit may depend on that model, and the limit
 * decides how many files are looked at. The prompt preview runs that whole chain and keeps the
 * request's own model text when a step before it yields nothing.
 */
#include "visuals/request.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/text.h"
#include "visuals/keys.h"
#include "visuals/models.h"
#include "visuals/prompt.h"

namespace rb {

const RecordSpec<ReferenceImage>& ReferenceImage::Spec() {
  // Built once, on the first call, under the language's guard for local statics, so concurrent
  // callers can share the returned reference.
  static const RecordSpec<ReferenceImage> spec("ReferenceImage", {
      Required("path", &ReferenceImage::path),
      Defaulted("label", &ReferenceImage::label),
  });
  return spec;
}

const RecordSpec<ImageGenRequest>& ImageGenRequest::Spec() {
  static const RecordSpec<ImageGenRequest> spec("ImageGenRequest", {
      Required("projectId", &ImageGenRequest::projectId),
      Required("sceneId", &ImageGenRequest::sceneId),
      Required("provider", &ImageGenRequest::provider),
      Required("model", &ImageGenRequest::model),
      Required("sceneDescription", &ImageGenRequest::sceneDescription),
      Required("imageStyle", &ImageGenRequest::imageStyle),
      Defaulted("stylePrompt", &ImageGenRequest::stylePrompt),
      Required("aspectRatio", &ImageGenRequest::aspectRatio),
      Defaulted("referenceImages", &ImageGenRequest::referenceImages),
      Defaulted("seed", &ImageGenRequest::seed),
      Defaulted("rawPrompt", &ImageGenRequest::rawPrompt),
      Defaulted("jobTag", &ImageGenRequest::jobTag),
  });
  return spec;
}

Result<ImageGenRequest> ReadImageGenRequest(const Args& args) {
  return Read<ImageGenRequest>(args.Value("req"));
}

Result<std::string> default_image_model(AppContext& app, std::string_view provider,
                                        std::string_view key, std::string_view model,
                                        const CancelToken& cancel) {
  // The text comes back untrimmed: " m " keeps its spaces, and only a blank model costs a list
  // call.
  if (!TrimWhiteSpace(model).empty()) return std::string(model);
  const std::vector<ModelOption> options = TRY(list_image_models(app, provider, key, cancel));
  if (options.empty()) return Fail(fmt::format("{} lists no image models", provider));
  return options.front().id;
}

std::uint32_t max_reference_images(std::string_view provider, std::string_view model) {
  if (provider == "reelbinder") return 4;
  if (provider == "runware") {
    if (auto row = runware_model_by_id(model)) return row->reference_limit;
  }
  return 0;
}

std::vector<ReferenceImage> usable_references(const std::vector<ReferenceImage>& references,
                                              std::uint32_t limit) {
  std::vector<ReferenceImage> usable;
  for (const ReferenceImage& reference : references) {
    // Tested before the file is looked at, and counts accepted files: with limit 2 and paths
    // missing, good, good, good, the fourth is never examined.
    if (usable.size() >= limit) break;
    struct stat status {};
    if (::stat(reference.path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
      usable.push_back(reference);
    }
  }
  return usable;
}

std::string image_prompt_preview(AppContext& app, const ImageGenRequest& request) {
  std::string model = request.model;
  if (auto key = provider_key_name(app.keys, request.provider)) {
    // No cancel token is passed, so a list call made for a blank model runs under the default that
    // never cancels.
    if (auto resolved = default_image_model(app, request.provider, *key, request.model)) {
      model = std::move(*resolved);
    }
  }
  ReferenceLabels labels;
  for (const ReferenceImage& reference :
       usable_references(request.referenceImages, max_reference_images(request.provider, model))) {
    // An unset label is pushed too, which keeps one entry per usable reference, in the same order.
    labels.push_back(reference.label);
  }
  return build_image_prompt(request.sceneDescription, request.imageStyle, request.stylePrompt,
                            labels);
}

}  // namespace rb
