/*
 * Keeps large data in scratch files without a name, and replaces documents by filling a temporary
 * file and renaming it over the target. The WriteDocument overloads differ only in how the bytes
 * reach the temporary file; WriteDocumentWith then sets the mode, syncs, checks, renames and syncs
 * the folder, in that order. The code that names temporaries and the code that recognises them
 * must agree on one pattern. The path helpers resolve links first and then compare whole
 * components.
 */
#include "core/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/process.h"
#include "core/settings.h"

namespace rb {
namespace {

namespace fs = std::filesystem;

std::unexpected<WriteFault> FailAt(WriteStep step, int error_number) {
  return std::unexpected<WriteFault>(WriteFault{step, Error(OsErrorText(error_number))});
}

// fsync, again whenever a signal interrupts it.
Result<void> SyncDescriptor(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return Fail(OsErrorText(errno));
  }
  return Ok();
}

// The rename lasts only once the folder is synced too; a failure here loses
// durability, not the contents, so it is not reported.
void SyncFolderOf(const fs::path& path) {
  // A bare name such as "a.json" has no parent path, so the working folder is synced.
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd >= 0) {
    ::fsync(folder_fd);
    ::close(folder_fd);
  }
}

}  // namespace

// The file has no name in the folder, so the system frees its space once the descriptor is closed,
// even if the process is killed.
Result<ScratchFile> ScratchFile::Create(const Folders& folders) {
  const fs::path folder = TRY(folders.workspace_dir("tmp"));
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Only the errors that mean "not supported" lead to the fallback; EISDIR is what a kernel that
  // doesn't know O_TMPFILE answers. Others, such as a full disk, are reported below.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a named one, unlinked at once.
    std::string name = (folder / "answer-XXXXXX").string();
    // mkostemp writes the name it chose into the buffer, which is why the unlink after it finds
    // the right file.
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  if (fd < 0) return Fail(fmt::format("failed to create a scratch file: {}", OsErrorText(errno)));
  return ScratchFile(fd, 0);
}

// Takes over an existing file by opening it and then removing its name. The descriptor is
// read-only, so an adopted file can be read and copied, but appending bytes to it fails.
Result<ScratchFile> ScratchFile::Adopt(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(OsErrorText(errno));
  // Wrapped before the next calls, so that the early returns below close the descriptor.
  ScratchFile file(fd, 0);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Fail(OsErrorText(errno));
  file.size_ = static_cast<std::uint64_t>(info.st_size);
  // The name goes last: if an earlier step fails, the file is still at its path. The bytes stay
  // readable through the open descriptor.
  if (::unlink(path.c_str()) != 0) return Fail(OsErrorText(errno));
  return file;
}

// The source is left with -1, which its destructor skips, so the descriptor is closed only once.
ScratchFile::ScratchFile(ScratchFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

ScratchFile& ScratchFile::operator=(ScratchFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

ScratchFile::~ScratchFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Writes at the offset size_ and moves it on after each partial write. If 6 of 10 bytes go through
// and the next write fails, size_ has grown by 6 and matches what was stored.
Result<void> ScratchFile::Append(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(size_));
    if (put < 0) {
      if (errno == EINTR) continue;
      return Fail(OsErrorText(errno));
    }
    size_ += static_cast<std::uint64_t>(put);
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return Ok();
}

namespace {

// Hands `use` the file's bytes from its start, a piece at a time.
Result<void> ReadPieces(int fd, std::uint64_t size,
                        const std::function<Result<void>(std::string_view)>& use) {
  // Pieces are at most 1 MiB, so a file of 2.5 MiB takes at least three reads. A size of 0 makes
  // an empty buffer and the loop never runs.
  std::string buffer(std::min<std::uint64_t>(size, 1 << 20), '\0');
  for (std::uint64_t at = 0; at < size;) {
    const ssize_t got =
        ::pread(fd, buffer.data(), std::min<std::uint64_t>(buffer.size(), size - at),
                static_cast<off_t>(at));
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(OsErrorText(errno));
    }
    // The file ended before `size` bytes; without this stop the loop would go on for ever.
    if (got == 0) break;
    TRY_VOID(use(std::string_view(buffer.data(), static_cast<std::size_t>(got))));
    at += static_cast<std::uint64_t>(got);
  }
  return Ok();
}

}  // namespace

