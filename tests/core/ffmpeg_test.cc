/*
 * Exercises the ffmpeg wrapper at three levels: functions that only turn text into text, runs of
 * the system's ffmpeg through a link in a companion folder, and runs of small bash scripts put in
 * its place. The fixture's tests make a real tone with run_ffmpeg and feed it back to
 * audio_duration_ms or run_ffmpeg, so a broken run shows before the probing is judged. The script
 * tests write an executable into a fresh folder, point an AppContext or a launch at it, and
 * compare the log, the streams and the outcome that come back. Some tests change the working
 * directory, which belongs to the whole process, so tests must not run in parallel threads.
 */
#include "core/ffmpeg.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <thread>
#include <limits>
#include <string>

#include "support/temp_dir.h"
#include "support/working_dir.h"

namespace rb {
namespace {

namespace fs = std::filesystem;
using rb::testing::ScopedWorkingDir;
using rb::testing::TempDir;
using rb::testing::WriteFile;

// Absolute, as the link made from it sits in a temporary folder and a relative target would be
// looked up from there. The tests on the fixture need an ffmpeg installed at this place.
constexpr const char* kSystemFfmpeg = "/usr/bin/ffmpeg";

// A companion folder holding a link to the system's ffmpeg.
class FfmpegTest : public ::testing::Test {
 protected:
  // create_symlink throws if the link can't be made but never looks at its target. With no ffmpeg
  // installed the link dangles, and it is the first run_ffmpeg that fails, not this constructor.
  FfmpegTest() {
    fs::create_symlink(kSystemFfmpeg, bin_ / "ffmpeg");
    companions_.companion_dir = bin_.path();
  }

  // A 1.5-second sine tone as a WAV file.
  fs::path MakeTone(const fs::path& path) {
    // lavfi's sine source generates the sound, so no audio file has to be kept beside the tests;
    // d=1.5 is what later probes expect back as 1'500 ms. EXPECT stands here because ASSERT
    // returns without a value and compiles only in void functions, so after a failed run the test
    // goes on with a path that may not exist. The message picks the log or the error, as only one
    // of the two can be read.
    auto run = run_ffmpeg(companions_, {"-f", "lavfi", "-i", "sine=d=1.5", path.string()});
    EXPECT_TRUE(run.has_value() && run->ok) << (run ? run->log : run.error().message);
    return path;
  }

