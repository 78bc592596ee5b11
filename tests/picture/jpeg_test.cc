/*
 * Checks EncodeJpeg at three levels: the exact segments and tables of its output, the pixels after
 * a round trip through DecodePicture, and the errors for pictures it cannot encode. The structural
 * test cuts the output apart with Segments, sorts the quantisation and Huffman tables by id, and
 * only then compares them. Quantisation tables are held against values that ScaledTable computes
 * from the base tables, while Huffman tables are held against literal bytes.
 */
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "fixtures.h"
#include "picture/picture.h"

namespace rb::testing {
namespace {

// The example tables of ITU-T T.81 Annex K, in natural (row by row) order.
constexpr std::array<int, 64> kLuminance = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::array<int, 64> kChrominance = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// Position in natural order of the k-th coefficient of the zig-zag sequence,
// the order in which a DQT segment lists its table.
constexpr std::array<int, 64> kZigZag = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Turns the quality into a percentage and applies it to each base entry: 82 gives 200 - 164 = 36
// percent, 80 gives 40 and 88 gives 24. Reading the base through kZigZag puts the result in
// segment order, so it compares directly with the bytes of a DQT body. The quality must not be 0,
// which would divide by zero.
std::vector<int> ScaledTable(const std::array<int, 64>& base, int quality) {
  const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  std::vector<int> table;
  for (int k = 0; k < 64; ++k) {
    // Adding 50 before the division rounds to nearest: 16 at 36 percent is (576 + 50) / 100 = 6.
    // The clamp keeps entries in the range a baseline table can hold, one non-zero byte.
    table.push_back(std::clamp((base[kZigZag[k]] * scale + 50) / 100, 1, 255));
  }
  return table;
}

struct Segment {
  uint8_t marker;
  std::string body;  // without the marker and the length
};

// The marker segments ahead of the scan data, and the scan's own header.
std::vector<Segment> Segments(const std::string& jpeg) {
  std::vector<Segment> segments;
  // The start-of-image marker is two bytes without a length field, so the walk begins after it.
  size_t at = 2;
  while (at + 4 <= jpeg.size() && static_cast<uint8_t>(jpeg[at]) == 0xFF) {
    const uint8_t marker = static_cast<uint8_t>(jpeg[at + 1]);
    const size_t length =
        (static_cast<uint8_t>(jpeg[at + 2]) << 8) | static_cast<uint8_t>(jpeg[at + 3]);
    // The stored length counts its own two bytes but not the marker. A JFIF header with length 16
    // therefore has a 14-byte body, and the next marker lies 2 + length bytes on.
    segments.push_back({marker, jpeg.substr(at + 4, length - 2)});
    // Entropy-coded data follows the scan header and has no length, so the walk cannot step past
    // it.
    if (marker == 0xDA) break;
    at += 2 + length;
  }
  return segments;
}

// The cast matters where char is signed: byte 0xFF would otherwise come back as -1 and spoil the
// shifts and comparisons.
int At(const std::string& bytes, size_t i) { return static_cast<uint8_t>(bytes[i]); }

TEST(EncodeJpeg, WritesBaselineJfifWithScaledStandardTables) {
  struct Row {
    const char* name;
    int quality;
  };
  const Row rows[] = {{"thumbnail quality", 82}, {"vision quality", 80}, {"reference quality", 88}};
  // The sides differ so that swapped width and height fields would show up.
  const Picture picture = SolidPicture(20, 10, {30, 160, 220, 255});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto jpeg = EncodeJpeg(DropAlpha(picture), row.quality);
    ASSERT_TRUE(jpeg.has_value()) << jpeg.error().message;
    ASSERT_GT(jpeg->size(), 4u);
    EXPECT_EQ(jpeg->substr(0, 2), "\xFF\xD8");
    EXPECT_EQ(jpeg->substr(jpeg->size() - 2), "\xFF\xD9");

    const std::vector<Segment> segments = Segments(*jpeg);
    ASSERT_FALSE(segments.empty());
    // The JFIF header comes first: version 1.02, no unit, density 1 x 1, no
    // embedded thumbnail.
    EXPECT_EQ(segments[0].marker, 0xE0);
    // The explicit length is needed because the literal contains zero bytes; without it the string
    // would end after "JFIF".
    EXPECT_EQ(segments[0].body, std::string("JFIF\0\x01\x02\x00\x00\x01\x00\x01\x00\x00", 14));

    std::map<int, std::string> quant_tables;
    std::map<int, std::string> huffman_tables;
    int frames = 0;
    for (const Segment& segment : segments) {
      SCOPED_TRACE(segment.marker);
      // Baseline only: no progressive, extended or arithmetic frame.
      EXPECT_TRUE(segment.marker < 0xC1 || segment.marker > 0xCF || segment.marker == 0xC4);
      if (segment.marker == 0xDB) {
        // A table is one byte of precision and id followed by 64 entries. Stepping by 65 accepts
        // both tables in one segment as well as a segment for each.
        for (size_t at = 0; at + 65 <= segment.body.size(); at += 65) {
          EXPECT_EQ(At(segment.body, at) >> 4, 0) << "8-bit entries";
          quant_tables[At(segment.body, at) & 0x0F] = segment.body.substr(at + 1, 64);
        }
      } else if (segment.marker == 0xC4) {
        size_t at = 0;
        // A table is an id byte, 16 counts of codes per length, then as many symbols as the counts
        // add up to. A DC table with 12 symbols thus takes 17 + 12 = 29 bytes.
        while (at + 17 <= segment.body.size()) {
          int count = 0;
          for (int i = 1; i <= 16; ++i) count += At(segment.body, at + i);
          huffman_tables[At(segment.body, at)] = segment.body.substr(at + 1, 16 + count);
          at += 17 + count;
        }
      } else if (segment.marker == 0xC0) {
        ++frames;
        const std::string& sof = segment.body;
        // Six fixed bytes plus three for each of three components; the fixed offsets below rely on
        // this.
        ASSERT_EQ(sof.size(), 15u);
        EXPECT_EQ(At(sof, 0), 8) << "precision";
        EXPECT_EQ((At(sof, 1) << 8) | At(sof, 2), 10) << "height";
        EXPECT_EQ((At(sof, 3) << 8) | At(sof, 4), 20) << "width";
        EXPECT_EQ(At(sof, 5), 3) << "components";
        for (int c = 0; c < 3; ++c) {
          EXPECT_EQ(At(sof, 6 + 3 * c), c + 1) << "component id";
          // One sampling unit in each direction for all components means that chroma is stored at
          // full resolution.
          EXPECT_EQ(At(sof, 7 + 3 * c), 0x11) << "sampling of component " << c;
          EXPECT_EQ(At(sof, 8 + 3 * c), c == 0 ? 0 : 1) << "table of component " << c;
        }
      }
    }
    EXPECT_EQ(frames, 1);
    // Must come before the lookups below, since operator[] adds an empty table for a missing id.
    ASSERT_EQ(quant_tables.size(), 2u);
    std::vector<int> luminance(quant_tables[0].begin(), quant_tables[0].end());
    std::vector<int> chrominance(quant_tables[1].begin(), quant_tables[1].end());
    // Undoes sign extension from char: an entry of 200 could arrive as -56, and -56 & 0xFF is 200
    // again.
    for (int& v : luminance) v &= 0xFF;
    for (int& v : chrominance) v &= 0xFF;
    EXPECT_EQ(luminance, ScaledTable(kLuminance, row.quality));
    EXPECT_EQ(chrominance, ScaledTable(kChrominance, row.quality));

    // The standard Huffman tables: code-length counts of all four, and the
    // symbols of the two DC tables.
    const std::string dc_values = std::string("\0\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B", 12);
    // The high half of the key is the class (0 for DC, 1 for AC) and the low half the table
    // number.
    const std::map<int, std::string> expected_huffman_prefix = {
        {0x00, std::string("\0\x01\x05\x01\x01\x01\x01\x01\x01\0\0\0\0\0\0\0", 16) + dc_values},
        {0x01, std::string("\0\x03\x01\x01\x01\x01\x01\x01\x01\x01\x01\0\0\0\0\0", 16) + dc_values},
        {0x10, std::string("\0\x02\x01\x03\x03\x02\x04\x03\x05\x05\x04\x04\0\0\x01\x7D", 16)},
        {0x11, std::string("\0\x02\x01\x02\x04\x04\x03\x04\x07\x05\x04\x04\0\x01\x02\x77", 16)},
    };
    ASSERT_EQ(huffman_tables.size(), 4u);
    for (const auto& [id, prefix] : expected_huffman_prefix) {
      SCOPED_TRACE(id);
      // Only the prefix is compared: 28 bytes for a DC table, but just the 16 counts for an AC
      // table.
      EXPECT_EQ(huffman_tables[id].substr(0, prefix.size()), prefix);
    }
  }
}

TEST(EncodeJpeg, RoundTripsThroughTheDecoder) {
  const Picture picture = SolidPicture(256, 128, {250, 10, 90, 255});
  const auto jpeg = EncodeJpeg(DropAlpha(picture), 82);
  ASSERT_TRUE(jpeg.has_value());
  const auto decoded = DecodePicture(*jpeg);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  EXPECT_EQ(decoded->width, 256u);
  EXPECT_EQ(decoded->height, 128u);
  for (size_t i = 0; i < decoded->rgba.size(); ++i) {
    // JPEG is lossy, so a small difference is allowed. ASSERT stops at the first bad byte instead
    // of reporting up to 131072 of them. Alpha is compared too, although DropAlpha removed it, so
    // the decoder has to supply 255.
    ASSERT_NEAR(decoded->rgba[i], picture.rgba[i], 4) << "byte " << i;
  }
}

TEST(EncodeJpeg, ImpossibleSizesAnswerTheEncodersComplaint) {
  struct Row {
    const char* name;
    uint32_t width;
    uint32_t height;
  };
  // A JPEG frame header stores each side in 16 bits, so 70000 is beyond its limit of 65535.
  const Row rows[] = {{"empty", 0, 0}, {"wider than JPEG allows", 70000, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RgbPicture picture{row.width, row.height, {}};
    // The buffer fits the declared size, which keeps these rows apart from the mismatch case
    // below.
    picture.rgb.resize(size_t{row.width} * row.height * 3);
    const auto jpeg = EncodeJpeg(picture, 82);
    ASSERT_FALSE(jpeg.has_value());
    EXPECT_FALSE(jpeg.error().message.empty());
  }
  // A 4 x 4 RGB picture needs 48 bytes and gets 5.
  const auto mismatched = EncodeJpeg(RgbPicture{4, 4, std::vector<uint8_t>(5)}, 82);
  ASSERT_FALSE(mismatched.has_value());
  EXPECT_EQ(mismatched.error().message, "the pixel buffer does not match the picture's size");
}

}  // namespace
}  // namespace rb::testing
