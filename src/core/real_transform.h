// The spectrum of a window of real samples: one FFTW transform of a fixed
// size with its buffers, reused for every window it is given. Any number may
// be made and run at once on different threads; each is used by one thread.
#pragma once

#include <cstddef>
#include <vector>

// FFTW's own types, so its header stays out of every includer.
using fftwf_complex = float[2];
using fftwf_plan = struct fftwf_plan_s*;

namespace rb {

class RealTransform {
 public:
  explicit RealTransform(std::size_t size);
  ~RealTransform();
  RealTransform(const RealTransform&) = delete;
  RealTransform& operator=(const RealTransform&) = delete;

  // The window to transform: `size` samples, written before each Run.
  float* input() { return in_; }
  void Run();
  // The frequencies the spectrum holds: size / 2 + 1, from 0 to half the rate.
  std::size_t bins() const { return size_ / 2 + 1; }
  // The power of one of them, as of the last Run.
  float Power(std::size_t bin) const {
    const float re = out_[bin][0];
    const float im = out_[bin][1];
    return re * re + im * im;
  }

 private:
  std::size_t size_;
  float* in_;
  fftwf_complex* out_;
  fftwf_plan plan_ = nullptr;
};

// The Hann window of `size` samples, sin²(πk / size) in single precision:
// weighed by it, a window's edges add no frequencies of their own.
std::vector<float> HannWindow(std::size_t size);

}  // namespace rb
