// JPEG through libjpeg-turbo. libjpeg reports a fatal error by calling
// error_exit, which must not return; we leave by longjmp. Each setjmp sits in
// a small function that owns no object with a destructor, so the jump skips
// nothing that needs cleaning up, and the caller frees libjpeg's state.
#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <memory>

// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>

#include <fmt/format.h>

#include "picture/codecs.h"
#include "picture/picture.h"

namespace rb {
namespace {

struct JpegErrorManager {
  jpeg_error_mgr pub;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void ExitByJump(j_common_ptr cinfo) {
  auto* manager = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, manager->message);
  longjmp(manager->jump, 1);
}

// libjpeg treats running out of data as a warning and fills the rest of the
// picture with grey. A picture cut short is damaged, so the data ending
// before the last row is fatal here: the file's end, or its end marker met
// inside the pixel data (a few bytes declaring a huge size would otherwise
// buy a whole grey picture of that size). So is a progressive scan that
// refines what was never sent. Other warnings (stray bytes between markers,
// a segment cut short before a restart marker, a missing end marker after
// the last row) are let through, as viewers do.
void EmitMessage(j_common_ptr cinfo, int level) {
  if (level >= 0 || !cinfo->is_decompressor) return;
  auto* dinfo = reinterpret_cast<j_decompress_ptr>(cinfo);
  const int code = cinfo->err->msg_code;
  const bool data_ended =
      code == JWRN_JPEG_EOF || (code == JWRN_HIT_MARKER && dinfo->unread_marker == JPEG_EOI);
  const bool rows_missing =
      dinfo->output_height == 0 || dinfo->output_scanline < dinfo->output_height;
  if ((data_ended && rows_missing) || code == JWRN_BOGUS_PROGRESSION) ExitByJump(cinfo);
}

void InstallErrorManager(JpegErrorManager& manager) {
  jpeg_std_error(&manager.pub);
  manager.pub.error_exit = ExitByJump;
  manager.pub.emit_message = EmitMessage;
  manager.message[0] = '\0';
}

// Reads the file through a buffer of its own, as libjpeg's memory source does:
// at the end of the data a warning is raised and an end-of-image marker
// supplied, so a cut-off picture goes through EmitMessage above.
struct JpegSource {
  jpeg_source_mgr pub;
  picture_internal::ByteSource* source;
  JOCTET buffer[size_t{64} << 10];
};

void InitSource(j_decompress_ptr) {}
void TermSource(j_decompress_ptr) {}

boolean FillInputBuffer(j_decompress_ptr cinfo) {
  auto* source = reinterpret_cast<JpegSource*>(cinfo->src);
  size_t got = source->source->Read(source->buffer, sizeof source->buffer);
  if (got == 0) {
    WARNMS(cinfo, JWRN_JPEG_EOF);
    source->buffer[0] = 0xFF;
    source->buffer[1] = JPEG_EOI;
    got = 2;
  }
  source->pub.next_input_byte = source->buffer;
  source->pub.bytes_in_buffer = got;
  return TRUE;
}

// Skipped segments are never read: a file's holes cost nothing.
void SkipInputData(j_decompress_ptr cinfo, long count) {
  if (count <= 0) return;
  auto* source = reinterpret_cast<JpegSource*>(cinfo->src);
  const auto wanted = static_cast<size_t>(count);
  if (wanted <= source->pub.bytes_in_buffer) {
    source->pub.next_input_byte += wanted;
    source->pub.bytes_in_buffer -= wanted;
    return;
  }
  source->source->Skip(wanted - source->pub.bytes_in_buffer);
  source->pub.bytes_in_buffer = 0;
}

void InstallSource(jpeg_decompress_struct* cinfo, JpegSource* source,
                   picture_internal::ByteSource* bytes) {
  source->pub.init_source = InitSource;
  source->pub.fill_input_buffer = FillInputBuffer;
  source->pub.skip_input_data = SkipInputData;
  source->pub.resync_to_restart = jpeg_resync_to_restart;
  source->pub.term_source = TermSource;
  source->pub.bytes_in_buffer = 0;
  source->pub.next_input_byte = nullptr;
  source->source = bytes;
  cinfo->src = &source->pub;
}

bool ReadHeader(jpeg_decompress_struct* cinfo, JpegErrorManager* manager) {
  if (setjmp(manager->jump)) return false;
  jpeg_read_header(cinfo, TRUE);
  return true;
}

// CMYK pictures written by Adobe software store inverted samples.
void CmykRowToRgba(const uint8_t* cmyk, uint8_t* rgba, uint32_t width, bool inverted) {
  for (uint32_t x = 0; x < width; ++x) {
    unsigned c = cmyk[4 * x], m = cmyk[4 * x + 1], y = cmyk[4 * x + 2], k = cmyk[4 * x + 3];
    if (!inverted) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    rgba[4 * x] = static_cast<uint8_t>((c * k + 127) / 255);
    rgba[4 * x + 1] = static_cast<uint8_t>((m * k + 127) / 255);
    rgba[4 * x + 2] = static_cast<uint8_t>((y * k + 127) / 255);
    rgba[4 * x + 3] = 255;
  }
}

// `cmyk_row` is a scratch row of 4 x width bytes for CMYK pictures, else null.
bool ReadPixels(jpeg_decompress_struct* cinfo, JpegErrorManager* manager, uint8_t* pixels,
                uint8_t* cmyk_row) {
  if (setjmp(manager->jump)) return false;
  jpeg_start_decompress(cinfo);
  const uint32_t width = cinfo->output_width;
  while (cinfo->output_scanline < cinfo->output_height) {
    uint8_t* target = pixels + size_t{cinfo->output_scanline} * width * 4;
    JSAMPROW row = cmyk_row != nullptr ? cmyk_row : target;
    if (jpeg_read_scanlines(cinfo, &row, 1) != 1) return false;
    if (cmyk_row != nullptr) CmykRowToRgba(cmyk_row, target, width, cinfo->saw_Adobe_marker);
  }
  // Nothing after the last row changes the picture, so the rest of the file
  // (up to its end marker, or whatever follows it) is not read.
  return true;
}

bool Compress(jpeg_compress_struct* cinfo, JpegErrorManager* manager, const RgbPicture* picture,
              int quality) {
  if (setjmp(manager->jump)) return false;
  cinfo->image_width = picture->width;
  cinfo->image_height = picture->height;
  cinfo->input_components = 3;
  cinfo->in_color_space = JCS_RGB;
  jpeg_set_defaults(cinfo);
  // Baseline forced: every quantiser fits in 8 bits.
  jpeg_set_quality(cinfo, quality, TRUE);
  cinfo->write_JFIF_header = TRUE;
  cinfo->JFIF_major_version = 1;
  cinfo->JFIF_minor_version = 2;
  cinfo->density_unit = 0;
  cinfo->X_density = 1;
  cinfo->Y_density = 1;
  for (int i = 0; i < cinfo->num_components; ++i) {
    cinfo->comp_info[i].h_samp_factor = 1;
    cinfo->comp_info[i].v_samp_factor = 1;
  }
  cinfo->optimize_coding = FALSE;  // the standard Huffman tables
  jpeg_start_compress(cinfo, TRUE);
  const size_t stride = size_t{picture->width} * 3;
  while (cinfo->next_scanline < cinfo->image_height) {
    JSAMPROW row = const_cast<uint8_t*>(picture->rgb.data()) + cinfo->next_scanline * stride;
    jpeg_write_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_compress(cinfo);
  return true;
}

}  // namespace

namespace picture_internal {

DecodeResult<Picture> DecodeJpeg(ByteSource& bytes, const DecodeLimits& limits) {
  jpeg_decompress_struct cinfo{};
  JpegErrorManager manager{};
  InstallErrorManager(manager);
  cinfo.err = &manager.pub;
  jpeg_create_decompress(&cinfo);
  struct Destroy {
    jpeg_decompress_struct* cinfo;
    ~Destroy() { jpeg_destroy_decompress(cinfo); }
  } destroy{&cinfo};
  auto source = std::make_unique<JpegSource>();
  InstallSource(&cinfo, source.get(), &bytes);
  // Pictures of several scans are gathered whole inside libjpeg before the
  // first row comes out; past the limit it refuses instead of growing.
  cinfo.mem->max_memory_to_use = static_cast<long>(std::min<uint64_t>(limits.max_bytes, LONG_MAX));

  auto damaged = [&] {
    if (manager.pub.msg_code == JERR_NO_BACKING_STORE) {
      return DecodeFailure(DecodeFault::kTooLarge,
                           fmt::format("the picture needs more than the limit of {} bytes to "
                                       "decode",
                                       limits.max_bytes));
    }
    return SourceFailure(bytes, "damaged JPEG data: ",
                         DecodeFailure(DecodeFault::kDamaged,
                                       std::string("damaged JPEG data: ") + manager.message));
  };
  // libjpeg looks for markers byte by byte through anything in between.
  bytes.SetCeiling(kHeaderBytesMost);
  if (!ReadHeader(&cinfo, &manager)) return damaged();
  bytes.LiftCeiling();
  const bool grey = cinfo.num_components == 1;
  TRY_DECODE(CheckDeclaredSize(cinfo.image_width, cinfo.image_height, grey ? 1 : 3, limits));

  const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  Picture picture = AllocatePicture(cinfo.image_width, cinfo.image_height);
  std::vector<uint8_t> cmyk_row(cmyk ? size_t{cinfo.image_width} * 4 : 0);
  if (!ReadPixels(&cinfo, &manager, picture.rgba.data(), cmyk ? cmyk_row.data() : nullptr)) {
    return damaged();
  }
  return picture;
}

}  // namespace picture_internal

Result<std::string> EncodeJpeg(const RgbPicture& picture, int quality) {
  if (picture.rgb.size() != size_t{picture.width} * picture.height * 3) {
    return Fail("the pixel buffer does not match the picture's size");
  }
  jpeg_compress_struct cinfo{};
  JpegErrorManager manager{};
  InstallErrorManager(manager);
  cinfo.err = &manager.pub;
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long buffer_size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &buffer_size);
  const bool ok = Compress(&cinfo, &manager, &picture, quality);
  jpeg_destroy_compress(&cinfo);
  std::string encoded;
  if (ok) encoded.assign(reinterpret_cast<const char*>(buffer), buffer_size);
  std::free(buffer);
  if (!ok) return Fail(manager.message);
  return encoded;
}

}  // namespace rb
