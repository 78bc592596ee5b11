/*
 * Takes in a drawing's frames and sound from raw request bodies described by headers. A frame is
 * checked for its job, index and format, then stored under a numbered name in the job's folder,
 * where the other frames of the job gather; a discard removes that folder. A sound skips the job
 * folder and lands in the project at once. Bad headers, indices and formats are refused before
 * anything is written.
 */
#include "motion/graphics_intake.h"

#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "core/files.h"
#include "core/json.h"
#include "core/settings.h"
#include "core/text.h"
#include "visuals/scene_files.h"

namespace rb {
namespace {

bool IsJobIdChar(char c) { return IsAsciiAlnum(c) || c == '-' || c == '_'; }

std::optional<unsigned> HexByte(std::string_view two) {
  // One or two base-16 digits after an optional '+', as the standard integer
  // parser reads them: "%+A" is the byte 0x0A.
  if (!two.empty() && two.front() == '+') two.remove_prefix(1);
  if (two.empty()) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(two.data(), two.data() + two.size(), value, 16);
  // The whole text must be used up, so "4g" is refused although its first digit parses.
  if (error != std::errc() || end != two.data() + two.size() || value > 0xFF) return std::nullopt;
  return value;
}

}  // namespace

Result<std::string> required_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    // The comparison is exact and the first match decides: if its value holds a byte outside the
    // accepted range, the header is reported as missing and later entries are not tried.
    if (key != name) continue;
    for (unsigned char c : value) {
      if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return Fail(fmt::format("missing {} header", name));
    }
    return value;
  }
  return Fail(fmt::format("missing {} header", name));
}

std::optional<std::uint32_t> ParseFrameIndex(std::string_view text) {
  // from_chars takes no leading plus, so one is removed here; a second one fails the digit check.
  // "+007" gives 7, while 4294967296 overflows and gives none.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string_view> sniff_frame_format(const RawBody& body) {
  if (body.size() >= 4 && body[0] == 0x89 && body[1] == 'P' && body[2] == 'N' && body[3] == 'G') {
    return "png";
  }
  if (body.size() >= 3 && body[0] == 0xFF && body[1] == 0xD8 && body[2] == 0xFF) return "jpg";
  return std::nullopt;
}

std::string frame_file_name(std::uint32_t index, std::string_view ext) {
  // Five digits is a minimum width, which is enough because graphic_frame accepts indices only up
  // to 17999: 42 with "png" gives f_00042.png, the form the encoder's pattern expects.
  return fmt::format("f_{:05}.{}", index, ext);
}

Result<std::filesystem::path> graphics_job_dir(const Folders& folders, std::string_view job) {
  std::string clean;
  // Unwanted characters are dropped, not refused: "../a-1" becomes "a-1". Without dots and slashes
  // the id stays a single folder name under graphics.
  for (char c : job) {
    if (IsJobIdChar(c)) clean.push_back(c);
  }
  if (clean.empty()) return Fail("empty graphics job id");
  return folders.workspace_dir("graphics/" + clean);
}

std::string DecodeKeepHeader(std::string_view value) {
  std::string bytes;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A percent sign that starts no valid escape is copied alone and reading resumes right after
    // it, so "%%41" becomes "%A".
    if (value[i] == '%' && i + 2 < value.size()) {
      if (const auto byte = HexByte(value.substr(i + 1, 2))) {
        bytes.push_back(static_cast<char>(*byte));
        i += 2;
        continue;
      }
    }
    bytes.push_back(value[i]);
  }
  // Read as UTF-8 only once all bytes are decoded, because one character may span several escapes:
  // "%C3%A9" is two bytes but one letter.
  return LossyUtf8(bytes);
}

Result<Json> graphic_frame(const CommandContext& context) {
  static const Headers kNone;
  const Headers& headers = context.headers != nullptr ? *context.headers : kNone;
  const std::string job = TRY(required_header(headers, "x-job"));
  const std::string index_text = TRY(required_header(headers, "x-index"));
  const auto index = ParseFrameIndex(index_text);
  if (!index) return Fail("bad x-index header");
  if (*index >= kGraphicsFrameLimit) {
    return Fail(fmt::format("frame {} is past the {}-frame limit", *index, kGraphicsFrameLimit));
  }
  if (context.raw_body == nullptr) return Fail("expected raw image bytes");
  const auto ext = sniff_frame_format(*context.raw_body);
  if (!ext) return Fail("frame is not a PNG or JPEG");
  const std::filesystem::path folder = TRY(graphics_job_dir(*context.app->folders, job));
  // A unique sibling renamed into place: a failed write never leaves a cut
  // frame that the clip would use.
  const std::string_view bytes(reinterpret_cast<const char*>(context.raw_body->data()),
                               context.raw_body->size());
  const auto written = WriteDocument(folder / frame_file_name(*index, *ext), bytes);
  if (!written) return Fail(fmt::format("failed to store frame: {}", written.error().error.message));
  return Json(nullptr);
}

Result<Json> graphic_sound(const CommandContext& context) {
  static const Headers kNone;
  const Headers& headers = context.headers != nullptr ? *context.headers : kNone;
  const std::string project = TRY(required_header(headers, "x-project"));
  const std::string media = TRY(required_header(headers, "x-media"));
  std::vector<std::string> keep;
  // This header is optional, so its failure is dropped and leaves the list empty. The value is
  // taken as one entry and is not split.
  if (const auto kept = required_header(headers, "x-keep")) {
    std::string decoded = DecodeKeepHeader(*kept);
    if (!decoded.empty()) keep.push_back(std::move(decoded));
  }
  if (context.raw_body == nullptr) return Fail("expected raw WAV bytes");
  const RawBody& body = *context.raw_body;
  // 44 bytes is the size of a plain WAV header; testing it first also keeps the reads at offsets 0
  // and 8 within the body.
  if (body.size() < 44 || std::string_view(reinterpret_cast<const char*>(body.data()), 4) != "RIFF" ||
      std::string_view(reinterpret_cast<const char*>(body.data()) + 8, 4) != "WAVE") {
    return Fail("sound is not a WAV file");
  }
  const std::string_view bytes(reinterpret_cast<const char*>(body.data()), body.size());
  const std::filesystem::path landed =
      TRY(LandSceneFile(*context.app, project, media, "wav", LandBytes{bytes}, keep,
                        "failed to store the drawing sound: "));
  return Json(PathText(landed));
}

Result<Json> graphic_discard(const AppContext& app, std::string_view job) {
  // The lookup creates a missing folder, so discarding an unknown job also answers null.
  const std::filesystem::path folder = TRY(graphics_job_dir(*app.folders, job));
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return Json(nullptr);
}

}  // namespace rb
