/*
 * Mixes sound-effect cues into one 16-bit stereo WAV at 44.1 kHz, as long as the video. The build
 * first loads the cues' sounds into a cache, then turns the cues into mix entries counted in
 * frames, then adds the entries up block by block and writes each block out. Mix entries only
 * point at samples in the cache, so the cache has to outlive them. A sound that cannot be loaded
 * costs its cues, not the track, while a failure on the output file fails the build.
 */
#include "render/sfx_track.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "core/log.h"
#include "core/number_text.h"
#include "core/process.h"
#include "core/settings.h"
#include "render_model/sfx_cue_file.h"

namespace rb {
namespace {

namespace fs = std::filesystem;

// Wide enough that a 64-bit millisecond count times the rate cannot overflow before it is divided
// or compared.
__extension__ typedef unsigned __int128 U128;

constexpr std::uint64_t kRate = 44100;
// The mix runs one second at a time, so its working memory does not grow with the video's length.
constexpr std::uint64_t kBlockFrames = kRate;
constexpr std::size_t kWriteBuffer = 1 << 20;
// The smallest total_ms × 44,100 whose data size + 36 no longer fits 32 bits.
constexpr U128 kTooLong = 1'073'741'815'000ULL;

// Little-endian, whatever the host's order. The casts to unsigned char keep bytes from 0x80 up
// from sign-extending into the higher ones. The caller has checked that the bytes at `at` exist.
std::uint32_t U32At(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
std::uint16_t U16At(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    static_cast<unsigned char>(b[at + 1]) << 8);
}

// A dropped cue is told on stderr and in the log, so a missing effect can be
// traced; the track is still built from the others.
void ReportDropped(std::string_view file, std::string_view reason) {
  const std::string line = fmt::format("sound effect {} dropped: {}", file, reason);
  std::fputs(fmt::format("[render] {}\n", line).c_str(), stderr);
  Log(LogLevel::kWarn, "reelbinder_lib::sfx", line);
}

// Writes through one buffer; the first failure sticks.
class BufferedFile {
 public:
  explicit BufferedFile(int fd) : fd_(fd) { buffer_.reserve(kWriteBuffer); }
  // May be called without looking at the result: after a failure it does nothing, and error()
  // tells the cause at the end.
  void Put(std::string_view bytes) {
    if (!error_.empty()) return;
    if (buffer_.size() + bytes.size() > kWriteBuffer) Flush();
    buffer_.append(bytes);
  }
  // Has to be called after the last Put, before error() is read: nothing else writes out the rest
  // of the buffer.
  void Flush() {
    if (!error_.empty() || buffer_.empty()) return;
    if (Result<void> written = WriteAll(fd_, buffer_); !written) error_ = written.error().message;
    buffer_.clear();
  }
  const std::string& error() const { return error_; }

 private:
  int fd_;
  std::string buffer_;
  std::string error_;
};

void PutU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void PutU16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

// The 44 bytes before the samples. The RIFF size leaves out its own first 8 bytes, hence 36 more
// than the data; the caller keeps that sum within 32 bits.
std::string Header(std::uint32_t data_size) {
  std::string h;
  h += "RIFF";
  PutU32(h, data_size + 36);
  h += "WAVEfmt ";
  PutU32(h, 16);
  PutU16(h, 1);
  PutU16(h, 2);
  PutU32(h, 44100);
  PutU32(h, 176400);
  PutU16(h, 4);
  PutU16(h, 16);
  h += "data";
  PutU32(h, data_size);
  return h;
}

}  // namespace

// Rounds down, so 1 ms is 44 frames and 10 ms are 441; a result past 64 bits becomes the largest
// value.
std::uint64_t sfx_frames(std::uint64_t ms) {
  const U128 frames = static_cast<U128>(ms) * kRate / 1000;
  if (frames > std::numeric_limits<std::uint64_t>::max()) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(frames);
}

SfxSamples frame_samples(std::string_view data) {
  SfxSamples samples;
  samples.reserve(data.size() / 2);
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    samples.push_back(static_cast<std::int16_t>(U16At(data, i)));
  }
  return samples;
}

