// Helpers for tests that run generated filter texts through the real ffmpeg
// and look at the pixels it draws.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/ffmpeg.h"
#include "support/temp_dir.h"

namespace rb::testing {

// Runs ffmpeg with `args`; a failure fails the test with ffmpeg's last lines.
inline void RunFfmpegOk(const AppContext& app, const std::vector<std::string>& args) {
  auto run = run_ffmpeg(app, args);
  ASSERT_TRUE(run.has_value()) << run.error().message;
  ASSERT_TRUE(run->ok) << last_log_lines(run->log);
}

// Frames of RGB bytes, width x height x 3 each, that ffmpeg writes when
// `args` (inputs and filters) are followed by a raw RGB output.
class RgbFrames {
 public:
  RgbFrames(const AppContext& app, std::vector<std::string> args, int width, int height,
            const TempDir& dir)
      : width_(width), height_(height) {
    const std::filesystem::path out = dir / "frames.rgb";
    args.insert(args.begin(), "-y");
    for (const char* a : {"-f", "rawvideo", "-pix_fmt", "rgb24"}) args.push_back(a);
    args.push_back(out.string());
    RunFfmpegOk(app, args);
    bytes_ = ReadFile(out);
  }

  std::size_t count() const { return bytes_.size() / FrameBytes(); }
  int width() const { return width_; }
  int height() const { return height_; }

  std::string Frame(std::size_t n) const { return bytes_.substr(n * FrameBytes(), FrameBytes()); }

  // One channel (0 red, 1 green, 2 blue) of one pixel.
  int At(std::size_t frame, int x, int y, int channel) const {
    return static_cast<std::uint8_t>(
        bytes_[frame * FrameBytes() + (static_cast<std::size_t>(y) * width_ + x) * 3 + channel]);
  }

  // The mean of every byte of one frame.
  double Mean(std::size_t frame) const {
    double sum = 0;
    for (std::size_t i = 0; i < FrameBytes(); ++i) {
      sum += static_cast<std::uint8_t>(bytes_[frame * FrameBytes() + i]);
    }
    return sum / static_cast<double>(FrameBytes());
  }

 private:
  std::size_t FrameBytes() const { return static_cast<std::size_t>(width_) * height_ * 3; }
  int width_, height_;
  std::string bytes_;
};

// The peak signal-to-noise ratio of frame `n` of `a` against the same frame
// of `b`, in dB (99 when they are equal).
inline double FramePsnr(const RgbFrames& a, const RgbFrames& b, std::size_t n = 0) {
  const std::string x = a.Frame(n), y = b.Frame(n);
  double sum = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double d = static_cast<std::uint8_t>(x[i]) - static_cast<std::uint8_t>(y[i]);
    sum += d * d;
  }
  const double mse = sum / static_cast<double>(x.size());
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace rb::testing
