/*
 * Opens a FreeType library and one face in it, from memory or from a path, and closes both with
 * the object. A failed step sets its handle to null and returns none, so the destructor releases
 * just what was opened.
 */
#include "projects/font_face.h"

namespace rb {

std::unique_ptr<FontFace> FontFace::Open(std::string_view bytes, long index) {
  std::unique_ptr<FontFace> font(new FontFace());
  if (FT_Init_FreeType(&font->library_) != 0) {
    font->library_ = nullptr;
    return nullptr;
  }
  if (FT_New_Memory_Face(font->library_, reinterpret_cast<const FT_Byte*>(bytes.data()),
                         static_cast<FT_Long>(bytes.size()), index, &font->face_) != 0) {
    font->face_ = nullptr;
    return nullptr;
  }
  return font;
}

std::unique_ptr<FontFace> FontFace::OpenFile(const std::filesystem::path& path, long index) {
  std::unique_ptr<FontFace> font(new FontFace());
  if (FT_Init_FreeType(&font->library_) != 0) {
    font->library_ = nullptr;
    return nullptr;
  }
  if (FT_New_Face(font->library_, path.c_str(), index, &font->face_) != 0) {
    font->face_ = nullptr;
    return nullptr;
  }
  return font;
}

FontFace::~FontFace() {
  // The face goes first, because closing the library would free its faces too.
  if (face_ != nullptr) FT_Done_Face(face_);
  if (library_ != nullptr) FT_Done_FreeType(library_);
}

}  // namespace rb
