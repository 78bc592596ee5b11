// reelbinder-bench-sfx [MINUTES...]
//
// Builds the sound-effect track of a job with 500 cues spread over videos of
// the given lengths (10 and 60 minutes by default) from a library of six
// one-second effects, and prints the wall time and the peak resident memory
// of each build. Memory must stay flat in the video's length. Run by hand;
// never by ctest.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/settings.h"
#include "render/sfx_track.h"

namespace {

namespace fs = std::filesystem;

std::string Wav(std::uint32_t frames, int seed) {
  auto u32 = [](std::uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
  };
  auto u16 = [&](std::uint16_t v) { return u32(v).substr(0, 2); };
  std::string data;
  std::mt19937 noise(static_cast<unsigned>(seed));
  for (std::uint32_t i = 0; i < frames * 2; ++i) {
    data += u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(noise() % 20000) - 10000));
  }
  return "RIFF" + u32(static_cast<std::uint32_t>(36 + data.size())) + "WAVEfmt " + u32(16) + u16(1) + u16(2) +
         u32(44100) + u32(176400) + u16(4) + u16(16) + "data" + u32(static_cast<std::uint32_t>(data.size())) +
         data;
}

long PeakRssKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> minutes;
  for (int i = 1; i < argc; ++i) minutes.push_back(std::stoi(argv[i]));
  if (minutes.empty()) minutes = {10, 60};
  const fs::path dir = fs::temp_directory_path() / ("reelbinder-bench-sfx-" + std::to_string(::getpid()));
  fs::create_directories(dir / "sfx");
  for (int i = 0; i < 6; ++i) {
    (void)rb::write_file_bytes(dir / "sfx" / ("fx" + std::to_string(i) + ".wav"), Wav(44100, i));
  }
  for (int length_min : minutes) {
    const std::uint64_t total_ms = static_cast<std::uint64_t>(length_min) * 60'000;
    std::mt19937_64 pick(42);
    std::vector<rb::SfxCueSpec> cues;
    for (int i = 0; i < 500; ++i) {
      rb::SfxCueSpec cue;
      cue.file = "fx" + std::to_string(i % 6) + ".wav";
      cue.start_ms = pick() % total_ms;
      cue.fade_in_ms = 50;
      cue.fade_out_ms = 200;
      cue.gain = 0.8f;
      if (i % 10 == 0) {
        cue.looped = true;
        cue.duration_ms = 5000;
      }
      cues.push_back(cue);
    }
    const auto started = std::chrono::steady_clock::now();
    const rb::Result<bool> built = rb::build_sfx_track(dir / "sfx.wav", cues, dir / "sfx", total_ms);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!built) {
      std::fprintf(stderr, "failed: %s\n", built.error().message.c_str());
      return 1;
    }
    std::printf("%d min, 500 cues: %.2f s, peak RSS %ld KiB, track %ju bytes\n", length_min, seconds,
                PeakRssKib(), static_cast<std::uintmax_t>(fs::file_size(dir / "sfx.wav")));
  }
  fs::remove_all(dir);
  return 0;
}
