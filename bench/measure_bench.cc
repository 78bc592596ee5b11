// The recording's measure as whisper_align takes it, and the speech finder
// alone; one JSON line a file, for bench/voice_measure.py.
// usage: reelbinder-bench-measure RECORDING...
//          measure_voice on each: wall seconds, the CPU seconds of this
//          process (reading the pipe and finding the speech) and of ffmpeg,
//          the length and how many silences
//        reelbinder-bench-measure --finder RAW...
//          SpeechFinder on 8 kHz mono s16le samples read into memory first:
//          CPU seconds of Feed and of Silences
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "narration/speech_finder.h"
#include "narration/voice_measure.h"
#include "support/test_program.h"

namespace {

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

double CpuSeconds(int who) {
  rusage used{};
  ::getrusage(who, &used);
  return Seconds(used.ru_utime) + Seconds(used.ru_stime);
}

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int Measure(const char* path) {
  rb::testing::TestContext context;
  const double wall = WallSeconds();
  const double own = CpuSeconds(RUSAGE_SELF);
  const double children = CpuSeconds(RUSAGE_CHILDREN);
  const rb::Result<rb::Voice> voice = rb::measure_voice(context.app(), path, 250, rb::CancelToken{});
  const double took = WallSeconds() - wall;
  if (!voice) {
    std::printf("{\"file\":\"%s\",\"error\":\"%s\"}\n", path, voice.error().message.c_str());
    return 1;
  }
  std::printf(
      "{\"file\":\"%s\",\"wall\":%.3f,\"programCpu\":%.3f,\"ffmpegCpu\":%.3f,\"lengthMs\":%llu,"
      "\"silences\":%zu}\n",
      path, took, CpuSeconds(RUSAGE_SELF) - own, CpuSeconds(RUSAGE_CHILDREN) - children,
      static_cast<unsigned long long>(voice->length_ms.value_or(0)), voice->silences.size());
  return 0;
}

int Find(const char* path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  std::vector<std::int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  rb::SpeechFinder finder;
  const double before = CpuSeconds(RUSAGE_SELF);
  // In the pieces a pipe hands over.
  constexpr std::size_t kPiece = 32 * 1024;
  for (std::size_t at = 0; at < samples.size(); at += kPiece) {
    finder.Feed(std::span(samples).subspan(at, std::min(kPiece, samples.size() - at)));
  }
  const double fed = CpuSeconds(RUSAGE_SELF);
  const std::size_t silences = finder.Silences(250).size();
  const double read = CpuSeconds(RUSAGE_SELF);
  std::printf("{\"file\":\"%s\",\"feedCpu\":%.3f,\"silencesCpu\":%.3f,\"fedMs\":%llu,\"silences\":%zu}\n",
              path, fed - before, read - fed, static_cast<unsigned long long>(finder.FedMs()), silences);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s RECORDING...\n       %s --finder RAW...\n", argv[0], argv[0]);
    return 2;
  }
  const bool finder = std::strcmp(argv[1], "--finder") == 0;
  int failed = 0;
  for (int k = finder ? 2 : 1; k < argc; ++k) failed |= finder ? Find(argv[k]) : Measure(argv[k]);
  std::fflush(stdout);
  return failed;
}
