/*
 * Decodes a stretch of a voice file with ffmpeg into 16 kHz mono floats, runs the lip sync over
 * them and returns the per-frame result as JSON. avatar_voice clamps the request first, and the
 * cache key, the ffmpeg arguments and the frame count all use the clamped values. Finished
 * analyses are kept in a cache guarded by a mutex and bounded by entries and bytes. They are
 * shared as pointers to const data, so dropping an entry does not disturb a caller still reading
 * it.
 */
#include "motion/avatar_voice.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "core/cache_shelf.h"
#include "core/clock.h"
#include "core/ffmpeg.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/number_text.h"
#include "core/pool.h"
#include "core/settings.h"
#include "core/text.h"

namespace rb {
namespace {

// One hour. Together with kMaxFps it bounds an analysis to 3600 * 120 + 1 = 432,001 frames.
constexpr std::uint64_t kMaxStretchMs = 3'600'000;
constexpr std::uint32_t kMaxFps = 120;
constexpr std::size_t kCacheEntries = 4096;
// An hour at 120 frames a second weighs about 4 MB, so the entry bound alone
// would let the cache grow to gigabytes.
constexpr std::size_t kCacheBytes = std::size_t{256} << 20;

std::uint64_t MtimeMs(const struct stat& st) {
  // A time before 1970 is negative and would wrap to a huge number in the unsigned cast, so it
  // counts as 0.
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

std::string FileName(const std::string& path) {
  return PathText(std::filesystem::path(path).filename());
}

}  // namespace

// A frame rate of 0 becomes 1, and the extra frame means even a zero duration gives one frame.
// 2500 ms at 24 frames a second gives ceil(60) + 1 = 61 frames.
AvatarVoiceStretch ClampAvatarVoice(const AvatarVoiceRequest& request) {
  AvatarVoiceStretch s;
  s.d_ms = std::min(request.duration_ms, kMaxStretchMs);
  s.fps_eff = request.fps == 0 ? 1 : std::min(request.fps, kMaxFps);
  s.d = static_cast<double>(s.d_ms) / 1000.0;
  s.video_frames = static_cast<std::uint64_t>(std::ceil(static_cast<double>(s.fps_eff) * s.d)) + 1;
  return s;
}

std::vector<std::string> AvatarVoiceFfmpegArgs(const AvatarVoiceRequest& request,
                                               const AvatarVoiceStretch& stretch,
                                               const std::string& scratch) {
  std::vector<std::string> args = {"-nostdin", "-hide_banner", "-loglevel", "error"};
  // ffmpeg applies options to the file named after them, so -ss and -t must stand before -i to
  // seek and limit the input. 1500 ms is written as "1.500".
  if (request.source_in_ms > 0) {
    args.push_back("-ss");
    args.push_back(FixedText(static_cast<double>(request.source_in_ms) / 1000.0, 3));
  }
  args.push_back("-t");
  // Reads 0.05 s more than the stretch: 2.5 s is written as "2.550".
  args.push_back(FixedText(stretch.d + 0.05, 3));
  args.push_back("-i");
  // Behind "file:" so that a name such as "concat:..." is never read as one of
  // ffmpeg's protocols; the key and the messages keep the path as given.
  args.push_back(FfmpegInputPath(request.path));
  // Raw f32le has no header, so samples_from_f32le and the division by 16000 in avatar_voice rely
  // on exactly this format, rate and single channel.
  for (const char* a : {"-vn", "-ac", "1", "-ar", "16000", "-f", "f32le", "-y"}) args.push_back(a);
  args.push_back(scratch);
  return args;
}

Result<std::vector<float>> samples_from_f32le(std::string_view bytes) {
  if (bytes.size() % 4 != 0) return Fail("the decoded voice is not whole samples");
  std::vector<float> samples(bytes.size() / 4);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Building the word byte by byte gives the same value on any host byte order, and memcpy
    // reinterprets it without breaking aliasing rules. Bytes 00 00 80 3F become 0x3F800000, which
    // is 1.0.
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + 4 * i;
    const std::uint32_t word = static_cast<std::uint32_t>(p[0]) |
                               static_cast<std::uint32_t>(p[1]) << 8 |
                               static_cast<std::uint32_t>(p[2]) << 16 |
                               static_cast<std::uint32_t>(p[3]) << 24;
    float value;
    std::memcpy(&value, &word, sizeof value);
    // A single sample that is NaN, infinite or beyond 8 in size rejects the whole buffer; exactly
    // 8.0 passes.
    if (!std::isfinite(value) || std::fabs(value) > 8.0f) {
      return Fail("the decoded voice is not audio");
    }
    samples[i] = value;
  }
  return samples;
}

std::string LastStderrLine(std::string_view text) {
  // The views below point into lossy, so it must live until the final copy. "a\nb\r\n" gives "b":
  // one newline goes first, then the carriage return before it.
  const std::string lossy = LossyUtf8(text);
  std::string_view rest = lossy;
  if (rest.empty()) return "";
  if (rest.back() == '\n') rest.remove_suffix(1);
  const std::size_t cut = rest.rfind('\n');
  std::string_view line = cut == std::string_view::npos ? rest : rest.substr(cut + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

Json HostVoiceAnalysisJson(const HostVoiceAnalysis& analysis) {
  Json rms = Json::array();
  for (float v : analysis.rms) rms.push_back(JsonF32(v));
  Json bright = Json::array();
  for (float v : analysis.bright) bright.push_back(JsonF32(v));
  Json out = Json::object();
  out["rms"] = std::move(rms);
  out["bright"] = std::move(bright);
  out["visemes"] = analysis.visemes;
  return out;
}

std::size_t VoiceAnalysisCache::Weight(const std::string& key, const HostVoiceAnalysis& a) {
  // Must give the same number when an entry is added and when it is removed, or bytes_ drifts.
  // That holds because stored analyses are const.
  return key.size() + sizeof(HostVoiceAnalysis) + (a.rms.size() + a.bright.size()) * sizeof(float) +
         a.visemes.size();
}

std::shared_ptr<const HostVoiceAnalysis> VoiceAnalysisCache::Find(const std::string& key) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second;
}

void VoiceAnalysisCache::DropFirstHalf() {
  // The caller must hold mu_. Rounding up drops 3 of 5 entries and 1 of 1, so the loop in Insert
  // always makes progress. Entries go in map order, not by age.
  std::size_t drop = (entries_.size() + 1) / 2;
  for (auto it = entries_.begin(); drop > 0 && it != entries_.end(); --drop) {
    bytes_ -= Weight(it->first, *it->second);
    it = entries_.erase(it);
  }
}

void VoiceAnalysisCache::Insert(const std::string& key,
                                std::shared_ptr<const HostVoiceAnalysis> analysis) {
  const std::size_t weight = Weight(key, *analysis);
  std::lock_guard lock(mu_);
  // An old entry under the same key leaves first, so its weight does not count against the limits.
  if (const auto it = entries_.find(key); it != entries_.end()) {
    bytes_ -= Weight(it->first, *it->second);
    entries_.erase(it);
  }
  // An analysis heavier than max_bytes_ empties the cache and is then stored all the same, as the
  // loop stops once nothing is left to drop.
  if (entries_.size() >= max_entries_) DropFirstHalf();
  while (!entries_.empty() && bytes_ + weight > max_bytes_) DropFirstHalf();
  bytes_ += weight;
  entries_.emplace(key, std::move(analysis));
}

std::size_t VoiceAnalysisCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::size_t VoiceAnalysisCache::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

VoiceAnalysisCache& voice_analysis_cache(const AppContext& app) {
  return app.caches->Get<VoiceAnalysisCache>(
      [] { return std::make_shared<VoiceAnalysisCache>(kCacheEntries, kCacheBytes); });
}

Result<Json> avatar_voice(const AppContext& app, const AvatarVoiceRequest& request) {
  const AvatarVoiceStretch stretch = ClampAvatarVoice(request);
  struct stat st {};
  const bool have_stat = ::stat(request.path.c_str(), &st) == 0;
  // Size and modification time are part of the key, so a changed file misses the old analysis.
  const std::string stamp =
      have_stat ? fmt::format("{}:{}", static_cast<std::uint64_t>(st.st_size), MtimeMs(st)) : "";
  const std::string key = fmt::format("{}|{}|{}|{}|{}", request.path, stamp, request.source_in_ms,
                                      stretch.d_ms, stretch.fps_eff);
  VoiceAnalysisCache& cache = voice_analysis_cache(app);
  if (auto hit = cache.Find(key)) return HostVoiceAnalysisJson(*hit);

  // Checked after the lookup, which is harmless because nothing is stored for a file without a
  // stat result.
  if (!have_stat || !S_ISREG(st.st_mode)) {
    return Fail(fmt::format("the voice file is missing: {}", request.path));
  }

  // Process id, time and a running number keep the scratch files of parallel calls apart.
  const std::string name = fmt::format("voice_{}_{}_{}.f32", ::getpid(), app.clock->UnixMs(),
                                       NextUniqueNumber());
  const std::filesystem::path scratch = TRY(app.folders->scratch_path(name));
  const std::string scratch_text = PathText(scratch);

  const auto run = launch_ffmpeg(app, {.args = AvatarVoiceFfmpegArgs(request, stretch, scratch_text),
                                       .cancel = CancelToken::Never(),
                                       .stderr_tail = kFfmpegLogTail,
                                       .start_failure = "failed to start ffmpeg"});
  if (!run) return std::unexpected(run.error());

  // Read and removed before either outcome is examined, so the error returns below leave no
  // scratch file behind. The ffmpeg failure is reported first, as it is usually why the file
  // cannot be read.
  auto decoded = read_file_bytes(scratch);
  std::error_code ignored;
  std::filesystem::remove(scratch, ignored);

  if (!run->success()) {
    return Fail(fmt::format("could not read the voice: {}", LastStderrLine(run->stderr_text)));
  }
  if (!decoded) {
    return Fail(fmt::format("could not read the decoded voice: {}", decoded.error().message));
  }
  std::vector<float> samples = TRY(samples_from_f32le(*decoded));
  // Frees the raw bytes before the analysis; an hour takes about 230 MB.
  decoded->clear();
  decoded->shrink_to_fit();

  // Peak and length are for the log line and must be taken before the samples move into the task.
  float peak = 0.0f;
  for (float s : samples) peak = std::max(peak, std::fabs(s));
  const double seconds = static_cast<double>(samples.size()) / 16000.0;

  const std::uint64_t frames = stretch.video_frames;
  const std::uint32_t fps = stretch.fps_eff;
  auto analysis = TRY(RunBlocking<std::shared_ptr<const HostVoiceAnalysis>>(
      [samples = std::move(samples), frames, fps]() mutable
      -> Result<std::shared_ptr<const HostVoiceAnalysis>> {
        return std::make_shared<const HostVoiceAnalysis>(
            run_lip_sync(std::move(samples), frames, fps));
      }));

  std::size_t talking = 0;
  // Frames marked 'X' count as not talking.
  for (char c : analysis->visemes) talking += c != 'X';
  Log(LogLevel::kInfo, kAvatarLogTarget,
      fmt::format("host voice {}: {} s, peak {}, lip sync {} of {} frames talking",
                  FileName(request.path), FixedText(seconds, 1), FixedText(peak, 3), talking,
                  frames));

  // Reached only when every step succeeded, so a failure is not cached and the next call tries
  // again.
  cache.Insert(key, analysis);
  return HostVoiceAnalysisJson(*analysis);
}

}  // namespace rb
