// Size rules, area-averaging resampling and the conversions to RGB.
#include <algorithm>
#include <cmath>

#include "picture/picture.h"

namespace rb {
namespace {

// How one output row or column draws on the source along one direction:
// a run of whole source pixels (count > 0), or, where the output pixel is
// narrower than a source pixel, a linear mix of `first` and `first + 1`.
struct Tap {
  uint32_t first = 0;
  uint32_t count = 0;
  double fraction = 0;  // weight of first + 1 when count is 0
};

std::vector<Tap> AxisTaps(uint32_t source, uint32_t target) {
  std::vector<Tap> taps(target);
  const double ratio = static_cast<double>(source) / target;
  for (uint32_t i = 0; i < target; ++i) {
    const double from = i * ratio;
    const double to = from + ratio;
    const auto start = std::min<uint64_t>(static_cast<uint64_t>(std::ceil(from)), source - 1);
    const auto end = std::clamp<uint64_t>(static_cast<uint64_t>(std::ceil(to)), start, source);
    if (end > start) {
      taps[i] = Tap{static_cast<uint32_t>(start), static_cast<uint32_t>(end - start), 0};
    } else {
      // No source pixel begins inside [from, to), so `start` is ceil(from)
      // above 0 and below source: its left neighbour is floor(from).
      taps[i] = Tap{static_cast<uint32_t>(start - 1), 0, from - std::floor(from)};
    }
  }
  return taps;
}

}  // namespace

PictureSize FitWithin(uint32_t width, uint32_t height, uint32_t box) {
  const double factor = std::min(static_cast<double>(box) / width, static_cast<double>(box) / height);
  auto side = [&](uint32_t length) {
    return static_cast<uint32_t>(std::max<long long>(1, std::llround(length * factor)));
  };
  return {side(width), side(height)};
}

PictureSize ShrinkToPixelCount(uint32_t width, uint32_t height, uint64_t max_pixels) {
  const uint64_t pixels = uint64_t{width} * height;
  if (pixels <= max_pixels) return {width, height};
  const double scale = std::sqrt(static_cast<double>(max_pixels) / static_cast<double>(pixels));
  auto side = [&](uint32_t length) {
    return static_cast<uint32_t>(std::max(1.0, std::floor(length * scale)));
  };
  return {side(width), side(height)};
}

Picture ResizeArea(const Picture& picture, PictureSize size) {
  const uint32_t source_width = picture.width;
  const std::vector<Tap> columns = AxisTaps(source_width, size.width);
  const std::vector<Tap> rows = AxisTaps(picture.height, size.height);
  Picture out;
  out.width = size.width;
  out.height = size.height;
  out.rgba.resize(size_t{size.width} * size.height * 4);

  // Sums of whole pixels are kept exact (integers in a double), so a mean
  // that falls on a half rounds up exactly.
  std::vector<double> row_mix(size_t{source_width} * 4);
  const size_t stride = size_t{source_width} * 4;
  const uint8_t* source = picture.rgba.data();
  uint8_t* target = out.rgba.data();
  // Blank rows add nothing to a sum and mix in as zeros; they are not read.
  const uint32_t written_from = std::min(picture.blank_rows_above, picture.height);
  const uint32_t written_to =
      picture.height - std::min(picture.blank_rows_below, picture.height - written_from);
  const std::vector<uint8_t> blank(written_to - written_from < picture.height ? stride : 0);
  auto row_at = [&](uint32_t y) {
    return y >= written_from && y < written_to ? source + y * stride : blank.data();
  };
  for (const Tap& row : rows) {
    if (row.count > 0) {
      std::fill(row_mix.begin(), row_mix.end(), 0.0);
      for (uint32_t y = std::max(row.first, written_from);
           y < std::min(row.first + row.count, written_to); ++y) {
        const uint8_t* in = source + y * stride;
        for (size_t i = 0; i < stride; ++i) row_mix[i] += in[i];
      }
    } else {
      const uint8_t* upper = row_at(row.first);
      const uint8_t* lower = row_at(row.first + 1);
      for (size_t i = 0; i < stride; ++i) {
        row_mix[i] = (1 - row.fraction) * upper[i] + row.fraction * lower[i];
      }
    }
    const double row_weight = std::max<uint32_t>(row.count, 1);
    for (const Tap& column : columns) {
      const double weight = row_weight * std::max<uint32_t>(column.count, 1);
      for (int c = 0; c < 4; ++c) {
        double value = 0;
        if (column.count > 0) {
          for (uint32_t x = column.first; x < column.first + column.count; ++x) {
            value += row_mix[size_t{x} * 4 + c];
          }
        } else {
          value = (1 - column.fraction) * row_mix[size_t{column.first} * 4 + c] +
                  column.fraction * row_mix[size_t{column.first + 1} * 4 + c];
        }
        *target++ = static_cast<uint8_t>(std::clamp(std::floor(value / weight + 0.5), 0.0, 255.0));
      }
    }
  }
  return out;
}

RgbPicture DropAlpha(const Picture& picture) {
  RgbPicture out{picture.width, picture.height, {}};
  out.rgb.resize(size_t{picture.width} * picture.height * 3);
  for (size_t i = 0, j = 0; j < out.rgb.size(); i += 4, j += 3) {
    out.rgb[j] = picture.rgba[i];
    out.rgb[j + 1] = picture.rgba[i + 1];
    out.rgb[j + 2] = picture.rgba[i + 2];
  }
  return out;
}

RgbPicture FlattenOntoWhite(const Picture& picture) {
  RgbPicture out{picture.width, picture.height, {}};
  out.rgb.resize(size_t{picture.width} * picture.height * 3);
  for (size_t i = 0, j = 0; j < out.rgb.size(); i += 4, j += 3) {
    const unsigned alpha = picture.rgba[i + 3];
    for (size_t c = 0; c < 3; ++c) {
      out.rgb[j + c] =
          static_cast<uint8_t>((picture.rgba[i + c] * alpha + 255 * (255 - alpha)) / 255);
    }
  }
  return out;
}

}  // namespace rb
