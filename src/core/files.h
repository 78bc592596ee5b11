// Documents written whole, and paths checked against the folder they must stay
// in. Every command that writes a document or takes a path from the page or
// from an outside service goes through these two helpers, so a reader never
// meets half a document and a link or ".." never leads a path out of its
// folder. Thread-safe: stateless.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace rb {

class Folders;

// --- Scratch files -----------------------------------------------------------

// A file of the workspace that has no name: it is unlinked from the start, so
// it goes away with its descriptor whatever ends the process. What an outside
// service answers lives here while it arrives, until it lands in a project.
// Move-only; one thread at a time.
class ScratchFile {
 public:
  // A new empty file. Failure: "failed to create workspace dir: {}", or
  // "failed to create a scratch file: {}" with the system's error text.
  static Result<ScratchFile> Create(const Folders& folders);
  // Takes over the file at `path`: opens it and removes its name. Failure:
  // the system's error text.
  static Result<ScratchFile> Adopt(const std::filesystem::path& path);

  ScratchFile(ScratchFile&& other) noexcept;
  ScratchFile& operator=(ScratchFile&& other) noexcept;
  ~ScratchFile();

  // Adds `bytes` at the end. Failure: the system's error text.
  Result<void> Append(std::string_view bytes);
  std::uint64_t size() const { return size_; }
  // The first `most` bytes, fewer when the file is shorter. Failure: the
  // system's error text.
  Result<std::string> ReadStart(std::size_t most) const;
  // The whole file. Failure: the system's error text.
  Result<std::string> ReadAll() const;
  // Writes the whole file to `fd` at its position. Failure: the system's
  // error text.
  Result<void> CopyTo(int fd) const;

 private:
  ScratchFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// --- Temporary files --------------------------------------------------------

// Owns a temporary file: dropping the guard removes the file (one already gone
// is no fault) unless it was moved into place or released, so every way out
// of a write that did not finish leaves nothing behind. Move-only; one thread
// at a time.
class TempFileGuard {
 public:
  TempFileGuard() = default;
  explicit TempFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
  TempFileGuard(TempFileGuard&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
  }
  TempFileGuard& operator=(TempFileGuard&& other) noexcept;
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard() { Remove(); }

  // The file's path; empty once it was moved or released.
  const std::filesystem::path& path() const { return path_; }
  // Keeps the file where it is.
  void Release() { path_.clear(); }
  // Renames the file over `target`, which then keeps it. Failure: the
  // system's error text, "{} (os error {})"; the file is still owned.
  Result<void> MoveOver(const std::filesystem::path& target);
  // MoveOver of a file another program wrote: the file is synced first and
  // the folder after, so a crash never leaves an empty or torn file under the
  // target's name. Failure: as MoveOver, also for a failed sync of the file.
  Result<void> SyncAndMoveOver(const std::filesystem::path& target);

