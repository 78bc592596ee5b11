/*
 * Picks the encoder for renders and remembers the pick. choose_encoder looks first at the status
 * kept in the app, then at the choice saved in the settings, and runs test encodes only when
 * neither serves or a refresh is asked for. decide_encoder holds the rules and reaches ffmpeg only
 * through the runners it is given, so it needs no app. A saved choice counts only while the
 * preference and the GPUs found still match its fingerprint. A fresh decision is written to both
 * places, but never after a cancel.
 */
#include "render/encoder_choice.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/ffmpeg.h"
#include "core/number_text.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/text.h"

namespace rb {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// What may be saved as the preference: "auto" or a family name, since decide_encoder compares it
// with encoder_family.
constexpr std::array<std::string_view, 7> kPreferences = {
    "auto", "cpu", "nvenc", "qsv", "amf", "videotoolbox", "vaapi"};
// What the status offers to pick from, fewer than the accepted values: "amf" and "videotoolbox"
// can be set but are not listed.
constexpr std::array<std::string_view, 5> kOptionIds = {"auto", "nvenc", "vaapi", "qsv", "cpu"};

std::uint64_t WholeMs(nanoseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(d).count());
}
double Seconds(nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// Which vendor a candidate's family needs; none when it needs no GPU.
bool EncoderHasGpu(Encoder encoder, const std::vector<GpuEntry>& gpus) {
  auto has = [&](std::string_view vendor) {
    return std::any_of(gpus.begin(), gpus.end(),
                       [&](const GpuEntry& gpu) { return gpu.vendor == vendor; });
  };
  const std::string_view family = encoder_family(encoder);
  if (family == "qsv") return has("intel");
  if (family == "amf") return has("amd");
  if (family == "nvenc") return has("nvidia");
  // VA-API serves two vendors, so an Intel GPU keeps both the vaapi and the qsv candidates.
  if (family == "vaapi") return has("intel") || has("amd");
  return true;
}

Json TestsJson(const std::vector<EncoderTest>& tested) {
  Json out = Json::array();
  for (const EncoderTest& test : tested) {
    Json row = Json::object();
    row["id"] = test.id;
    row["label"] = test.label;
    row["ok"] = test.ok;
    out.push_back(std::move(row));
  }
  return out;
}

Json BenchmarkJson(const std::optional<EncoderBenchmark>& benchmark) {
  if (!benchmark) return nullptr;
  Json out = Json::object();
  out["hardwareLabel"] = benchmark->hardware_label;
  out["hardwareMs"] = benchmark->hardware_ms;
  // Null when the CPU test did not finish, which differs from a time of 0.
  out["cpuMs"] = benchmark->cpu_ms ? Json(*benchmark->cpu_ms) : Json(nullptr);
  return out;
}

// Any miss (nothing saved, unreadable text, another fingerprint, unknown id) answers none rather
// than an error, and the caller then tests afresh. The preference and GPUs are left for the caller
// to fill in; the list of tests and the note are not saved and so don't come back.
std::optional<EncoderDecision> ReuseSavedChoice(const Folders& folders,
                                               std::string_view fingerprint) {
  const std::optional<std::string> text = folders.read_setting_string("gpuChoice");
  if (!text) return std::nullopt;
  Result<SavedChoice> saved = read_saved_choice(*text);
  if (!saved || saved->fingerprint != fingerprint) return std::nullopt;
  const std::optional<Encoder> encoder = encoder_from_id(saved->encoder);
  if (!encoder || encoder_is_old(*encoder)) return std::nullopt;
  EncoderDecision decision;
  decision.encoder = *encoder;
  // The label and hardware time make sense only together; the CPU time may be missing.
  if (saved->hardware_label && saved->hardware_ms) {
    decision.benchmark = EncoderBenchmark{*saved->hardware_label, *saved->hardware_ms,
                                          saved->cpu_ms};
  }
  return decision;
}

}  // namespace

Json write_encoder_status(const EncoderDecision& decision) {
  Json out = Json::object();
  Json gpus = Json::array();
  for (const GpuEntry& gpu : decision.gpus) {
    Json row = Json::object();
    row["vendor"] = gpu.vendor;
    row["name"] = gpu.name;
    gpus.push_back(std::move(row));
  }
  out["gpus"] = std::move(gpus);
  out["preference"] = decision.preference;
  // The family, not the id: nvenc-basic shows here as "nvenc", so the exact entry can't be told
  // from this object. store_encoder_decision adds the id for that.
  out["encoder"] = std::string(encoder_family(decision.encoder));
  out["codec"] = std::string(encoder_codec(decision.encoder));
  out["label"] = std::string(encoder_label(decision.encoder));
  out["hardware"] = encoder_is_hardware(decision.encoder);
  out["tested"] = TestsJson(decision.tested);
  out["note"] = decision.note ? Json(*decision.note) : Json(nullptr);
  Json options = Json::array();
  for (std::string_view id : kOptionIds) {
    Json row = Json::object();
    row["id"] = std::string(id);
    row["label"] = std::string(preference_label(id));
    options.push_back(std::move(row));
  }
  out["options"] = std::move(options);
  out["benchmark"] = BenchmarkJson(decision.benchmark);
  return out;
}

