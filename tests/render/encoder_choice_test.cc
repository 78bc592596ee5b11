/*
 * Follows the choice of a video encoder from the scan of graphics cards to the saved result. The
 * vendors found and the preference form a fingerprint; a saved choice with the same fingerprint is
 * reused, otherwise candidates are opened in turn and, under "auto", the first that opens is timed
 * against x264. The outcome goes into the gpuChoice setting and into a slot in the process, which
 * answers later calls until a refresh. The rules are tested with runners that answer from tables;
 * the last tests send commands through the whole program.
 */
#include "render/encoder_choice.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/settings.h"
#include "support/working_dir.h"
#include "support/temp_dir.h"
#include "support/test_program.h"

namespace rb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using rb::testing::ReadFile;
using rb::testing::TempDir;
using rb::testing::WriteFile;

// The second text, not the id, goes into the fingerprint, so changing a display name makes saved
// choices stop matching.
const GpuEntry kIntel{"intel", "Intel GPU"};
const GpuEntry kAmd{"amd", "AMD GPU"};
const GpuEntry kNvidia{"nvidia", "NVIDIA GPU"};

// A card counts when its entry starts with "card" and has no connector suffix such as -DP-1, and
// its vendor text is a known id with lower-case digits. AMD has two ids, 0x1002 and 0x1022, and
// several cards of one vendor give one entry.
TEST(GpuScan, ReadsOnlyCardEntriesWithKnownVendors) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> vendors;  // entry -> device/vendor text
    std::vector<GpuEntry> want;
  } rows[] = {
      {"connector and render node skipped",
       {{"card0-DP-1", "0x10de"}, {"renderD128", "0x8086"}, {"card1", "0x1002"}},
       {kAmd}},
      {"capital hex not recognised", {{"card0", "0x10DE"}}, {}},
      {"two NVIDIA cards give one entry", {{"card0", "0x10de"}, {"card1", "0x10de"}}, {kNvidia}},
      {"vendor file ending in a newline", {{"card0", "0x8086\n"}}, {kIntel}},
      {"AMD's other id", {{"card0", "0x1022"}}, {kAmd}},
      {"unknown vendor", {{"card0", "0x1af4"}}, {}},
      {"short name", {{"car", "0x8086"}}, {}},
      {"card with no number still counts", {{"card", "0x8086"}}, {kIntel}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir root;
    // Builds the layout the scan walks: one folder per entry, with the vendor id in device/vendor
    // below it.
    for (const auto& [entry, vendor] : row.vendors) WriteFile(root / entry / "device" / "vendor", vendor);
    // Every row expects at most one vendor, so this plain comparison of vectors does not depend on
    // the order in which the folder is listed.
    std::vector<GpuEntry> found = scan_gpu_vendors(root.path());
    // Listing order is the folder's; compare as sets of vendors where order is free.
    EXPECT_EQ(found, row.want);
  }
}

// One card that cannot be read must not hide the others: card0 to card2 each fail in their own
// way, and the Intel card beside them is still found.
TEST(GpuScan, SkipsUnreadableEntriesAndMissingFolder) {
  TempDir root;
  fs::create_directories(root / "card0");  // no device/vendor
  fs::create_symlink(root / "nowhere", root / "card1");  // dangling
  fs::create_directories(root / "card2" / "device");
  // Here the device folder exists and just the vendor file is a dangling link, so the failure
  // comes when the file is read.
  fs::create_symlink(root / "gone", root / "card2" / "device" / "vendor");
  WriteFile(root / "card3" / "device" / "vendor", "0x8086");
  EXPECT_EQ(scan_gpu_vendors(root.path()), std::vector<GpuEntry>{kIntel});
  // A system without the folder counts as one with no GPU, not as an error.
  EXPECT_TRUE(scan_gpu_vendors(root / "missing").empty());
}

// The text is the preference, a bar, then the GPU names sorted and joined by commas. Sorting keeps
// it the same when the cards are listed in another order: NVIDIA comes first in the list below but
// second in the text. With no GPU the bar stays.
TEST(GpuScan, Fingerprint) {
  EXPECT_EQ(encoder_fingerprint("auto", {}), "auto|");
  EXPECT_EQ(encoder_fingerprint("auto", {kNvidia, kIntel}), "auto|Intel GPU,NVIDIA GPU");
  EXPECT_EQ(encoder_fingerprint("vaapi", {kAmd}), "vaapi|AMD GPU");
}