  // Apart from files_, so what a test writes never lands beside the ffmpeg link.
  TempDir bin_;
  TempDir files_;
  AppContext companions_;
};

// The rows fix the reading rule. The first line that starts, after optional blanks, with
// "Duration:" decides; its text up to a comma is split at colons, and three parts are needed, each
// a number of its own. Hours count 3600 seconds and minutes 60, and the sum is rounded to whole
// milliseconds.
TEST(FfmpegLogTest, ParseDuration) {
  // The result is unsigned and 64 bits wide, so it can hold neither a negative length nor 1e300
  // hours. The rows expect the first to become 0 and the second this maximum, not a wrapped
  // number.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Row {
    const char* name;
    std::string log;
    // nullopt means that no length could be read, which a caller must be able to tell from a
    // length of 0: the row "zero" expects 0.
    std::optional<std::uint64_t> ms;
  };
  // Worked through: 00:01:23.45 is 60 + 23.45 seconds, so 83'450 ms; 0.5:0.5:0 is 1800 + 30
  // seconds, so 1'830'000 ms; 0.0005 seconds is half a millisecond and becomes 1. The no-break
  // space is a literal of its own because the D of "Duration" is a hex digit and would be taken
  // into the escape before it.
  const Row rows[] = {
      {"ffmpeg's line", "  Duration: 00:01:23.45, start: 0.000000, bitrate: 128 kb/s", 83'450},
      {"one hour", "Duration: 01:00:00.00, start: 0", 3'600'000},
      {"among other lines",
       "Input #0, wav, from 'a.wav':\r\n  Metadata:\r\n  Duration: 00:00:01.50, bitrate: 705 "
       "kb/s\r\n",
       1'500},
      {"no comma", "Duration: 00:00:02.25", 2'250},
      {"fractions anywhere", "Duration: 0.5:0.5:0", 1'830'000},
      {"third colon ignored", "Duration: 00:00:03:99, x", 3'000},
      {"half rounds away from zero", "Duration: 00:00:00.0005", 1},
      {"below half rounds down", "Duration: 00:00:00.0004", 0},
      {"zero", "Duration: 00:00:00.00", 0},
      {"negative becomes zero", "Duration: -1:00:00", 0},
      {"huge saturates", "Duration: 1e300:00:00", kMax},
      {"plus sign", "Duration: +00:00:01", 1'000},
      {"tab before", "\tDuration: 00:00:04.00,", 4'000},
      {"no-break space before", "\xC2\xA0" "Duration: 00:00:04.00", 4'000},
      {"not available", "Duration: N/A, start: 0", std::nullopt},
      {"two parts", "Duration: 01:23.45, start: 0", std::nullopt},
      {"empty seconds", "Duration: 00:00:, start: 0", std::nullopt},
      {"blank inside a part", "Duration: 00: 00:01", std::nullopt},
      {"only the first line is tried", "Duration: N/A\nDuration: 00:00:05.00", std::nullopt},
      {"case as written", "duration: 00:00:05.00", std::nullopt},
      {"not at the line start", "x Duration: 00:00:05.00", std::nullopt},
      {"no duration line", "file.txt: Invalid data found when processing input", std::nullopt},
      {"empty log", "", std::nullopt},
  };
  for (const Row& row : rows) {
    // Adds the row's name to a failure; the EXPECT below has the same line number for each row and
    // would not tell which one broke.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_ffmpeg_duration_ms(row.log), row.ms);
  }
}

// last_log_lines boils a log down to one line for a message: each line is trimmed, blank ones are
// dropped, and at most the last three are joined with a middle dot, written here as its UTF-8
// bytes C2 B7.
TEST(FfmpegLogTest, LastLines) {
  struct Row {
    const char* name;
    std::string log;
    std::string expected;
  };
  // In the last row the trimmed lines are 1, 2, 3, blank, 4, 5, blank. The blank between 3 and 4
  // takes none of the three places, so 3, 4 and 5 remain.
  const Row rows[] = {
      {"empty", "", ""},
      {"blank lines only", "\n  \r\n\t\n", ""},
      {"one line", "a: No such file or directory\n", "a: No such file or directory"},
      {"two lines", "first\nsecond", "first \xC2\xB7 second"},
      {"last three of five, trimmed", "1\n 2 \n3\r\n\n  4\n5  \n\n", "3 \xC2\xB7 4 \xC2\xB7 5"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(last_log_lines(row.log), row.expected);
  }
}

// With "file:" in front, ffmpeg takes the rest as a file name. Bare, "concat:x" would select a
// protocol and "-" would mean standard input. A relative name is also completed to an absolute
// one.
TEST(FfmpegLogTest, InputPath) {
  TempDir dir;
  ScopedWorkingDir cwd(dir.path());
  // Asked of the system after the change of folder instead of taken from dir: if a link lies on
  // the way to the temporary folder, the two can spell the same place differently.
  const std::string here = fs::current_path().string();
  struct Row {
    const char* name;
    fs::path path;
    std::string expected;
  };
  const Row rows[] = {
      {"absolute", "/music/a.wav", "file:/music/a.wav"},
      {"relative", "a.wav", "file:" + here + "/a.wav"},
      {"protocol-like name", "concat:x", "file:" + here + "/concat:x"},
      {"stdin-like name", "-", "file:" + here + "/-"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(FfmpegInputPath(row.path), row.expected);
  }
}

TEST_F(FfmpegTest, ProbesAToneAsItsLength) {
  const fs::path tone = MakeTone(files_ / "tone.wav");
  auto ms = audio_duration_ms(companions_, tone);
  // Stops the test here on a failed probe, as there would be no value to dereference below.
  ASSERT_TRUE(ms.has_value()) << ms.error().message;
  EXPECT_EQ(*ms, 1'500u);
}

// Each name but the last is a legal file name that ffmpeg would read as a protocol if it got it
// bare. The plain name is the control. Both forms are tried because only the relative one begins
// with the misleading text.
TEST_F(FfmpegTest, NamesThatLookLikeProtocolsAreLocalFiles) {
  const fs::path tone = MakeTone(files_ / "tone.wav");
  ScopedWorkingDir cwd(files_.path());
  // The subfile name is the most telling: read as a protocol, it asks for the bytes from 0 to 10
  // of a file called x, not for the whole tone.
  for (const char* name : {"concat:x", "http:foo", "subfile,,start,0,end,10,,:x", "plain.wav"}) {
    SCOPED_TRACE(name);
    // None of the names holds a slash, so each is a single file in files_. copy_file without
    // options throws when the target exists, so a name listed twice would fail here.
    fs::copy_file(tone, files_ / name);
    auto relative = audio_duration_ms(companions_, name);
    ASSERT_TRUE(relative.has_value()) << relative.error().message;
    EXPECT_EQ(*relative, 1'500u);
    auto absolute = audio_duration_ms(companions_, files_ / name);
    ASSERT_TRUE(absolute.has_value()) << absolute.error().message;
    EXPECT_EQ(*absolute, 1'500u);
  }
}

// The error is a fixed opening followed by ffmpeg's own complaint. ffmpeg quotes its input as it
// was handed over, which is why the expected texts hold "file:" and an absolute path, and why they
// depend on ffmpeg's wording.
TEST_F(FfmpegTest, UnreadableLengths) {
  WriteFile(files_ / "notes.txt", "hello, this is not audio\n");
  const std::string text = fs::absolute(files_ / "notes.txt").string();
  const std::string missing = fs::absolute(files_ / "missing.wav").string();
  struct Row {
    const char* name;
    fs::path path;
    std::string error;
  };
  const Row rows[] = {
      {"a text file", text,
       "could not read the length of that audio: file:" + text +
           ": Invalid data found when processing input"},
      {"no such file", missing,
       "could not read the length of that audio: file:" + missing + ": No such file or directory"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto ms = audio_duration_ms(companions_, row.path);
    ASSERT_FALSE(ms.has_value());
    EXPECT_EQ(ms.error().message, row.error);
  }
}

// Two answers are kept apart: has_value tells whether the program could be run, and ok whether it
// then succeeded. A failed conversion is therefore still a run with a log to read.
TEST_F(FfmpegTest, RunAnswersTheLogAndWhetherItSucceeded) {
  const fs::path tone = MakeTone(files_ / "tone.wav");
  // The null output decodes the input and throws the result away. Without any output ffmpeg exits
  // with a failure even for a readable input, and ok would be false.
  auto good = run_ffmpeg(companions_, {"-i", tone.string(), "-f", "null", "-"});
  ASSERT_TRUE(good.has_value()) << good.error().message;
  EXPECT_TRUE(good->ok);
  EXPECT_NE(good->log.find("Duration: 00:00:01.50"), std::string::npos) << good->log;

  // No output is named, which alone makes ffmpeg fail. The search of the log is what ties this
  // failure to the missing input.
  auto bad = run_ffmpeg(companions_, {"-i", (files_ / "missing.wav").string()});
  ASSERT_TRUE(bad.has_value()) << bad.error().message;
  EXPECT_FALSE(bad->ok);
  EXPECT_NE(bad->log.find("No such file or directory"), std::string::npos) << bad->log;
}

// Whether any process's command line holds `marker`.
bool ProcessWithArgumentRuns(const std::string& marker) {
  // Linux keeps the arguments of each process in /proc/<pid>/cmdline, with a NUL after each, so a
  // marker must lie within one argument to be found. Entries that are no process have no such
  // file; the stream then fails to open, reads as empty, and the search goes on. The same covers a
  // process that ends between listing and reading.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as the
    // declaration of a function.
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(marker) != std::string::npos) return true;
  }
  return false;
}

// A render of a long clip must stop as soon as the user cancels: the run
// answers "cancelled" at once and leaves no ffmpeg behind.
TEST_F(FfmpegTest, CancelEndsALongEncodeAtOnce) {
  // The process id keeps two test binaries that run side by side from finding each other's ffmpeg.
  // The marker travels as title metadata, where it shows on the command line without changing the
  // frames.
  const std::string marker = "cancel-marker-" + std::to_string(::getpid());
  const CancelToken cancel;
  // Written by the runner thread and read only after join, which orders the two accesses without a
  // lock. The outer optional tells a run that never answered from one that answered with an error.
  std::optional<Result<FfmpegRun>> run;
  // run_ffmpeg blocks until ffmpeg has ended, so it needs a thread of its own for the cancel to
  // come from outside. An hour at 25 frames a second is 90'000 frames, which keeps the encoder
  // busy well past the start.
  std::thread runner([&] {
    run = run_ffmpeg(companions_,
                     {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=3600",
                      "-metadata", "title=" + marker, "-c:v", "mpeg4", "-f", "null", "-"},
                     cancel);
  });
  // Until ffmpeg is under way, so the cancel meets a running encode.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Bounded, so an ffmpeg that never starts ends in the ASSERT below and not in an endless loop.
  while (!ProcessWithArgumentRuns("title=" + marker) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(ProcessWithArgumentRuns("title=" + marker));
  const auto cancelled_at = std::chrono::steady_clock::now();
  cancel.Cancel();
  runner.join();
  // The clock starts before Cancel and stops after join, so the 500 ms cover noticing the cancel,
  // ending ffmpeg and returning from the run.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::milliseconds(500));
  ASSERT_TRUE(run.has_value());
  // The line above asks the optional whether the thread stored an answer; this one asks the Result
  // inside it, which must be an error.
  ASSERT_FALSE(run->has_value());
  EXPECT_EQ(run->error().message, "cancelled");
  // Checked without any waiting: run_ffmpeg has to end its child before it answers, not some time
  // after.
  EXPECT_FALSE(ProcessWithArgumentRuns("title=" + marker));
}

// A stand-in ffmpeg in a companion folder of its own.
TEST(FfmpegRunnerTest, FakeFfmpeg) {
  struct Row {
    const char* name;
    std::string script;
    // The first row shows what run_ffmpeg does with these: -nostdin and -hide_banner go in front,
    // the caller's follow in order, and an argument with a blank or with nothing in it arrives as
    // one argument.
    std::vector<std::string> args;
    std::string log;
    // False for a non-zero exit and for an end by a signal alike; neither turns the Result itself
    // into an error.
    bool ok;
  };
  // The log is standard error alone: "out" in the first row goes to standard output and is not
  // expected. The byte FF is not valid UTF-8 and becomes U+FFFD, the bytes EF BF BD; the "b" after
  // it is a separate literal as it is a hex digit too. A mebibyte is more than a pipe holds by
  // default on Linux, so a runner that drained standard output first and standard error afterwards
  // would leave the last script blocked on its first write.
  const Row rows[] = {
      {"arguments in order, each whole",
       "for a in \"$@\"; do printf '<%s>' \"$a\" >&2; done; echo out",
       {"-i", "two words", ""},
       "<-nostdin><-hide_banner><-i><two words><>",
       true},
      {"a failing exit is not an error", "echo failed >&2; exit 1", {}, "failed\n", false},
      {"ended by a signal", "echo dying >&2; kill -9 $$", {}, "dying\n", false},
      {"invalid UTF-8 replaced",
       "printf 'a\\xffb' >&2",
       {},
       "a\xEF\xBF\xBD"
       "b",
       true},
      {"a mebibyte on each stream",
       "head -c 1048576 /dev/zero >&2; head -c 1048576 /dev/zero; exit 0",
       {},
       std::string(1024 * 1024, '\0'),
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir bin;
    // The #! line lets the kernel start the script as if it were ffmpeg. Written files are not
    // executable, so without the chmod that follows the start would fail with "Permission denied",
    // as NoUsableExecutable expects.
    WriteFile(bin / "ffmpeg", "#!/bin/bash\n" + row.script + "\n");
    ::chmod((bin / "ffmpeg").c_str(), 0755);
    AppContext companions;
    companions.companion_dir = bin.path();
    auto run = run_ffmpeg(companions, row.args);
    ASSERT_TRUE(run.has_value()) << run.error().message;
    EXPECT_EQ(run->log, row.log);
    EXPECT_EQ(run->ok, row.ok);
  }
}

// What the render asks of the launcher: the ffmpeg its encoder needs instead
// of the companion's, its frames streamed in, lines read as they come, a
// bounded standard output, a time limit and a lower priority.
TEST(FfmpegRunnerTest, LaunchOptionsTheRenderUses) {
  struct Row {
    const char* name;
    std::string script;
    std::function<void(FfmpegLaunch&)> configure;
    std::string stdout_lines;  // as the line callback saw them, each ending in '|' (not
                               // compared when the output was cut)
    std::string stderr_lines;
    // Size of the standard output handed back in the outcome: 4 for "a\nb\n", 100 where the limit
    // cut it, 0 where the script writes nothing there.
    std::size_t stdout_kept;
    bool over_limit;
    bool timed_out;
  };
  // A child starts with the niceness of its parent, so the expected figure builds on the test's
  // own. 19 is the highest Linux allows: from 17, adding 5 gives 19 and not 22.
  const int own_niceness = ::getpriority(PRIO_PROCESS, 0);
  // In the second row cat ends only when its input is closed, so "e1|e2|" can arrive only if the
  // launcher closes standard input once stdin_stream has returned.
  const Row rows[] = {
      {"the named program runs, not the companion's", "echo named >&2", [](FfmpegLaunch&) {}, "",
       "named|", 0, false, false},
      {"input streamed, lines as they come", "cat; echo e1 >&2; echo e2 >&2",
       [](FfmpegLaunch& launch) {
         launch.keep_stdout = true;
         launch.stdin_stream = [](const StdinWrite& write) {
           write("a\n");
           write("b\n");
         };
       },
       "a|b|", "e1|e2|", 4, false, false},
      {"standard output bounded", "head -c 100000 /dev/zero; sleep 30",
       [](FfmpegLaunch& launch) {
         // The script sends 100'000 bytes against a limit of 100, then sleeps. The outcome must
         // hold exactly the first 100, with the over-limit flag set and the timeout flag not.
         launch.keep_stdout = true;
         launch.stdout_limit = 100;
       },
       "", "", 100, true, false},
      {"a time limit ends it", "sleep 30",
       [](FfmpegLaunch& launch) { launch.time_limit = std::chrono::milliseconds(100); }, "", "", 0,
       false, true},
      {"niceness added to the program's own", "nice >&2",
       [](FfmpegLaunch& launch) { launch.niceness = 5; }, "",
       std::to_string(std::min(own_niceness + 5, 19)) + "|", 0, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir companion;  // empty: the launch names its own program
    TempDir bin;
    WriteFile(bin / "other-ffmpeg", "#!/bin/bash\n" + row.script + "\n");
    ::chmod((bin / "other-ffmpeg").c_str(), 0755);
    AppContext app;
    app.companion_dir = companion.path();
    std::string out_lines, err_lines;
    FfmpegLaunch launch;
    launch.program = bin / "other-ffmpeg";
    // The '|' makes the line ends visible: two lines run together, or a line feed left on a line,
    // would change the text. The line is copied, as a string_view does not own what it shows.
    launch.on_stdout_line = [&](std::string_view line) { out_lines.append(line).append("|"); };
    launch.on_stderr_line = [&](std::string_view line) { err_lines.append(line).append("|"); };
    // Comes after the program and the callbacks are set, so a row can change any part of the
    // launch.
    row.configure(launch);
    const auto started = std::chrono::steady_clock::now();
    Result<ProcessOutcome> outcome = launch_ffmpeg(app, std::move(launch));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    // The scripts that sleep do so for 30 seconds, so staying below 20 shows that the launcher
    // ended them and did not wait for them.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    if (!row.over_limit) {
      EXPECT_EQ(out_lines, row.stdout_lines);
    }
    EXPECT_EQ(outcome->stdout_text.size(), row.stdout_kept);
    EXPECT_EQ(err_lines, row.stderr_lines);
    EXPECT_EQ(outcome->stdout_over_limit, row.over_limit);
    EXPECT_EQ(outcome->timed_out, row.timed_out);
  }
}

// A child started and held, as the render holds it, ends when killed from
// another thread; a named program that can't start says so in the caller's
// words.
TEST(FfmpegRunnerTest, StartedChildAndStartFailures) {
  TempDir bin;
  WriteFile(bin / "other-ffmpeg", "#!/bin/bash\nsleep 30\n");
  ::chmod((bin / "other-ffmpeg").c_str(), 0755);
  AppContext app;
  app.companion_dir = bin.path();
  FfmpegLaunch launch;
  launch.program = bin / "other-ffmpeg";
  Result<std::shared_ptr<ChildProcess>> child = start_ffmpeg(app, std::move(launch));
  ASSERT_TRUE(child.has_value()) << child.error().message;
  // Kill may come before Wait is entered or while it blocks, depending on the scheduler; the child
  // has to end in both orders.
  std::thread killer([&] { (*child)->Kill(); });
  const ProcessOutcome outcome = (*child)->Wait();
  killer.join();
  // A process ended by a signal has no exit code, hence "None". Had the script slept to its end, a
  // code would stand here.
  EXPECT_EQ(outcome.StatusText(), "exit None");

  // start_failure supplies only the words before the colon; the rest is the system's text for
  // error 2, ENOENT.
  struct Row {
    const char* name;
    std::string_view start_failure;
    const char* error;
  } rows[] = {
      {"the runner's words", "failed to start ffmpeg",
       "failed to start ffmpeg: No such file or directory (os error 2)"},
      {"core's own", "failed to run ffmpeg", "failed to run ffmpeg: No such file or directory (os error 2)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FfmpegLaunch missing;
    missing.program = bin / "missing-ffmpeg";
    missing.start_failure = row.start_failure;
    // The launch is passed without a move, as the next line needs it again. Starting and launching
    // must report the same text.
    EXPECT_EQ(start_ffmpeg(app, missing).error().message, row.error);
    EXPECT_EQ(launch_ffmpeg(app, missing).error().message, row.error);
  }
}

// A companion folder without a usable ffmpeg is an error, with no falling back to the system's: on
// a machine that has ffmpeg installed, a search of the PATH would make the first row succeed.
TEST(FfmpegRunnerTest, NoUsableExecutable) {
  struct Row {
    const char* name;
    std::optional<std::string> file;  // the content of "ffmpeg"; none for no file
    std::string error;
  };
  const Row rows[] = {
      {"missing", std::nullopt, "failed to run ffmpeg: No such file or directory (os error 2)"},
      {"not executable", std::string("#!/bin/bash\n"),
       "failed to run ffmpeg: Permission denied (os error 13)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir bin;
    // Written without the chmod of the other tests, so the file is found but may not be run: error
    // 13, EACCES.
    if (row.file) WriteFile(bin / "ffmpeg", *row.file);
    AppContext companions;
    companions.companion_dir = bin.path();
    auto run = run_ffmpeg(companions, {"-version"});
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().message, row.error);
    // The audio path need not exist. The failure comes from starting ffmpeg, and its message
    // passes through as it is, without the "could not read the length" opening that
    // UnreadableLengths expects.
    auto ms = audio_duration_ms(companions, "/music/a.wav");
    ASSERT_FALSE(ms.has_value());
    EXPECT_EQ(ms.error().message, row.error);
  }
}

}  // namespace
}  // namespace rb