const RecordSpec<SavedChoice>& SavedChoice::Spec() {
  using S = SavedChoice;
  // These names must match the keys write_saved_choice puts out, because the saved text is read
  // back through this spec.
  static const RecordSpec<SavedChoice> spec("SavedChoice", {
      Required("fingerprint", &S::fingerprint),
      Required("encoder", &S::encoder),
      Defaulted("hardware_label", &S::hardware_label),
      Defaulted("hardware_ms", &S::hardware_ms),
      Defaulted("cpu_ms", &S::cpu_ms),
  });
  return spec;
}

Result<SavedChoice> read_saved_choice(std::string_view text) {
  JsonTextDocument document = TRY(ParseJsonTextDocument(text));
  return Read<SavedChoice>(document);
}

std::string write_saved_choice(const SavedChoice& choice) {
  // An absent value is written as null, so the saved object has the same five keys whatever was
  // measured.
  auto optional = [](const auto& value) { return value ? Json(*value) : Json(nullptr); };
  Json out = Json::object();
  out["fingerprint"] = choice.fingerprint;
  out["encoder"] = choice.encoder;
  out["hardware_label"] = optional(choice.hardware_label);
  out["hardware_ms"] = optional(choice.hardware_ms);
  out["cpu_ms"] = optional(choice.cpu_ms);
  return WriteJsonCompact(out);
}

std::vector<GpuEntry> scan_gpu_vendors(const std::filesystem::path& drm_root) {
  std::vector<GpuEntry> found;
  Result<std::vector<std::filesystem::directory_entry>> entries = ListFolder(drm_root);
  // A system without this folder simply has no GPUs to report.
  if (!entries) return found;
  for (const auto& entry : *entries) {
    const std::string name = PathText(entry.path().filename());
    // Keeps adapters such as "card0" and skips their connectors ("card0-HDMI-A-1") and render
    // nodes ("renderD128"), which would name the same GPU again.
    if (name.size() < 4 || !name.starts_with("card") || name.find('-') != std::string::npos) {
      continue;
    }
    Result<std::string> vendor_file = read_file_bytes(entry.path() / "device" / "vendor");
    if (!vendor_file) continue;
    // The kernel ends the file with a line break, which would make every comparison below fail.
    const std::string_view id = TrimWhiteSpace(*vendor_file);
    GpuEntry gpu;
    if (id == "0x10de") {
      gpu = {"nvidia", "NVIDIA GPU"};
    } else if (id == "0x1002" || id == "0x1022") {
      gpu = {"amd", "AMD GPU"};
    } else if (id == "0x8086") {
      gpu = {"intel", "Intel GPU"};
    } else {
      continue;
    }
    // One entry per vendor: two NVIDIA cards give one row. A second card of the same vendor
    // therefore leaves the fingerprint as it was.
    const bool seen = std::any_of(found.begin(), found.end(),
                                  [&](const GpuEntry& other) { return other.vendor == gpu.vendor; });
    if (!seen) found.push_back(std::move(gpu));
  }
  return found;
}

std::string encoder_fingerprint(std::string_view preference, const std::vector<GpuEntry>& gpus) {
  std::vector<std::string> names;
  for (const GpuEntry& gpu : gpus) names.push_back(gpu.name);
  // Folder order can change between starts, so the names are sorted first. "auto" with NVIDIA and
  // Intel gives "auto|Intel GPU,NVIDIA GPU" either way round.
  std::sort(names.begin(), names.end());
  return fmt::format("{}|{}", preference, fmt::join(names, ","));
}

bool is_gpu_preference(std::string_view text) {
  return std::find(kPreferences.begin(), kPreferences.end(), text) != kPreferences.end();
}

std::string read_gpu_preference(const Folders& folders) {
  const std::optional<std::string> stored = folders.read_setting_string("gpuPreference");
  // A stored text outside the known preferences counts as "auto" instead of failing.
  if (stored && is_gpu_preference(*stored)) return *stored;
  return "auto";
}

