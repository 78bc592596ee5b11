/*
 * Picks a content type by looking up the lower-cased text after the name's last dot in a fixed
 * table. The views returned point at string literals, so they stay valid for the life of the
 * program.
 */
#include "shell/content_type.h"

#include <string>
#include <utility>

#include "core/ascii.h"

namespace rb {

std::string_view ContentTypeFor(std::string_view file_name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"}, {"json", "application/json"},
      {"txt", "text/plain; charset=utf-8"}, {"srt", "text/plain; charset=utf-8"},
      {"vtt", "text/vtt"}, {"ass", "text/plain; charset=utf-8"},
      {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},
      {"webp", "image/webp"}, {"gif", "image/gif"}, {"bmp", "image/bmp"},
      {"svg", "image/svg+xml"}, {"ico", "image/x-icon"}, {"avif", "image/avif"},
      {"mp4", "video/mp4"}, {"m4v", "video/mp4"}, {"mov", "video/quicktime"},
      {"webm", "video/webm"}, {"mkv", "video/x-matroska"},
      {"mp3", "audio/mpeg"}, {"wav", "audio/wav"}, {"ogg", "audio/ogg"},
      {"oga", "audio/ogg"}, {"opus", "audio/ogg"}, {"m4a", "audio/mp4"},
      {"aac", "audio/aac"}, {"flac", "audio/flac"},
      {"ttf", "font/ttf"}, {"otf", "font/otf"}, {"woff", "font/woff"}, {"woff2", "font/woff2"},
  };
  const std::size_t dot = file_name.rfind('.');
  const std::size_t slash = file_name.rfind('/');
  // A dot before the last slash belongs to a folder: "clips.mp4/readme" has no extension, though
  // its last dot is followed by text.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  const std::string extension = AsciiLower(file_name.substr(dot + 1));
  // The whole extension must match: "a.tar.gz" is looked up as "gz", and a name ending in a dot as
  // empty text, which matches no entry.
  for (const auto& [known, type] : kTypes) {
    if (known == extension) return type;
  }
  return "application/octet-stream";
}

}  // namespace rb
