// Times the camera frames the program draws for a picture scene:
//   reelbinder-bench-camera WIDTH HEIGHT FRAMES [THREADS]
// draws FRAMES frames of an eased zoom and pan over a noisy picture of
// WIDTH x HEIGHT, one at a time and then streamed on THREADS threads
// (default 2), and prints milliseconds per frame.
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "render/camera_frames.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: reelbinder-bench-camera WIDTH HEIGHT FRAMES [THREADS]\n", stderr);
    return 2;
  }
  rb::YuvPicture picture;
  picture.width = static_cast<std::uint32_t>(std::stoul(argv[1]));
  picture.height = static_cast<std::uint32_t>(std::stoul(argv[2]));
  const auto frames = static_cast<std::int64_t>(std::stoll(argv[3]));
  const unsigned threads = argc > 4 ? static_cast<unsigned>(std::stoul(argv[4])) : 2;
  picture.planes.resize(picture.FrameBytes());
  std::mt19937 random(7);
  for (std::uint8_t& byte : picture.planes) byte = static_cast<std::uint8_t>(random());
  rb::KenBurnsSpec kb;
  kb.keys = {{0, 1, 0.5, 0.5}, {1500, 1.2, 0.4, 0.5}, {3000, 1.35, 0.6, 0.45}};
  const rb::CameraPath path(kb, 30, static_cast<double>(frames) / 30);

  std::vector<std::uint8_t> out(picture.FrameBytes());
  auto start = std::chrono::steady_clock::now();
  for (std::int64_t k = 0; k < frames; ++k) {
    rb::draw_camera_frame(picture, path.RectAt(k, picture.width, picture.height), out.data());
  }
  const double one = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::size_t bytes = 0;
  start = std::chrono::steady_clock::now();
  (void)rb::stream_camera_frames(picture, path, 0, frames, threads, [&](std::string_view frame) {
    bytes += frame.size();
    return true;
  });
  const double streamed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fputs(fmt::format("{}x{}: {:.2f} ms a frame on one thread; streamed on {} threads {:.2f} ms "
                         "a frame ({} MB)\n",
                         picture.width, picture.height, one * 1000 / static_cast<double>(frames),
                         threads, streamed * 1000 / static_cast<double>(frames), bytes >> 20)
                 .c_str(),
             stdout);
  return 0;
}