Result<std::string> ScratchFile::ReadStart(std::size_t most) const {
  std::string out;
  TRY_VOID(ReadPieces(fd_, std::min<std::uint64_t>(size_, most), [&out](std::string_view piece) {
    out.append(piece);
    return Ok();
  }));
  return out;
}

Result<std::string> ScratchFile::ReadAll() const {
  std::string out;
  out.reserve(size_);
  TRY_VOID(ReadPieces(fd_, size_, [&out](std::string_view piece) {
    out.append(piece);
    return Ok();
  }));
  return out;
}

Result<void> ScratchFile::CopyTo(int fd) const {
  return ReadPieces(fd_, size_, [fd](std::string_view piece) { return WriteAll(fd, piece); });
}

std::uint64_t NextUniqueNumber() {
  std::uint64_t number = 0;
  // A call interrupted by a signal is repeated; any other failure falls through to the clock and
  // thread mix.
  while (::getrandom(&number, sizeof number, 0) != static_cast<ssize_t>(sizeof number)) {
    if (errno == EINTR) continue;
    // No random source: the moment and the thread still set this call apart.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    return static_cast<std::uint64_t>(now) ^
           (std::hash<std::thread::id>()(std::this_thread::get_id()) << 1);
  }
  return number;
}

// For process 812 and number 55, "/a/doc.json" with the suffix ".tmp" gives
// "/a/doc.json.812-55.tmp". The result stays in the target's folder, and so normally on its file
// system, which rename needs.
fs::path UniqueSiblingPath(const fs::path& target, std::string_view suffix) {
  fs::path temp = target;
  temp += fmt::format(".{}-{}{}", ::getpid(), NextUniqueNumber(), suffix);
  return temp;
}

namespace {

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether `name` ends in ".{digits}-{digits}" followed by nothing or by a
// suffix that begins with '.' (the unique part of UniqueSiblingPath).
bool HasUniqueSiblingEnding(std::string_view name) {
  // Tries the dots from right to left. In ".doc.json.812-55.tmp" the last dot is followed by no
  // digits, and the one before it matches. A dot at position 0 ends the search, which also keeps
  // dot - 1 from wrapping.
  for (std::size_t dot = name.rfind('.'); dot != std::string_view::npos && dot > 0;
       dot = name.rfind('.', dot - 1)) {
    std::size_t i = dot + 1;
    const std::size_t pid_start = i;
    while (i < name.size() && IsDigit(name[i])) ++i;
    if (i == pid_start || i >= name.size() || name[i] != '-') continue;
    const std::size_t count_start = ++i;
    while (i < name.size() && IsDigit(name[i])) ++i;
    if (i == count_start) continue;
    if (i == name.size() || name[i] == '.') return true;
  }
  return false;
}

}  // namespace

bool IsRenderOutputTempName(std::string_view name) {
  if (!name.starts_with(kRenderOutputTempPrefix)) return false;
  name.remove_prefix(kRenderOutputTempPrefix.size());
  if (name.size() < kRenderOutputTempDigits) return false;
  for (std::size_t i = 0; i < kRenderOutputTempDigits; ++i) {
    if (!IsLowerHex(name[i])) return false;
  }
  // After the digits there may be nothing or a single extension: ".mp4" passes, while "." and
  // ".tar.gz" don't.
  const std::string_view extension = name.substr(kRenderOutputTempDigits);
  return extension.empty() ||
         (extension.size() > 1 && extension[0] == '.' && extension.find('.', 1) == std::string_view::npos);
}

