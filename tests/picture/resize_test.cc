/*
 * Checks the size calculations, the scaler and the two ways of removing alpha, mostly with tables
 * of cases. Scaling cases build their source with Grey and read the result with Reds, so an
 * expected row needs one number per pixel. Separate tests use coloured pixels to cover what that
 * shortcut cannot see: channels averaged apart, and rows declared blank.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "picture/picture.h"

namespace rb::testing {
namespace {

TEST(FitWithin, ScalesBothSidesByOneFactor) {
  struct Row {
    const char* name;
    uint32_t width, height, box;
    PictureSize expected;
  };
  // The longer side becomes the box and the other follows by the same factor, rounded to nearest:
  // 512 x 257 in 256 gives 257 / 2 = 128.5, hence 129.
  const Row rows[] = {
      {"wide, shrunk", 1000, 500, 256, {256, 128}},
      {"wide, enlarged", 100, 50, 256, {256, 128}},
      {"one pixel tall stays one pixel", 300, 1, 256, {256, 1}},
      {"tall", 1, 300, 256, {1, 256}},
      {"already the box", 256, 256, 256, {256, 256}},
      {"side rounds up", 1000, 333, 256, {256, 85}},
      {"side rounds half away", 512, 257, 256, {256, 129}},
      {"tiny square enlarged", 1, 1, 256, {256, 256}},
      {"vision box, enlarged", 100, 50, 384, {384, 192}},
      {"vision box, shrunk", 4000, 3000, 384, {384, 288}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(FitWithin(row.width, row.height, row.box), row.expected);
  }
}

TEST(ShrinkToPixelCount, CutsDownToAboutAMegapixel) {
  struct Row {
    const char* name;
    uint32_t width, height;
    PictureSize expected;
  };
  // The expected sides are both multiplied by sqrt(count / pixels) and rounded down: for 4000 x
  // 3000 the factor is about 0.2956, giving 1182.4 and 886.8, hence 1182 x 886. A side never falls
  // below 1, so the last row still ends above the count. Pictures at or under the count keep their
  // size.
  const Row rows[] = {
      {"12 megapixels", 4000, 3000, {1182, 886}},
      {"exactly the count", 1024, 1024, {1024, 1024}},
      {"one column over", 1025, 1024, {1024, 1023}},
      {"long and thin", 12000, 1, {12000, 1}},
      {"too thin to shrink below one", 2000000, 1, {1448154, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ShrinkToPixelCount(row.width, row.height, 1048576), row.expected);
  }
}

// A picture of one channel value per pixel, copied to R, G and B; alpha 255.
Picture Grey(uint32_t width, uint32_t height, std::vector<uint8_t> values) {
  // The caller must pass width x height values, row by row.
  Picture picture{width, height, {}};
  for (uint8_t v : values) picture.rgba.insert(picture.rgba.end(), {v, v, v, 255});
  return picture;
}

std::vector<uint8_t> Reds(const Picture& picture) {
  std::vector<uint8_t> reds;
  // Reading one channel is enough for Grey pictures, where all three colours are equal.
  for (size_t i = 0; i < picture.rgba.size(); i += 4) reds.push_back(picture.rgba[i]);
  return reds;
}

TEST(ResizeArea, AveragesAndMixes) {
  struct Row {
    const char* name;
    Picture source;
    PictureSize size;
    std::vector<uint8_t> expected;
  };
  // The expected values fit one rule per axis: an output pixel averages the source pixels whose
  // left edge lies in its span, end excluded. Shrinking 3 to 2 gives spans 0-1.5 and 1.5-3, so
  // pixels 0 and 1 average to 15 and pixel 2 stands alone. If no edge lies in the span, neighbours
  // are mixed by its start: enlarging 3 to 7, output 1 starts at 3/7 and gets 90 x 3/7 = 38.6,
  // rounded to 39.
  const Row rows[] = {
      {"same size is a copy", Grey(2, 2, {1, 2, 3, 4}), {2, 2}, {1, 2, 3, 4}},
      {"2x2 blocks, mean rounded, halves up", Grey(4, 2, {0, 1, 1, 1, 0, 0, 0, 0}), {2, 1},
       {0, 1}},
      {"whole blocks of a 4x4", Grey(4, 4, {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120,
                                            130, 140, 150, 160}),
       {2, 2}, {35, 55, 115, 135}},
      {"uneven cover: the rectangle starts inside a pixel", Grey(3, 1, {10, 20, 90}), {2, 1},
       {15, 90}},
      {"everything into one pixel", Grey(3, 1, {10, 20, 91}), {1, 1}, {40}},
      {"enlarging mixes neighbours by position", Grey(2, 1, {0, 100}), {4, 1}, {0, 50, 100, 100}},
      {"enlarging downwards", Grey(1, 2, {0, 100}), {1, 4}, {0, 50, 100, 100}},
      {"enlarging by a third takes whole pixels where it can", Grey(3, 1, {0, 90, 180}), {4, 1},
       {0, 90, 180, 180}},
      {"enlarging more than twice mixes between them", Grey(3, 1, {0, 90, 180}), {7, 1},
       {0, 39, 90, 116, 180, 180, 180}},
      {"enlarging one pixel", Grey(1, 1, {77}), {3, 2}, {77, 77, 77, 77, 77, 77}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Picture out = ResizeArea(row.source, row.size);
    EXPECT_EQ(out.width, row.size.width);
    EXPECT_EQ(out.height, row.size.height);
    EXPECT_EQ(Reds(out), row.expected);
  }
}

TEST(ResizeArea, ChannelsAreAveragedApartSoTransparentColoursStay) {
  // A transparent red pixel beside an opaque blue one: colour and alpha are
  // each averaged on their own, so the red is not lost to the transparency.
  const Picture source{2, 1, {255, 0, 0, 0, 0, 0, 255, 255}};
  const Picture out = ResizeArea(source, {1, 1});
  // Red is (255 + 0) / 2 = 127.5, rounded up to 128. Weighting by alpha would have given 0.
  EXPECT_EQ(out.rgba, (PixelBytes{128, 0, 128, 128}));
}

TEST(ToRgb, DropsOrFlattensAlpha) {
  const Picture source{4, 1, {10, 20, 30, 255, 10, 20, 30, 0, 0, 0, 0, 128, 200, 100, 50, 1}};
  struct Row {
    const char* name;
    RgbPicture (*convert)(const Picture&);
    std::vector<uint8_t> expected;
  };
  // Flattening computes (c * a + 255 * (255 - a)) / 255 and drops the fraction: 200 at alpha 1 is
  // 64970 / 255 = 254.8, expected as 254.
  const Row rows[] = {
      {"drop keeps stored colours", DropAlpha, {10, 20, 30, 10, 20, 30, 0, 0, 0, 200, 100, 50}},
      {"flatten lays onto white",
       FlattenOntoWhite,
       {10, 20, 30, 255, 255, 255, 127, 127, 127, 254, 254, 254}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RgbPicture out = row.convert(source);
    EXPECT_EQ(out.width, 4u);
    EXPECT_EQ(out.height, 1u);
    EXPECT_EQ(out.rgb, row.expected);
  }
}

TEST(ResizeArea, BlankRowsAreTakenAsZeros) {
  // Rows 0-1 and 5-6 of a 5 x 7 picture hold zeros; the same picture told
  // that they are blank scales to the same pixels, shrunk or enlarged.
  Picture full{5, 7, {}};
  for (uint32_t y = 0; y < 7; ++y) {
    for (uint32_t x = 0; x < 5; ++x) {
      const bool blank = y < 2 || y >= 5;
      // Varies along both axes, so a shifted row or column changes the result; the largest value,
      // 238, still fits a byte.
      const auto v = static_cast<uint8_t>(40 * x + 13 * y);
      if (blank) {
        full.rgba.insert(full.rgba.end(), {0, 0, 0, 0});
      } else {
        full.rgba.insert(full.rgba.end(), {v, static_cast<uint8_t>(255 - v), v, 255});
      }
    }
  }
  Picture hinted = full;
  // The hint has to be true of the pixels, as it is here, for both results to agree.
  hinted.blank_rows_above = 2;
  hinted.blank_rows_below = 2;
  // Two shrinking sizes and one enlarging. At 3 x 2 an output row spans 3.5 source rows, so both
  // mix blank rows with filled ones.
  for (PictureSize size : {PictureSize{3, 2}, PictureSize{4, 5}, PictureSize{11, 19}}) {
    SCOPED_TRACE(::testing::Message() << size.width << "x" << size.height);
    EXPECT_EQ(ResizeArea(hinted, size).rgba, ResizeArea(full, size).rgba);
  }
}

}  // namespace
}  // namespace rb::testing
