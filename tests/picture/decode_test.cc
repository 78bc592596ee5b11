/*
 * Builds small pictures in memory as JPEG, PNG, GIF, WebP and BMP bytes, decodes them, and
 * compares the result with expected pixels or with an exact fault and message. The helpers work in
 * pairs: one writes the encoded bytes while another computes the same picture directly as RGBA, so
 * both must follow the same pixel rule. Successful formats are decoded twice, from memory and
 * through an opened file. The refusal tests patch declared sizes or cut the bytes, to tell apart
 * pictures that are too large, damaged, unsupported or unrecognised. The tests share no state, and
 * those needing files make their own temporary folder.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "picture/picture.h"
#include "picture/picture_file.h"
#include "support/temp_dir.h"
#include "fixtures.h"

namespace rb::testing {
namespace {



// Fields without a parameter here keep their BmpLayout defaults. The palette is one of them, so
// the 1-bit case sets it on the returned layout.
BmpLayout Layout(uint32_t header_size, uint32_t bits, uint32_t compression = 0,
                 std::vector<uint32_t> masks = {}, bool top_down = false) {
  BmpLayout layout;
  layout.header_size = header_size;
  layout.bits = bits;
  layout.compression = compression;
  layout.masks = std::move(masks);
  layout.top_down = top_down;
  return layout;
}

// The 3 x 2 sample written as a BMP in several layouts.
std::string SampleBmp(BmpLayout layout) {
  const Picture sample = SamplePicture();
  // The callback takes y as a row of the picture counted from the top, whatever order the file
  // stores. WriteBmp learns that order from the layout, which is why one callback serves both the
  // bottom-up and top-down cases.
  return WriteBmp(layout, sample.width, sample.height, [&](uint32_t y) {
    std::string row;
    for (uint32_t x = 0; x < sample.width; ++x) {
      const uint8_t* p = &sample.rgba[(y * sample.width + x) * 4];
      if (layout.bits == 24) {
        // A 24-bit BMP pixel is stored blue, green, red. Alpha is dropped, so the 24-bit cases
        // expect the opaque form of the sample.
        row += Byte(p[2]) + Byte(p[1]) + Byte(p[0]);
      } else if (layout.bits == 32) {
        // Masks R 0x0000FF00, G 0x00FF0000, B 0xFF000000, A 0x000000FF.
        row += Byte(p[3]) + Byte(p[0]) + Byte(p[1]) + Byte(p[2]);
      }
    }
    return row;
  });
}

// Packs palette indices into bytes, first pixel in the highest bits. The depth must divide 8, so
// that filled lands exactly on 8, and must hold the index 2, which rules out 1 bit. At 4 bits the
// odd width of 9 leaves a half-filled last byte, which tests that a decoder stops at the width.
std::string PaletteBmp(uint32_t bits, uint32_t header_size = 40) {
  // Two rows of 9 pixels cycling through the first three palette entries.
  BmpLayout layout;
  layout.header_size = header_size;
  layout.bits = bits;
  layout.palette = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  return WriteBmp(layout, 9, 2, [&](uint32_t y) {
    std::string row;
    uint32_t accumulator = 0;
    uint32_t filled = 0;
    for (uint32_t x = 0; x < 9; ++x) {
      // The index is (x + y) % 3, the same rule PalettePicture uses; change both together. At 4
      // bits, row 0 has indices 0 1 2 0 1 2 0 1 2 and packs to 01 20 12 01 20 in hex.
      accumulator = (accumulator << bits) | ((x + y) % 3 == 0 ? 0 : (x + y) % 3 == 1 ? 1 : 2);
      filled += bits;
      if (filled == 8) {
        row += Byte(accumulator);
        accumulator = filled = 0;
      }
    }
    // A partial byte is shifted up so its pixels sit in the high bits: at 4 bits the last index 2
    // becomes 2 << 4 = 0x20. At 8 bits nothing is ever left over here.
    if (filled > 0) row += Byte(accumulator << (8 - filled));
    return row;
  });
}

// The pixels PaletteBmp should decode to, at any depth it can write. The colours repeat its
// palette in the same order, with alpha 255.
Picture PalettePicture() {
  const std::array<std::array<uint8_t, 4>, 3> colours = {
      {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}}};
  Picture picture{9, 2, {}};
  for (uint32_t y = 0; y < 2; ++y) {
    for (uint32_t x = 0; x < 9; ++x) {
      const auto& c = colours[(x + y) % 3];
      picture.rgba.insert(picture.rgba.end(), c.begin(), c.end());
    }
  }
  return picture;
}

// Tests that narrow channels are stretched to the full range: red 0xF800 holds 31 in five bits,
// the maximum, and must decode to 255 rather than 248.
std::string Rgb565Bmp() {
  BmpLayout layout;
  layout.bits = 16;
  layout.compression = 3;
  layout.masks = {0xF800, 0x07E0, 0x001F};
  return WriteBmp(layout, 2, 1, [](uint32_t) {
    std::string row;
    PutU16(row, 0xF800);  // full red
    PutU16(row, 0x001F);  // full blue
    return row;
  });
}

// The expected first frame of GifWithTwoFrames at the given height, with and without interlacing.
Picture GifPicture(uint32_t height) {
  const std::array<std::array<uint8_t, 4>, 3> colours = {
      {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}}};
  Picture picture{3, height, {}};
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < 3; ++x) {
      // The top right pixel would be blue by the (x + y) % 3 rule, but it is the transparent one.
      // Its colour is expected as zero too, not just its alpha.
      std::array<uint8_t, 4> c = y == 0 && x == 2 ? std::array<uint8_t, 4>{0, 0, 0, 0}
                                                  : colours[(x + y) % 3];
      picture.rgba.insert(picture.rgba.end(), c.begin(), c.end());
    }
  }
  return picture;
}

// Spreads the red channel over green and blue and makes the pixel opaque, so the result matches a
// grey PNG only if that encoder takes its grey value from red.
Picture GreyOf(const Picture& picture) {
  Picture grey = picture;
  for (size_t i = 0; i < grey.rgba.size(); i += 4) {
    grey.rgba[i + 1] = grey.rgba[i + 2] = grey.rgba[i];
    grey.rgba[i + 3] = 255;
  }
  return grey;
}

// Each row holds a function that makes the encoded bytes, run inside the loop so that a failure
// there carries the row's name.
TEST(DecodePicture, EachFormatGivesItsPixels) {
  const Picture sample = SamplePicture();
  const Picture opaque = Opaque(sample);
  struct Row {
    const char* name;
    std::function<std::string()> bytes;
    Picture expected;
    PictureFormat format;
  };
  // For the 16-bit PNG, 65535, 32896 and 2570 are 257 times 255, 128 and 10, so scaling to 8 bits
  // is exact. Eleven rows give the interlaced GIF rows in all four passes, with 0 and 8 both in
  // the first. The 40-byte header case has three masks and none for alpha, so the alpha bytes
  // SampleBmp still writes must be ignored.
  const Row rows[] = {
      {"png rgba", [&] { return EncodePng(sample); }, sample, PictureFormat::kPng},
      {"png grey", [&] { return EncodePng(sample, true); }, GreyOf(sample), PictureFormat::kPng},
      {"png 16-bit samples scaled to 8",
       [] { return EncodePng16(2, 1, {65535, 32896, 0, 2570, 0, 65535}); },
       Picture{2, 1, {255, 128, 0, 255, 10, 0, 255, 255}}, PictureFormat::kPng},
      {"webp lossless with alpha", [&] { return EncodeWebp(sample); }, sample,
       PictureFormat::kWebp},
      {"webp animation gives its first frame",
       [] {
         return EncodeAnimatedWebp(
             {SolidPicture(4, 3, {10, 200, 30, 255}), SolidPicture(4, 3, {90, 0, 0, 255})});
       },
       SolidPicture(4, 3, {10, 200, 30, 255}), PictureFormat::kWebp},
      {"gif first frame with transparency", [] { return GifWithTwoFrames(false, 2); },
       GifPicture(2), PictureFormat::kGif},
      {"gif interlaced", [] { return GifWithTwoFrames(true, 11); }, GifPicture(11),
       PictureFormat::kGif},
      {"bmp 24-bit bottom-up", [] { return SampleBmp({}); }, opaque, PictureFormat::kBmp},
      {"bmp 24-bit top-down", [] { return SampleBmp(Layout(40, 24, 0, {}, true)); }, opaque,
       PictureFormat::kBmp},
      {"bmp 24-bit core header", [] { return SampleBmp(Layout(12, 24)); }, opaque,
       PictureFormat::kBmp},
      {"bmp 32-bit bit fields with alpha, v5 header, top-down",
       [] {
         return SampleBmp(
             Layout(124, 32, 3, {0x0000FF00, 0x00FF0000, 0xFF000000, 0x000000FF}, true));
       },
       sample, PictureFormat::kBmp},
      {"bmp 32-bit bit fields after an info header (no alpha)",
       [] {
         return SampleBmp(Layout(40, 32, 3, {0xFF00, 0xFF0000, 0xFF000000}));
       },
       opaque, PictureFormat::kBmp},
      {"bmp 8-bit palette", [] { return PaletteBmp(8); }, PalettePicture(), PictureFormat::kBmp},
      {"bmp 4-bit palette", [] { return PaletteBmp(4); }, PalettePicture(), PictureFormat::kBmp},
      {"bmp 1-bit palette",
       [] {
         BmpLayout layout = Layout(40, 1);
         layout.palette = {{0, 0, 0}, {255, 255, 255}};
         return WriteBmp(layout, 10, 1, [](uint32_t) { return Byte(0b10100000) + Byte(0b01000000); });
       },
       [] {
         Picture p{10, 1, {}};
         for (int x = 0; x < 10; ++x) {
           const uint8_t v = x == 0 || x == 2 || x == 9 ? 255 : 0;
           p.rgba.insert(p.rgba.end(), {v, v, v, 255});
         }
         return p;
       }(),
       PictureFormat::kBmp},
      {"bmp 8-bit palette, core header", [] { return PaletteBmp(8, 12); }, PalettePicture(),
       PictureFormat::kBmp},
      {"bmp 16-bit 565 bit fields", Rgb565Bmp,
       Picture{2, 1, {255, 0, 0, 255, 0, 0, 255, 255}}, PictureFormat::kBmp},
  };
  TempDir folder;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string bytes = row.bytes();
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(DetectPictureFormat(bytes), row.format);
    const auto decoded = DecodePicture(bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(decoded->width, row.expected.width);
    EXPECT_EQ(decoded->height, row.expected.height);
    EXPECT_EQ(decoded->rgba, row.expected.rgba);

    // The same picture read from a file as the decoder goes.
    WriteFile(folder / "picture", bytes);
    Result<PictureFile> file = PictureFile::Open(folder / "picture");
    ASSERT_TRUE(file.has_value()) << file.error().message;
    // The head is read first on purpose: decoding the same open file afterwards must still see it
    // from its start. A failed read becomes an empty string and fails the comparison.
    EXPECT_EQ(ReadPictureHead(*file).value_or(""), bytes.substr(0, 16));
    const auto from_file = DecodePictureFile(*file);
    ASSERT_TRUE(from_file.has_value()) << from_file.error().message;
    EXPECT_EQ(from_file->rgba, row.expected.rgba);
  }
}

// The expected reasons for the folder and the missing file include Linux error numbers, 21 and 2.
TEST(PictureFile, OnlyRegularFilesOpen) {
  TempDir folder;
  // A plain blocking open of a pipe for reading waits until a writer appears. None ever does here,
  // so Open must refuse the pipe without waiting or the test would hang.
  ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
  struct Row {
    const char* name;
    std::filesystem::path path;
    std::string reason;
  } rows[] = {
      {"named pipe without a writer", folder / "pipe", "it is a named pipe, not a regular file"},
      {"character device", "/dev/null", "it is a character device, not a regular file"},
      {"folder", folder.path(), "Is a directory (os error 21)"},
      {"missing file", folder / "missing", "No such file or directory (os error 2)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<PictureFile> file = PictureFile::Open(row.path);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error().message, row.reason);
  }
}

// The whole canvas as RGBA would take 16000 x 16000 x 4 = 1024000000 bytes. The picture keeps its
// full declared height, and the blank row counts stand for the rows outside the frame: 16000 - 0 -
// 15999 leaves one.
TEST(DecodePicture, SmallFrameOnALargeGifCanvasTakesOnlyItsOwnRows) {
  const auto decoded = DecodePicture(GifWithOnePixelOn(16000, 16000));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ((PictureSize{decoded->width, decoded->height}), (PictureSize{16000, 16000}));
  EXPECT_EQ(decoded->blank_rows_above, 0u);
  EXPECT_EQ(decoded->blank_rows_below, 15999u);
  EXPECT_EQ(std::vector<uint8_t>(decoded->rgba.begin(), decoded->rgba.begin() + 8),
            (std::vector<uint8_t>{255, 255, 255, 255, 0, 0, 0, 0}));
  // Scaled to 256 x 256 the one pixel vanishes into the blank canvas.
  const Picture thumb = ResizeArea(*decoded, {256, 256});
  // One thumbnail pixel covers 62.5 x 62.5, about 3906 canvas pixels, so a single opaque one adds
  // 255 / 3906, which rounds to 0. Colour bytes must be zero as well, not left white under zero
  // alpha.
  EXPECT_TRUE(std::all_of(thumb.rgba.begin(), thumb.rgba.end(), [](uint8_t v) { return v == 0; }));
}

// JPEG is lossy, so bytes may differ by up to 3. The sizes are asserted first because the loop
// indexes the original picture by the decoded byte count. Alpha is compared too and must come back
// opaque.
TEST(DecodePicture, JpegDecodesCloseToWhatWasEncoded) {
  const Picture solid = SolidPicture(16, 8, {200, 120, 40, 255});
  const auto jpeg = EncodeJpeg(DropAlpha(solid), 95);
  ASSERT_TRUE(jpeg.has_value());
  EXPECT_EQ(DetectPictureFormat(*jpeg), PictureFormat::kJpeg);
  const auto decoded = DecodePicture(*jpeg);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  ASSERT_EQ(decoded->width, 16u);
  ASSERT_EQ(decoded->height, 8u);
  for (size_t i = 0; i < decoded->rgba.size(); ++i) {
    EXPECT_NEAR(decoded->rgba[i], solid.rgba[i], 3) << "byte " << i;
  }
}

TEST(DecodePicture, FormatComesFromContentNotName) {
  const std::string png = EncodePng(SamplePicture());
  // Sixteen bytes, the length ReadPictureHead returns for a longer file, must be enough to
  // recognise a PNG.
  EXPECT_EQ(DetectPictureFormat(png.substr(0, 16)), PictureFormat::kPng);
  EXPECT_EQ(DetectPictureFormat("just some text\n"), std::nullopt);
  const auto text = DecodePicture("just some text\n");
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().fault, DecodeFault::kUnrecognised);
  EXPECT_EQ(text.error().message,
            "the picture format is not recognised (JPEG, PNG, GIF, WebP and BMP can be read)");
}

// Overwrites the width and height fields of a valid BMP and leaves its few pixel bytes alone. They
// start at offset 18, after the 14-byte file header and the 4-byte header size. A negative height,
// which marks a top-down file, goes in as two's complement: -20000 becomes 4294947296.
std::string BmpDeclaring(int32_t width, int32_t height) {
  std::string bmp = SampleBmp({});
  std::string size;
  PutU32(size, static_cast<uint32_t>(width));
  PutU32(size, static_cast<uint32_t>(height));
  return Patch(bmp, 18, size);
}

TEST(DecodePicture, DeclaredSizeBeyondTheLimitsIsRefusedBeforeDecoding) {
  // The fields are the greatest width, the greatest height and the greatest decoded size in bytes,
  // here 512 MiB. Rows with empty braces use the defaults, whose sides are 16000.
  const DecodeLimits reference_limits{12000, 12000, 536870912};
  struct Row {
    const char* name;
    std::string bytes;
    DecodeLimits limits;
    std::string message;
  };
  // The side limits and the byte limit are tested apart. 1x12001 needs just 48004 bytes and fails
  // on height alone, while 12000x12000 passes both sides but needs 12000 x 12000 x 4 = 576000000
  // bytes. The top-down BMP must report its height without the sign.
  const Row rows[] = {
      {"png 100000 a side", PngDeclaring(100000, 100000), {},
       "the picture is 100000x100000 pixels, more than the limit of 16000x16000"},
      {"png one pixel too wide", PngDeclaring(16001, 1), {},
       "the picture is 16001x1 pixels, more than the limit of 16000x16000"},
      {"png 12001 tall under the reference limits", PngDeclaring(1, 12001), reference_limits,
       "the picture is 1x12001 pixels, more than the limit of 12000x12000"},
      {"png within the sides but over the bytes", PngDeclaring(12000, 12000), reference_limits,
       "the picture of 12000x12000 pixels needs 576000000 bytes once decoded, more than the "
       "limit of 536870912"},
      {"bmp of huge dimensions", BmpDeclaring(1000000, 1000000), {},
       "the picture is 1000000x1000000 pixels, more than the limit of 16000x16000"},
      {"bmp top-down of huge dimensions", BmpDeclaring(20000, -20000), {},
       "the picture is 20000x20000 pixels, more than the limit of 16000x16000"},
      {"jpeg 65000 a side", JpegDeclaring(65000, 65000), {},
       "the picture is 65000x65000 pixels, more than the limit of 16000x16000"},
      {"gif 60000 a side", GifDeclaring(60000, 60000), {},
       "the picture is 60000x60000 pixels, more than the limit of 16000x16000"},
      {"webp 16383 a side", WebpDeclaring(16383, 16383), {},
       "the picture is 16383x16383 pixels, more than the limit of 16000x16000"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto decoded = DecodePicture(row.bytes, row.limits);
    ASSERT_FALSE(decoded.has_value());
    // The fault shows the order of checks: a decoder that went for the pixels first would report
    // damage for these tiny files instead.
    EXPECT_EQ(decoded.error().fault, DecodeFault::kTooLarge);
    EXPECT_EQ(decoded.error().message, row.message);
  }
}

TEST(DecodePicture, SizesAtTheLimitsPassTheSizeCheck) {
  // 16000 x 1 at the default limits and 12000 x 1 at tighter ones are read;
  // the sliver of pixel data behind the header is what fails, as damage.
  struct Row {
    const char* name;
    std::string bytes;
    DecodeLimits limits;
  };
  const Row rows[] = {
      {"16000 wide", PngDeclaring(16000, 1), {}},
      {"12000 wide under 12000", PngDeclaring(12000, 1), {12000, 12000, 536870912}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto decoded = DecodePicture(row.bytes, row.limits);
    ASSERT_FALSE(decoded.has_value());
    // Damage, not kTooLarge, proves that a side equal to the limit is allowed; 16001 is refused in
    // the test above.
    EXPECT_EQ(decoded.error().fault, DecodeFault::kDamaged) << decoded.error().message;
  }
}

TEST(DecodePicture, DamagedDataAnswersAnError) {
  // A busy picture so that the JPEG's entropy-coded data is long.
  Picture noise{64, 64, {}};
  // A fixed seed keeps the noise the same on each run, and unsigned arithmetic makes the overflow
  // wrap. The lowest byte of the seed is left out because the low bits of such a generator repeat
  // quickly.
  uint32_t seed = 7;
  for (size_t i = 0; i < 64 * 64; ++i) {
    seed = seed * 1103515245 + 12345;
    noise.rgba.insert(noise.rgba.end(), {static_cast<uint8_t>(seed >> 16),
                                         static_cast<uint8_t>(seed >> 8),
                                         static_cast<uint8_t>(seed >> 24), 255});
  }
  const std::string jpeg = *EncodeJpeg(DropAlpha(noise), 90);
  const std::string png = EncodePng(noise);
  const std::string gif = GifWithTwoFrames(false, 40);
  const std::string webp = EncodeWebp(noise);
  const std::string bmp = SampleBmp({});
  // Keeps the leading share of the bytes, rounded down: half of 101 bytes is 50.
  auto cut = [](const std::string& bytes, double share) {
    return bytes.substr(0, static_cast<size_t>(bytes.size() * share));
  };
  struct Row {
    const char* name;
    std::string bytes;
    DecodeFault fault;
    std::string message_start;
  };
  // Literals containing zero bytes need an explicit length, or the string would end at the first
  // one. The patch offsets point at fields: 29 is the PNG header chunk's checksum (8 + 4 + 4 +
  // 13), 14 the BMP header size and 30 its compression method. The JPEG declaring 16000x16000
  // stays within the default limits, so it gets as far as decoding.
  const Row rows[] = {
      {"jpeg cut in its scan", cut(jpeg, 0.7), DecodeFault::kDamaged, "damaged JPEG data: "},
      {"jpeg cut in its header", jpeg.substr(0, 100), DecodeFault::kDamaged,
       "damaged JPEG data: "},
      {"jpeg signature then noise", std::string("\xFF\xD8\xFF\xE0garbage-garbage", 19),
       DecodeFault::kDamaged, "damaged JPEG data: "},
      {"jpeg whose data ends at its end marker long before its declared rows",
       JpegDeclaring(16000, 16000), DecodeFault::kDamaged, "damaged JPEG data: "},
      {"png cut in its pixel data", cut(png, 0.6), DecodeFault::kDamaged, "damaged PNG data: "},
      {"png with a broken checksum", Patch(png, 29, std::string(2, '\0')), DecodeFault::kDamaged,
       "damaged PNG data: "},
      {"png signature only", png.substr(0, 8), DecodeFault::kDamaged, "damaged PNG data: "},
      {"gif cut in its pixel data", cut(gif, 0.9), DecodeFault::kDamaged, "damaged GIF data: "},
      {"gif header only", gif.substr(0, 13), DecodeFault::kDamaged, "damaged GIF data: "},
      {"webp cut short", cut(webp, 0.5), DecodeFault::kDamaged, "damaged WebP data: "},
      {"webp container without a picture", std::string("RIFF\x04\x00\x00\x00WEBP", 12),
       DecodeFault::kDamaged, "damaged WebP data: "},
      {"bmp pixel data cut short", bmp.substr(0, bmp.size() - 3), DecodeFault::kDamaged,
       "damaged BMP data: the pixel data ends too soon"},
      {"bmp header cut short", bmp.substr(0, 30), DecodeFault::kDamaged,
       "damaged BMP data: the header is cut short"},
      {"bmp zero width", BmpDeclaring(0, 2), DecodeFault::kDamaged,
       "damaged BMP data: the declared size 0x2 is not a picture"},
      {"bmp run-length compressed", Patch(bmp, 30, Byte(1)), DecodeFault::kUnsupported,
       "compressed BMP pictures (method 1) are not supported"},
      {"bmp odd header size", Patch(bmp, 14, Byte(20)), DecodeFault::kUnsupported,
       "BMP headers of 20 bytes are not supported"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto decoded = DecodePicture(row.bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().fault, row.fault);
    // Only the start is compared, since for the damaged JPEG, PNG, GIF and WebP rows the detail
    // after the colon is left open. The full message is printed on a mismatch.
    EXPECT_EQ(decoded.error().message.substr(0, row.message_start.size()), row.message_start)
        << decoded.error().message;
    // Subtracting one turns this into "at least as long", because the BMP rows give their whole
    // message as the start. No start is empty, so the unsigned subtraction cannot wrap.
    EXPECT_GT(decoded.error().message.size(), row.message_start.size() - 1);
  }
}

}  // namespace
}  // namespace rb::testing
