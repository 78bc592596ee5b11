// Reference pictures as image services take them inline: each file decoded
// within fixed limits, shrunk to about one megapixel, laid onto white, encoded
// as JPEG at quality 88 and wrapped as "data:image/jpeg;base64,{}". The work is
// CPU-bound and runs on the blocking pool. A cache of up to 64 finished texts,
// keyed by the path text, the file's size and its modification time, spares
// the work for an unchanged file sent again; its lock is held only for the
// look-up and the store, never while a picture is decoded.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/command.h"
#include "core/error.h"
#include "core/poisonable_mutex.h"

namespace rb {

inline constexpr std::uint64_t kReferencePixelsMost = 1'048'576;
inline constexpr std::size_t kReferenceCacheEntries = 64;

class ReferenceCache {
 public:
  struct Key {
    std::string path;
    std::uint64_t size = 0;
    // Seconds and nanoseconds of the last change; none when not reported.
    std::optional<std::pair<std::int64_t, std::int64_t>> modified;
    bool operator==(const Key&) const = default;
  };

  // One data URL per path, in order, or the first picture's failure:
  // "reference image {} could not be read: {}", "reference image {}: {}"
  // holding "the picture is too large — use one under 12000 pixels a side",
  // "not a readable image: {}" or "could not encode: {}".
  Result<std::vector<std::string>> Prepare(const std::vector<std::string>& paths);

  // How many entries are held, and how many pictures were decoded so far.
  std::size_t size();
  std::size_t decodes() const { return decodes_.load(); }

 private:
  Result<std::string> PrepareOne(const std::string& path);

  PoisonableMutex<std::vector<std::pair<Key, std::string>>> entries_;
  std::atomic<std::size_t> decodes_{0};
};

// Prepare with the program's cache, kept in the context's caches.
Result<std::vector<std::string>> prepare_reference_images(const AppContext& app,
                                                          const std::vector<std::string>& paths);

}  // namespace rb
