// Helpers for tests that listen to what a render wrote: the samples of a
// file's sound, their level over a stretch, and the integrated loudness.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/ffmpeg.h"
#include "core/json.h"
#include "ffmpeg_frames.h"
#include "support/temp_dir.h"

namespace rb::testing {

// Stereo 16-bit samples of a file's sound at 44.1 kHz, after `filter`.
inline std::vector<std::int16_t> Samples(const AppContext& app, const std::filesystem::path& file,
                                         const TempDir& dir, const std::string& filter = "anull") {
  const std::filesystem::path raw = dir / "sound.raw";
  RunFfmpegOk(app, {"-y", "-i", file.string(), "-map", "0:a", "-af", filter, "-f", "s16le", "-ac",
                    "2", "-ar", "44100", raw.string()});
  const std::string bytes = ReadFile(raw);
  std::vector<std::int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

// The level in dB of stereo samples between two times.
inline double Level(const std::vector<std::int16_t>& samples, double from_s, double to_s) {
  const std::size_t from = static_cast<std::size_t>(from_s * 44100) * 2;
  const std::size_t to = std::min(samples.size(), static_cast<std::size_t>(to_s * 44100) * 2);
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return 10 * std::log10(sum / static_cast<double>(to - from) + 1e-9);
}

// ffmpeg's ebur128 figure `label` ("I:" in LUFS) from the summary of a
// file's sound; 0 when it cannot be read.
inline double LoudnessFigure(const AppContext& app, const std::filesystem::path& file, const std::string& label) {
  const Result<FfmpegRun> run = run_ffmpeg(
      app, {"-i", file.string(), "-map", "0:a", "-af", "ebur128=peak=true:framelog=verbose", "-f", "null", "-"});
  if (!run) return 0;
  // ffmpeg sets the graph up once before the run, and that meter prints an
  // empty summary too: the run's own is the last.
  const std::size_t summary = run->log.rfind("Summary:");
  const std::size_t at = summary == std::string::npos ? summary : run->log.find(label, summary);
  if (at == std::string::npos) return 0;
  const std::string figure = run->log.substr(at + label.size(), 16);
  return std::stod(figure);
}

inline double IntegratedLoudness(const AppContext& app, const std::filesystem::path& file) {
  return LoudnessFigure(app, file, "I:");
}

// The integrated loudness (LUFS) and true peak (dBTP) of a file's sound to
// two decimals, as ffmpeg's loudnorm meter reads them (the ebur128 summary
// gives one, too coarse to tell -0.96 from -1.0); NaN when unread.
struct FineLoudness {
  double integrated = NAN;
  double true_peak = NAN;
};
inline FineLoudness MeasureFineLoudness(const AppContext& app, const std::filesystem::path& file) {
  const Result<FfmpegRun> run = run_ffmpeg(
      app, {"-i", file.string(), "-map", "0:a", "-af", "loudnorm=print_format=json", "-f", "null", "-"});
  FineLoudness out;
  if (!run) return out;
  const std::size_t open = run->log.rfind('{');
  const std::size_t close = run->log.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open) return out;
  const Json figures = Json::parse(run->log.substr(open, close - open + 1), nullptr, false);
  if (!figures.is_object()) return out;
  out.integrated = std::stod(figures.value("input_i", "nan"));
  out.true_peak = std::stod(figures.value("input_tp", "nan"));
  return out;
}

inline double TruePeak(const AppContext& app, const std::filesystem::path& file) {
  return MeasureFineLoudness(app, file).true_peak;
}

}  // namespace rb::testing
