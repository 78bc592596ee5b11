// PNG through libpng. libpng leaves a fatal error by longjmp to the jmp_buf
// of its read struct; the setjmp sits in a function that owns no object with
// a destructor, and the caller destroys the read struct.
#include <png.h>

#include <cstdio>
#include <cstring>

#include "picture/codecs.h"
#include "picture/picture.h"

namespace rb {
namespace {

struct PngSource {
  picture_internal::ByteSource* bytes;
  char message[200];
};

void ReadFromSource(png_structp png, png_bytep out, size_t length) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (!source->bytes->ReadExactly(out, length)) png_error(png, "the data ends too soon");
}

[[noreturn]] void FailByJump(png_structp png, png_const_charp message) {
  auto* source = static_cast<PngSource*>(png_get_error_ptr(png));
  std::snprintf(source->message, sizeof source->message, "%s", message);
  png_longjmp(png, 1);
}

void IgnoreWarning(png_structp, png_const_charp) {}

struct PngHeader {
  uint32_t width;
  uint32_t height;
  uint32_t bytes_per_pixel;  // of the stored samples, for the limit check
};

bool ReadHeader(png_structp png, png_infop info, PngHeader* header) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  header->width = png_get_image_width(png, info);
  header->height = png_get_image_height(png, info);
  const int colour = png_get_color_type(png, info);
  const bool alpha = (colour & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS);
  uint32_t channels = (colour & PNG_COLOR_MASK_COLOR) != 0 ? 3 : 1;
  if (alpha) ++channels;
  header->bytes_per_pixel = channels * (png_get_bit_depth(png, info) == 16 ? 2 : 1);
  return true;
}

bool ReadPixels(png_structp png, png_infop info, uint8_t* pixels, png_bytep* rows,
                uint32_t width, uint32_t height) {
  if (setjmp(png_jmpbuf(png))) return false;
  // Everything becomes 8-bit RGBA: palettes and low-depth grey expanded,
  // transparency chunks turned into alpha, 16-bit samples scaled with rounding.
  png_set_expand(png);
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != size_t{width} * 4) {
    png_error(png, "unexpected row layout after conversion");
  }
  for (uint32_t y = 0; y < height; ++y) rows[y] = pixels + size_t{y} * width * 4;
  // The chunks after the pixel data carry nothing we use, so a file cut
  // short after its last row still gives the whole picture.
  png_read_image(png, rows);
  return true;
}

}  // namespace

namespace picture_internal {

DecodeResult<Picture> DecodePng(ByteSource& bytes, const DecodeLimits& limits) {
  PngSource source{&bytes, {}};
  png_structp png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, &source, FailByJump, IgnoreWarning);
  if (png == nullptr) return DecodeFailure(DecodeFault::kDamaged, "the PNG reader could not start");
  png_infop info = png_create_info_struct(png);
  struct Destroy {
    png_structp* png;
    png_infop* info;
    ~Destroy() { png_destroy_read_struct(png, info, nullptr); }
  } destroy{&png, &info};
  if (info == nullptr) return DecodeFailure(DecodeFault::kDamaged, "the PNG reader could not start");
  png_set_read_fn(png, &source, ReadFromSource);
  // Our own limits are checked below with our own sentence; libpng's default
  // cap of a million pixels a side would pre-empt them.
  png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);

  auto damaged = [&] {
    return SourceFailure(
        bytes, "damaged PNG data: ",
        DecodeFailure(DecodeFault::kDamaged, std::string("damaged PNG data: ") + source.message));
  };
  // Chunks ahead of the pixel data are read through to check them.
  bytes.SetCeiling(kHeaderBytesMost);
  PngHeader header{};
  if (!ReadHeader(png, info, &header)) return damaged();
  bytes.LiftCeiling();
  TRY_DECODE(CheckDeclaredSize(header.width, header.height, header.bytes_per_pixel, limits));
  // Rows take memory only as they are decoded: a file that holds less than
  // it declares stops after the rows it has.
  Picture picture = AllocatePicture(header.width, header.height);
  std::vector<png_bytep> rows(header.height);
  if (!ReadPixels(png, info, picture.rgba.data(), rows.data(), header.width, header.height)) {
    return damaged();
  }
  return picture;
}

}  // namespace picture_internal
}  // namespace rb
