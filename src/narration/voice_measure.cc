#include "narration/voice_measure.h"

#include <fmt/format.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/ffmpeg.h"
#include "core/input_file.h"
#include "core/json.h"
#include "core/process.h"
#include "core/text.h"
#include "narration/speech_finder.h"

namespace rb {

Result<Voice> measure_voice(const AppContext& app, const std::filesystem::path& path,
                            std::uint64_t min_pause_ms, const CancelToken& cancel) {
  // ffmpeg would wait for ever on a named pipe without a writer.
  if (auto refused = RefuseSpecialFile(path); !refused) {
    return Fail(fmt::format("could not read that audio file: {}", refused.error().message));
  }
  SpeechFinder finder;
  std::optional<std::uint64_t> length_ms;
  std::vector<std::int16_t> samples;
  // A sample's two bytes may arrive in two pieces: the first, until the
  // second comes.
  std::optional<char> carry;
  FfmpegLaunch launch;
  launch.args = {"-nostdin", "-hide_banner", "-nostats", "-i", FfmpegInputPath(path),
                 "-vn",      "-sn",          "-dn",      "-ac", "1",
                 "-ar",      std::to_string(SpeechFinder::kSampleRate),
                 "-c:a",     "pcm_s16le",    "-f",       "s16le", "pipe:1"};
  launch.cancel = cancel;
  launch.stderr_tail = kFfmpegLogTail;
  launch.on_stderr_line = [&](std::string_view line) {
    if (!length_ms) length_ms = parse_ffmpeg_duration_ms(line);
  };
  launch.on_stdout_bytes = [&](std::string_view bytes) {
    if (carry && !bytes.empty()) {
      const char pair[2] = {*carry, bytes.front()};
      std::int16_t sample = 0;
      std::memcpy(&sample, pair, sizeof sample);
      finder.Feed({&sample, 1});
      carry.reset();
      bytes.remove_prefix(1);
    }
    samples.resize(bytes.size() / sizeof(std::int16_t));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(std::int16_t));
    finder.Feed(samples);
    if (bytes.size() % 2 != 0) carry = bytes.back();
  };
  const ProcessOutcome outcome = TRY(launch_ffmpeg(app, std::move(launch)));
  if (outcome.cancelled) return Fail("cancelled");
  const std::string log = LossyUtf8(outcome.stderr_text);
  if (!outcome.success()) {
    const std::string how = outcome.signal ? fmt::format("was killed by signal {}", *outcome.signal)
                                           : outcome.StatusText();
    const std::string last = last_log_lines(log);
    return Fail(fmt::format("ffmpeg {}{}", how, last.empty() ? "" : ": " + last));
  }
  if (!length_ms) {
    return Fail(fmt::format("ffmpeg did not tell the recording's length: {}", last_log_lines(log)));
  }
  SpeechFinder::Heard heard = finder.Read(min_pause_ms, *length_ms);
  return Voice{length_ms, std::move(heard.silences), std::move(heard.music)};
}

}  // namespace rb
