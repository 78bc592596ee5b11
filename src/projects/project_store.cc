#include "projects/project_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/cache_shelf.h"
#include "core/files.h"
#include "core/path_locks.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/text.h"

namespace fs = std::filesystem;

namespace rb {
namespace {

// One lock per project folder, kept with the program's caches: two saves of
// one project at once would write the same temporary file and could rename a
// torn document into place.
struct ProjectSaveLocks {
  PathLocks locks;
};

// An advisory lock on the project folder for one save: another copy of the
// program saving the same project waits for it, so the two writes of the
// shared "json.tmp" names never interleave and both saves land whole, one
// after the other. Released when dropped (and by the kernel when the holder
// dies). A folder that cannot be locked is saved without the lock: the
// in-process lock still keeps this program's own writers apart.
class FolderLock {
 public:
  explicit FolderLock(const fs::path& dir)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

std::string CleanRenderName(std::string_view name) {
  const std::string cleaned = MapCharsToUnderscore(
      name, [](char c) { return IsAsciiAlnum(c) || c == ' ' || c == '-' || c == '_'; });
  const std::string_view trimmed = TrimWhiteSpace(cleaned);
  return trimmed.empty() ? std::string("video") : std::string(trimmed);
}

}  // namespace

std::string file_name_component(std::string_view text) {
  return MapCharsToUnderscore(text, [](char c) { return IsAsciiAlnum(c) || c == '-'; });
}

Result<fs::path> project_dir(Folders& folders, std::string_view id) {
  if (id.empty()) return Fail("missing project id");
  fs::path dir = folders.projects_dir() / file_name_component(id);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(fmt::format("failed to create project dir: {}", OsErrorText(ec)));
  return dir;
}

Result<fs::path> project_subdir(Folders& folders, std::string_view id, std::string_view name) {
  fs::path dir = TRY(project_dir(folders, id)) / name;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(fmt::format("failed to create {} dir: {}", name, OsErrorText(ec)));
  return dir;
}

Result<fs::path> project_audio_path(Folders& folders, std::string_view id, std::string_view stem,
                                    std::string_view extension) {
  fs::path dir = TRY(project_subdir(folders, id, "audio"));
  return dir / fmt::format("{}.{}", file_name_component(stem), file_name_component(extension));
}

Result<void> write_json_document(const fs::path& path, const Json& value) {
  std::string text;
  try {
    text = WriteJsonDocumentText(value);
  } catch (const std::exception& e) {
    return Fail(fmt::format("failed to encode project: {}", e.what()));
  }
  // Stored folders already hold documents beside a "<name>.json.tmp"; the
  // store keeps that fixed name and its per-folder save lock keeps writers
  // apart.
  DocumentWriteOptions options;
  options.fixed_temp = path;
  options.fixed_temp->replace_extension("json.tmp");
  auto written = WriteDocument(path, text, options);
  if (!written) {
    const std::string_view verb = written.error().step == WriteStep::kReplace ? "save" : "write";
    return Fail(fmt::format("failed to {} {}: {}", verb, PathText(path),
                            written.error().error.message));
  }
  return Ok();
}

Result<Json> read_json_document(const fs::path& path) {
  auto read = read_file_bytes(path);
  if (!read) return Fail(fmt::format("failed to read {}: {}", PathText(path), read.error().message));
  const std::string& text = *read;
  if (!IsValidUtf8(text)) {
    return Fail(fmt::format("failed to read {}: stream did not contain valid UTF-8",
                            PathText(path)));
  }
  auto parsed = ParseJson(text);
  if (!parsed) return Fail(fmt::format("{} is corrupt: {}", PathText(path), parsed.error().message));
  return std::move(*parsed);
}

Result<Json> ProjectSave(const AppContext& app, std::string_view id, const Json& project,
                         const Json& summary) {
  const fs::path dir = TRY(project_dir(*app.folders, id));
  const PathLocks::Guard lock = app.caches->Get<ProjectSaveLocks>().locks.Lock(dir.string());
  const FolderLock folder_lock(dir);
  TRY_VOID(write_json_document(dir / "project.json", project));
  TRY_VOID(write_json_document(dir / "summary.json", summary));
  return Json();
}

Result<Json> ProjectLoad(Folders& folders, std::string_view id) {
  const fs::path dir = TRY(project_dir(folders, id));
  const fs::path file = dir / "project.json";
  std::error_code ec;
  (void)fs::status(file, ec);
  if (ec) return Fail(fmt::format("project '{}' is not in the library", id));
  return read_json_document(file);
}

Json ProjectList(Folders& folders) {
  Json out = Json::array();
  auto entries = ListFolder(folders.projects_dir());
  if (!entries) return out;
  for (const fs::directory_entry& entry : *entries) {
    std::error_code entry_ec;
    if (!entry.is_directory(entry_ec) || entry_ec) continue;
    auto summary = read_json_document(entry.path() / "summary.json");
    if (summary) out.push_back(std::move(*summary));
  }
  return out;
}

Result<Json> ProjectDelete(Folders& folders, std::string_view id) {
  const fs::path dir = TRY(project_dir(folders, id));
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return Fail(fmt::format("failed to delete project: {}", OsErrorText(ec)));
  return Json();
}

Result<Json> ProjectDirPath(Folders& folders, std::string_view id) {
  return Json(PathText(TRY(project_dir(folders, id))));
}

Result<Json> ProjectRenderPath(Folders& folders, std::string_view id, std::string_view name) {
  const std::string clean = CleanRenderName(name);
  const fs::path dir = TRY(project_subdir(folders, id, "renders"));
  return Json(PathText(dir / fmt::format("{}.mp4", clean)));
}

}  // namespace rb
