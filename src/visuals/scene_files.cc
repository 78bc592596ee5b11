#include "visuals/scene_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "core/cache_shelf.h"
#include "core/files.h"
#include "core/path_locks.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/text.h"
#include "projects/project_store.h"

namespace fs = std::filesystem;

namespace rb {
namespace {

std::unexpected<Error> FailErrno(int error_number) { return Fail(OsErrorText(error_number)); }

// One lock per (folder, stem) while someone lands a file of that scene, kept
// with the program's caches.
struct SceneLandingLocks {
  PathLocks locks;
};

// The file name without its last extension; a name whose only '.' is its
// first character, or that has none, is taken whole.
std::string_view FileStemOf(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

std::string SlashText(const fs::path& path) {
  std::string text = PathText(path);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

Result<void> SyncFolder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return FailErrno(errno);
  const int rc = ::fsync(fd);
  const int error_number = errno;
  ::close(fd);
  if (rc != 0) return FailErrno(error_number);
  return Ok();
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// OpenHeldPartial's work: the descriptor, or -1 with errno set. A prune can
// take the file between its creation and the hold: then the name no longer
// names it, and it is made again.
int HoldOpen(const fs::path& path, int extra_flags) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | extra_flags, 0666);
    if (fd < 0) return -1;
    int locked;
    do {
      locked = ::flock(fd, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    const int lock_error = errno;
    struct stat opened {};
    struct stat named {};
    if (locked == 0 && ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
        SameFile(opened, named)) {
      return fd;
    }
    ::close(fd);
    if (locked != 0) {
      errno = lock_error;
      return -1;
    }
  }
  errno = EAGAIN;
  return -1;
}

// Deletes a partial file unless a producer holds it. The hold is tried
// without waiting; the name is deleted only while it still names the file
// whose hold was taken.
void RemoveUnheldPartial(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat opened {};
  struct stat named {};
  if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      ::lstat(path.c_str(), &named) == 0 && SameFile(opened, named)) {
    ::unlink(path.c_str());
  }
  ::close(fd);
}

// Creates a hidden temp in `folder` exclusively and answers its descriptor,
// held (OpenHeldPartial) until it is closed.
Result<std::pair<fs::path, int>> CreateHiddenTemp(const fs::path& folder, std::string_view stem,
                                                  std::string_view extension) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path temp = folder / fmt::format(".{}.{}.{}-{}.tmp", stem, extension, ::getpid(),
                                         NextUniqueNumber());
    const int fd = HoldOpen(temp, O_EXCL);
    if (fd >= 0) return std::pair{std::move(temp), fd};
    if (errno != EEXIST) return FailErrno(errno);
  }
  return FailErrno(EEXIST);
}

Result<void> CopyFrom(int from, int to) {
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const ssize_t got = ::read(from, buffer.data(), buffer.size());
    if (got == 0) return Ok();
    if (got < 0) {
      if (errno == EINTR) continue;
      return FailErrno(errno);
    }
    TRY_VOID(WriteAll(to, std::string_view(buffer.data(), static_cast<std::size_t>(got))));
  }
}

// A written temp, its descriptor still open (and so held) until it is
// landed; -1 for a LandHidden temp, which its producer holds.
struct WrittenTemp {
  fs::path path;
  int fd = -1;
  WrittenTemp(fs::path p, int f) : path(std::move(p)), fd(f) {}
  WrittenTemp(WrittenTemp&& other) noexcept : path(std::move(other.path)), fd(std::exchange(other.fd, -1)) {}
  WrittenTemp(const WrittenTemp&) = delete;
  WrittenTemp& operator=(const WrittenTemp&) = delete;
  ~WrittenTemp() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes the content into a new hidden temp; answers the temp, synced.
Result<WrittenTemp> WriteTemp(const fs::path& folder, std::string_view stem,
                              std::string_view extension, const LandContent& content) {
  if (const auto* hidden = std::get_if<LandHidden>(&content)) return WrittenTemp(hidden->temp, -1);
  auto [path, fd] = TRY(CreateHiddenTemp(folder, stem, extension));
  WrittenTemp temp(std::move(path), fd);
  Result<void> written = Ok();
  if (const auto* bytes = std::get_if<LandBytes>(&content)) {
    written = WriteAll(fd, bytes->bytes);
  } else if (const auto* scratch = std::get_if<LandScratch>(&content)) {
    written = scratch->file->CopyTo(fd);
  } else {
    written = CopyFrom(std::get<LandCopy>(content).file->fd(), fd);
  }
  if (written && ::fsync(fd) != 0) written = FailErrno(errno);
  if (!written) {
    ::unlink(temp.path.c_str());
    return std::unexpected(written.error());
  }
  return temp;
}

// Moves `from` to `to` unless `to` exists. Answers EEXIST as false.
Result<bool> MoveNoReplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return FailErrno(errno);
  // A file system without RENAME_NOREPLACE: a hard link fails when the name
  // is taken, which is the same promise.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    return FailErrno(errno);
  }
  ::unlink(from.c_str());
  return true;
}

}  // namespace

