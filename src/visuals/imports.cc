/*
 * Copies a file the user picked into a project, either as a further item in the media folder or as
 * one scene's visual. Both entry points start with CheckSource, which hands back the open file
 * together with its kind and extension. The landing helpers then copy from that open file through
 * LandCopy, and the landed path goes into the JSON answer.
 */
#include "visuals/imports.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/text.h"
#include "core/util.h"
#include "projects/project_store.h"
#include "visuals/scene_files.h"

namespace fs = std::filesystem;

namespace rb {
namespace {

constexpr std::string_view kImportFailed = "failed to import that file: ";

// ext carries no leading dot. kind is a view and ext is moved after kind is made, so kind must not
// point into ext.
struct CheckedSource {
  std::string ext;
  std::string_view kind;
  SourceFile file;
};

// The source checks in their order: it exists, its extension names a kind,
// and it opens as a regular file.
Result<CheckedSource> CheckSource(std::string_view src_path, bool refuse_audio) {
  const fs::path src{std::string(src_path)};
  struct stat status {};
  // stat follows symbolic links, so a link is judged by its target.
  if (::stat(src.c_str(), &status) != 0) return Fail(fmt::format("no such file: {}", src_path));
  std::string ext = file_extension_lower(src);
  const auto kind = media_kind_for_ext(ext);
  if (!kind) return Fail(fmt::format("unsupported file type: .{}", ext));
  if (refuse_audio && *kind == "audio") {
    return Fail("that is an audio file — drop it on an audio layer instead");
  }
  auto file = SourceFile::Open(src);
  if (!file) return Fail(fmt::format("{}{}", kImportFailed, file.error().message));
  return CheckedSource{std::move(ext), *kind, std::move(*file)};
}

}  // namespace

Result<Json> media_import(const AppContext& app, std::string_view project_id, std::string_view src_path) {
  CheckedSource source = TRY(CheckSource(src_path, /*refuse_audio=*/false));
  const fs::path folder = TRY(project_subdir(*app.folders, project_id, "media"));
  const fs::path src{std::string(src_path)};
  const std::string file_stem = src.stem().string();
  // A stem that isn't valid UTF-8, or of which nothing usable remains, becomes "clip".
  std::string stem = IsValidUtf8(file_stem) ? file_name_component(file_stem) : std::string();
  if (stem.empty()) stem = "clip";
  // copy only points at source.file, so source has to outlive the landing call.
  const LandCopy copy{&source.file};
  auto landed = LandFileExclusive(*app.clock, folder, stem, file_name_component(source.ext), copy);
  if (!landed) return Fail(fmt::format("{}{}", kImportFailed, landed.error().message));
  const std::string name = src.filename().string();
  Json out = Json::object();
  out["kind"] = std::string(source.kind);
  out["path"] = PathText(*landed);
  // The label keeps the user's spelling with its extension: "Trip.MP4" stays so, though the
  // extension used for the copy is lower-cased.
  out["label"] = IsValidUtf8(name) ? name : std::string("Clip");
  return out;
}

Result<Json> visual_import(const AppContext& app, std::string_view project_id, std::string_view scene_id,
                           std::string_view src_path) {
  CheckedSource source = TRY(CheckSource(src_path, /*refuse_audio=*/true));
  const LandCopy copy{&source.file};
  const fs::path landed =
      TRY(LandSceneFile(app, project_id, scene_id, source.ext, copy, {}, kImportFailed));
  MediaItem item;
  item.kind = source.kind;
  item.source = "upload";
  item.path = PathText(landed);
  return MediaItemJson(item);
}

}  // namespace rb