 private:
  void Remove();
  std::filesystem::path path_;
};

// --- Atomic document write --------------------------------------------------

// Which step of a document write failed, so callers can word their sentence.
enum class WriteStep {
  kCreate,   // the temporary file could not be created
  kWrite,    // writing, syncing or closing it failed
  kCheck,    // the caller's check refused the finished temporary file
  kReplace,  // renaming it over the target failed
};

struct WriteFault {
  WriteStep step;
  Error error;  // the system's text "{} (os error {})", or the check's error as is
};

enum class ExistingMode {
  kDefault,  // the new file gets the usual mode (0666 less the umask)
  kKeep,     // the new file takes the mode of the file it replaces, if any
};

struct DocumentWriteOptions {
  // Looks at the finished, synced temporary file before it replaces the
  // target (a probe of a written sound file, say). A failure stops the write;
  // the temporary file is removed and the check's error is answered as is.
  std::function<Result<void>(const std::filesystem::path& temp)> check;
  ExistingMode mode = ExistingMode::kDefault;
  // Ending of the unique sibling temporary name ("<name>.<pid>-<n><suffix>").
  std::string_view temp_suffix = ".tmp";
  // A fixed temporary file instead of a unique one, truncated when it exists,
  // for stores whose files already rely on that name. The caller keeps two
  // writers of one target apart.
  std::optional<std::filesystem::path> fixed_temp;
  // The unique temporary name begins with '.' (".<name>.<pid>-<n><suffix>"),
  // so a listing of the folder never shows the document half written.
  bool hidden_temp = false;
};

// A number for a temporary or scratch file's name, beside the process id: 64
// random bits from the kernel, so no two writers (of one program, of two
// programs in one process, or of another copy of the program) meet on a name
// in practice, with no counter shared by the process; files are created
// exclusively where a meeting would matter.
std::uint64_t NextUniqueNumber();

// A sibling of `target` no other write in this process uses: the target's
// name, ".<pid>-<n>", then `suffix`.
std::filesystem::path UniqueSiblingPath(const std::filesystem::path& target,
                                        std::string_view suffix);

// Whether a file name is one of the program's own hidden temporaries, which
// no listing shows: a hidden name made by UniqueSiblingPath or the scene
// files' landing (".{name}.{pid}-{n}{suffix}"), or a render's output
// temporary (IsRenderOutputTempName).
bool IsOwnHiddenTemporary(std::string_view name);

// The hidden file a render's mix writes beside the output before it replaces
// it: kRenderOutputTempPrefix, 16 lower-case hex digits, then nothing or the
// output's extension.
inline constexpr std::string_view kRenderOutputTempPrefix = ".reelbinder-";
inline constexpr std::size_t kRenderOutputTempDigits = 16;
bool IsRenderOutputTempName(std::string_view name);

// Writes `bytes` to a temporary sibling of `path`, syncs it, runs the check,
// and renames it over `path`, so readers see the old or the new document,
// never a part; the folder is synced after the rename. A failed write removes
// its temporary file.
std::expected<void, WriteFault> WriteDocument(const std::filesystem::path& path,
                                              std::string_view bytes,
                                              const DocumentWriteOptions& options = {});

// WriteDocument of the contents of `source`.
std::expected<void, WriteFault> WriteDocument(const std::filesystem::path& path,
                                              const ScratchFile& source,
                                              const DocumentWriteOptions& options = {});

// WriteDocument of a file another program writes: `produce` gets the path of
// the temporary file, already created empty, and writes it there (ffmpeg
// opening it with "-y", say). A failure of `produce` is a kWrite fault with
// its error as is.
std::expected<void, WriteFault> WriteDocument(
    const std::filesystem::path& path,
    const std::function<Result<void>(const std::filesystem::path& temp)>& produce,
    const DocumentWriteOptions& options = {});

// WriteDocument with the default options.
// Failure: the system's error text, "{} (os error {})".
Result<void> ReplaceFileContents(const std::filesystem::path& path, std::string_view bytes);

// --- Containment ------------------------------------------------------------

enum class FolderItself {
  kOutside,  // only paths strictly below the folder are within it
  kWithin,   // the folder itself counts too
};

// Component by component, so a sibling "/a/lib2" is not within "/a/lib"; a
// trailing separator on the folder is ignored. Both paths must already be in
// one form (canonical); nothing is resolved here.
bool IsPathWithin(const std::filesystem::path& inner, const std::filesystem::path& folder,
                  FolderItself itself);

enum class MissingTail {
  kRefused,     // the whole path must exist
  kNormalised,  // a tail that does not exist yet is normalised as written
};

// The absolute form with every symbolic link resolved and no "." or "..".
// With kNormalised a path whose existing part ends in a link that leads
// nowhere is refused, since writing through it would create a file wherever
// the link points. Failure: the system's error text for the path.
Result<std::filesystem::path> CanonicalPath(const std::filesystem::path& path,
                                            MissingTail missing);

// `path` in canonical form when it lies within `folder` (also resolved);
// none when either cannot be resolved or the path lies outside. A relative
// `path` is refused: it would depend on the working folder.
std::optional<std::filesystem::path> ResolveWithin(const std::filesystem::path& path,
                                                   const std::filesystem::path& folder,
                                                   MissingTail missing, FolderItself itself);

}  // namespace rb
