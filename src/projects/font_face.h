// One font face opened with FreeType from a font file held in memory: the one
// way the program opens fonts, for the font catalogue and for measuring
// caption text. Each face has its own FreeType library, because a library
// may not be shared between threads.
// Not thread-safe: one user at a time.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include <ft2build.h>
#include FT_FREETYPE_H

namespace rb {

class FontFace {
 public:
  // Face `index` of the font in `bytes`, which must outlive the face; none
  // when FreeType cannot start or cannot read the font.
  static std::unique_ptr<FontFace> Open(std::string_view bytes, long index = 0);
  // Face `index` of the font file at `path`, read as FreeType needs it
  // rather than whole (a collection of faces can be tens of megabytes);
  // none when FreeType cannot start or cannot read the font.
  static std::unique_ptr<FontFace> OpenFile(const std::filesystem::path& path, long index = 0);
  ~FontFace();
  FontFace(const FontFace&) = delete;
  FontFace& operator=(const FontFace&) = delete;

  FT_Face get() const { return face_; }

 private:
  FontFace() = default;
  FT_Library library_ = nullptr;
  FT_Face face_ = nullptr;
};

}  // namespace rb
