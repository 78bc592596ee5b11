/*
 * Writes a set of named texts into a newly made folder, reads a timing file as text, and lists the
 * visual media and timing files of a folder. RegisterSceneSheetCommands binds these three
 * operations to a command table and checks the values of "files" first, since sync_write_sheet
 * takes each one as a string without testing it. Failures come back as Result messages, with errno
 * turned into text where the system call failed. An export that fails midway leaves the folder and
 * the files written so far on disk.
 */
#include "narration/scene_sheet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/files.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/util.h"

namespace fs = std::filesystem;

namespace rb {
namespace {

constexpr std::array<std::string_view, 5> kCueExtensions = {"txt", "csv", "tsv", "srt", "vtt"};
// The limit is inclusive: a file of exactly 2097152 bytes is still read.
constexpr std::uint64_t kMaxCueBytes = 2097152;  // 2 MiB

// Matches exactly, so the caller passes the extension in lower case and without its dot.
bool IsCueExtension(std::string_view ext) {
  return std::find(kCueExtensions.begin(), kCueExtensions.end(), ext) != kCueExtensions.end();
}

// '/' is not kept, so a cleaned name stays a single path component.
bool IsKeptMark(char32_t c) {
  return c == ' ' || c == '_' || c == '-' || c == '.' || c == '(' || c == ')';
}

// The sheet's object of "files", in key byte order; keys are unique already.
std::vector<std::pair<std::string, const Json*>> SortedFiles(const Json& files) {
  // The pointers borrow from files, which must outlive the result and stay unchanged.
  std::vector<std::pair<std::string, const Json*>> sorted;
  for (auto it = files.begin(); it != files.end(); ++it) sorted.emplace_back(it.key(), &it.value());
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return sorted;
}

// A NUL would cut the path short at the system call and test some other folder. The error_code
// overload turns a failed lookup into false instead of an exception.
bool IsFolder(const std::string& dir) {
  if (dir.find('\0') != std::string::npos) return false;
  std::error_code ec;
  return fs::is_directory(dir, ec);
}

// Takes the first free name by creating it: "{name}", then "{name} (2)", ...
// mkdir fails on any existing entry, a dangling link included, so two exports
// at once never share a folder.
Result<fs::path> CreateSheetFolder(const fs::path& dir, const std::string& name) {
  // With "Act" and "Act (2)" already there, n = 1 and n = 2 both meet EEXIST and n = 3 makes "Act
  // (3)".
  for (std::uint64_t n = 1;; ++n) {
    const fs::path candidate = dir / (n == 1 ? name : fmt::format("{} ({})", name, n));
    if (::mkdir(candidate.c_str(), 0777) == 0) {
      if (::mkdir((candidate / "images").c_str(), 0777) != 0) {
        return Fail(fmt::format("could not create the sheet folder: {}", OsErrorText(errno)));
      }
      return candidate;
    }
    // Only a taken name is worth another number; an error such as a missing permission would recur
    // for each n and the loop would not end.
    if (errno != EEXIST) {
      return Fail(fmt::format("could not create the sheet folder: {}", OsErrorText(errno)));
    }
  }
}

// The message is the bare system error, because the caller adds the file's key.
Result<void> WriteSheetFile(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(OsErrorText(errno));
  Result<void> written = WriteAll(fd, text);
  // close runs whether or not the write succeeded, but its error counts only after a good write,
  // so the first failure is the one reported.
  if (::close(fd) != 0 && written) return Fail(OsErrorText(errno));
  return written;
}

}  // namespace

// Replaces each character outside the kept set with '_', then trims white space and outer dots:
// "Act 1: Intro?" becomes "Act 1_ Intro_". A name of dots alone, such as "..", trims to nothing
// and becomes "scene sheet".
std::string clean_sheet_name(std::string_view name) {
  std::string cleaned;
  std::size_t i = 0;
  while (i < name.size()) {
    const std::size_t start = i;
    const char32_t c = NextChar(name, i);
    if (IsKeptMark(c) || IsUnicodeAlphanumeric(c)) {
      // NextChar has moved i past the character, so start to i spans its source bytes and a
      // multi-byte letter is copied whole.
      cleaned.append(name.substr(start, i - start));
    } else {
      cleaned += '_';
    }
  }
  std::string_view trimmed = TrimWhiteSpace(cleaned);
  while (trimmed.starts_with('.')) trimmed.remove_prefix(1);
  while (trimmed.ends_with('.')) trimmed.remove_suffix(1);
  return trimmed.empty() ? "scene sheet" : std::string(trimmed);
}

Result<std::string> sheet_file_name(std::string_view key) {
  std::optional<std::string> name = final_path_component(fs::path(std::string(key)));
  if (!name) return Fail(fmt::format("bad sheet file name: {}", key));
  return *std::move(name);
}

// Returns the folder really made, whose name may carry a number that the request did not.
Result<Json> sync_write_sheet(const std::string& dir, const std::string& folder, const Json& files) {
  if (!IsFolder(dir)) return Fail("that folder doesn't exist");
  const fs::path sheet = TRY(CreateSheetFolder(dir, clean_sheet_name(folder)));
  for (const auto& [key, text] : SortedFiles(files)) {
    const std::string name = TRY(sheet_file_name(key));
    // The path goes to open as a C string, which would end at the NUL and create a file under a
    // shortened name.
    if (name.find('\0') != std::string::npos) {
      return Fail(fmt::format("could not write {}: file name contained an unexpected NUL byte", key));
    }
    if (auto written = WriteSheetFile(sheet / name, text->get<std::string>()); !written) {
      return Fail(fmt::format("could not write {}: {}", key, written.error().message));
    }
  }
  return PathText(sheet);
}

Result<Json> sync_read_cues(const std::string& path) {
  const std::string ext = file_extension_lower(path);
  if (!IsCueExtension(ext)) {
    return Fail(fmt::format("a .{} file can't hold timings \u2014 use {}", ext,
                            fmt::join(kCueExtensions, ", ")));
  }
  struct stat info {};
  // The extension was taken from the whole string, but stat and open stop at a NUL: "a.bin", NUL,
  // ".txt" would pass as txt and open a.bin. No system call has failed here, so EINVAL is supplied
  // by hand.
  if (path.find('\0') != std::string::npos) {
    return Fail(fmt::format("could not open that file: {}", OsErrorText(EINVAL)));
  }
  // The test comes before any open, so a named pipe never blocks the call.
  if (::stat(path.c_str(), &info) != 0) {
    return Fail(fmt::format("could not open that file: {}", OsErrorText(errno)));
  }
  constexpr std::string_view kTooLarge = "that file is too large to be a timing file";
  // A folder or a device gets the same message as an oversized file.
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > kMaxCueBytes) {
    return Fail(std::string(kTooLarge));
  }
  // Non-blocking in case the entry was swapped for a pipe since the test.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("could not read that file: {}", OsErrorText(errno)));
  std::string bytes;
  // One byte above the limit is enough to tell a file that just fits from one that is too large,
  // without reading the rest.
  bytes.resize(kMaxCueBytes + 1);
  std::size_t got = 0;
  int read_error = 0;
  // Tests the descriptor itself, so the answer holds for what was opened, whatever the path names
  // by now.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return Fail(std::string(kTooLarge));
  }
  // A read may return less than asked, so this repeats until end of file (0), an error or a full
  // buffer; an interrupted read is retried.
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // Saved at once because the close below may overwrite errno.
    if (n < 0) read_error = errno;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (read_error != 0) return Fail(fmt::format("could not read that file: {}", OsErrorText(read_error)));
  // The file grew after the test.
  if (got > kMaxCueBytes) return Fail(std::string(kTooLarge));
  // Drops the unused zero-filled tail, which would otherwise end up in the text.
  bytes.resize(got);
  return LossyUtf8(bytes);
}

