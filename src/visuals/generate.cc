/*
 * Turns a generation request into a picture file of a scene. GeneratePicture settles the key,
 * model, references and prompt in that order, calls the service and brings its answer, whichever
 * form it has, into a scratch file. image_generate wraps this with the job tag's cancellation,
 * checks that the bytes are a picture and only then lands them in the project. The checks come
 * before the landing because that step may replace the picture the scene already has.
 */
#include "visuals/generate.h"

#include <fmt/format.h>

#include "core/cancel.h"
#include "core/clock.h"
#include "core/digest.h"
#include "core/http.h"
#include "core/pool.h"
#include "core/text.h"
#include "visuals/dispatch.h"
#include "visuals/keys.h"
#include "visuals/prompt.h"
#include "visuals/references.h"
#include "visuals/scene_files.h"

namespace rb {
namespace {

// A payload this long would decode to more than 64 MiB.
constexpr std::size_t kDataUrlPayloadMost = 89'478'488;

// Steps 1 to 7: the key, the model, the references, the prompt, the service
// and the picture, in a scratch file. Everything here stops on `cancel`.
Result<ScratchFile> GeneratePicture(AppContext& app, const ImageGenRequest& request,
                                    const CancelToken& cancel) {
  const std::string key = TRY(provider_key_name(app.keys, request.provider));
  const std::string model = TRY(default_image_model(app, request.provider, key, request.model, cancel));
  // The limit depends on the settled model, so it is applied after the model is known. The labels
  // and the paths below are both taken from this list and so describe the same pictures in the
  // same order.
  const std::vector<ReferenceImage> usable = usable_references(
      request.referenceImages, max_reference_images(request.provider, model));
  std::string prompt;
  // A raw prompt of nothing but white space counts as not given. A real one is sent alone, without
  // the scene description, the styles or the reference labels.
  const std::string_view raw = request.rawPrompt ? TrimWhiteSpace(*request.rawPrompt) : "";
  if (!raw.empty()) {
    prompt = std::string(raw);
  } else {
    ReferenceLabels labels;
    for (const ReferenceImage& reference : usable) labels.push_back(reference.label);
    prompt = build_image_prompt(request.sceneDescription, request.imageStyle, request.stylePrompt,
                                labels);
  }
  std::vector<std::string> references;
  if (!usable.empty()) {
    std::vector<std::string> paths;
    for (const ReferenceImage& reference : usable) paths.push_back(reference.path);
    // The pictures are prepared away from this thread, and the wait for them ends early on a
    // cancel. The paths are moved into the lambda, which therefore owns them.
    references = TRY(RunBlockingUnlessCancelled<std::vector<std::string>>(
        "reference images failed: ", cancel,
        [&app, paths = std::move(paths)] { return prepare_reference_images(app, paths); }));
  }
  ImageCall call{.app = &app,
                 .cancel = cancel,
                 .seed = request.seed,
                 .provider = request.provider,
                 .key = key,
                 .model = model,
                 .prompt = std::move(prompt),
                 .aspect_ratio = request.aspectRatio,
                 .references = std::move(references)};
  ImageAnswer result = TRY(generate_image(call));
  if (ScratchFile* picture = std::get_if<ScratchFile>(&result)) return std::move(*picture);
  const std::string& text = std::get<std::string>(result);
  // Text that does not begin with "data:" is taken as the address of the finished picture and
  // downloaded.
  if (!text.starts_with("data:")) return download_file(app, text, cancel);
  const std::string bytes = TRY(decode_data_url(text));
  ScratchFile picture = TRY(ScratchFile::Create(*app.folders));
  if (Result<void> kept = picture.Append(bytes); !kept) {
    return Fail(AnswerNotKeptText(kept.error().message));
  }
  return picture;
}

}  // namespace

Result<std::string> decode_data_url(std::string_view data_url) {
  const std::size_t comma = data_url.find(',');
  if (comma == std::string_view::npos) return Fail("malformed data URL");
  std::string_view payload = data_url.substr(comma + 1);
  // "data:image/png;base64,AAAA,x" gives "AAAA". Without a second comma find answers npos, and
  // substr keeps the whole rest.
  payload = payload.substr(0, payload.find(','));
  // Checked before decoding, so an oversized payload costs no second buffer. The longest payload
  // of whole groups that passes has 89,478,484 characters and decodes to 67,108,863 bytes, one
  // below 64 MiB.
  if (payload.size() >= kDataUrlPayloadMost) return Fail("the generated image is too large to use");
  auto bytes = decode_base64(payload);
  if (!bytes) return Fail(fmt::format("failed to decode image data: {}", bytes.error().message));
  return std::move(*bytes);
}

std::optional<std::string_view> picture_extension(std::string_view bytes) {
  // A hex escape runs on over following hex digits. It ends here because 'P' is not one; a
  // signature that goes on with a letter from A to F would need a split literal.
  if (bytes.starts_with("\x89PNG")) return "png";
  if (bytes.starts_with("\xFF\xD8\xFF")) return "jpg";
  if (bytes.starts_with("GIF8")) return "gif";
  // Bytes 4 to 7 hold the RIFF length and differ from file to file, so they are skipped. The size
  // test comes first because a shorter text can't hold the mark at byte 8.
  if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") {
    return "webp";
  }
  return std::nullopt;
}

Result<Json> image_generate(AppContext& app, const ImageGenRequest& request) {
  std::optional<ScratchFile> picture;
  const std::optional<std::string>& tag = request.jobTag;
  // An empty tag is treated like a missing one: nothing could name this job, so it runs to its
  // end.
  if (!tag || tag->empty()) {
    picture = TRY(GeneratePicture(app, request, CancelToken::Never()));
  } else {
    // Catches a cancel that came before the work started, so nothing is sent for it.
    if (app.cancels->IsCancelled(*tag)) return Fail("cancelled");
    TagCancelWatch watch(*app.cancels, *tag);
    auto produced = GeneratePicture(app, request, watch.token());
    // A cancel counts until the bytes are in hand; after that the picture
    // lands, so the answer always names a file that exists.
    if (!produced) {
      // Once the token has fired, whatever error the work ended with is reported as "cancelled",
      // since a cut-off transfer can fail with other words.
      if (watch.token().IsCancelled()) return Fail("cancelled");
      return std::unexpected(std::move(produced).error());
    }
    // The token is not asked again on this path. The watch ends with this block, so a later cancel
    // has no hold on the landing.
    picture = std::move(*produced);
  }
  // An empty answer, or an error page served as a success, must not replace
  // the scene's good picture.
  if (picture->size() == 0) return Fail("the generated image is empty");
  // The longest signature picture_extension reads is 12 bytes.
  Result<std::string> start = picture->ReadStart(12);
  if (!start) return Fail(fmt::format("failed to save visual: {}", start.error().message));
  const std::optional<std::string_view> extension = picture_extension(*start);
  if (!extension) return Fail("the generated image is not a picture");
  const auto path = TRY(LandSceneFile(app, request.projectId, request.sceneId, *extension,
                                      LandScratch{&*picture}, {}, "failed to save visual: "));
  MediaItem item;
  item.kind = "image";
  item.source = request.provider;
  item.path = PathText(path);
  return MediaItemJson(item);
}

}  // namespace rb
