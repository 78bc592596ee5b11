#include "motion/character_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/files.h"
#include "core/process.h"
#include "core/text.h"
#include "visuals/scene_files.h"

namespace rb {
namespace {

bool IsJsonExtension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return EqualsIgnoringAsciiCase(name.substr(dot + 1), "json");
}

// The file a chain of links ends at, so that the save replaces the target and
// leaves the link in place. A path that is not a link is its own target.
std::filesystem::path LinkTarget(std::filesystem::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) return path;
    const std::filesystem::path next = std::filesystem::read_symlink(path, ec);
    if (ec) return path;
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return path;
}

}  // namespace

Result<std::filesystem::path> is_json_path(const std::string& path) {
  std::string_view name = path;
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  const std::size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  if (name == "." || name == ".." || !IsJsonExtension(name)) {
    return Fail("A character file ends in .json");
  }
  return std::filesystem::path(path);
}

Result<std::string> character_file_read(const std::string& path) {
  TRY(is_json_path(path));
  const std::string shown = PathText(path);
  // Opened without waiting for a writer, and only a regular file is read, so
  // a named pipe or a link to a device answers at once.
  const auto file = SourceFile::Open(path);
  if (!file) {
    if (file.error().message == "not a regular file") {
      return Fail(fmt::format("Could not read {}: not a regular file", shown));
    }
    return Fail(fmt::format("Could not open {}: {}", shown, file.error().message));
  }
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0) {
    return Fail(fmt::format("Could not open {}: {}", shown, OsErrorText(errno)));
  }
  if (static_cast<std::uint64_t>(st.st_size) > kCharacterFileLimit) {
    return Fail("This file is too large to be a character");
  }
  // One byte past the limit tells a file that grew since the check.
  std::string bytes(kCharacterFileLimit + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(file->fd(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fmt::format("Could not read {}: {}", shown, OsErrorText(errno)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kCharacterFileLimit) return Fail("This file is too large to be a character");
  bytes.resize(got);
  if (!IsValidUtf8(bytes)) return Fail("This file is not a character: it is not text");
  return bytes;
}

Result<void> character_file_save(const std::string& path, const std::string& text) {
  TRY(is_json_path(path));
  if (text.size() > kCharacterFileLimit) return Fail("That character is too large to save");
  DocumentWriteOptions options;
  options.mode = ExistingMode::kKeep;
  const auto written = WriteDocument(LinkTarget(path), text, options);
  if (!written) {
    return Fail(fmt::format("Could not save {}: {}", PathText(path), written.error().error.message));
  }
  return Ok();
}

}  // namespace rb
