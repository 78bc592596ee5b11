// GIF through giflib, first frame only. The frame is drawn onto a transparent
// canvas of the logical screen's size, as a viewer shows it.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "picture/codecs.h"
#include "picture/picture.h"

namespace rb {
namespace {

// The callback giflib pulls its input through; UserData is the pointer given to DGifOpen. A
// negative length becomes 0 before the cast, which would otherwise turn it into a huge count.
int ReadFromSource(GifFileType* gif, GifByteType* out, int length) {
  auto* source = static_cast<picture_internal::ByteSource*>(gif->UserData);
  return static_cast<int>(source->Read(out, static_cast<size_t>(std::max(length, 0))));
}

std::string GifErrorText(int code) {
  // giflib answers null for a code it has no text for, and a std::string must not be built from
  // null.
  const char* text = GifErrorString(code);
  return text != nullptr ? text : fmt::format("error {}", code);
}

}  // namespace

namespace picture_internal {

// Walks the records up to the first image descriptor, checks both sizes, then decodes one line at
// a time and maps its colour indexes onto the RGBA canvas.
DecodeResult<Picture> DecodeGif(ByteSource& bytes, const DecodeLimits& limits) {
  // Extension blocks ahead of the first frame are read through one by one.
  bytes.SetCeiling(kHeaderBytesMost);
  int open_error = 0;
  GifFileType* gif = DGifOpen(&bytes, ReadFromSource, &open_error);
  if (gif == nullptr) {
    // There is no handle to ask for its error yet, so the code comes from open_error.
    return SourceFailure(
        bytes, "damaged GIF data: ",
        DecodeFailure(DecodeFault::kDamaged, "damaged GIF data: " + GifErrorText(open_error)));
  }
  // Closes the handle on every return below, including those inside TRY_DECODE. The frame
  // description and colour tables used later belong to the handle, so it has to stay open until
  // the last row is drawn.
  struct Close {
    GifFileType* gif;
    ~Close() {
      int ignored = 0;
      DGifCloseFile(gif, &ignored);
    }
  } close{gif};
  auto damaged = [&] {
    return SourceFailure(
        bytes, "damaged GIF data: ",
        DecodeFailure(DecodeFault::kDamaged, "damaged GIF data: " + GifErrorText(gif->Error)));
  };

  // Line values run from 0 to 255, so -1 matches none of them and every pixel is drawn.
  int transparent_index = -1;
  GifRecordType record = UNDEFINED_RECORD_TYPE;
  do {
    if (DGifGetRecordType(gif, &record) == GIF_ERROR) return damaged();
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return damaged();
      // The graphic control block ahead of the first frame names its
      // transparent colour.
      if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4 &&
          (block[1] & 0x01) != 0) {
        // Byte 0 of the block is its length, so the flags sit in byte 1 and the colour index in
        // byte 4; the length test above makes sure that byte is there.
        transparent_index = block[4];
      }
      // The remaining sub-blocks must be read until null, or the next record type would be taken
      // from the middle of this extension.
      while (block != nullptr) {
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return damaged();
      }
    }
  } while (record != IMAGE_DESC_RECORD_TYPE && record != TERMINATE_RECORD_TYPE);
  if (record == TERMINATE_RECORD_TYPE) {
    return DecodeFailure(DecodeFault::kDamaged, "damaged GIF data: the file holds no picture");
  }
  if (DGifGetImageDesc(gif) == GIF_ERROR) return damaged();
  bytes.LiftCeiling();

  const GifImageDesc& frame = gif->Image;
  const uint32_t frame_width = static_cast<uint32_t>(std::max(frame.Width, 0));
  const uint32_t frame_height = static_cast<uint32_t>(std::max(frame.Height, 0));
  uint32_t canvas_width = static_cast<uint32_t>(std::max(gif->SWidth, 0));
  uint32_t canvas_height = static_cast<uint32_t>(std::max(gif->SHeight, 0));
  // Without a usable logical screen the frame serves as the canvas. If the frame is empty too, the
  // size check below refuses it.
  if (canvas_width == 0 || canvas_height == 0) {
    canvas_width = frame_width;
    canvas_height = frame_height;
  }
  TRY_DECODE(CheckDeclaredSize(canvas_width, canvas_height, 4, limits));
  // The frame is checked separately because it may be larger than the canvas, and its sides set
  // the sizes of the line buffer and the row list. It costs one index byte per pixel.
  TRY_DECODE(CheckDeclaredSize(frame_width, frame_height, 1, limits));
  // A frame's own colour table takes precedence over the one shared by the whole file.
  const ColorMapObject* colours = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
  if (colours == nullptr) {
    return DecodeFailure(DecodeFault::kDamaged, "damaged GIF data: the picture has no colour table");
  }

  // Canvas rows the frame does not cover are never written, so a small frame
  // on a huge canvas costs only its own rows.
  Picture picture = AllocatePicture(canvas_width, canvas_height);
  std::vector<GifPixelType> line(frame_width);
  // Interlaced frames store rows in four passes.
  std::vector<uint32_t> row_order;
  row_order.reserve(frame_height);
  if (frame.Interlace) {
    constexpr uint32_t kStart[] = {0, 4, 2, 1};
    constexpr uint32_t kStep[] = {8, 8, 4, 2};
    // Lists the destination rows in the order they are stored: for 10 rows that is 0, 8, then 4,
    // then 2, 6, then 1, 3, 5, 7, 9.
    for (int pass = 0; pass < 4; ++pass) {
      for (uint32_t y = kStart[pass]; y < frame_height; y += kStep[pass]) row_order.push_back(y);
    }
  } else {
    for (uint32_t y = 0; y < frame_height; ++y) row_order.push_back(y);
  }
  const int64_t left = frame.Left;
  const int64_t top = frame.Top;
  // A 20-row frame at top 10 on a 100-row canvas leaves 10 blank rows above and 70 below. Using
  // the first count as the lower bound of the second clamp keeps their sum within the canvas, even
  // for a frame lying wholly beneath it.
  picture.blank_rows_above = static_cast<uint32_t>(std::clamp<int64_t>(top, 0, canvas_height));
  picture.blank_rows_below = static_cast<uint32_t>(
      canvas_height - std::clamp<int64_t>(top + frame_height, picture.blank_rows_above,
                                          canvas_height));
  for (uint32_t row : row_order) {
    // Lines come in stream order, so one that falls outside the canvas still has to be read before
    // it is passed over.
    if (DGifGetLine(gif, line.data(), static_cast<int>(frame_width)) == GIF_ERROR) return damaged();
    const int64_t y = top + row;
    if (y < 0 || y >= canvas_height) continue;
    uint8_t* out = picture.rgba.data() + static_cast<size_t>(y) * canvas_width * 4;
    for (uint32_t x = 0; x < frame_width; ++x) {
      const int64_t cx = left + x;
      if (cx < 0 || cx >= canvas_width) continue;
      const int index = line[x];
      // The pixel stays as allocated, all zero, and so fully transparent.
      if (index == transparent_index) continue;
      uint8_t* pixel = out + static_cast<size_t>(cx) * 4;
      // An index beyond the colour table is drawn as opaque black instead of reading past the
      // table's end.
      if (index < colours->ColorCount) {
        pixel[0] = colours->Colors[index].Red;
        pixel[1] = colours->Colors[index].Green;
        pixel[2] = colours->Colors[index].Blue;
      } else {
        pixel[0] = pixel[1] = pixel[2] = 0;
      }
      pixel[3] = 255;
    }
  }
  return picture;
}

}  // namespace picture_internal
}  // namespace rb