Result<Json> sync_folder_media(const std::string& dir) {
  auto entries = ListFolder(dir);
  if (!entries) return Fail(fmt::format("could not open that folder: {}", entries.error().message));
  Json items = Json::array();
  for (const fs::directory_entry& entry : *entries) {
    const fs::path path = fs::path(dir) / entry.path().filename();
    // The program's own half-written files are no media to bring in.
    if (IsOwnHiddenTemporary(entry.path().filename().native())) continue;
    std::error_code ec;
    // Links are followed, so a link to a regular file is listed under the link's own name; an
    // entry that can't be examined is skipped without failing the list.
    if (!fs::is_regular_file(path, ec)) continue;
    const std::string ext = file_extension_lower(path);
    std::string kind;
    // Audio is turned away here, fails the cue test too and so is left out.
    if (auto media = media_kind_for_ext(ext); media && *media != "audio") {
      kind = *media;
    } else if (IsCueExtension(ext)) {
      kind = "cues";
    } else {
      continue;
    }
    Json item = Json::object();
    item["path"] = PathText(path);
    item["name"] = PathText(entry.path().filename());
    item["kind"] = kind;
    items.push_back(std::move(item));
  }
  return items;
}

void RegisterSceneSheetCommands(CommandTable& table) {
  table.Bind("sync_write_sheet", [](CommandContext& ctx, const Args& args) -> Result<Json> {
    const Json& files = args.Value("files");
    // The table checks only that "files" is an object; its values must be
    // texts, refused in the command layer's words before anything is made.
    for (const auto& [key, value] : SortedFiles(files)) {
      if (!value->is_string()) {
        return Fail(fmt::format("invalid args `files` for command `{}`: {}", ctx.name,
                                InvalidTypeText(*value, "a string")));
      }
    }
    return sync_write_sheet(args.Text("dir"), args.Text("folder"), files);
  });
  table.Bind("sync_read_cues",
             [](CommandContext&, const Args& args) { return sync_read_cues(args.Text("path")); });
  table.Bind("sync_folder_media",
             [](CommandContext&, const Args& args) { return sync_folder_media(args.Text("dir")); });
}

}  // namespace rb
