// `avatar_voice`: a stretch of the host's recording decoded by the companion
// ffmpeg into 16 kHz mono floats and analysed for the talking character. The
// answers are kept in a cache among the services context's caches, keyed by
// the path as given, the file's size and modification time and the request,
// so that a repeated request is answered without decoding. Thread-safe: the cache's mutex is
// held only for a lookup or an insertion, never across a decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.h"
#include "core/error.h"
#include "motion/lipsync_analysis.h"

namespace rb {

inline constexpr std::string_view kAvatarLogTarget = "reelbinder_lib::commands::avatar";

struct AvatarVoiceRequest {
  std::string path;
  std::uint64_t source_in_ms = 0;
  std::uint64_t duration_ms = 0;
  std::uint32_t fps = 0;
};

// The request with its limits applied: at most an hour, 1 to 120 frames a
// second (0 counts as 1).
struct AvatarVoiceStretch {
  std::uint64_t d_ms = 0;
  std::uint32_t fps_eff = 1;
  double d = 0.0;  // seconds
  std::uint64_t video_frames = 1;
};
AvatarVoiceStretch ClampAvatarVoice(const AvatarVoiceRequest& request);

// ffmpeg's whole argument list for the decode into `scratch`.
std::vector<std::string> AvatarVoiceFfmpegArgs(const AvatarVoiceRequest& request,
                                               const AvatarVoiceStretch& stretch,
                                               const std::string& scratch);

// Little-endian 32-bit float samples. Failure: "the decoded voice is not whole
// samples" (a byte count not a multiple of 4), "the decoded voice is not
// audio" (a sample not finite or beyond ±8.0).
Result<std::vector<float>> samples_from_f32le(std::string_view bytes);

// The last line of a child's standard error, as lines() would split it.
std::string LastStderrLine(std::string_view text);

// The compact JSON answer: {"rms":[...],"bright":[...],"visemes":"..."}.
Json HostVoiceAnalysisJson(const HostVoiceAnalysis& analysis);

// Answers kept by key. An insertion first drops the first half of the entries
// (in the map's order) while the cache holds `max_entries` or more, or while
// the entries would weigh more than `max_bytes`. Thread-safe.
class VoiceAnalysisCache {
 public:
  VoiceAnalysisCache(std::size_t max_entries, std::size_t max_bytes)
      : max_entries_(max_entries), max_bytes_(max_bytes) {}
  std::shared_ptr<const HostVoiceAnalysis> Find(const std::string& key) const;
  void Insert(const std::string& key, std::shared_ptr<const HostVoiceAnalysis> analysis);
  std::size_t size() const;
  std::size_t bytes() const;
  // What one entry is counted as weighing.
  static std::size_t Weight(const std::string& key, const HostVoiceAnalysis& analysis);

 private:
  void DropFirstHalf();
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const HostVoiceAnalysis>> entries_;
  std::size_t bytes_ = 0;
  std::size_t max_entries_;
  std::size_t max_bytes_;
};

// The program's cache, kept in the context's caches: 4,096 entries or 256 MiB.
VoiceAnalysisCache& voice_analysis_cache(const AppContext& app);

// The command. Failure: the sentences of the command (see the .cc).
Result<Json> avatar_voice(const AppContext& app, const AvatarVoiceRequest& request);

}  // namespace rb