bool IsOwnHiddenTemporary(std::string_view name) {
  // The leading dot is required, so a visible file that happens to be called "notes.1-2" is not
  // taken for a temporary.
  if (!name.starts_with('.')) return false;
  return IsRenderOutputTempName(name) || HasUniqueSiblingEnding(name);
}

namespace {

// A fixed name wins over the other options and is used as it stands. Hidden names put a dot before
// the file name: "/a/doc.json" becomes "/a/.doc.json.812-55.tmp" with the suffix ".tmp".
fs::path TempPathFor(const fs::path& path, const DocumentWriteOptions& options) {
  if (options.fixed_temp) return *options.fixed_temp;
  if (!options.hidden_temp) return UniqueSiblingPath(path, options.temp_suffix);
  return UniqueSiblingPath(path.parent_path() / ("." + path.filename().string()), options.temp_suffix);
}

// The write of a document whose bytes `fill` puts into the temporary file,
// open as `fd` at `temp`.
std::expected<void, WriteFault> WriteDocumentWith(
    const fs::path& path, const std::function<Result<void>(int fd, const fs::path& temp)>& fill,
    const DocumentWriteOptions& options) {
  const bool fixed = options.fixed_temp.has_value();
  const fs::path temp_path = TempPathFor(path, options);
  // A unique name is created exclusively, so nothing that happens to lie
  // there (a link planted in a shared folder) is written through.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (fixed ? O_TRUNC : O_EXCL);
  const int fd = ::open(temp_path.c_str(), flags, 0666);
  if (fd < 0) return FailAt(WriteStep::kCreate, errno);
  // Guarded only after the open succeeded, so a file that was already there and made an exclusive
  // create fail is left alone.
  TempFileGuard temp(temp_path);
  const auto fail = [](WriteStep step, Error error) -> std::unexpected<WriteFault> {
    return std::unexpected<WriteFault>(WriteFault{step, std::move(error)});
  };

  Result<void> written = fill(fd, temp_path);
  if (written && options.mode == ExistingMode::kKeep) {
    struct stat existing {};
    // A document that doesn't exist yet makes stat fail, and the new file keeps its default mode.
    // The mask drops the file type: 0100640 becomes 0640. Setting the mode before the rename means
    // the document never shows up under its name with the wrong one.
    if (::stat(path.c_str(), &existing) == 0 && ::fchmod(fd, existing.st_mode & 07777) != 0) {
      written = Fail(OsErrorText(errno));
    }
  }
  // The contents must reach the disk before the rename, or a crash could leave the document's name
  // on a file with bytes missing.
  if (written) written = SyncDescriptor(fd);
  // The descriptor is closed whatever happened before, and an earlier error is kept over one from
  // close. EINTR is ignored because Linux has released the descriptor by then.
  if (::close(fd) != 0 && errno != EINTR && written) written = Fail(OsErrorText(errno));
  if (!written) return fail(WriteStep::kWrite, written.error());
  // The check sees the complete, closed temporary file. If it refuses, the existing document has
  // not been touched.
  if (options.check) {
    if (Result<void> checked = options.check(temp_path); !checked) {
      return fail(WriteStep::kCheck, checked.error());
    }
  }
  if (Result<void> moved = temp.MoveOver(path); !moved) {
    return fail(WriteStep::kReplace, std::move(moved.error()));
  }
  SyncFolderOf(path);
  return {};
}

}  // namespace

