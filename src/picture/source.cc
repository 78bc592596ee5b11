// Input of the decoders and the memory of their pixels.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/process.h"
#include "picture/codecs.h"
#include "picture/picture.h"

namespace rb::picture_internal {
namespace {

// Blocks from this size on are mapped straight from the system: untouched
// pages cost nothing, and a failed decode gives them back at once.
constexpr size_t kMappedFrom = size_t{1} << 20;
constexpr size_t kFileBuffer = size_t{64} << 10;

}  // namespace

// The memory reads as zeros on both paths, mapped or from calloc. Keep the exact `bytes` value for
// FreePixelMemory, which picks munmap or free from it: 1048576 is mapped, 1048575 comes from the
// heap.
void* AllocatePixelMemory(size_t bytes) {
  if (bytes >= kMappedFrom) {
    // MAP_NORESERVE: the pages of a picture that never arrives are never
    // counted against the system's memory.
    void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    return memory;
  }
  // At least one byte is asked for, because calloc may answer null for a size of zero and that
  // would be taken for a lack of memory.
  void* memory = std::calloc(std::max<size_t>(bytes, 1), 1);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

void FreePixelMemory(void* memory, size_t bytes) noexcept {
  if (memory == nullptr) return;
  if (bytes >= kMappedFrom) {
    ::munmap(memory, bytes);
  } else {
    std::free(memory);
  }
}

ByteSource::ByteSource(std::string_view bytes) : memory_(bytes), size_(bytes.size()) {}

ByteSource::ByteSource(int fd, uint64_t size) : fd_(fd), size_(size), buffer_(kFileBuffer) {}

// Gives fewer than `count` bytes only at the ceiling, at the end of the data or after a read
// failure; Fault tells these apart afterwards.
size_t ByteSource::Read(void* out, size_t count) {
  if (position_ >= ceiling_) {
    if (count > 0) hit_ceiling_ = ceiling_;
    return 0;
  }
  // A read across the ceiling is cut short without a fault: with a ceiling of 100 and position 90,
  // asking for 20 gives 10, and only the next read records the hit.
  count = static_cast<size_t>(std::min<uint64_t>(count, ceiling_ - position_));
  auto* target = static_cast<char*>(out);
  size_t copied = 0;
  if (fd_ < 0) {
    if (position_ < memory_.size()) {
      copied = static_cast<size_t>(std::min<uint64_t>(count, memory_.size() - position_));
      std::memcpy(target, memory_.data() + position_, copied);
    }
    position_ += copied;
    return copied;
  }
  while (copied < count) {
    // The buffer holds the bytes from buffer_start_ on. With 65536 buffered from 0 and position
    // 65530, a read of 10 takes 6 here, refills at 65536 and takes the other 4.
    if (position_ >= buffer_start_ && position_ < buffer_start_ + buffered_) {
      const size_t at = static_cast<size_t>(position_ - buffer_start_);
      const size_t take = std::min(count - copied, buffered_ - at);
      std::memcpy(target + copied, buffer_.data() + at, take);
      copied += take;
      position_ += take;
      continue;
    }
    // A failure sticks: later calls still serve what is buffered but don't try the descriptor
    // again.
    if (read_failure_) break;
    const ssize_t got = ::pread(fd_, buffer_.data(), buffer_.size(), static_cast<off_t>(position_));
    if (got < 0) {
      if (errno == EINTR) continue;
      read_failure_ = OsErrorText(errno);
      break;
    }
    buffer_start_ = position_;
    buffered_ = static_cast<size_t>(got);
    if (got == 0) break;
  }
  return copied;
}

void ByteSource::Seek(uint64_t offset) { position_ = offset; }

std::optional<DecodeError> ByteSource::Fault() const {
  // The read failure goes first, as it is the cause when both are set.
  if (read_failure_) return DecodeError{DecodeFault::kUnreadable, *read_failure_};
  if (hit_ceiling_) {
    return DecodeError{DecodeFault::kDamaged,
                       fmt::format("no picture data within the first {} bytes", *hit_ceiling_)};
  }
  return std::nullopt;
}

// The source's own fault wins over the codec's, since a codec sees a failed read merely as data
// that stops. The `damaged` prefix goes only before a kDamaged fault; a kUnreadable one keeps the
// bare system text.
std::unexpected<DecodeError> SourceFailure(const ByteSource& source, std::string_view damaged,
                                           std::unexpected<DecodeError> otherwise) {
  if (std::optional<DecodeError> fault = source.Fault()) {
    if (fault->fault == DecodeFault::kDamaged) fault->message.insert(0, damaged);
    return std::unexpected<DecodeError>(std::move(*fault));
  }
  return otherwise;
}

}  // namespace rb::picture_internal
