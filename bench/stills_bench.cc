// Times the frame-sized copies a render makes of its still pictures:
//   reelbinder-bench-stills WIDTH HEIGHT OUT_FOLDER PICTURE...
// prints one line per picture and the total, in seconds.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "render/still_copy.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fputs("usage: reelbinder-bench-stills WIDTH HEIGHT OUT_FOLDER PICTURE...\n", stderr);
    return 2;
  }
  const auto width = static_cast<std::uint32_t>(std::stoul(argv[1]));
  const auto height = static_cast<std::uint32_t>(std::stoul(argv[2]));
  const std::filesystem::path out = argv[3];
  double total = 0;
  for (int i = 4; i < argc; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const auto copy = rb::make_still_copy(argv[i], width, height, out / fmt::format("still_{}", i));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    total += seconds;
    std::fputs(fmt::format("copy {} {:.3} s{}\n", argv[i], seconds, copy ? "" : " (not copied)").c_str(),
               stdout);
  }
  std::fputs(fmt::format("copies total {:.3} s\n", total).c_str(), stdout);
  return 0;
}