TempFileGuard& TempFileGuard::operator=(TempFileGuard&& other) noexcept {
  if (this != &other) {
    Remove();
    // The guard's own file is removed first. The source's path is then cleared explicitly, since a
    // moved-from path need not be empty and two guards must not own one file.
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

void TempFileGuard::Remove() {
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

Result<void> TempFileGuard::MoveOver(const fs::path& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) return Fail(OsErrorText(errno));
  // Forgotten only after the rename succeeded; on failure the guard still owns the temporary.
  path_.clear();
  return Ok();
}

Result<void> TempFileGuard::SyncAndMoveOver(const fs::path& target) {
  // A read-only descriptor is enough for fsync. O_NOFOLLOW makes the open fail if the last
  // component is a link.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(OsErrorText(errno));
  const Result<void> synced = SyncDescriptor(fd);
  ::close(fd);
  if (!synced) return synced;
  TRY_VOID(MoveOver(target));
  SyncFolderOf(target);
  return Ok();
}

std::expected<void, WriteFault> WriteDocument(const fs::path& path, std::string_view bytes,
                                              const DocumentWriteOptions& options) {
  return WriteDocumentWith(
      path, [bytes](int fd, const fs::path&) { return WriteAll(fd, bytes); }, options);
}

std::expected<void, WriteFault> WriteDocument(const fs::path& path, const ScratchFile& source,
                                              const DocumentWriteOptions& options) {
  return WriteDocumentWith(
      path, [&source](int fd, const fs::path&) { return source.CopyTo(fd); }, options);
}

// `produce` must write into the existing file at `temp` and not put another in its place, because
// the mode and the sync are applied through the descriptor opened before it runs.
std::expected<void, WriteFault> WriteDocument(
    const fs::path& path, const std::function<Result<void>(const fs::path& temp)>& produce,
    const DocumentWriteOptions& options) {
  return WriteDocumentWith(
      path, [&produce](int, const fs::path& temp) { return produce(temp); }, options);
}

Result<void> ReplaceFileContents(const fs::path& path, std::string_view bytes) {
  auto written = WriteDocument(path, bytes);
  if (!written) return Fail(std::move(written.error().error));
  return Ok();
}

// Compares whole components, so "/a/bc" is not within "/a/b". Nothing is resolved here: pass
// canonical paths, or ".." and links will be compared as plain names.
bool IsPathWithin(const fs::path& inner, const fs::path& folder, FolderItself itself) {
  auto inner_it = inner.begin();
  for (auto folder_it = folder.begin(); folder_it != folder.end(); ++folder_it) {
    if (folder_it->empty()) continue;  // a trailing separator
    if (inner_it == inner.end() || *inner_it != *folder_it) return false;
    ++inner_it;
  }
  // For the folder "/a/b", the inner path "/a/b/" leaves only an empty component and counts as the
  // folder itself, not as something below it.
  const bool below = inner_it != inner.end() && !inner_it->empty();
  return below || itself == FolderItself::kWithin;
}

Result<fs::path> CanonicalPath(const fs::path& path, MissingTail missing) {
  std::error_code ec;
  // canonical demands that the whole path exists; weakly_canonical resolves the part that does and
  // only normalises the rest.
  fs::path resolved =
      missing == MissingTail::kRefused ? fs::canonical(path, ec) : fs::weakly_canonical(path, ec);
  if (ec) return Fail(OsErrorText(ec));
  // weakly_canonical stops at a link whose target is missing and keeps it.
  if (missing == MissingTail::kNormalised && fs::is_symlink(fs::symlink_status(resolved, ec))) {
    return Fail(OsErrorText(ENOENT));
  }
  return resolved;
}

std::optional<fs::path> ResolveWithin(const fs::path& path, const fs::path& folder,
                                      MissingTail missing, FolderItself itself) {
  if (!path.is_absolute()) return std::nullopt;
  // The folder is resolved as well. If "/data" is a link to "/mnt/d", then "/data/x" resolves to
  // "/mnt/d/x", which would not match the unresolved "/data".
  Result<fs::path> canonical_folder = CanonicalPath(folder, MissingTail::kNormalised);
  if (!canonical_folder) return std::nullopt;
  Result<fs::path> resolved = CanonicalPath(path, missing);
  if (!resolved || !IsPathWithin(*resolved, *canonical_folder, itself)) return std::nullopt;
  // Callers get the resolved path, the one that was compared: "/a/b/../c" becomes "/a/c" and is
  // refused for the folder "/a/b".
  return std::move(*resolved);
}

}  // namespace rb
