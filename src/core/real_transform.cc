#include "core/real_transform.h"

#include <fftw3.h>

#include <cmath>
#include <mutex>
#include <numbers>

namespace rb {

RealTransform::RealTransform(std::size_t size)
    : size_(size),
      in_(static_cast<float*>(fftwf_malloc(sizeof(float) * size))),
      out_(static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * bins()))) {
  // Planning and destroying go through FFTW's one planner for the whole
  // process, which is not thread-safe until FFTW is asked to guard it, and
  // that must happen before two threads can plan at once.
  static std::once_flag guarded;
  std::call_once(guarded, [] { fftwf_make_planner_thread_safe(); });
  // FFTW_ESTIMATE picks the algorithm without timing runs, so every run of
  // the program transforms the same way.
  plan_ = fftwf_plan_dft_r2c_1d(static_cast<int>(size), in_, out_, FFTW_ESTIMATE);
}

RealTransform::~RealTransform() {
  fftwf_destroy_plan(plan_);
  fftwf_free(out_);
  fftwf_free(in_);
}

void RealTransform::Run() { fftwf_execute(plan_); }

std::vector<float> HannWindow(std::size_t size) {
  std::vector<float> w(size);
  for (std::size_t k = 0; k < size; ++k) {
    const float s = std::sin((static_cast<float>(k) / static_cast<float>(size)) *
                             std::numbers::pi_v<float>);
    w[k] = s * s;
  }
  return w;
}

}  // namespace rb