// Walks the chunks until the first data chunk, which needs a format chunk before it; chunks of
// other kinds are skipped.
Result<SfxSamples> read_sfx_wav(std::string_view b) {
  if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") {
    return Fail("not a WAV file");
  }
  bool format_seen = false;
  std::uint64_t at = 12;
  while (at + 8 <= b.size()) {
    const std::string_view id = b.substr(at, 4);
    const std::uint64_t size = U32At(b, at + 4);
    const std::uint64_t body = at + 8;
    // A chunk that claims more than the file holds is cut at the file's end, so a truncated file
    // still gives the samples it has.
    const std::uint64_t body_end = std::min<std::uint64_t>(body + size, b.size());
    const std::string_view chunk = b.substr(body, body_end - body);
    if (id == "fmt " && chunk.size() >= 16) {
      const std::uint16_t format = U16At(chunk, 0);
      const std::uint16_t channels = U16At(chunk, 2);
      const std::uint32_t rate = U32At(chunk, 4);
      const std::uint16_t bits = U16At(chunk, 14);
      if (format != 1 || channels != 2 || rate != 44100 || bits != 16) {
        return Fail(fmt::format(
            "expected 16-bit stereo PCM at {} Hz, got format {}, {} channels, {} Hz, {}-bit", 44100,
            format, channels, rate, bits));
      }
      format_seen = true;
    } else if (id == "data") {
      if (!format_seen) return Fail("data chunk before the format chunk");
      // Only whole stereo frames of 4 bytes are kept: 10 bytes of data give 2 frames.
      return frame_samples(chunk.substr(0, chunk.size() - chunk.size() % 4));
    }
    // Chunks start at even offsets: a chunk at 36 with a 5-byte body is followed by one at 50, not
    // 49.
    at = body + size + (size % 2);
  }
  return Fail("no audio data in the file");
}

// Frames the entry sounds for. A looped one fills its duration; any other ends with its samples,
// counted from source_in, or with its duration if that is shorter. With 1,000 frames, source_in
// 400 and duration 900 it is 600. This bound keeps the mixer's reads of unlooped sounds inside the
// samples.
std::uint64_t SfxMixEntry::PlayLength() const {
  const std::uint64_t frames = samples->size() / 2;
  if (looped && samples->size() >= 2) return duration.value_or(0);
  std::uint64_t p = frames > source_in ? frames - source_in : 0;
  if (duration && *duration < p) p = *duration;
  return p;
}

std::vector<SfxMixEntry> sfx_mix_entries(const std::vector<SfxCueSpec>& cues,
                                         std::uint64_t total_ms, const SfxSoundCache& sounds) {
  std::vector<SfxMixEntry> entries;
  for (const SfxCueSpec& cue : cues) {
    if (cue.start_ms >= total_ms) continue;
    const auto sound = sounds.find(cue.file);
    if (sound == sounds.end()) continue;
    SfxMixEntry entry;
    if (cue.duration_ms) entry.duration = sfx_frames(*cue.duration_ms);
    entry.samples = &sound->second;
    entry.start = sfx_frames(cue.start_ms);
    entry.source_in = sfx_frames(cue.source_in_ms);
    entry.fade_out = sfx_frames(cue.fade_out_ms);
    entry.fade_in = sfx_frames(cue.fade_in_ms);
    entry.gain = std::isfinite(cue.gain) ? std::clamp(cue.gain, 0.0f, 1.0f) : 1.0f;
    // Without a duration a loop would have no end, so such a cue plays once.
    entry.looped = cue.looped && cue.duration_ms.has_value();
    if (entry.PlayLength() == 0) continue;
    entries.push_back(entry);
  }
  return entries;
}

// Gain at frame d of an entry that plays p frames; d must be below p, or p - d wraps. Fades longer
// than the entry are cut to p, and where they overlap they multiply. With p = 1,000 and both fades
// 100, frame 0 is silent, frame 50 has half the gain, frame 950 half again and frame 999 a
// hundredth.
float sfx_factor(const SfxMixEntry& e, std::uint64_t p, std::uint64_t d) {
  if (e.gain == 1.0f && e.fade_out == 0 && e.fade_in == 0) return 1.0f;
  const std::uint64_t fo = std::min(e.fade_out, p);
  const std::uint64_t r = p - d;
  float t = (fo == 0 || r > fo) ? e.gain
                                : e.gain * static_cast<float>(r) / static_cast<float>(fo);
  const std::uint64_t fi = std::min(e.fade_in, p);
  if (d < fi) t = t * static_cast<float>(d) / static_cast<float>(fi);
  return t;
}

