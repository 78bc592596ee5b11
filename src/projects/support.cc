/*
 * Builds the plain-text report a user can send with a support request. build_support_report
 * gathers facts about the program, system, encoder and library, then appends the end of the newest
 * log. The finished text passes through two filters: ShortenHome replaces the home folder with
 * "~", and redact_report hides values that follow a known label or have the shape of a key.
 * Missing or unreadable sources become placeholder text instead of failing the report.
 */
#include "projects/support.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "render_model/encoder_status.h"
#include "core/json.h"
#include "core/install_kind.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/text.h"
#include "projects/library.h"
#include "projects/project_store.h"

namespace fs = std::filesystem;

namespace rb {
namespace {

// Pads the label to 14 columns so values line up; an empty label continues the fact above it.
void FactLine(std::string& out, std::string_view label, std::string_view value) {
  out += fmt::format("{:<14}{}\n", label, value);
}

Result<std::string> ReadUtf8File(const fs::path& path) {
  std::string text = TRY(read_file_bytes(path));
  if (!IsValidUtf8(text)) return Fail("stream did not contain valid UTF-8");
  return text;
}

// Lines split at line feeds, a carriage return before one dropped; a line
// feed at the very end starts no further line.
std::vector<std::string_view> Lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them. "a\r\nb\n" gives "a" and "b".
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Only a carriage return followed by a line feed is dropped; one that ends the text stays.
    if (end < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = next;
  }
  return lines;
}

std::string LogTail(const std::optional<fs::path>& log_dir) {
  if (!log_dir) return "(no log file yet)\n";
  auto entries = ListFolder(*log_dir);
  if (!entries) return "(no log file yet)\n";
  std::optional<fs::path> newest;
  std::optional<fs::file_time_type> newest_time;
  for (const fs::directory_entry& entry : *entries) {
    const fs::path path = entry.path();
    // Only the last extension counts, so "app.log.1" is passed over.
    if (path.extension() != ".log") continue;
    std::error_code time_ec;
    const auto time = fs::last_write_time(path, time_ec);
    std::optional<fs::file_time_type> this_time;
    if (!time_ec) this_time = time;
    // Later listing wins ties; an entry without a time is older than any with one.
    const bool newer = !newest || (this_time && (!newest_time || *this_time >= *newest_time)) ||
                       (!this_time && !newest_time);
    if (newer) {
      newest = path;
      newest_time = this_time;
    }
  }
  if (!newest) return "(no log file yet)\n";
  auto text = ReadUtf8File(*newest);
  if (!text) return fmt::format("(could not read {}: {})\n", PathText(*newest), text.error().message);
  const auto lines = Lines(*text);
  std::string out;
  // Keeps the last 300 lines: with 1000 lines the copy starts at index 700, with 300 or fewer at
  // 0.
  const std::size_t first = lines.size() > 300 ? lines.size() - 300 : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    out.append(lines[i]);
    out += '\n';
  }
  return out;
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  // An empty search text would match at the same position forever.
  if (from.empty()) return;
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t hit = text.find(from, start);
    if (hit == std::string::npos) break;
    out.append(text, start, hit - start);
    out += to;
    // The search resumes after the match in the original text, so inserted text is not searched
    // again.
    start = hit + from.size();
  }
  out.append(text, start, std::string::npos);
  text = std::move(out);
}

// Turns a value that is not valid UTF-8 into none, which lets the caller fall back to another
// source.
std::optional<std::string> UnicodeText(const std::optional<std::string>& value) {
  if (!value || !IsValidUtf8(*value)) return std::nullopt;
  return value;
}

// The range test must come before the cast: U+0141 cut down to a char would become 'A' and pass as
// a letter.
bool IsWordChar(char32_t c) {
  return c < 0x80 && (IsAsciiAlnum(static_cast<char>(c)) || c == '.' || c == '_' || c == '-');
}

// A word is taken for a key in two ways: a known prefix with at least 20 characters in all, or at
// least 24 ASCII letters and digits with upper case, lower case and a digit all present. A
// lowercase hexadecimal hash of 40 characters has no upper case and stays readable.
bool LooksLikeKey(const std::u32string& word) {
  // Published key prefixes of OpenAI (two forms), Replicate, Groq, Google and xAI.
  static const std::array<std::u32string_view, 6> kPrefixes = {U"sk-", U"sk_", U"r8_", U"gsk_",
                                                               U"AIza", U"xai-"};
  if (word.size() >= 20) {
    for (auto prefix : kPrefixes) {
      if (word.starts_with(prefix)) return true;
    }
  }
  std::size_t alnum = 0;
  bool upper = false, lower = false, digit = false;
  for (char32_t c : word) {
    if (c >= 'A' && c <= 'Z') upper = true;
    if (c >= 'a' && c <= 'z') lower = true;
    if (c >= '0' && c <= '9') digit = true;
    if (c < 0x80 && IsAsciiAlnum(static_cast<char>(c))) ++alnum;
  }
  return alnum >= 24 && upper && lower && digit;
}