Json MediaItemJson(const MediaItem& item) {
  Json out = Json::object();
  out["kind"] = item.kind;
  out["source"] = item.source;
  out["path"] = item.path;
  if (item.attribution) out["attribution"] = *item.attribution;
  if (item.license) out["license"] = *item.license;
  if (item.source_url) out["sourceUrl"] = *item.source_url;
  return out;
}

std::string media_item_to_json(const MediaItem& item) { return WriteJsonCompact(MediaItemJson(item)); }

Result<VisualFilePath> visual_file_path(const AppContext& app, std::string_view project_id,
                                        std::string_view stem, std::string_view extension) {
  VisualFilePath out;
  out.folder = TRY(project_subdir(*app.folders, project_id, "visuals"));
  out.stem = file_name_component(stem);
  out.path = out.folder / fmt::format("{}_{}.{}", out.stem, app.clock->UnixMs(),
                                      file_name_component(extension));
  return out;
}

bool FileStemBelongsToScene(std::string_view file_stem, std::string_view stem) {
  if (file_stem.substr(0, stem.size()) != stem) return false;
  std::string_view rest = file_stem.substr(stem.size());
  if (rest.empty()) return true;
  if (rest.front() != '_') return false;
  rest.remove_prefix(1);
  for (char c : rest) {
    if (c < '0' || c > '9') return false;
  }
  return true;  // "_" alone, or "_" and digits
}

Result<int> OpenHeldPartial(const fs::path& path, int extra_flags) {
  const int fd = HoldOpen(path, extra_flags);
  if (fd < 0) return FailErrno(errno);
  return fd;
}

void prune_scene_visuals(const fs::path& folder, std::string_view cleaned_stem,
                         const fs::path& new_file, const std::vector<std::string>& keep) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<std::string> keep_text;
  keep_text.reserve(keep.size());
  for (const std::string& k : keep) keep_text.push_back(SlashText(fs::path(k)));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = folder / it->path().filename();
    if (path == new_file) continue;
    const std::string name = it->path().filename().string();
    if (EndsWith(name, ".part")) {
      if (FileStemBelongsToScene(FileStemOf(name), cleaned_stem)) RemoveUnheldPartial(path);
      continue;
    }
    if (IsOwnHiddenTemporary(name)) {
      if (name.starts_with(fmt::format(".{}.", cleaned_stem))) RemoveUnheldPartial(path);
      continue;
    }
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    std::string_view file_stem = FileStemOf(name);
    if (!IsValidUtf8(file_stem)) file_stem = {};
    if (!FileStemBelongsToScene(file_stem, cleaned_stem)) continue;
    const std::string text = SlashText(path);
    bool kept = false;
    for (const std::string& k : keep_text) kept = kept || k == text;
    if (kept) continue;
    ::unlink(path.c_str());
  }
}

Result<SourceFile> SourceFile::Open(const fs::path& path) {
  auto file = PictureFile::Open(path);
  if (file) return SourceFile(std::move(*file));
  // The opener words its reason for pictures; imports answer one plain
  // reason for anything that is not a regular file.
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    return Fail("not a regular file");
  }
  return std::unexpected(file.error());
}

Result<fs::path> LandFileExclusive(Clock& clock, const fs::path& folder, std::string_view stem,
                                   std::string_view extension, const LandContent& content) {
  const WrittenTemp written = TRY(WriteTemp(folder, stem, extension, content));
  const fs::path& temp = written.path;
  std::uint64_t ms = clock.UnixMs();
  // Bounded, though only a folder full of one scene's names would need many.
  for (int attempt = 0; attempt < 100000; ++attempt, ++ms) {
    fs::path target = folder / fmt::format("{}_{}.{}", stem, ms, extension);
    auto moved = MoveNoReplace(temp, target);
    if (!moved) {
      ::unlink(temp.c_str());
      return std::unexpected(moved.error());
    }
    if (!*moved) continue;
    // The file is in place; a folder that can't be synced is no reason to
    // take it back.
    (void)SyncFolder(folder);
    return target;
  }
  ::unlink(temp.c_str());
  return FailErrno(EEXIST);
}

Result<fs::path> LandSceneFile(const AppContext& app, std::string_view project_id, std::string_view stem,
                               std::string_view extension, const LandContent& content,
                               const std::vector<std::string>& keep,
                               std::string_view write_failure_prefix) {
  const VisualFilePath where = TRY(visual_file_path(app, project_id, stem, extension));
  const PathLocks::Guard guard =
      app.caches->Get<SceneLandingLocks>().locks.Lock(PathText(where.folder) + std::string(1, '\0') + where.stem);
  auto landed =
      LandFileExclusive(*app.clock, where.folder, where.stem, file_name_component(extension), content);
  if (!landed) return Fail(fmt::format("{}{}", write_failure_prefix, landed.error().message));
  prune_scene_visuals(where.folder, where.stem, *landed, keep);
  return *landed;
}

}  // namespace rb