std::vector<Encoder> platform_candidates() {
  // The order is the ranking: decide_encoder takes the first that opens, so each full entry stands
  // before its basic one.
  return {Encoder::kNvenc, Encoder::kNvencBasic, Encoder::kVaapi,
          Encoder::kVaapiBasic, Encoder::kQsv, Encoder::kQsvBasic};
}

// Narrows the candidates, takes the first that passes the open test and, for "auto" only, races it
// against x264. After a cancel the decision comes back as far as it got; the caller must check the
// token and drop it.
EncoderDecision decide_encoder(std::string_view preference, std::vector<GpuEntry> gpus,
                               const EncoderTestRunners& runners) {
  EncoderDecision decision;
  decision.preference = std::string(preference);
  decision.gpus = std::move(gpus);
  // An explicit CPU preference needs no test at all.
  if (preference == "cpu") return decision;

  std::vector<Encoder> candidates = platform_candidates();
  std::erase_if(candidates, encoder_is_old);
  if (preference != "auto") {
    // A named family is tried even when the scan did not find its vendor; the open test decides.
    std::erase_if(candidates,
                  [&](Encoder encoder) { return encoder_family(encoder) != preference; });
    // Happens for "amf" and "videotoolbox", which no platform candidate belongs to.
    if (candidates.empty()) {
      decision.note = fmt::format("{} is not available on this system — rendering on the CPU.",
                                  preference_label(preference));
      return decision;
    }
  } else if (!decision.gpus.empty()) {
    std::erase_if(candidates,
                  [&](Encoder encoder) { return !EncoderHasGpu(encoder, decision.gpus); });
  }

  for (Encoder candidate : candidates) {
    if (runners.cancel.IsCancelled()) return decision;
    const bool ok = runners.open(candidate);
    // Failed tests are recorded too: the status lists them, and the last note depends on whether
    // there were any.
    decision.tested.push_back(
        {std::string(encoder_id(candidate)), std::string(encoder_label(candidate)), ok});
    if (ok) {
      decision.encoder = candidate;
      break;
    }
  }

  // A preference for one family skips the race, so a hardware encoder picked by hand is kept
  // however slow it is.
  if (decision.encoder != Encoder::kCpu && preference == "auto" && !runners.cancel.IsCancelled()) {
    const Encoder hardware = decision.encoder;
    const std::string label(encoder_label(hardware));
    const std::optional<nanoseconds> t_hw = runners.timed(hardware, runners.test_limit);
    // Opening is no proof of working: an encoder that fails or runs out of time here gives way to
    // the CPU, and the remaining candidates are not tried.
    if (!t_hw) {
      decision.encoder = Encoder::kCpu;
      decision.note = fmt::format(
          "{} opened but could not finish the test encode — rendering on the CPU.", label);
      return decision;
    }
    // The CPU needs no more than twice the hardware's time to show that it has lost, but gets at
    // least the floor. With a floor of 10 s, a hardware time of 3 s allows 10 s and one of 6 s
    // allows 12 s.
    const nanoseconds doubled = 2 * *t_hw;
    const nanoseconds cpu_limit = doubled <= runners.cpu_test_floor ? runners.cpu_test_floor
                                                                    : doubled;
    if (runners.cancel.IsCancelled()) return decision;
    const std::optional<nanoseconds> t_cpu = runners.timed(Encoder::kCpu, cpu_limit);
    // Set before the CPU result is looked at, so the hardware time is kept even when x264 fails or
    // runs out of time; the hardware encoder then stays chosen.
    decision.benchmark = EncoderBenchmark{label, WholeMs(*t_hw), std::nullopt};
    if (!t_cpu) return decision;
    decision.benchmark->cpu_ms = WholeMs(*t_cpu);
    // The hardware keeps its place only if it took less than 90% of the CPU's time. Against 10 s
    // on the CPU, 8 s stays (9 > 8) and 12 s loses.
    if (0.9 * Seconds(*t_cpu) > Seconds(*t_hw)) return decision;
    decision.encoder = Encoder::kCpu;
    decision.note = fmt::format(
        "{} works, but x264 encoded the test faster on this machine ({}s against {}s), so "
        "renders use the CPU. Pick {} below to force it.",
        label, FixedText(static_cast<double>(*decision.benchmark->cpu_ms) / 1000.0, 1),
        FixedText(static_cast<double>(decision.benchmark->hardware_ms) / 1000.0, 1), label);
    return decision;
  }

  // Tells nothing to test from tests that all failed. A note set earlier is more exact and is
  // kept.
  if (decision.encoder == Encoder::kCpu && !decision.note) {
    decision.note = decision.tested.empty()
                        ? "No GPU encoder was found — rendering on the CPU."
                        : "No GPU encoder could be opened — rendering on the CPU.";
  }
  return decision;
}

