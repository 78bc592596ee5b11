/*
 * Encodes the samples to MP3 wholly in memory, then puts the bytes on disk through a temporary
 * file and a rename. WriteMp3File drives both stages: Encode fills the stream and the tag, the tag
 * is copied over the stream's start, and only then is a file created. Helpers report failure as
 * text, an empty string meaning success, so the first non-empty text ends the work.
 */
#include "tts_sidecar/mp3_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include <fcntl.h>
#include <lame/lame.h>
#include <unistd.h>

namespace rb::sidecar {
namespace {

constexpr int kBitrateKbps = 64;
constexpr std::size_t kChunkSamples = 1 << 16;

std::string SystemError(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

// Owns the lame handle, so each early return in Encode releases it.
struct Encoder {
  lame_t flags = lame_init();
  ~Encoder() {
    if (flags != nullptr) lame_close(flags);
  }
};

// The whole MP3 stream, its first frame still the placeholder for the tag;
// the tag frame itself in `tag`. Failure text when the encoder refuses.
std::string Encode(std::span<const std::int16_t> samples, int sample_rate, std::vector<unsigned char>& stream,
                   std::vector<unsigned char>& tag) {
  Encoder encoder;
  if (encoder.flags == nullptr) return "failed to encode MP3: the encoder could not start";
  // Equal input and output rates keep lame from resampling.
  lame_set_in_samplerate(encoder.flags, sample_rate);
  lame_set_out_samplerate(encoder.flags, sample_rate);
  lame_set_num_channels(encoder.flags, 1);
  lame_set_mode(encoder.flags, MONO);
  lame_set_brate(encoder.flags, kBitrateKbps);
  lame_set_bWriteVbrTag(encoder.flags, 1);
  if (lame_init_params(encoder.flags) < 0) return "failed to encode MP3: unsupported sample rate";

  // lame's documented worst case is 1.25 × samples + 7200 bytes; a full chunk of 65536 needs 81920
  // + 7200 = 89120.
  std::vector<unsigned char> buffer(kChunkSamples * 5 / 4 + 7200);
  for (std::size_t at = 0; at < samples.size(); at += kChunkSamples) {
    const std::size_t n = std::min(kChunkSamples, samples.size() - at);
    // lame reads the samples but is declared to take a mutable pointer.
    auto* pcm = const_cast<short*>(reinterpret_cast<const short*>(samples.data() + at));
    const int wrote = lame_encode_buffer(encoder.flags, pcm, pcm, static_cast<int>(n), buffer.data(),
                                         static_cast<int>(buffer.size()));
    if (wrote < 0) return "failed to encode MP3: encoder error " + std::to_string(wrote);
    stream.insert(stream.end(), buffer.begin(), buffer.begin() + wrote);
  }
  // Drains the samples lame still holds. It has to precede the tag, which describes the finished
  // stream.
  const int flushed = lame_encode_flush(encoder.flags, buffer.data(), static_cast<int>(buffer.size()));
  if (flushed < 0) return "failed to encode MP3: encoder error " + std::to_string(flushed);
  stream.insert(stream.end(), buffer.begin(), buffer.begin() + flushed);

  // With a size of 0 the call only tells how many bytes the tag needs; 0 means there is no tag,
  // and the stream is kept as it is.
  tag.resize(lame_get_lametag_frame(encoder.flags, nullptr, 0));
  if (!tag.empty() && lame_get_lametag_frame(encoder.flags, tag.data(), tag.size()) != tag.size()) {
    return "failed to encode MP3: the LAME tag could not be written";
  }
  // WriteMp3File copies the tag over the start of the stream with no bounds check of its own, so
  // this rule has to hold first.
  if (tag.size() > stream.size()) return "failed to encode MP3: the LAME tag is longer than the stream";
  return "";
}

// write may take fewer bytes than asked, so the loop moves on by what was taken; an interrupted
// call is simply repeated.
std::string WriteAllBytes(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError(errno);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return "";
}

}  // namespace

std::string WriteMp3File(const std::filesystem::path& out, std::span<const std::int16_t> samples,
                         int sample_rate) {
  std::vector<unsigned char> stream;
  std::vector<unsigned char> tag;
  if (std::string failed = Encode(samples, sample_rate, stream, tag); !failed.empty()) return failed;
  std::copy(tag.begin(), tag.end(), stream.begin());

  const auto fail = [&](const std::string& reason) {
    return "failed to write " + out.string() + ": " + reason;
  };
  std::random_device random;
  // Staying in the target's directory keeps the rename within one file system, where it replaces
  // the target in one step. O_EXCL makes the open fail if the name is already taken.
  std::filesystem::path temp = out.parent_path() /
                               ("." + out.filename().string() + "." + std::to_string(::getpid()) + "-" +
                                std::to_string(random()) + ".part");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return fail(SystemError(errno));
  std::string failed = WriteAllBytes(fd, stream.data(), stream.size());
  // The data is flushed before the rename, so the final name is not given to bytes that have yet
  // to reach the disk.
  if (failed.empty() && ::fsync(fd) != 0) failed = SystemError(errno);
  // The descriptor is closed even after a failure, but the earlier error is the one reported.
  if (::close(fd) != 0 && failed.empty()) failed = SystemError(errno);
  if (failed.empty() && ::rename(temp.c_str(), out.c_str()) != 0) failed = SystemError(errno);
  if (!failed.empty()) {
    ::unlink(temp.c_str());
    return fail(failed);
  }
  return "";
}

}  // namespace rb::sidecar
