#include "core/settings.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/input_file.h"
#include "core/json.h"
#include "core/process.h"
#include "core/text.h"

namespace rb {
namespace {

namespace fs = std::filesystem;

struct DataRootSlot {
  std::mutex mu;
  std::optional<fs::path> root;
};

DataRootSlot& DataRoot() {
  static DataRootSlot slot;
  return slot;
}

PoisonableMutex<std::optional<fs::path>>& LibraryRoot() {
  static PoisonableMutex<std::optional<fs::path>> slot;
  return slot;
}

// TMPDIR when it is set, else /tmp. (std::filesystem::temp_directory_path
// would also read TMP, TEMP and TEMPDIR, and refuses a TMPDIR that is not a
// folder yet, which the workspace creates with its missing parents.) An empty
// TMPDIR would put the workspace in the working folder, so it counts as unset.
fs::path SystemTempDir() {
  const char* tmpdir = std::getenv("TMPDIR");
  return (tmpdir != nullptr && *tmpdir != '\0') ? fs::path(tmpdir) : fs::path("/tmp");
}

std::unexpected<Error> FailErrno(int error_number) { return Fail(OsErrorText(error_number)); }

}  // namespace

Result<std::string> read_file_bytes(const fs::path& path) {
  // A named pipe or a device answers at once instead of hanging or never ending.
  const InputFile file = TRY(InputFile::Open(path));
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(file.fd(), buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return FailErrno(errno);
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

Result<void> WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return FailErrno(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return Ok();
}

namespace {

// The settings object as stored; none when the file is missing, unreadable,
// not JSON or not an object.
std::optional<Json> LoadSettingsObject() {
  Result<std::string> text = read_file_bytes(settings_path());
  if (!text) return std::nullopt;
  Result<Json> parsed = ParseJson(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// A scratch file name that cannot leave the "tmp" folder: one '_' for every
// character outside [A-Za-z0-9._-] (a character, not a byte), then every ".."
// taken from the left becomes "__".
std::string CleanScratchName(std::string_view name) {
  std::string clean = MapCharsToUnderscore(
      name, [](char c) { return IsAsciiAlnum(c) || c == '-' || c == '.' || c == '_'; });
  for (std::size_t at = clean.find(".."); at != std::string::npos; at = clean.find("..", at + 2)) {
    clean.replace(at, 2, "__");
  }
  return clean;
}

// The shared temp folder is writable by everyone, so whoever makes
// "reelbinder" there first owns it. Only a real folder of this user, closed to
// everyone else, is used: anything else could let another user read the
// scratch files or plant a link that redirects the program's writes. The temp
// folder's sticky bit keeps others from replacing the entry once checked.
Result<void> EnsurePrivateWorkspaceRoot(const fs::path& root) {
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
    if (errno != ENOENT || !root.has_parent_path()) return FailErrno(errno);
    // A temp folder that does not exist yet is made like any missing parent.
    std::error_code ec;
    fs::create_directories(root.parent_path(), ec);
    if (ec) return FailErrno(ec.value());
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return FailErrno(errno);
  }
  struct stat info {};
  if (::lstat(root.c_str(), &info) != 0) return FailErrno(errno);
  if (S_ISLNK(info.st_mode)) {
    return Fail(fmt::format("{} is a symbolic link", PathText(root)));
  }
  if (!S_ISDIR(info.st_mode)) return FailErrno(EEXIST);
  if (info.st_uid != ::geteuid()) {
    return Fail(fmt::format("{} belongs to another user", PathText(root)));
  }
  if ((info.st_mode & 077) != 0 && ::chmod(root.c_str(), 0700) != 0) return FailErrno(errno);
  return Ok();
}

// The development source folder: the checkout's root, named after the
// program. Running from the folder that holds a checkout finds the fonts and
// sound effects of its source tree this way; a build lays them beside the
// executable and an installed program has them in its resource folder, which
// the earlier candidates cover.
constexpr std::string_view kDevSourceFolder = "reelbinder";

// The four bases the installed folders are looked for in, in order, leaving
// out those that cannot be found.
std::vector<fs::path> ResourceBases(const fs::path& resource_dir) {
  std::vector<fs::path> bases;
  if (!resource_dir.empty()) bases.push_back(resource_dir);
  std::error_code ec;
  const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && executable.has_parent_path()) bases.push_back(executable.parent_path());
  const fs::path working = fs::current_path(ec);
  if (!ec) {
    bases.push_back(working);
    bases.push_back(working / kDevSourceFolder);
  }
  return bases;
}

}  // namespace

void record_data_root(const fs::path& dir) {
  DataRootSlot& slot = DataRoot();
  std::lock_guard lock(slot.mu);
  if (!slot.root) slot.root = dir;
}

fs::path data_root() {
  {
    DataRootSlot& slot = DataRoot();
    std::lock_guard lock(slot.mu);
    if (slot.root) return *slot.root;
  }
  return SystemTempDir();
}

fs::path settings_path() { return data_root() / "settings.json"; }

std::optional<std::string> read_setting_string(std::string_view key) {
  std::optional<Json> settings = LoadSettingsObject();
  if (!settings) return std::nullopt;
  const auto member = settings->find(key);
  if (member == settings->end() || !member->is_string()) return std::nullopt;
  const std::string_view trimmed = TrimWhiteSpace(member->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

namespace {

// The writer of "settings.json.{pid}-{n}.tmp", a temporary file of a save;
// none for any other name.
std::optional<pid_t> SettingsTempOwner(std::string_view name, std::string_view settings_name) {
  if (!name.starts_with(settings_name) || !name.ends_with(".tmp")) return std::nullopt;
  name.remove_prefix(settings_name.size());
  name.remove_suffix(std::string_view(".tmp").size());
  if (!name.starts_with('.')) return std::nullopt;
  name.remove_prefix(1);
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto digits = [](std::string_view text) {
    return !text.empty() && text.size() <= 19 &&
           text.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const std::string_view pid = name.substr(0, dash);
  if (!digits(pid) || !digits(name.substr(dash + 1))) return std::nullopt;
  const long long value = std::stoll(std::string(pid));
  if (value <= 0 || value > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return static_cast<pid_t>(value);
}

// A save killed between writing its temporary file and the rename leaves that
// file behind for good. The caller holds the write lock, so no save of this
// process is under way; a file of another process that still runs is its
// save in flight and stays.
void RemoveLeftoverSettingsTemps(const fs::path& settings) {
  Result<std::vector<fs::directory_entry>> entries = ListFolder(settings.parent_path());
  if (!entries) return;
  const std::string settings_name = settings.filename().string();
  for (const fs::directory_entry& entry : *entries) {
    const std::optional<pid_t> owner =
        SettingsTempOwner(entry.path().filename().native(), settings_name);
    if (!owner) continue;
    if (*owner != ::getpid() && (::kill(*owner, 0) == 0 || errno == EPERM)) continue;
    ::unlink(entry.path().c_str());
  }
}

}  // namespace

Result<void> write_setting_string(std::string_view key, std::string_view value) {
  // Serialises the read-modify-write, so two writers of different keys both
  // keep their member.
  static std::mutex write_mu;
  std::lock_guard lock(write_mu);
  Json settings = LoadSettingsObject().value_or(Json::object());
  settings[std::string(key)] = std::string(value);
  std::string text;
  try {
    text = WriteJsonDocumentText(settings);
  } catch (const std::exception& fault) {
    return Fail(fmt::format("failed to encode settings: {}", fault.what()));
  }
  RemoveLeftoverSettingsTemps(settings_path());
  Result<void> saved = ReplaceFileContents(settings_path(), text);
  if (!saved) return Fail(fmt::format("failed to save settings: {}", saved.error().message));
  return Ok();
}

Result<LibraryRootGuard> lock_library_root() {
  std::optional<LibraryRootGuard> guard = LibraryRoot().Lock();
  if (!guard) return Fail("library lock poisoned");
  return std::move(*guard);
}

fs::path projects_dir() {
  if (Result<LibraryRootGuard> guard = lock_library_root()) {
    if (std::optional<fs::path> root = **guard) return *root;
  }
  return data_root() / "projects";
}

fs::path workspace_root() { return SystemTempDir() / "reelbinder"; }

Result<fs::path> workspace_dir(std::string_view sub) {
  auto fail = [](std::string_view reason) {
    return Fail(fmt::format("failed to create workspace dir: {}", reason));
  };
  const fs::path relative(sub);
  bool escapes = relative.is_absolute();
  for (const fs::path& part : relative) escapes = escapes || part == "..";
  if (escapes) return fail(fmt::format("{} leaves the workspace folder", LossyUtf8(sub)));

  const fs::path root = workspace_root();
  if (Result<void> made = EnsurePrivateWorkspaceRoot(root); !made) return fail(made.error().message);
  fs::path dir = root;
  for (const fs::path& part : relative) {
    if (part.empty() || part == ".") continue;
    dir /= part;
    if (::mkdir(dir.c_str(), 0777) == 0) continue;
    const int error_number = errno;
    std::error_code ec;
    if (error_number == EEXIST && fs::is_directory(dir, ec)) continue;
    return fail(OsErrorText(error_number));
  }
  return root / relative;
}

Result<fs::path> scratch_path(std::string_view name) {
  const fs::path tmp = TRY(workspace_dir("tmp"));
  return tmp / CleanScratchName(name);
}

std::optional<fs::path> fonts_dir(const fs::path& resource_dir) {
  for (const fs::path& base : ResourceBases(resource_dir)) {
    const fs::path candidate = base / "fonts";
    std::error_code ec;
    if (fs::is_directory(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> find_sfx_library(const fs::path& resource_dir) {
  for (const fs::path& base : ResourceBases(resource_dir)) {
    const fs::path candidate = base / "resources" / "sfx";
    std::error_code ec;
    if (fs::is_regular_file(candidate / "CREDITS.txt", ec)) return candidate;
  }
  return std::nullopt;
}

std::uint64_t UnixSecsAt(std::chrono::system_clock::time_point when) {
  const auto since = when.time_since_epoch();
  if (since < since.zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t UnixMsAt(std::chrono::system_clock::time_point when) {
  const auto since = when.time_since_epoch();
  if (since < since.zero()) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::uint64_t unix_now_secs() { return UnixSecsAt(std::chrono::system_clock::now()); }
std::uint64_t now_unix_ms() { return UnixMsAt(std::chrono::system_clock::now()); }

Result<void> write_file_bytes(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return FailErrno(errno);
  Result<void> written = WriteAll(fd, bytes);
  if (::close(fd) != 0 && written) return FailErrno(errno);
  return written;
}

Result<std::vector<fs::directory_entry>> ListFolder(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return FailErrno(ec.value());
  std::vector<fs::directory_entry> entries;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) entries.push_back(*it);
  return entries;
}

Result<void> remove_file_path(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return FailErrno(errno);
  return Ok();
}

}  // namespace rb