std::string Encode(std::u32string_view chars) {
  std::string out;
  for (char32_t c : chars) AppendUtf8(out, c);
  return out;
}

}  // namespace

std::string PrettyNameFromOsRelease(const std::optional<std::string>& text) {
  if (!text) return "Linux";
  for (std::string_view line : Lines(*text)) {
    if (!line.starts_with("PRETTY_NAME=")) continue;
    // The first matching line wins, with its surrounding double quotes stripped; without such a
    // line the answer is "Linux".
    std::string_view value = line.substr(12);
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    return std::string(value);
  }
  return "Linux";
}

std::string ShortenHome(std::string text, const std::optional<std::string>& home) {
  // A very short home such as "/" would turn every separator in the report into "~".
  if (!home || home->size() < 3) return text;
  ReplaceAll(text, *home, "~");
  // A home written with backslashes may also appear in the text with forward slashes, so that
  // spelling is replaced too.
  std::string forward = *home;
  std::replace(forward.begin(), forward.end(), '\\', '/');
  if (forward != *home) ReplaceAll(text, forward, "~");
  return text;
}

std::string redact_report(std::string_view text) {
  const std::u32string chars = DecodeUtf8(text);
  const std::u32string lower = DecodeUtf8(LowercaseUnicode(text));
  // Positions found in the lowercase text are used to index the original. Lowercasing can turn one
  // character into two, so labels are tried only when the lengths agree.
  const bool labels_apply = chars.size() == lower.size();
  // "api_key=" needs its own entry beside "key=": the scan copies a whole word at once, so it
  // would step over a "key=" that begins inside "api_key".
  static const std::array<std::u32string_view, 8> kLabels = {
      U"bearer ", U"key=", U"token=", U"api_key=", U"apikey=", U"secret=", U"password=",
      U"x-api-key: "};
  std::u32string out;
  std::size_t i = 0;
  auto word_end = [&](std::size_t from) {
    std::size_t end = from;
    while (end < chars.size() && IsWordChar(chars[end])) ++end;
    return end;
  };
  while (i < chars.size()) {
    bool labelled = false;
    if (labels_apply) {
      for (auto label : kLabels) {
        if (std::u32string_view(lower).substr(i).starts_with(label)) {
          // The label is copied from the original text to keep its case: "Bearer abc.def" becomes
          // "Bearer [hidden]".
          out.append(chars, i, label.size());
          i += label.size();
          const std::size_t end = word_end(i);
          if (end > i) {
            out += U"[hidden]";
            i = end;
          }
          labelled = true;
          break;
        }
      }
    }
    if (labelled) continue;
    if (IsWordChar(chars[i]) && (i == 0 || !IsWordChar(chars[i - 1]))) {
      const std::size_t end = word_end(i);
      const std::u32string word = chars.substr(i, end - i);
      out += LooksLikeKey(word) ? std::u32string(U"[hidden]") : word;
      i = end;
      continue;
    }
    out += chars[i];
    ++i;
  }
  return Encode(out);
}

std::string build_support_report(const AppContext& app, std::string_view version,
                                 const std::optional<fs::path>& log_dir) {
  std::string out;
  FactLine(out, "App", fmt::format("Reelbinder {}", version));
  FactLine(out, "Build", install_kind(app.environment.appimage));
  std::optional<std::string> os_release;
  if (auto read = ReadUtf8File("/etc/os-release")) os_release = std::move(*read);
  FactLine(out, "System", PrettyNameFromOsRelease(os_release));
  FactLine(out, "Arch", "x86_64");
  // Uses only a result already cached, so making a report does not start an encoder check.
  if (auto status = cached_encoder_status(app)) {
    FactLine(out, "GPUs", status->gpus.empty() ? "none reported" : "");
    for (const auto& gpu : status->gpus) FactLine(out, "", gpu.name);
    FactLine(out, "Encoder",
             fmt::format("{} ({}, preference {}){}", status->label, status->codec,
                         status->preference, status->note ? " - " + *status->note : ""));
  } else {
    FactLine(out, "Encoder", "not checked yet this session");
  }
  const fs::path library = app.folders->projects_dir();
  FactLine(out, "Library", PathText(library));
  FactLine(out, "Custom place", library_is_custom(*app.folders) ? "yes" : "no");
  FactLine(out, "Projects", std::to_string(build_library_info_count(library)));
  if (log_dir) FactLine(out, "Log folder", PathText(*log_dir));
  out += "\n--- Last lines of the log ---\n";
  out += LogTail(log_dir);
  auto home = UnicodeText(app.environment.userprofile);
  if (!home) home = UnicodeText(app.environment.user_dirs.home);
  // The home folder is shortened first, since a "[hidden]" placed inside its path would keep it
  // from matching. Redaction runs last and so covers the facts as well as the log.
  return redact_report(ShortenHome(std::move(out), home));
}

}  // namespace rb
