// Still pictures reduced once per render. ffmpeg loops a still by decoding
// and rescaling the whole file for every frame; a large photograph then costs
// several times the encode itself. A scene's chain only ever shows the
// picture scaled to cover the frame and cut to it, so that frame-sized cut is
// the smallest copy with full sharpness at any camera zoom: it is made once,
// uncompressed in the segments folder, looped in place of the picture, and
// removed after the last scene that shows it. It is stored in the graphs'
// own pixel format (yuv420p) so that ffmpeg converts nothing per frame, and
// the next picture's copy is made in the background while a scene encodes.
//
// The copy matches what ffmpeg would show: a JPEG's Exif orientation is
// applied (all eight values), alpha is dropped as the chain drops it, the
// cover size is rounded as ffmpeg's scale filter rounds it and the cut is
// centred. GIF and WebP pictures are always copied (their first frame):
// ffmpeg cannot loop a GIF and never ends an animated WebP loop.
//
// Thread contract: StillCopies belongs to one render's scene pass; its own
// worker only runs make_still_copy, which is thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "picture/picture.h"
#include "render_model/scene.h"

namespace rb {

// What a JPEG's markers before its first frame say.
struct JpegHead {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int components = 0;
  int orientation = 1;  // Exif tag 0x0112; 1 when absent or out of 1 … 8
};

// Reads the markers of a JPEG's first bytes up to its frame header; none when
// `bytes` is not a JPEG or ends before the frame header.
std::optional<JpegHead> read_jpeg_head(std::string_view bytes);

// The picture turned as Exif orientation `orientation` (1 … 8) asks.
Picture orient_picture(const Picture& picture, int orientation);

// The size ffmpeg's scale=W:H:force_original_aspect_ratio=increase gives a
// picture of `width` x `height`.
PictureSize cover_size(std::uint32_t width, std::uint32_t height, std::uint32_t frame_width,
                       std::uint32_t frame_height);

// Writes the frame-sized copy of `picture` when one serves: a JPEG of one or
// three components or a PNG larger than the cover size, and every GIF or
// WebP (at most cover size). The copy is `stem` + ".pgmyuv", a one-frame
// yuv420p picture (limited-range BT.601, as ffmpeg's scale filter converts),
// or + ".ppm" (RGB) when a side is odd; the answer is the path written. None
// when the picture is better read as it is, or cannot be decoded or written
// here (ffmpeg then reads the picture itself, and says why when it cannot).
std::optional<std::filesystem::path> make_still_copy(const std::filesystem::path& picture,
                                                     std::uint32_t frame_width,
                                                     std::uint32_t frame_height,
                                                     const std::filesystem::path& stem);

// The copies of one render's picture scenes: one per distinct picture path.
class StillCopies {
 public:
  StillCopies(const std::vector<RenderScene>& scenes, std::uint32_t width, std::uint32_t height,
              std::filesystem::path dir);
  StillCopies(const StillCopies&) = delete;
  StillCopies& operator=(const StillCopies&) = delete;
  ~StillCopies();

  // Starts making the first picture scene's copy in the background (while
  // the encoder is chosen, say).
  void Begin();
  // The copy scene i loops instead of its picture (made now unless it was
  // made ahead); none for other scenes and for pictures read as they are.
  // Then starts making the next picture's copy in the background.
  std::optional<std::filesystem::path> For(std::size_t scene);
  // Removes the copies that no scene after `scene` shows.
  void Done(std::size_t scene);

 private:
  struct Entry {
    std::size_t last_scene = 0;
    std::size_t first_scene = 0;
    bool tried = false;
    std::optional<std::filesystem::path> copy;
    std::future<std::optional<std::filesystem::path>> making;  // a copy made ahead
  };
  void Settle(Entry& entry);
  std::filesystem::path Stem(const Entry& entry) const;
  void MakeAhead(std::size_t from);

  std::vector<std::optional<std::string>> keys_;  // per scene: its picture, when a picture scene
  std::map<std::string, Entry> entries_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::filesystem::path dir_;
};

}  // namespace rb