// True only when ffmpeg started, ended within the limit and reported success; a missing program, a
// timeout and a cancel all look like a failed test.
bool run_test_ffmpeg(const AppContext& app, const std::vector<std::string>& args,
                     std::chrono::nanoseconds limit, Encoder encoder, const CancelToken& cancel) {
  Result<std::filesystem::path> program = ffmpeg_for_encoder(app, encoder);
  if (!program) return false;
  FfmpegLaunch launch;
  launch.program = *program;
  launch.args = args;
  launch.keep_stderr = false;
  launch.time_limit = std::chrono::duration_cast<milliseconds>(limit);
  launch.cancel = cancel;
  Result<ProcessOutcome> outcome = launch_ffmpeg(app, std::move(launch));
  return outcome && !outcome->timed_out && outcome->success();
}

namespace {

std::vector<std::string> TestArgs(Encoder encoder, std::string_view source, std::string_view preset,
                                  std::string_view frames, std::string_view render_node) {
  std::vector<std::string> args = {"-hide_banner", "-nostdin", "-f", "lavfi", "-i",
                                   std::string(source)};
  // VA-API encodes from GPU memory, so the generated frames are converted and uploaded first;
  // without this its tests would fail on a working GPU.
  if (encoder_is_vaapi(encoder)) {
    args.insert(args.end(), {"-vf", "format=nv12,hwupload"});
  }
  // Added after the input, because ffmpeg applies options to the file that follows them. The size
  // and rate match both test sources, so the bit rates suit the picture.
  for (std::string& arg : encoder_args(encoder, 1080, 1920, 30, preset, render_node)) {
    args.push_back(std::move(arg));
  }
  // The null output throws the encoded video away, so no file is left and disk speed stays out of
  // the timing.
  args.insert(args.end(), {"-frames:v", std::string(frames), "-an", "-f", "null", "-"});
  return args;
}

}  // namespace

std::vector<std::string> open_test_args(Encoder encoder, std::string_view render_node) {
  // Five black frames are enough to show that the device and driver accept the options.
  return TestArgs(encoder, "color=c=black:s=1080x1920:r=30:d=1", "veryfast", "5", render_node);
}

std::vector<std::string> timed_test_args(Encoder encoder, std::string_view render_node) {
  // 240 frames at 30 per second are 8 seconds of moving picture. The source has no end of its own,
  // so the frame count is what stops the encode. The "fast" preset reaches only x264.
  return TestArgs(encoder, "testsrc2=s=1080x1920:r=30", "fast", "240", render_node);
}

// The runners hold a reference to `app`, which must outlive them; the token and the open test's
// limit are copied in.
EncoderTestRunners ffmpeg_test_runners(const AppContext& app, const CancelToken& cancel) {
  EncoderTestRunners runners;
  runners.cancel = cancel;
  runners.test_limit = app.encoder_test_limit;
  runners.cpu_test_floor = app.encoder_cpu_test_floor;
  runners.open = [&app, limit = runners.test_limit, cancel](Encoder encoder) {
    return run_test_ffmpeg(app, open_test_args(encoder, app.render_node), limit, encoder, cancel);
  };
  runners.timed = [&app, cancel](Encoder encoder,
                                 nanoseconds limit) -> std::optional<nanoseconds> {
    const std::vector<std::string> args = timed_test_args(encoder, app.render_node);
    Clock& clock = *app.clock;
    // Measured on the steady clock, so a change of the system time can't distort it. Starting
    // ffmpeg is included, for hardware and CPU alike.
    const auto started = clock.SteadyNow();
    if (!run_test_ffmpeg(app, args, limit, encoder, cancel)) return std::nullopt;
    return std::chrono::duration_cast<nanoseconds>(clock.SteadyNow() - started);
  };
  return runners;
}

