/*
 * Turns picture files into inline JPEG texts and remembers the finished ones. A path is looked up
 * by its current size and time; on a miss the picture is decoded, shrunk, flattened, encoded and
 * stored. Threads that miss on the same file at once each do the work, and the later one
 * overwrites the entry instead of adding a second.
 */
#include "visuals/references.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/cache_shelf.h"
#include "core/digest.h"
#include "core/process.h"
#include "picture/picture.h"
#include "picture/picture_file.h"

namespace rb {
namespace {

// The too-large message below repeats the 12000, so the two have to change together.
const DecodeLimits kReferenceLimits{12000, 12000, std::uint64_t{512} << 20};

std::string Unreadable(const std::string& path, std::string_view why) {
  return fmt::format("reference image {} could not be read: {}", path, why);
}

}  // namespace

Result<std::vector<std::string>> ReferenceCache::Prepare(const std::vector<std::string>& paths) {
  std::vector<std::string> urls;
  urls.reserve(paths.size());
  // The first failure ends the loop, but pictures finished before it stay cached for the next
  // attempt.
  for (const std::string& path : paths) urls.push_back(TRY(PrepareOne(path)));
  return urls;
}

std::size_t ReferenceCache::size() {
  auto entries = entries_.Lock();
  // Without a guard the answer is 0, the same as for an empty cache.
  return entries ? (*entries)->size() : 0;
}

Result<std::string> ReferenceCache::PrepareOne(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return Fail(Unreadable(path, OsErrorText(errno)));
  // Taken before the file is opened. If the file is rewritten meanwhile, the result is stored
  // under the old size and time, which a look-up with new ones does not match.
  Key key{path, static_cast<std::uint64_t>(status.st_size),
          std::pair<std::int64_t, std::int64_t>(status.st_mtim.tv_sec, status.st_mtim.tv_nsec)};
  // The cache is optional: if the lock gives no guard, the picture is simply prepared again.
  if (auto entries = entries_.Lock()) {
    for (const auto& [held, url] : **entries) {
      if (held == key) return url;
    }
  }

  // Opened without waiting and checked on the descriptor: a pipe or a device
  // standing at the path is refused at once instead of being read forever.
  auto file = PictureFile::Open(path);
  if (!file) {
    struct stat again {};
    // This second stat only chooses the message; a folder keeps the error from Open.
    const bool odd = ::stat(path.c_str(), &again) == 0 && !S_ISREG(again.st_mode) &&
                     !S_ISDIR(again.st_mode);
    return Fail(Unreadable(path, odd ? std::string("not a regular file") : file.error().message));
  }
  ++decodes_;
  auto decoded = DecodePictureFile(*file, kReferenceLimits);
  if (!decoded) {
    if (decoded.error().fault == DecodeFault::kTooLarge) {
      return Fail(fmt::format(
          "reference image {}: the picture is too large — use one under 12000 pixels a side", path));
    }
    return Fail(fmt::format("reference image {}: not a readable image: {}", path,
                            decoded.error().message));
  }
  Picture picture = std::move(*decoded);
  const PictureSize size = ShrinkToPixelCount(picture.width, picture.height, kReferencePixelsMost);
  if (size != PictureSize{picture.width, picture.height}) picture = ResizeArea(picture, size);
  // Opaque pixels come through unchanged, so every picture goes this way.
  const RgbPicture rgb = FlattenOntoWhite(picture);
  auto jpeg = EncodeJpeg(rgb, 88);
  if (!jpeg) {
    return Fail(fmt::format("reference image {}: could not encode: {}", path, jpeg.error().message));
  }
  std::string url = "data:image/jpeg;base64," + encode_base64(*jpeg);

  if (auto entries = entries_.Lock()) {
    auto& list = **entries;
    bool replaced = false;
    for (auto& [held, held_url] : list) {
      if (held == key) {
        held_url = url;
        replaced = true;
      }
    }
    if (!replaced) {
      // A full list is emptied whole, so storing a 65th picture leaves one entry. Replacing a held
      // key comes first and never triggers this.
      if (list.size() >= kReferenceCacheEntries) list.clear();
      list.emplace_back(std::move(key), url);
    }
  }
  return url;
}

Result<std::vector<std::string>> prepare_reference_images(const AppContext& app,
                                                          const std::vector<std::string>& paths) {
  return app.caches->Get<ReferenceCache>().Prepare(paths);
}

}  // namespace rb
