// Still pictures reduced once per render. ffmpeg loops a still by decoding
// and rescaling the whole file for every frame; a large photograph then costs
// several times the encode itself. A scene's chain only ever shows the
// picture scaled to cover the frame and cut to it, so that frame-sized cut is
// the smallest copy with full sharpness at any camera zoom: it is made once,
// as an uncompressed PPM in the segments folder, looped in place of the
// picture, and removed after the last scene that shows it.
//
// The copy matches what ffmpeg would show: a JPEG's Exif orientation is
// applied (all eight values), alpha is dropped as the chain drops it, the
// cover size is rounded as ffmpeg's scale filter rounds it and the cut is
// centred. GIF and WebP pictures are always copied (their first frame):
// ffmpeg cannot loop a GIF and never ends an animated WebP loop.
//
// Overlays get the same treatment: a still overlay is only ever drawn scaled
// to its width on the frame, so its copy is the picture at that size (height
// as ffmpeg's scale=W:-2 rounds it), alpha kept, as an uncompressed PAM.
//
// Thread contract: a StillCopies belongs to one render's scene pass or layers
// stage.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "picture/picture.h"
#include "render_model/scene.h"
#include "render_model/sound_layers.h"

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

// Writes the frame-sized copy of `picture` to `out` when one serves: a JPEG
// of one or three components or a PNG larger than the cover size, and every
// GIF or WebP (at most cover size). None when the picture is better read as
// it is, or cannot be decoded or written here (ffmpeg then reads the
// picture itself, and says why when it cannot).
std::optional<std::filesystem::path> make_still_copy(const std::filesystem::path& picture,
                                                     std::uint32_t frame_width,
                                                     std::uint32_t frame_height,
                                                     const std::filesystem::path& out);

// The size ffmpeg's scale=`width`:-2 gives a picture of `picture`.
PictureSize overlay_copy_size(PictureSize picture, std::uint32_t width);

// Writes the copy of `picture` drawn `width` pixels wide to `out` (a PAM with
// alpha) when one serves: a JPEG of one or three components or a PNG wider
// than `width`. None otherwise, or when it cannot be decoded or written here.
std::optional<std::filesystem::path> make_overlay_copy(const std::filesystem::path& picture,
                                                       std::uint32_t width,
                                                       const std::filesystem::path& out);

// The copies of one render's still pictures: one per distinct picture and
// size. Each use (a scene, or an overlay) reads the copy instead of its
// picture; a copy goes once the last use that needs it is done.
class StillCopies {
 public:
  // Picture scenes, copied to cover the frame; scene i is done at Done(i).
  StillCopies(const std::vector<RenderScene>& scenes, std::uint32_t width, std::uint32_t height,
              std::filesystem::path dir);
  // Still overlays, copied at the width each is drawn on a frame `frame_width`
  // wide; overlay i is done at Done(ms) once `ms` reaches its end (cut at
  // `total_ms`).
  StillCopies(const std::vector<OverlaySpec>& overlays, std::uint32_t frame_width,
              std::uint64_t total_ms, std::filesystem::path dir);
  StillCopies(const StillCopies&) = delete;
  StillCopies& operator=(const StillCopies&) = delete;
  ~StillCopies();

  // The copy use i reads instead of its picture, made on first use; none for
  // other uses and for pictures read as they are.
  std::optional<std::filesystem::path> For(std::size_t use);
  // Removes the copies that no use after `until` (a scene index, or an
  // overlay time in ms) needs.
  void Done(std::uint64_t until);

 private:
  struct Key {
    std::string picture;
    std::uint32_t width = 0;
    std::uint32_t height = 0;  // 0 for an overlay: drawn `width` wide
    auto operator<=>(const Key&) const = default;
  };
  struct Entry {
    std::uint64_t last = 0;
    std::size_t first_use = 0;
    bool tried = false;
    std::optional<std::filesystem::path> copy;
  };
  void Use(std::size_t use, Key key, std::uint64_t last);

  std::vector<std::optional<Key>> keys_;  // per use: what it shows, when copied
  std::map<Key, Entry> entries_;
  std::filesystem::path dir_;
};

}  // namespace rb