// The reverse of store_encoder_decision. A status without the extra object or a known id can't
// name the exact entry, so it counts as nothing cached.
std::optional<EncoderDecision> cached_encoder_decision(const AppContext& app) {
  std::optional<EncoderStatus> status = cached_encoder_status(app);
  if (!status || !status->extra.is_object()) return std::nullopt;
  const Json& extra = status->extra;
  const auto id = extra.find("id");
  if (id == extra.end() || !id->is_string()) return std::nullopt;
  const std::optional<Encoder> encoder = encoder_from_id(id->get<std::string>());
  if (!encoder) return std::nullopt;
  EncoderDecision decision;
  decision.encoder = *encoder;
  decision.gpus = status->gpus;
  decision.preference = status->preference;
  decision.note = status->note;
  // Fields that are absent fall back to empty or false, so an incomplete row doesn't lose the
  // decision.
  for (const Json& test : extra.value("tested", Json::array())) {
    decision.tested.push_back({test.value("id", ""), test.value("label", ""),
                               test.value("ok", false)});
  }
  const Json benchmark = extra.value("benchmark", Json());
  if (benchmark.is_object()) {
    EncoderBenchmark kept;
    kept.hardware_label = benchmark.value("hardwareLabel", "");
    kept.hardware_ms = benchmark.value("hardwareMs", std::uint64_t{0});
    // BenchmarkJson writes null for an unfinished CPU test; it must stay absent here and not turn
    // into 0 ms.
    if (benchmark.contains("cpuMs") && benchmark["cpuMs"].is_number_unsigned()) {
      kept.cpu_ms = benchmark["cpuMs"].get<std::uint64_t>();
    }
    decision.benchmark = std::move(kept);
  }
  return decision;
}

void store_encoder_decision(const AppContext& app, const EncoderDecision& decision) {
  const Json full = write_encoder_status(decision);
  EncoderStatus status;
  status.gpus = decision.gpus;
  status.label = std::string(encoder_label(decision.encoder));
  status.codec = std::string(encoder_codec(decision.encoder));
  status.preference = decision.preference;
  status.note = decision.note;
  status.extra = Json::object();
  // The key that cached_encoder_decision looks up; "encoder" holds only the family and would turn
  // nvenc-basic into nvenc.
  status.extra["id"] = std::string(encoder_id(decision.encoder));
  status.extra["encoder"] = full["encoder"];
  status.extra["hardware"] = full["hardware"];
  status.extra["tested"] = full["tested"];
  status.extra["options"] = full["options"];
  status.extra["benchmark"] = full["benchmark"];
  store_encoder_status(app, std::move(status));
}

EncoderDecision choose_encoder(const AppContext& app, bool refresh) {
  // Nothing cancels these tests, so the choice is always made.
  return *choose_encoder(app, refresh, ffmpeg_test_runners(app));
}

Result<EncoderDecision> choose_encoder(const AppContext& app, bool refresh,
                                       const CancelToken& cancel) {
  return choose_encoder(app, refresh, ffmpeg_test_runners(app, cancel));
}

Result<EncoderDecision> choose_encoder(const AppContext& app, bool refresh,
                                       const EncoderTestRunners& runners) {
  // Checked before the cache, so a cancelled caller gets the failure even when an answer is at
  // hand.
  if (runners.cancel.IsCancelled()) return Fail("cancelled");
  if (!refresh) {
    if (std::optional<EncoderDecision> cached = cached_encoder_decision(app)) return *cached;
  }
  const std::string preference = read_gpu_preference(*app.folders);
  std::vector<GpuEntry> gpus = scan_gpu_vendors(app.drm_root);
  // Taken before the list is moved into the decision below, and used both to check the old choice
  // and to label the new one.
  const std::string fingerprint = encoder_fingerprint(preference, gpus);
  if (!refresh) {
    if (std::optional<EncoderDecision> saved = ReuseSavedChoice(*app.folders, fingerprint)) {
      // The matching fingerprint shows that the preference and GPU names are those the choice was
      // made for. Storing the result lets the next call stop at the cached status.
      saved->preference = preference;
      saved->gpus = std::move(gpus);
      store_encoder_decision(app, *saved);
      return *saved;
    }
  }
  EncoderDecision decision = decide_encoder(preference, std::move(gpus), runners);
  // A test the cancel cut short failed for no fault of its encoder: a
  // decision built on it would keep the CPU for later renders and starts.
  if (runners.cancel.IsCancelled()) return Fail("cancelled");
  // Only the encoder and its benchmark are saved, under the fingerprint. A choice of CPU is saved
  // as well, so failed tests are not repeated at each start.
  SavedChoice saved;
  saved.fingerprint = fingerprint;
  saved.encoder = std::string(encoder_id(decision.encoder));
  if (decision.benchmark) {
    saved.hardware_label = decision.benchmark->hardware_label;
    saved.hardware_ms = decision.benchmark->hardware_ms;
    saved.cpu_ms = decision.benchmark->cpu_ms;
  }
  // A settings file that can't be written only costs the next start a test.
  (void)app.folders->write_setting_string("gpuChoice", write_saved_choice(saved));
  store_encoder_decision(app, decision);
  return decision;
}

}  // namespace rb