Result<bool> build_sfx_track(const fs::path& output, const std::vector<SfxCueSpec>& cues,
                             const fs::path& library, std::uint64_t total_ms) {
  SfxSoundCache sounds;
  for (const SfxCueSpec& cue : cues) {
    if (sounds.contains(cue.file)) continue;
    const std::optional<fs::path> path = SfxCuePath(library, cue.file);
    if (!path) {
      ReportDropped(cue.file, "the name is not a plain .wav file name of the library");
      continue;
    }
    Result<std::string> bytes = read_file_bytes(*path);
    if (!bytes) {
      ReportDropped(cue.file, bytes.error().message);
      continue;
    }
    Result<SfxSamples> samples = read_sfx_wav(*bytes);
    if (!samples) {
      ReportDropped(cue.file, samples.error().message);
      continue;
    }
    sounds.emplace(cue.file, std::move(*samples));
  }
  std::vector<SfxMixEntry> entries = sfx_mix_entries(cues, total_ms, sounds);
  // False means nothing to hear: the output path has not been touched.
  if (entries.empty()) return false;

  const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return Fail(fmt::format("failed to create the sound-effect track: {}", OsErrorText(errno)));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (static_cast<U128>(total_ms) * kRate >= kTooLong) {
    return Fail("the video is too long for a single sound-effect track");
  }
  const std::uint64_t total_frames = sfx_frames(total_ms);
  BufferedFile file(fd);
  // The size is known before mixing, so the header is written once and the blocks below must add
  // up to exactly total_frames.
  file.Put(Header(static_cast<std::uint32_t>(total_frames * 4)));

  // The mixing loop takes entries in order of start with a single cursor. Equal starts keep the
  // cues' order, so the float sums come out the same each time.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const SfxMixEntry& a, const SfxMixEntry& b) { return a.start < b.start; });
  struct Active {
    const SfxMixEntry* entry;
    std::uint64_t play;
  };
  std::vector<Active> active;
  std::size_t next = 0;
  std::vector<float> acc(2 * kBlockFrames);
  std::string bytes;
  bytes.reserve(4 * kBlockFrames);
  for (std::uint64_t l = 0; l < total_frames; l += kBlockFrames) {
    const std::uint64_t m = std::min(l + kBlockFrames, total_frames);
    std::fill(acc.begin(), acc.end(), 0.0f);
    while (next < entries.size() && entries[next].start < m) {
      active.push_back({&entries[next], entries[next].PlayLength()});
      ++next;
    }
    // Drops what ended at or before this block; an entry that began earlier and still sounds stays
    // for the next ones.
    std::erase_if(active, [&](const Active& a) { return SaturatingAdd(a.entry->start, a.play) <= l; });
    for (const Active& a : active) {
      const SfxMixEntry& e = *a.entry;
      const SfxSamples& s = *e.samples;
      const std::uint64_t frames = s.size() / 2;
      const std::uint64_t wrap = s.size() < 2 ? 1 : frames;
      const std::uint64_t end = std::min(SaturatingAdd(e.start, a.play), m);
      for (std::uint64_t j = std::max(l, e.start); j < end; ++j) {
        const std::uint64_t d = j - e.start;
        std::uint64_t frame = SaturatingAdd(e.source_in, d);
        // The wrap also covers a source_in past the sound's end: in a sound of 1,000 frames, 2,300
        // begins at frame 300.
        if (e.looped) frame %= wrap;
        const float t = sfx_factor(e, a.play, d);
        acc[2 * (j - l)] += static_cast<float>(s[2 * frame]) * t;
        acc[2 * (j - l) + 1] += static_cast<float>(s[2 * frame + 1]) * t;
      }
    }
    bytes.clear();
    for (std::uint64_t i = 0; i < 2 * (m - l); ++i) {
      // Clipping comes only after all entries are summed: 30,000 + 10,000 is written as 32,767.
      // The clamp must precede the cast, as converting an out-of-range float to an integer is
      // undefined.
      const float rounded = std::round(acc[i]);
      const auto sample =
          static_cast<std::int16_t>(std::clamp(rounded, -32768.0f, 32767.0f));
      bytes.push_back(static_cast<char>(static_cast<std::uint16_t>(sample) & 0xff));
      bytes.push_back(static_cast<char>(static_cast<std::uint16_t>(sample) >> 8));
    }
    file.Put(bytes);
  }
  file.Flush();
  if (!file.error().empty()) {
    return Fail(fmt::format("failed to write the sound-effect track: {}", file.error()));
  }
  return true;
}

}  // namespace rb
