// Wall time of the lip-sync analysis over a 16 kHz mono float file (what
// avatar_voice decodes to), best of several runs, the model already built.
// usage: reelbinder-bench-lipsync FILE.f32 [runs]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "motion/lipsync_analysis.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE.f32 [runs]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  std::vector<float> samples(bytes.size() / 4);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  (void)rb::lipsync_model();
  double best = 1e9;
  std::string visemes;
  for (int r = 0; r < runs; ++r) {
    const auto start = std::chrono::steady_clock::now();
    const rb::HostVoiceAnalysis a = rb::run_lip_sync(samples, samples.size() * 30 / 16000 + 1, 30);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
    visemes = a.visemes;
  }
  std::size_t talking = 0;
  for (char c : visemes) talking += c != 'X';
  std::printf("%.1f s of samples, %zu analysis frames: best of %d runs %.0f ms (%zu of %zu video "
              "frames talking)\n",
              samples.size() / 16000.0, rb::LipSyncFrameCount(samples.size()), runs, best * 1000,
              talking, visemes.size());
  return 0;
}
