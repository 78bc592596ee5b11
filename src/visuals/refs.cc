#include "visuals/refs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/process.h"
#include "core/text.h"
#include "core/util.h"
#include "projects/project_store.h"
#include "visuals/scene_files.h"

namespace fs = std::filesystem;

namespace rb {

Result<Json> reference_import(const AppContext& app, std::string_view project_id,
                              std::string_view src_path, std::string_view name) {
  const fs::path src{std::string(src_path)};
  struct stat status {};
  if (::stat(src.c_str(), &status) != 0) return Fail(fmt::format("no such file: {}", src_path));
  const std::string ext = file_extension_lower(src);
  if (media_kind_for_ext(ext) != std::optional<std::string_view>("image")) {
    return Fail("a reference has to be a picture");
  }
  // Opened before any folder is made, so a refused source changes nothing.
  auto file = SourceFile::Open(src);
  if (!file) return Fail(fmt::format("failed to copy that picture: {}", file.error().message));
  const fs::path folder = TRY(project_subdir(*app.folders, project_id, "refs"));
  std::string stem = file_name_component(name);
  if (stem.empty()) stem = "ref";
  auto landed =
      LandFileExclusive(*app.clock, folder, stem, file_name_component(ext), LandCopy{&*file});
  if (!landed) return Fail(fmt::format("failed to copy that picture: {}", landed.error().message));
  return Json(PathText(*landed));
}

Result<Json> reference_remove(const AppContext& app, std::string_view project_id, std::string_view path) {
  const fs::path refs = TRY(project_subdir(*app.folders, project_id, "refs"));
  std::error_code ec;
  const fs::path refs_real = fs::canonical(refs, ec);
  if (ec) return Fail(fmt::format("failed to resolve the refs folder: {}", OsErrorText(ec)));
  const fs::path named{std::string(path)};
  const fs::path resolved = fs::canonical(named, ec);
  if (ec) return Json(nullptr);  // already gone: nothing to remove
  const std::string kRefused = "that file is not one of this project's references";
  if (!resolved.has_relative_path() || resolved.parent_path() != refs_real) return Fail(kRefused);
  // The entry the page named is what goes, not the file a link in "refs"
  // leads to, so removing one reference never deletes another. Its own
  // folder must be "refs" as well.
  const fs::path absolute = fs::absolute(named, ec);
  if (ec) return Fail(kRefused);
  const fs::path entry_name = absolute.filename();
  if (entry_name.empty() || entry_name == "." || entry_name == "..") return Fail(kRefused);
  const fs::path entry_folder = fs::canonical(absolute.parent_path(), ec);
  if (ec || entry_folder != refs_real) return Fail(kRefused);
  const fs::path entry = entry_folder / entry_name;
  // unlink(2), not std::filesystem::remove, which would delete an empty folder.
  if (::unlink(entry.c_str()) != 0) {
    return Fail(fmt::format("failed to remove the reference: {}", OsErrorText(errno)));
  }
  return Json(nullptr);
}

}  // namespace rb