// A choice is an object, or an array of five in field order: fingerprint, encoder, label, hardware
// time, x264 time. Unknown keys are skipped, but a repeated key, a missing encoder, text after the
// value or a time such as -1 or 812.0 refuses the whole choice.
TEST(SavedChoiceReading, Cases) {
  struct Row {
    const char* name;
    const char* text;
    bool ok;
    const char* encoder;
    std::optional<std::uint64_t> hardware_ms;
  } rows[] = {
      {"object", R"j({"fingerprint":"auto|Intel GPU","encoder":"vaapi","hardware_label":"VA-API","hardware_ms":812,"cpu_ms":1650})j",
       true, "vaapi", 812},
      {"only required keys", R"j({"fingerprint":"auto|","encoder":"cpu"})j", true, "cpu", std::nullopt},
      {"other keys ignored", R"j({"x":[1,{"y":2}],"fingerprint":"auto|","encoder":"cpu","z":null})j",
       true, "cpu", std::nullopt},
      {"array of five", R"j(["auto|","nvenc","NVIDIA NVENC",900,null])j", true, "nvenc", 900},
      {"repeated key", R"j({"fingerprint":"auto|","encoder":"cpu","encoder":"nvenc"})j", false, "", {}},
      {"float hardware_ms", R"j({"fingerprint":"auto|","encoder":"cpu","hardware_ms":812.0})j", false, "", {}},
      {"negative hardware_ms", R"j({"fingerprint":"auto|","encoder":"cpu","hardware_ms":-1})j", false, "", {}},
      {"trailing text", R"j({"fingerprint":"auto|","encoder":"cpu"} x)j", false, "", {}},
      {"missing encoder", R"j({"fingerprint":"auto|"})j", false, "", {}},
      {"not JSON", "cpu", false, "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Result<SavedChoice> read = read_saved_choice(row.text);
    ASSERT_EQ(read.has_value(), row.ok) << (read ? "" : read.error().message);
    // A refused text leaves no choice to look into, so the row ends once the refusal is confirmed.
    if (!row.ok) continue;
    EXPECT_EQ(read->encoder, row.encoder);
    EXPECT_EQ(read->hardware_ms, row.hardware_ms);
  }
}

// The saved text is compared byte for byte, which fixes the key order and the lack of blanks. A
// missing label or time is written as null rather than left out.
TEST(SavedChoiceWriting, CompactInKeyOrder) {
  SavedChoice choice{"auto|Intel GPU", "vaapi", "VA-API", 812, 1650};
  EXPECT_EQ(write_saved_choice(choice),
            R"j({"fingerprint":"auto|Intel GPU","encoder":"vaapi","hardware_label":"VA-API","hardware_ms":812,"cpu_ms":1650})j");
  EXPECT_EQ(write_saved_choice({"cpu|", "cpu", {}, {}, {}}),
            R"j({"fingerprint":"cpu|","encoder":"cpu","hardware_label":null,"hardware_ms":null,"cpu_ms":null})j");
}

// Runners that answer from tables and remember what ran. The test named by
// `cancel_at` is cancelled while it runs: it fails, as a killed child would.
struct FakeRunners {
  // Ids, as encoder_id gives them, whose open test succeeds; any other id fails to open.
  std::vector<std::string> opens_ok;
  // An id that is not in the map and an id with no time both mean that the timing failed.
  std::map<std::string, std::optional<std::chrono::nanoseconds>> times;
  // One line for each test in the order run, such as "open vaapi" or "time cpu". It grows over
  // several choices until a test clears it, so runs can be counted.
  std::vector<std::string> log;
  // The limit given to each timing, in the order of the "time" lines in the log.
  std::vector<std::chrono::nanoseconds> limits;
  std::string cancel_at = {};
  // Assigned into the runners, yet cancelled through this member: the cancel rows work because
  // both tokens share one state.
  CancelToken cancel = {};

  // The callbacks write into this object through the captured pointer, so it must stay alive and
  // in place for as long as the runners are used.
  EncoderTestRunners Runners() {
    EncoderTestRunners runners;
    runners.cancel = cancel;
    runners.open = [this](Encoder encoder) {
      const std::string id(encoder_id(encoder));
      log.push_back("open " + id);
      // The line is logged before it is compared, so a cancelled test still shows up as the last
      // one that ran.
      if (log.back() == cancel_at) {
        cancel.Cancel();
        return false;
      }
      return std::find(opens_ok.begin(), opens_ok.end(), id) != opens_ok.end();
    };
    runners.timed = [this](Encoder encoder, std::chrono::nanoseconds limit) {
      const std::string id(encoder_id(encoder));
      log.push_back("time " + id);
      limits.push_back(limit);
      // A cancelled timing gives no time, just as a failed one does. The token is what lets the
      // choice tell the two apart.
      if (log.back() == cancel_at) {
        cancel.Cancel();
        return std::optional<std::chrono::nanoseconds>();
      }
      auto it = times.find(id);
      std::optional<std::chrono::nanoseconds> took =
          it == times.end() ? std::nullopt : it->second;
      // A time equal to the limit still counts; a longer one is lost. With vaapi at 4 s the limit
      // for x264 is 8 s, so its 9 s come back as no time.
      if (took && *took > limit) return std::optional<std::chrono::nanoseconds>();
      return took;
    };
    return runners;
  }
};


// The preference "cpu" and the families this platform lacks run no test. A forced family tries its
// main entry, then its basic one, whatever the scan found, and is not timed. With "auto" the
// vendors select the families: nvenc for NVIDIA, vaapi for AMD, vaapi then qsv for Intel, and all
// three when no vendor is known. The search stops at the first encoder that opens, even if that
// one then fails its timing or loses to x264.
TEST(EncoderDecisionRules, Cases) {
  using Strings = std::vector<std::string>;
  struct Row {
    const char* name;
    const char* preference;
    std::vector<GpuEntry> gpus;
    Strings opens_ok;
    std::map<std::string, std::optional<std::chrono::nanoseconds>> times;
    // Under "auto" the hardware must take less than nine tenths of x264's time to win. 900 ms
    // against 1 s is exactly nine tenths, so the CPU is chosen; for 2222.3 ms the bound is 2000.07
    // ms, so hardware at 1999 ms stays.
    Encoder want;
    Strings want_log;
    // Tells the user why the CPU is used although it was not asked for; absent when hardware wins
    // or the preference is "cpu". Its times have one decimal, with an exact half going to the even
    // digit, so 2.25 s reads 2.2s.
    std::optional<std::string> note;
    // Times are whole milliseconds without the fraction: 2222.3 ms gives 2222. The x264 time is
    // absent when it ran past its limit, and the hardware then wins. There is no benchmark at all
    // when the hardware was not timed or failed its timing.
    std::optional<EncoderBenchmark> benchmark;
    // The hardware gets 20 s; x264 gets twice the hardware's time, but at least 3 s. For 1200 ms
    // the double is 2.4 s, so the floor applies. For 1500.001 ms the limit is 3000.002 ms, which
    // shows that it comes from the full time and not from the benchmark's whole milliseconds.
    std::vector<std::chrono::nanoseconds> limits;
  } rows[] = {
      {"cpu runs nothing", "cpu", {kNvidia}, {"nvenc"}, {}, Encoder::kCpu, {}, std::nullopt,
       std::nullopt, {}},
      {"no GPU: all six tried", "auto", {}, {}, {}, Encoder::kCpu,
       {"open nvenc", "open nvenc-basic", "open vaapi", "open vaapi-basic", "open qsv",
        "open qsv-basic"},
       "No GPU encoder could be opened — rendering on the CPU.", std::nullopt, {}},
      {"no GPU: stops at the first that opens", "auto", {}, {"vaapi", "qsv"},
       {{"vaapi", 1s}, {"cpu", 2s}}, Encoder::kVaapi,
       {"open nvenc", "open nvenc-basic", "open vaapi", "time vaapi", "time cpu"}, std::nullopt,
       EncoderBenchmark{"VA-API", 1000, 2000}, {20s, 3s}},
      {"only AMD", "auto", {kAmd}, {}, {}, Encoder::kCpu, {"open vaapi", "open vaapi-basic"},
       "No GPU encoder could be opened — rendering on the CPU.", std::nullopt, {}},
      {"only NVIDIA", "auto", {kNvidia}, {}, {}, Encoder::kCpu,
       {"open nvenc", "open nvenc-basic"},
       "No GPU encoder could be opened — rendering on the CPU.", std::nullopt, {}},
      {"only Intel", "auto", {kIntel}, {}, {}, Encoder::kCpu,
       {"open vaapi", "open vaapi-basic", "open qsv", "open qsv-basic"},
       "No GPU encoder could be opened — rendering on the CPU.", std::nullopt, {}},
      {"amf not on this platform", "amf", {kAmd}, {}, {}, Encoder::kCpu, {},
       "AMD AMF is not available on this system — rendering on the CPU.", std::nullopt, {}},
      {"videotoolbox not on this platform", "videotoolbox", {}, {}, {}, Encoder::kCpu, {},
       "Apple VideoToolbox is not available on this system — rendering on the CPU.",
       std::nullopt, {}},
      {"forced nvenc: no timing", "nvenc", {}, {"nvenc"}, {}, Encoder::kNvenc, {"open nvenc"},
       std::nullopt, std::nullopt, {}},
      {"forced family ignores the GPU scan", "qsv", {kNvidia}, {"qsv-basic"}, {},
       Encoder::kQsvBasic, {"open qsv", "open qsv-basic"}, std::nullopt, std::nullopt, {}},
      {"forced family nothing opens", "vaapi", {}, {}, {}, Encoder::kCpu,
       {"open vaapi", "open vaapi-basic"},
       "No GPU encoder could be opened — rendering on the CPU.", std::nullopt, {}},
      {"basic after its main entry", "auto", {kNvidia}, {"nvenc-basic"},
       {{"nvenc-basic", 1s}, {"cpu", 2s}}, Encoder::kNvencBasic,
       {"open nvenc", "open nvenc-basic", "time nvenc-basic", "time cpu"}, std::nullopt,
       EncoderBenchmark{"NVIDIA NVENC (basic)", 1000, 2000}, {20s, 3s}},
      {"hardware timing fails", "auto", {kIntel}, {"vaapi"}, {}, Encoder::kCpu,
       {"open vaapi", "time vaapi"},
       "VA-API opened but could not finish the test encode — rendering on the CPU.",
       std::nullopt, {20s}},
      {"x264 past its limit keeps the hardware", "auto", {kIntel}, {"vaapi"},
       {{"vaapi", 4s}, {"cpu", 9s}}, Encoder::kVaapi, {"open vaapi", "time vaapi", "time cpu"},
       std::nullopt, EncoderBenchmark{"VA-API", 4000, std::nullopt}, {20s, 8s}},
      {"x264 limit floor", "auto", {kIntel}, {"vaapi"}, {{"vaapi", 1200ms}, {"cpu", 3100ms}},
       Encoder::kVaapi, {"open vaapi", "time vaapi", "time cpu"}, std::nullopt,
       EncoderBenchmark{"VA-API", 1200, std::nullopt}, {20s, 3s}},
      {"twice 1.5 s is still the floor", "auto", {kIntel}, {"vaapi"},
       {{"vaapi", 1500ms}, {"cpu", 2900ms}}, Encoder::kVaapi,
       {"open vaapi", "time vaapi", "time cpu"}, std::nullopt,
       EncoderBenchmark{"VA-API", 1500, 2900}, {20s, 3s}},
      {"just above the floor", "auto", {kIntel}, {"vaapi"},
       {{"vaapi", 1500001us}, {"cpu", 4s}}, Encoder::kVaapi,
       {"open vaapi", "time vaapi", "time cpu"}, std::nullopt,
       EncoderBenchmark{"VA-API", 1500, std::nullopt}, {20s, 3000002us}},
      {"x264 faster", "auto", {kIntel}, {"vaapi"}, {{"vaapi", 2s}, {"cpu", 2200ms}},
       Encoder::kCpu, {"open vaapi", "time vaapi", "time cpu"},
       "VA-API works, but x264 encoded the test faster on this machine (2.2s against 2.0s), so "
       "renders use the CPU. Pick VA-API below to force it.",
       EncoderBenchmark{"VA-API", 2000, 2200}, {20s, 4s}},
      {"a tie goes to the CPU", "auto", {kIntel}, {"vaapi"}, {{"vaapi", 900ms}, {"cpu", 1s}},
       Encoder::kCpu, {"open vaapi", "time vaapi", "time cpu"},
       "VA-API works, but x264 encoded the test faster on this machine (1.0s against 0.9s), so "
       "renders use the CPU. Pick VA-API below to force it.",
       EncoderBenchmark{"VA-API", 900, 1000}, {20s, 3s}},
      {"one decimal rounds to even", "auto", {kIntel}, {"vaapi"},
       {{"vaapi", 2250ms}, {"cpu", 2350ms}}, Encoder::kCpu,
       {"open vaapi", "time vaapi", "time cpu"},
       "VA-API works, but x264 encoded the test faster on this machine (2.4s against 2.2s), so "
       "renders use the CPU. Pick VA-API below to force it.",
       EncoderBenchmark{"VA-API", 2250, 2350}, {20s, 4500ms}},
      {"hardware clearly faster", "auto", {kIntel}, {"vaapi"},
       {{"vaapi", 1999ms}, {"cpu", 2222300us}}, Encoder::kVaapi,
       {"open vaapi", "time vaapi", "time cpu"}, std::nullopt,
       EncoderBenchmark{"VA-API", 1999, 2222}, {20s, 3998ms}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row needs its own fake, because the log and the limits are compared as a whole.
    FakeRunners fake{row.opens_ok, row.times, {}, {}};
    const EncoderDecision decision = decide_encoder(row.preference, row.gpus, fake.Runners());
    EXPECT_EQ(decision.encoder, row.want);
    EXPECT_EQ(fake.log, row.want_log);
    EXPECT_EQ(decision.note, row.note);
    EXPECT_EQ(decision.benchmark, row.benchmark);
    EXPECT_EQ(fake.limits, row.limits);
    EXPECT_EQ(decision.preference, row.preference);
    EXPECT_EQ(decision.gpus, row.gpus);
    Strings opened;
    for (const std::string& line : fake.log) {
      // The expected list of tested encoders is taken from the log, leaving out the timings. "open
      // " has five characters, so "open qsv-basic" leaves "qsv-basic".
      if (line.starts_with("open ")) opened.push_back(line.substr(5));
    }
    // Must stop the test on a mismatch, since the loop below uses one index for both lists.
    ASSERT_EQ(decision.tested.size(), opened.size());
    for (std::size_t i = 0; i < opened.size(); ++i) {
      EXPECT_EQ(decision.tested[i].id, opened[i]);
      // The id was written by encoder_id in the fake, so turning it back is expected to give an
      // encoder that can be dereferenced.
      EXPECT_EQ(decision.tested[i].label, encoder_label(*encoder_from_id(opened[i])));
    }
  }
}

// A basic encoder is reported under its family's id, "nvenc", so that it matches an entry in the
// options; the label and the tested list still tell the two apart. Values that are absent, here
// the note and the x264 time, appear as null.
TEST(EncoderDecisionRules, StatusJsonInKeyOrder) {
  EncoderDecision decision;
  decision.encoder = Encoder::kNvencBasic;
  decision.gpus = {kNvidia};
  decision.preference = "auto";
  decision.tested = {{"nvenc", "NVIDIA NVENC", false}, {"nvenc-basic", "NVIDIA NVENC (basic)", true}};
  decision.benchmark = EncoderBenchmark{"NVIDIA NVENC (basic)", 812, std::nullopt};
  EXPECT_EQ(WriteJsonCompact(write_encoder_status(decision)),
            R"j({"gpus":[{"vendor":"nvidia","name":"NVIDIA GPU"}],"preference":"auto","encoder":"nvenc","codec":"h264_nvenc","label":"NVIDIA NVENC (basic)","hardware":true,)j"
            R"j("tested":[{"id":"nvenc","label":"NVIDIA NVENC","ok":false},{"id":"nvenc-basic","label":"NVIDIA NVENC (basic)","ok":true}],"note":null,)j"
            R"j("options":[{"id":"auto","label":"Automatic"},{"id":"nvenc","label":"NVIDIA NVENC"},{"id":"vaapi","label":"VA-API"},{"id":"qsv","label":"Intel Quick Sync"},{"id":"cpu","label":"CPU (x264)"}],)j"
            R"j("benchmark":{"hardwareLabel":"NVIDIA NVENC (basic)","hardwareMs":812,"cpuMs":null}})j");
}

// The settings file and the encoder-status slot belong to the process; each
// test gets a fresh temp folder (so a fresh settings file) and an empty slot.
class EncoderChoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_encoder_status(program_.app());
    // Points the scan at a folder that does not exist, so the cards of the machine running the
    // tests play no part and the fingerprint under "auto" is just "auto|".
    program_.app().drm_root = temp_ / "no-drm";
  }
  void TearDown() override { clear_encoder_status(program_.app()); }

  // Reads the settings file itself, so the tests see what was really stored. A missing file, text
  // that is not JSON and an absent key all give no value; a key that is present must hold a
  // string.
  std::optional<std::string> Setting(const char* key) {
    const Result<std::string> text = read_file_bytes(temp_ / "settings.json");
    if (!text) return std::nullopt;
    const Result<Json> json = ParseJson(*text);
    if (!json || !json->contains(key)) return std::nullopt;
    return (*json)[key].get<std::string>();
  }

  // Must be declared before program_, which is built from its path and has to be destroyed before
  // the folder is removed.
  TempDir temp_;
  rb::testing::TestProgram program_{rb::testing::SystemTempAt(temp_.path())};
};

