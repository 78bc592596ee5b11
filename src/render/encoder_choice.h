// Which encoder of the catalogue a render uses, and why. choose_encoder reads
// the user's preference, looks for GPUs of the three known vendors, opens each
// hardware encoder that could work with a 5-frame test, and under "auto" times
// the one that opened against x264 and keeps the faster. The decision is kept
// in the encoder-status slot of the context's caches and saved under the setting
// `gpuChoice`, so later renders and later starts skip the tests while the
// preference and the GPUs found stay the same.
//
// The tests run ffmpeg through core's launcher with their own time limits;
// the decision itself takes them as a seam (EncoderTestRunners) so its rules
// can be checked without running anything.
//
// Thread-safe; choose_encoder blocks the calling thread for as long as its
// tests run (minutes at worst, unless the render is cancelled), so it is
// called from a task.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel_token.h"
#include "core/command.h"
#include "core/error.h"
#include "render_model/encoder_status.h"
#include "core/record_reader.h"
#include "render/encoder.h"

namespace rb {

using GpuEntry = GpuAdapter;

struct EncoderTest {
  std::string id;
  std::string label;
  bool ok = false;
  bool operator==(const EncoderTest&) const = default;
};

struct EncoderBenchmark {
  std::string hardware_label;
  std::uint64_t hardware_ms = 0;
  std::optional<std::uint64_t> cpu_ms;  // none: x264 did not finish within its limit
  bool operator==(const EncoderBenchmark&) const = default;
};

// The explained decision, with the exact entry chosen (nvenc-basic is not nvenc).
struct EncoderDecision {
  Encoder encoder = Encoder::kCpu;
  std::vector<GpuEntry> gpus;
  std::string preference = "auto";
  std::vector<EncoderTest> tested;
  std::optional<std::string> note;
  std::optional<EncoderBenchmark> benchmark;
  bool operator==(const EncoderDecision&) const = default;
};

// The decision as the encoder commands answer it: gpus, preference, encoder,
// codec, label, hardware, tested, note, options, benchmark, in that order.
Json write_encoder_status(const EncoderDecision& decision);

// The decision kept across starts, as compact JSON under `gpuChoice`.
struct SavedChoice {
  std::string fingerprint;
  std::string encoder;
  std::optional<std::string> hardware_label;
  std::optional<std::uint64_t> hardware_ms;
  std::optional<std::uint64_t> cpu_ms;
  static const RecordSpec<SavedChoice>& Spec();
};
// Failure: the reader's text (a repeated key, a wrong type, trailing text, ...).
Result<SavedChoice> read_saved_choice(std::string_view text);
std::string write_saved_choice(const SavedChoice& choice);

// The GPUs of known vendors below `drm_root` (the kernel's "/sys/class/drm"
// in the program): one entry per vendor, in listing order; empty when the
// folder can't be listed.
std::vector<GpuEntry> scan_gpu_vendors(const std::filesystem::path& drm_root);

// "{preference}|{sorted GPU names joined by ','}".
std::string encoder_fingerprint(std::string_view preference, const std::vector<GpuEntry>& gpus);

// The preference in force: the trimmed `gpuPreference` setting when it is one
// of the seven values, else "auto".
std::string read_gpu_preference(const Folders& folders);
// Whether `text` is one of "auto", "cpu", "nvenc", "qsv", "amf",
// "videotoolbox", "vaapi" exactly.
bool is_gpu_preference(std::string_view text);

// The hardware encoders tried on this platform, in order.
std::vector<Encoder> platform_candidates();

// The two tests a decision runs.
struct EncoderTestRunners {
  // The render's cancel: it ends a running test's child at once (the runners
  // watch it) and the decision runs no further test. A test cut short says
  // nothing of the encoder, so a cancelled decision is never kept.
  CancelToken cancel = CancelToken::Never();
  // The 5-frame open test: whether the encoder works at all.
  std::function<bool(Encoder)> open;
  // The 240-frame timed test under a limit: the time it took, or none when it
  // failed or was stopped at the limit.
  std::function<std::optional<std::chrono::nanoseconds>(Encoder, std::chrono::nanoseconds limit)>
      timed;
  // How long the hardware test may run, and the least the timed CPU test is
  // given (twice the hardware's time when that is longer).
  std::chrono::nanoseconds test_limit = std::chrono::seconds(20);
  std::chrono::nanoseconds cpu_test_floor = std::chrono::seconds(3);
};

// A fresh decision (no cache, no saved choice): the tests, the comparison with
// x264 and the note. Nothing is stored. Once `runners.cancel` is cancelled no
// further test runs and the answer means nothing.
EncoderDecision decide_encoder(std::string_view preference, std::vector<GpuEntry> gpus,
                               const EncoderTestRunners& runners);

// The runners that start ffmpeg from the context's companion folder, under the
// context's test limits, watching `cancel`.
EncoderTestRunners ffmpeg_test_runners(const AppContext& app,
                                       const CancelToken& cancel = CancelToken::Never());

// Runs one test encode: success only when ffmpeg exits with 0 before `limit`;
// the child is killed at the limit, or at once when `cancel` is cancelled.
// Output is drained and dropped.
bool run_test_ffmpeg(const AppContext& app, const std::vector<std::string>& args,
                     std::chrono::nanoseconds limit, Encoder encoder,
                     const CancelToken& cancel = CancelToken::Never());

// The argument lists of the open and timed tests.
std::vector<std::string> open_test_args(Encoder encoder, std::string_view render_node);
std::vector<std::string> timed_test_args(Encoder encoder, std::string_view render_node);

// The decision for this process: the cached one unless `refresh`, else the
// saved choice when it still applies (unless `refresh`), else a fresh one,
// which is saved and cached. Never fails.
EncoderDecision choose_encoder(const AppContext& app, bool refresh);
// The same for a render, watching its cancel: a cancel ends the running
// test's child at once. Failure: "cancelled" when `cancel` is cancelled
// before the decision is made or while its tests run; nothing is saved or
// cached then, so the next choice tests afresh.
Result<EncoderDecision> choose_encoder(const AppContext& app, bool refresh,
                                       const CancelToken& cancel);
// With the tests as given (and their cancel). Failure: as above.
Result<EncoderDecision> choose_encoder(const AppContext& app, bool refresh,
                                       const EncoderTestRunners& runners);

// The slot's content as a decision; none when it is empty, poisoned or holds
// a record this module did not write.
std::optional<EncoderDecision> cached_encoder_decision(const AppContext& app);
void store_encoder_decision(const AppContext& app, const EncoderDecision& decision);

}  // namespace rb
