#include "narration/voice_measure.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/ffmpeg.h"
#include "core/input_file.h"
#include "core/json.h"
#include "core/number_text.h"
#include "core/process.h"
#include "core/text.h"
#include "narration/speech_finder.h"

namespace rb {
namespace {

using Steady = std::chrono::steady_clock;

// The resampling to the finder's rate. A quarter of swresample's default
// filter (8 taps a side at the output's rate, not 32) resamples for about a
// quarter of the default's cost. What the default keeps out, a little of the
// sound between 4 and 6 kHz folded below 4 kHz, is mostly the hiss of
// consonants, which the finder hears as the voice it is.
const std::string kResample = fmt::format("aresample={}:filter_size=8", SpeechFinder::kSampleRate);

std::string SecondsText(std::chrono::nanoseconds duration) {
  return ShortestText(std::round(std::chrono::duration<double>(duration).count() * 10) / 10);
}

// Watches one measure's ffmpeg from a thread of its own and cancels `stop`
// with the reason when the run stalls or runs past its bound. It reads the
// steady clock, not the context's: the child runs in real time whatever
// clock a test hands the program.
class MeasureWatch {
 public:
  MeasureWatch(const AppContext& app, CancelToken stop)
      : stall_(app.voice_measure_stall),
        share_(app.voice_measure_share),
        stop_(std::move(stop)),
        began_(Steady::now()),
        last_samples_(began_.time_since_epoch().count()),
        thread_([this] { Run(); }) {}
  ~MeasureWatch() {
    done_.Cancel();
    thread_.join();
  }
  MeasureWatch(const MeasureWatch&) = delete;
  MeasureWatch& operator=(const MeasureWatch&) = delete;

  // Called as samples arrive, with how much of the recording they now hold.
  void Samples(std::uint64_t fed_ms) {
    last_samples_.store(Steady::now().time_since_epoch().count(), std::memory_order_relaxed);
    fed_ms_.store(fed_ms, std::memory_order_relaxed);
  }
  void Stated(std::uint64_t length_ms) { stated_ms_.store(length_ms, std::memory_order_relaxed); }

  // Why the run was stopped; none when the watch never stopped it.
  std::optional<std::string> Reason() {
    const std::lock_guard lock(mu_);
    return reason_;
  }

 private:
  void Run() {
    const auto step = std::clamp<std::chrono::nanoseconds>(stall_ / 8, std::chrono::milliseconds(5),
                                                           std::chrono::milliseconds(500));
    while (!done_.WaitFor(step)) {
      const Steady::time_point now = Steady::now();
      const Steady::time_point last{Steady::duration(last_samples_.load(std::memory_order_relaxed))};
      std::optional<std::string> reason;
      if (now - last >= stall_) {
        reason = fmt::format("it delivered no sound for {} s", SecondsText(stall_));
      } else {
        const std::uint64_t fed = fed_ms_.load(std::memory_order_relaxed);
        const std::uint64_t length = std::max(stated_ms_.load(std::memory_order_relaxed), fed);
        const auto bound = stall_ + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::duration<double, std::milli>(
                                            share_ * static_cast<double>(length)));
        if (now - began_ >= bound) {
          reason = fmt::format("it had read {} s of the recording after {} s",
                               SecondsText(std::chrono::milliseconds(fed)), SecondsText(now - began_));
        }
      }
      if (reason) {
        {
          const std::lock_guard lock(mu_);
          reason_ = std::move(reason);
        }
        stop_.Cancel();
        return;
      }
    }
  }

  const std::chrono::nanoseconds stall_;
  const double share_;
  const CancelToken stop_;
  const CancelToken done_;
  const Steady::time_point began_;
  std::atomic<Steady::rep> last_samples_;
  std::atomic<std::uint64_t> fed_ms_{0};
  std::atomic<std::uint64_t> stated_ms_{0};
  std::mutex mu_;
  std::optional<std::string> reason_;
  std::thread thread_;
};

}  // namespace

Result<Voice> measure_voice(const AppContext& app, const std::filesystem::path& path,
                            std::uint64_t min_pause_ms, const CancelToken& cancel,
                            const FinderModel& model) {
  // ffmpeg would wait for ever on a named pipe without a writer.
  if (auto refused = RefuseSpecialFile(path); !refused) {
    return Fail(fmt::format("could not read that audio file: {}", refused.error().message));
  }
  SpeechFinder finder(model);
  std::optional<std::uint64_t> length_ms;
  std::vector<std::int16_t> samples;
  // A sample's two bytes may arrive in two pieces: the first, until the
  // second comes.
  std::optional<char> carry;
  // The run ends on the caller's cancel or on the watch's.
  const CancelToken stop;
  const CancelCallback pass_on(cancel, [stop] { stop.Cancel(); });
  std::optional<MeasureWatch> watch(std::in_place, app, stop);
  FfmpegLaunch launch;
  launch.args = {"-nostdin", "-hide_banner", "-nostats", "-i", FfmpegInputPath(path),
                 "-vn", "-sn", "-dn", "-ac", "1", "-af", kResample, "-c:a", "pcm_s16le",
                 // Samples leave in 32 KB writes, not one write of a few hundred
                 // bytes a decoded frame: a hundred times fewer wake-ups of
                 // this thread.
                 "-flush_packets", "0", "-f", "s16le", "pipe:1"};
  launch.cancel = stop;
  launch.stderr_tail = kFfmpegLogTail;
  launch.on_stderr_line = [&](std::string_view line) {
    if (length_ms) return;
    length_ms = parse_ffmpeg_duration_ms(line);
    if (length_ms) watch->Stated(*length_ms);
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
    watch->Samples(finder.FedMs());
  };
  const Result<ProcessOutcome> ran = launch_ffmpeg(app, std::move(launch));
  const std::optional<std::string> stalled = watch->Reason();
  watch.reset();
  const ProcessOutcome outcome = TRY(ran);
  if (outcome.cancelled) return Fail(stalled ? *stalled : "cancelled");
  const std::string log = LossyUtf8(outcome.stderr_text);
  if (!outcome.success()) {
    const std::string how = outcome.signal ? fmt::format("was killed by signal {}", *outcome.signal)
                                           : outcome.StatusText();
    const std::string last = last_log_lines(log);
    return Fail(fmt::format("ffmpeg {}{}", how, last.empty() ? "" : ": " + last));
  }
  // The samples tell the length when the header understates it; silences
  // end where the samples do, so a stream that stops early inside a pause
  // never makes the time after it silent.
  const std::uint64_t fed_ms = finder.FedMs();
  if (!length_ms && fed_ms == 0) {
    return Fail(fmt::format("ffmpeg did not tell the recording's length: {}", last_log_lines(log)));
  }
  const std::uint64_t length = std::max(length_ms.value_or(0), fed_ms);
  SpeechFinder::Heard heard = finder.Read(min_pause_ms);
  // What the samples did not reach was not measured: neither silence nor
  // speech.
  if (length > fed_ms) heard.music.push_back({fed_ms, length});
  return Voice{length, std::move(heard.silences), std::move(heard.music)};
}

}  // namespace rb
