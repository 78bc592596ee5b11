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
// Overlays get the same treatment: a still overlay is only ever drawn scaled
// to its width on the frame, so its copy is the picture at that size (height
// as ffmpeg's scale=W:-2 rounds it) in the overlay chains' own format, RGBA,
// as an uncompressed PAM.
//
// Thread contract: StillCopies belongs to one render's scene pass and is
// thread-safe (scenes render at the same time); its own workers only run
// make_still_copy, which is thread-safe. OverlayCopies belongs to one
// render's layers stage.
#pragma once

#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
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
  // `frames`: per scene, the frames it shows; a scene of none is not made,
  // so it needs no copy (empty: every scene is made).
  StillCopies(const std::vector<RenderScene>& scenes, std::uint32_t width, std::uint32_t height,
              std::filesystem::path dir, const std::vector<std::uint64_t>& frames = {});
  StillCopies(const StillCopies&) = delete;
  StillCopies& operator=(const StillCopies&) = delete;
  ~StillCopies();

  // Starts making the first picture scene's copy in the background (while
  // the encoder is chosen, say).
  void Begin();
  // The copy scene i loops instead of its picture (made now unless it was
  // made ahead); none for other scenes and for pictures read as they are.
  // Then starts making the next pictures' copies in the background, as many
  // as scenes render at once.
  std::optional<std::filesystem::path> For(std::size_t scene);
  // Removes the copies that no scene after `scene` shows.
  void Done(std::size_t scene);
  // How many copies are made ahead (1 unless scenes render at once).
  void SetAhead(std::size_t ahead);

 private:
  using Making = std::shared_future<std::optional<std::filesystem::path>>;
  struct Entry {
    std::size_t last_scene = 0;
    std::size_t first_scene = 0;
    bool tried = false;
    Making making;  // the copy, made ahead or on first use
  };
  std::filesystem::path Stem(const Entry& entry) const;
  Making Start(const std::string& picture, const Entry& entry) const;
  void MakeAhead(std::size_t from);  // REQUIRES: mu_ held

  std::mutex mu_;
  mutable std::mutex making_mu_;  // held while a copy is made
  std::vector<std::optional<std::string>> keys_;  // per scene: its picture, when a picture scene
  std::map<std::string, Entry> entries_;          // guarded by mu_
  std::size_t ahead_ = 1;                         // guarded by mu_
  std::uint32_t width_;
  std::uint32_t height_;
  std::filesystem::path dir_;
};

// The size ffmpeg's scale=`width`:-2 gives a picture of `picture`.
PictureSize overlay_copy_size(PictureSize picture, std::uint32_t width);

// Writes the copy of `picture` drawn `width` pixels wide to `out` (a PAM with
// alpha) when one serves: a JPEG of one or three components or a PNG wider
// than `width`. None otherwise, or when it cannot be decoded or written here.
std::optional<std::filesystem::path> make_overlay_copy(const std::filesystem::path& picture,
                                                       std::uint32_t width,
                                                       const std::filesystem::path& out);

// The copies of one render's still overlays: one per distinct picture and
// drawn width, "overlay_{first:03}.pam" after the first overlay that shows it.
// Thread-safe: chunks of the layers stage ask for theirs at the same time.
class OverlayCopies {
 public:
  // Overlays drawn on a frame `frame_width` wide; each ends at its end, cut
  // at `total_ms`.
  OverlayCopies(const std::vector<OverlaySpec>& overlays, std::uint32_t frame_width,
                std::uint64_t total_ms, std::filesystem::path dir);
  OverlayCopies(const OverlayCopies&) = delete;
  OverlayCopies& operator=(const OverlayCopies&) = delete;
  ~OverlayCopies();

  // Makes the copies of `overlays` not made yet on up to `threads` threads
  // (each decodes a whole picture, so a few at a time), and waits for them.
  void Prepare(const std::vector<std::size_t>& overlays, unsigned threads);
  // The copy overlay i reads instead of its picture, made on first use (and
  // again when it was removed); none for clips and pictures read as they are.
  std::optional<std::filesystem::path> For(std::size_t overlay);
  // Removes the copies no overlay ending after `ms` shows.
  void Done(std::uint64_t ms);

 private:
  using Making = std::shared_future<std::optional<std::filesystem::path>>;
  struct Entry {
    std::uint64_t last_ms = 0;
    std::size_t first = 0;
    Making making;  // valid once the copy is being made or was tried
  };
  using Key = std::pair<std::string, std::uint32_t>;  // picture, width
  // The entry's copy, to be made by the caller when `promise` comes back set.
  // REQUIRES: mu_ held.
  Making Claim(const Key& key, std::optional<std::promise<std::optional<std::filesystem::path>>>& promise);
  std::filesystem::path CopyPath(const Entry& entry) const;

  std::mutex mu_;
  std::vector<std::optional<Key>> keys_;
  std::map<Key, Entry> entries_;  // guarded by mu_
  std::filesystem::path dir_;
};

}  // namespace rb