TEST_F(EncoderChoiceTest, SavedChoiceIsReusedOnlyWhenItStillApplies) {
  // What fresh tests find when a saved choice does not apply: nvenc fails to open, vaapi opens and
  // takes 1 s, and x264's 4 s exceed its 3 s limit. That is why the newly saved text has a null
  // cpu_ms.
  FakeRunners fake{{"vaapi"}, {{"vaapi", 1s}, {"cpu", 4s}}, {}, {}};
  struct Row {
    const char* name;
    std::string saved;
    bool reused;
    Encoder want;
    // Rebuilt from the saved label and times, but just when hardware_ms is there: the row with
    // cpu_ms 7 alone gets no benchmark.
    std::optional<EncoderBenchmark> benchmark;
  } rows[] = {
      {"matching", R"j({"fingerprint":"auto|","encoder":"nvenc-basic","hardware_label":"X","hardware_ms":5,"cpu_ms":null})j",
       true, Encoder::kNvencBasic, EncoderBenchmark{"X", 5, std::nullopt}},
      {"no benchmark without hardware_ms", R"j({"fingerprint":"auto|","encoder":"qsv","hardware_label":"X","cpu_ms":7})j",
       true, Encoder::kQsv, std::nullopt},
      {"array", R"j(["auto|","cpu",null,null,null])j", true, Encoder::kCpu, std::nullopt},
      {"old entry", R"j({"fingerprint":"auto|","encoder":"qsv-old"})j", false, Encoder::kVaapi, {}},
      {"unknown id", R"j({"fingerprint":"auto|","encoder":"x265"})j", false, Encoder::kVaapi, {}},
      {"id in capitals", R"j({"fingerprint":"auto|","encoder":"CPU"})j", false, Encoder::kVaapi, {}},
      {"other fingerprint", R"j({"fingerprint":"auto|Intel GPU","encoder":"cpu"})j", false, Encoder::kVaapi, {}},
      {"fingerprint with a blank", R"j({"fingerprint":"auto| ","encoder":"cpu"})j", false, Encoder::kVaapi, {}},
      {"repeated key", R"j({"fingerprint":"auto|","fingerprint":"auto|","encoder":"cpu"})j", false, Encoder::kVaapi, {}},
      {"trailing text", R"j({"fingerprint":"auto|","encoder":"cpu"}])j", false, Encoder::kVaapi, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Without this the decision cached by the row before would answer, and the saved text would
    // not be read.
    clear_encoder_status(program_.app());
    fake.log.clear();
    ASSERT_TRUE(program_.folders().write_setting_string("gpuChoice", row.saved).has_value());
    const EncoderDecision decision = *choose_encoder(program_.app(), false, fake.Runners());
    EXPECT_EQ(decision.encoder, row.want);
    // No test may run for a choice that is reused, and at least one must run for a choice that is
    // refused.
    EXPECT_EQ(fake.log.empty(), row.reused);
    if (row.reused) {
      // The saved text holds neither the tests nor the note, so a reused decision comes back
      // without them.
      EXPECT_TRUE(decision.tested.empty());
      EXPECT_EQ(decision.note, std::nullopt);
      EXPECT_EQ(decision.benchmark, row.benchmark);
      EXPECT_EQ(Setting("gpuChoice"), row.saved);  // not written again
    } else {
      // The refused text is replaced by the new result, so the next start can reuse that one.
      EXPECT_EQ(Setting("gpuChoice"),
                R"j({"fingerprint":"auto|","encoder":"vaapi","hardware_label":"VA-API","hardware_ms":1000,"cpu_ms":null})j");
    }
    // Both ways of reaching a decision fill the slot in the process.
    EXPECT_EQ(cached_encoder_decision(program_.app()), decision);
  }
}

TEST_F(EncoderChoiceTest, CacheThenRefresh) {
  // qsv and x264 both take 1 s, so the hardware is not below nine tenths of x264's time and the
  // CPU wins with a note. One choice logs seven lines: five opens up to qsv and two timings.
  FakeRunners fake{{"qsv"}, {{"qsv", 1s}, {"cpu", 1s}}, {}, {}};
  const EncoderDecision first = *choose_encoder(program_.app(), false, fake.Runners());
  EXPECT_EQ(first.encoder, Encoder::kCpu);
  const std::size_t runs = fake.log.size();
  EXPECT_EQ(*choose_encoder(program_.app(), false, fake.Runners()), first);
  EXPECT_EQ(fake.log.size(), runs);
  // A refresh passes over the slot and also the choice saved by the first call, so the same seven
  // tests run again and the log reaches 14 lines.
  EXPECT_EQ(*choose_encoder(program_.app(), true, fake.Runners()), first);
  EXPECT_EQ(fake.log.size(), 2 * runs);
  // The diagnostics report's fields stay readable.
  const std::optional<EncoderStatus> slot = cached_encoder_status(program_.app());
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(slot->label, "CPU (x264)");
  EXPECT_EQ(slot->codec, "libx264");
  EXPECT_EQ(slot->preference, "auto");
  EXPECT_EQ(slot->note, first.note);
}

// A render cancelled during the encoder tests: the test running is the last,
// the choice answers "cancelled", and nothing built on the cut-short test is
// saved or cached (a killed test is no failed encoder), so the next render
// tests afresh and keeps what it finds.
TEST_F(EncoderChoiceTest, CancelDuringTheTestsKeepsNothing) {
  struct Row {
    const char* name;
    std::string cancel_at;  // empty: cancelled before the choice
    // The whole log expected after the cancelled choice; its last line is the test that was cut
    // short.
    std::vector<std::string> ran;
  } rows[] = {
      {"before the choice", "", {}},
      {"during the first open test", "open nvenc", {"open nvenc"}},
      {"during a later open test", "open vaapi", {"open nvenc", "open nvenc-basic", "open vaapi"}},
      {"during the hardware timing", "time qsv",
       {"open nvenc", "open nvenc-basic", "open vaapi", "open vaapi-basic", "open qsv", "time qsv"}},
      {"during the x264 timing", "time cpu",
       {"open nvenc", "open nvenc-basic", "open vaapi", "open vaapi-basic", "open qsv", "time qsv",
        "time cpu"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    clear_encoder_status(program_.app());
    // The row before ended by saving a qsv choice with the same fingerprint. Left in place, it
    // would be reused and no test would run to be cancelled.
    ASSERT_TRUE(program_.folders().write_setting_string("gpuChoice", "").has_value());
    FakeRunners fake{{"qsv"}, {{"qsv", 1s}, {"cpu", 4s}}, {}, {}, row.cancel_at, CancelToken()};
    // This row names no test to cancel in, so the token is cancelled before the runners are made
    // and not even the first open test may start.
    if (row.cancel_at.empty()) fake.cancel.Cancel();
    const Result<EncoderDecision> cancelled = choose_encoder(program_.app(), false, fake.Runners());
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().message, "cancelled");
    EXPECT_EQ(fake.log, row.ran);
    EXPECT_EQ(cached_encoder_decision(program_.app()), std::nullopt);
    EXPECT_EQ(Setting("gpuChoice"), "");

    // The same encoders and times with a token of its own, so the only difference from the
    // cancelled choice is the cancelling.
    FakeRunners again{{"qsv"}, {{"qsv", 1s}, {"cpu", 4s}}, {}, {}, "", CancelToken()};
    const Result<EncoderDecision> chosen = choose_encoder(program_.app(), false, again.Runners());
    ASSERT_TRUE(chosen.has_value());
    // Had the cut-short test been taken for a failed one, a CPU choice could have been kept and
    // reused here instead of qsv.
    EXPECT_EQ(chosen->encoder, Encoder::kQsv);
    EXPECT_EQ(cached_encoder_decision(program_.app()), *chosen);
    EXPECT_EQ(Setting("gpuChoice"),
              R"j({"fingerprint":"auto|","encoder":"qsv","hardware_label":"Intel Quick Sync","hardware_ms":1000,"cpu_ms":null})j");
  }
}

// A stored preference is trimmed and then compared with case, and text that is not a known
// preference is read as "auto" instead of giving an error.
TEST_F(EncoderChoiceTest, PreferenceSettingIsTrimmedAndCheckedExactly) {
  struct Row {
    const char* stored;
    const char* want;
  } rows[] = {{" vaapi\n", "vaapi"}, {"VAAPI", "auto"}, {"", "auto"}, {"gpu", "auto"},
              {"cpu", "cpu"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.stored);
    ASSERT_TRUE(program_.folders().write_setting_string("gpuPreference", row.stored).has_value());
    EXPECT_EQ(read_gpu_preference(program_.folders()), row.want);
  }
}


// The encoder commands from outside, with the real ffmpeg and no GPU tree.
TEST_F(EncoderChoiceTest, SetPreferenceCpuRunsNoTestAndSavesTheChoice) {
  const Result<Json> answer =
      program_.Invoke("gpu_set_preference", Json{{"preference", "cpu"}});
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(WriteJsonCompact(*answer),
            R"j({"gpus":[],"preference":"cpu","encoder":"cpu","codec":"libx264","label":"CPU (x264)","hardware":false,"tested":[],"note":null,)j"
            R"j("options":[{"id":"auto","label":"Automatic"},{"id":"nvenc","label":"NVIDIA NVENC"},{"id":"vaapi","label":"VA-API"},{"id":"qsv","label":"Intel Quick Sync"},{"id":"cpu","label":"CPU (x264)"}],"benchmark":null})j");
  EXPECT_EQ(Setting("gpuPreference"), "cpu");
  // The fingerprint begins with the preference, so this choice stops matching as soon as the
  // preference goes back to "auto".
  EXPECT_EQ(Setting("gpuChoice"),
            R"j({"fingerprint":"cpu|","encoder":"cpu","hardware_label":null,"hardware_ms":null,"cpu_ms":null})j");
  // Without refresh the cached decision answers.
  EXPECT_EQ(program_.Invoke("gpu_status", Json{{"refresh", false}}), answer);
}

// The command is stricter than the reading of the stored setting: blanks around a known name are
// refused here, not trimmed. The check has to come before anything is written, so that the setting
// and the cached status both survive.
TEST_F(EncoderChoiceTest, RefusedPreferenceStoresNothing) {
  ASSERT_TRUE(program_.folders().write_setting_string("gpuPreference", "cpu").has_value());
  // Fills the slot, so that there is a cached status which a refused call could wrongly clear or
  // replace.
  ASSERT_TRUE(program_.Invoke("gpu_set_preference", Json{{"preference", "cpu"}}).has_value());
  const std::optional<EncoderStatus> cached = cached_encoder_status(program_.app());
  for (const char* text : {"Auto", " auto", "auto ", "gpu", ""}) {
    SCOPED_TRACE(text);
    const Result<Json> answer = program_.Invoke("gpu_set_preference", Json{{"preference", text}});
    ASSERT_FALSE(answer.has_value());
    // The message quotes the text as it was sent, with its blanks and capitals.
    EXPECT_EQ(answer.error().message, fmt::format("unknown GPU preference '{}'", text));
    EXPECT_EQ(Setting("gpuPreference"), "cpu");
    EXPECT_EQ(cached_encoder_status(program_.app()), cached);
  }
}

// The missing card folder just makes the scan come back empty, which puts all six entries up for
// trial. The result then rests on each open test failing, so this test expects a machine where
// none of these encoders opens.
TEST_F(EncoderChoiceTest, AutoRefreshTriesAllSixWithoutAGpu) {
  const Result<Json> answer = program_.Invoke("gpu_status", Json{{"refresh", true}});
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ((*answer)["tested"],
            Json::parse(R"j([{"id":"nvenc","label":"NVIDIA NVENC","ok":false},{"id":"nvenc-basic","label":"NVIDIA NVENC (basic)","ok":false},)j"
                        R"j({"id":"vaapi","label":"VA-API","ok":false},{"id":"vaapi-basic","label":"VA-API (basic)","ok":false},)j"
                        R"j({"id":"qsv","label":"Intel Quick Sync","ok":false},{"id":"qsv-basic","label":"Intel Quick Sync (basic)","ok":false}])j"));
  EXPECT_EQ((*answer)["note"], "No GPU encoder could be opened — rendering on the CPU.");
  EXPECT_EQ((*answer)["encoder"], "cpu");
  // A search that finds no hardware is saved like any other result, unlike a cancelled one, so the
  // six open tests are not repeated while the fingerprint stays the same and no refresh is asked
  // for.
  EXPECT_EQ(Setting("gpuChoice"),
            R"j({"fingerprint":"auto|","encoder":"cpu","hardware_label":null,"hardware_ms":null,"cpu_ms":null})j");
}

}  // namespace
}  // namespace rb
