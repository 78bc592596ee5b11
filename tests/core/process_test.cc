/*
 * Runs real child processes and checks what comes back: exit code or signal, collected output,
 * streamed lines, and how a run is cut short. RunProcess starts a child from ProcessOptions and
 * answers once the run is over, while ChildProcess::Start hands out a shared handle for tests that
 * kill, wait for or drop the child themselves. A program that cannot start is an error Result; a
 * non-zero code, a signal, a time limit or a cancel is an outcome. Callbacks in the options
 * capture local variables, which must live until the run ends. The tests rely on Linux, on
 * /bin/bash and on /proc.
 */
#include "core/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <algorithm>
#include <cstdio>
#include <mutex>

#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace rb {
namespace {

using rb::testing::TempDir;
using rb::testing::WriteFile;

// Far more than the 64 KiB a Linux pipe holds by default, so data of this size gets through only
// while both ends are at work.
constexpr std::size_t kMebibyte = 1024 * 1024;

// Writes an executable bash script and answers its path.
std::filesystem::path WriteScript(const TempDir& dir, const std::string& name,
                                  const std::string& body) {
  const auto path = dir / name;
  // The first line lets the script be started as a program in its own right, for which it also
  // needs the mode bits set next.
  WriteFile(path, "#!/bin/bash\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// The script is a single argument after -c, so bash alone interprets its quotes, pipes and
// redirections.
ProcessOptions Bash(std::string script) {
  ProcessOptions options;
  options.program = "/bin/bash";
  options.args = {"-c", std::move(script)};
  return options;
}

TEST(ProcessTest, ExitCodes) {
  // An exit status keeps eight bits, which makes 255 the highest. A non-zero code is still an
  // outcome with a value; only success() turns false.
  struct Row {
    const char* name;
    const char* script;
    int code;
    const char* status;
  };
  const Row rows[] = {
      {"zero", "exit 0", 0, "exit Some(0)"},
      {"one", "exit 1", 1, "exit Some(1)"},
      {"highest", "exit 255", 255, "exit Some(255)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto outcome = RunProcess(Bash(row.script));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(outcome->exit_code, row.code);
    EXPECT_FALSE(outcome->signal.has_value());
    EXPECT_EQ(outcome->success(), row.code == 0);
    EXPECT_EQ(outcome->StatusText(), row.status);
  }
}

TEST(ProcessTest, ProgramsThatCannotStart) {
  TempDir dir;
  WriteFile(dir / "not-executable", "#!/bin/bash\n");
  // Failing to start is told apart from a program that ran and failed: there is no outcome, just
  // the system's text with its error number. A folder gives 13, like a file without the execute
  // bit.
  struct Row {
    const char* name;
    std::filesystem::path program;
    std::string error;
  };
  const Row rows[] = {
      {"missing", dir / "absent", "No such file or directory (os error 2)"},
      {"not executable", dir / "not-executable", "Permission denied (os error 13)"},
      {"a folder", dir.path(), "Permission denied (os error 13)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProcessOptions options;
    options.program = row.program;
    auto outcome = RunProcess(std::move(options));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message, row.error);
  }
}

TEST(ProcessTest, FullPipesOnBothStreamsDoNotStall) {
  TempDir dir;
  // Standard error is filled first, so a reader that waits on standard output
  // alone would never see the end.
  const auto script = WriteScript(dir, "ffmpeg",
                                  "head -c 1048576 /dev/zero | tr '\\0' e >&2\n"
                                  "head -c 1048576 /dev/zero | tr '\\0' o\n"
                                  "exit 0");
  ProcessOptions options;
  options.program = script;
  auto outcome = RunProcess(std::move(options));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(outcome->exit_code, 0);
  // Comparing both megabytes in full shows that nothing was lost and that neither stream ran into
  // the other.
  EXPECT_EQ(outcome->stdout_text, std::string(kMebibyte, 'o'));
  EXPECT_EQ(outcome->stderr_text, std::string(kMebibyte, 'e'));
}

TEST(ProcessTest, StandardInput) {
  struct Row {
    const char* name;
    // Unset and empty input must both reach the child as an immediate end of file; otherwise cat
    // would go on waiting for data.
    std::optional<std::string> input;
    std::string expected;
  };
  const Row rows[] = {
      // Larger than a pipe holds: written while the echo is being read.
      {"large", std::string(kMebibyte, 'x'), std::string(kMebibyte, 'x')},
      {"small", std::string("hello"), "hello"},
      {"empty", std::string(), ""},
      {"none reads as empty", std::nullopt, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProcessOptions options;
    options.program = "/bin/cat";
    options.stdin_data = row.input;
    auto outcome = RunProcess(std::move(options));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(outcome->exit_code, 0);
    EXPECT_EQ(outcome->stdout_text, row.expected);
  }
}

TEST(ProcessTest, InputTheChildNeverReads) {
  // The shell closes its standard input before it exits, so the megabyte cannot all be written.
  // The broken pipe must neither fail the run nor end this program with SIGPIPE; the child's own
  // code 4 is the answer.
  auto options = Bash("exec 0<&-; exit 4");
  options.stdin_data = std::string(kMebibyte, 'x');
  auto outcome = RunProcess(std::move(options));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(outcome->exit_code, 4);
}

// Input made while it is sent: written in order from a thread of its own;
// a reader that stops part way (here within one large write) ends the
// writes, and the program survives the closed pipe.
TEST(ProcessTest, StreamedInput) {
  // The writer offers four pieces of 1 MiB. A reader that stops at 100000 bytes does so within the
  // first piece, so the writer must hear of it through a false answer.
  struct Row {
    const char* name;
    const char* script;
    std::size_t taken;  // bytes the child reads before it ends
    bool all_written;
  };
  const Row rows[] = {
      {"read to the end", "cat", 4 * kMebibyte, true},
      {"reader stops within a write", "head -c 100000", 100000, false},
      {"reader never reads", "exec 0<&-; exit 0", 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto options = Bash(row.script);
    bool all = true;
    int writes = 0;
    // The loop stops at the first write that answers false. These variables are changed on the
    // input thread and read without a lock after RunProcess returns, so that thread must be
    // finished by then.
    options.stdin_stream = [&](const StdinWrite& write) {
      for (int i = 0; i < 4 && all; ++i) {
        ++writes;
        all = write(std::string(kMebibyte, static_cast<char>('a' + i)));
      }
    };
    auto outcome = RunProcess(std::move(options));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(outcome->exit_code, 0);
    EXPECT_EQ(all, row.all_written);
    EXPECT_EQ(outcome->stdout_text.size(), row.taken);
    if (row.all_written) {
      EXPECT_EQ(writes, 4);
      // The fourth write is all 'd' ('a' + 3), so finding it in the last megabyte shows that the
      // pieces arrived in order.
      EXPECT_EQ(outcome->stdout_text.substr(3 * kMebibyte), std::string(kMebibyte, 'd'));
    }
  }
}

TEST(ProcessTest, LinesAreStreamed) {
  // A line arrives without its line feed and without a carriage return before it; empty lines
  // count, and so does a last line that was never ended. Each stream is compared by itself,
  // because the order between the two is not fixed.
  struct Row {
    const char* name;
    const char* script;
    std::vector<std::string> out;
    std::vector<std::string> err;
  };
  const Row rows[] = {
      {"both streams", "echo one; echo two >&2; echo three", {"one", "three"}, {"two"}},
      {"last line without line feed", "printf 'a\\nb'", {"a", "b"}, {}},
      {"carriage returns", "printf 'a\\r\\nb\\r\\n'", {"a", "b"}, {}},
      {"empty lines kept", "printf '\\n\\nc\\n'", {"", "", "c"}, {}},
      {"nothing", "true", {}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> out;
    std::vector<std::string> err;
    auto options = Bash(row.script);
    // Each line is copied into the vector, since a string_view does not own its text.
    options.on_stdout_line = [&](std::string_view line) { out.emplace_back(line); };
    options.on_stderr_line = [&](std::string_view line) { err.emplace_back(line); };
    auto outcome = RunProcess(std::move(options));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(out, row.out);
    EXPECT_EQ(err, row.err);
  }
}

TEST(ProcessTest, StreamsNotKeptAreStillStreamed) {
  std::vector<std::string> err;
  auto options = Bash("echo out; echo err >&2");
  // These switches empty the collected text of the outcome but must not silence the line
  // callbacks.
  options.keep_stdout = false;
  options.keep_stderr = false;
  options.on_stderr_line = [&](std::string_view line) { err.emplace_back(line); };
  auto outcome = RunProcess(std::move(options));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(outcome->stdout_text, "");
  EXPECT_EQ(outcome->stderr_text, "");
  EXPECT_EQ(err, std::vector<std::string>{"err"});
}

TEST(ProcessTest, KilledFromAnotherThread) {
  ProcessOptions options;
  options.program = "/bin/sleep";
  options.args = {"60"};
  auto child = ChildProcess::Start(std::move(options));
  ASSERT_TRUE(child.has_value()) << child.error().message;
  // The capture copies the shared pointer, so the child object stays alive whichever thread
  // finishes first. The kill may come before or after Wait begins, and both orders must work.
  std::thread killer([child = *child] { child->Kill(); });
  const ProcessOutcome outcome = (*child)->Wait();
  killer.join();
  // A child ended by a signal has no exit code. A kill by hand sets neither timed_out nor
  // cancelled, so a caller can tell the three causes apart.
  EXPECT_FALSE(outcome.exit_code.has_value());
  EXPECT_EQ(outcome.signal, SIGKILL);
  EXPECT_EQ(outcome.StatusText(), "exit None");
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_FALSE(outcome.cancelled);
  // Once reaped, a kill reaches nobody.
  (*child)->Kill();
}

// A child asked to yield runs that much nicer than the program; none asked
// runs at the program's own niceness.
TEST(ProcessTest, Niceness) {
  // The tests may themselves run at a raised niceness, so the expected value is counted from it.
  const int own = ::getpriority(PRIO_PROCESS, 0);
  for (int niceness : {0, 5}) {
    SCOPED_TRACE(niceness);
    // Field 19 of this file is the niceness. cut reads its own entry, having inherited the value
    // from bash, and its name holds no blank that would shift the fields.
    ProcessOptions options = Bash("cut -d' ' -f19 /proc/self/stat");
    options.niceness = niceness;
    auto outcome = RunProcess(std::move(options));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    // Linux stops at 19: a program already at 16 that asks for 5 more gives 19, not 21.
    EXPECT_EQ(outcome->stdout_text, std::to_string(std::min(own + niceness, 19)) + "\n");
  }
}

TEST(ProcessTest, TimeLimitKills) {
  ProcessOptions options;
  options.program = "/bin/sleep";
  options.args = {"60"};
  // The child would sleep for a minute, so the limit has to end it. The Result still holds an
  // outcome: timed_out says why the child ended, signal says how.
  options.time_limit = std::chrono::milliseconds(100);
  auto outcome = RunProcess(std::move(options));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_TRUE(outcome->timed_out);
  EXPECT_EQ(outcome->signal, SIGKILL);
  EXPECT_FALSE(outcome->success());
}

TEST(ProcessTest, TimeLimitNotReached) {
  auto options = Bash("echo done");
  // A limit that is not reached must leave no mark, and the run has to end with the child instead
  // of waiting the limit out.
  options.time_limit = std::chrono::minutes(5);
  auto outcome = RunProcess(std::move(options));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_FALSE(outcome->timed_out);
  EXPECT_EQ(outcome->exit_code, 0);
  EXPECT_EQ(outcome->stdout_text, "done\n");
}

TEST(ProcessTest, CancelKills) {
  struct Row {
    const char* name;
    bool cancel_before_start;
  };
  const Row rows[] = {{"while running", false}, {"before waiting", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CancelToken cancel;
    // With the token already set, the run still answers an outcome, cancelled and killed, and not
    // an error.
    if (row.cancel_before_start) cancel.Cancel();
    // exec puts sleep in the place of the shell, so the kill hits the sleeper itself and leaves no
    // process behind.
    auto options = Bash("echo ready; exec sleep 60");
    // The options get a copy of the token. Copies share one state, so cancelling the local one
    // from the callback below reaches the run.
    options.cancel = cancel;
    // Cancelled once the child is known to run.
    options.on_stdout_line = [&](std::string_view) { cancel.Cancel(); };
    auto outcome = RunProcess(std::move(options));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_TRUE(outcome->cancelled);
    EXPECT_EQ(outcome->signal, SIGKILL);
  }
}

TEST(ProcessTest, ChildEndsWhileDescendantHoldsPipes) {
  // The grandchild keeps both pipes open for a minute; the run ends with the child.
  auto outcome = RunProcess(Bash("sleep 60 & echo $!; exit 3"));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(outcome->exit_code, 3);
  // What the child printed before it exited must be in the outcome although the pipe never came to
  // its end. Here it is the id of the sleeper, which the test needs to stop it.
  const pid_t grandchild = std::stoi(outcome->stdout_text);
  EXPECT_GT(grandchild, 0);
  ::kill(grandchild, SIGKILL);
}

TEST(ProcessTest, WorkingFolder) {
  TempDir dir;
  // -P prints the path with links resolved, so the expected side goes through canonical; a temp
  // folder reached by a link would differ otherwise.
  auto options = Bash("pwd -P");
  options.working_dir = dir.path();
  auto outcome = RunProcess(std::move(options));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(outcome->stdout_text, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(ProcessTest, ChildInheritsNoStrayDescriptors) {
  // Opened without close-on-exec, as code elsewhere in the program might.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  // An inherited descriptor keeps its number, so it is enough to look for that number among those
  // of the shell, whose id is $$.
  auto outcome = RunProcess(Bash("if [ -e /proc/$$/fd/" + std::to_string(stray) +
                                 " ]; then echo leaked; else echo clean; fi"));
  ::close(stray);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(outcome->stdout_text, "clean\n");
}

TEST(ProcessTest, ArgumentsReachTheChildUnchanged) {
  ProcessOptions options;
  options.program = "/usr/bin/printf";
  // printf repeats its format for each argument, so the brackets show where one ends. The
  // unexpanded $HOME and the kept quotes show that no shell came between, and the bare [] that the
  // empty argument was passed on.
  options.args = {"[%s]", "two words", "$HOME", "'quoted'", "", "a;b|c"};
  auto outcome = RunProcess(std::move(options));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(outcome->stdout_text, "[two words][$HOME]['quoted'][][a;b|c]");
}

TEST(ProcessTest, DroppedChildIsKilled) {
  ProcessOptions options;
  options.program = "/bin/sleep";
  options.args = {"60"};
  auto child = ChildProcess::Start(std::move(options));
  ASSERT_TRUE(child.has_value()) << child.error().message;
  // Read while the handle still exists; the check below needs the id after it is gone.
  const pid_t pid = (*child)->pid();
  // Drops the last reference. The child must be killed and reaped before this returns, because the
  // check follows at once.
  child->reset();
  // Reaped: the id no longer names a child of ours.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

TEST(ProcessTest, ChildOutlivesTheThreadThatStartedIt) {
  // Pool threads end when idle; a child one of them started must go on.
  std::shared_ptr<ChildProcess> child;
  std::thread starter([&] {
    // Linux can bind a child's death signal to the thread that started it, and such a signal would
    // arrive when that thread ends. The half second keeps the child running past the join, so it
    // would show up as a signal in the outcome.
    auto started = ChildProcess::Start(Bash("sleep 0.5; echo alive"));
    ASSERT_TRUE(started.has_value()) << started.error().message;
    child = *started;
  });
  starter.join();
  // An ASSERT inside the lambda leaves just the lambda, so a failed start has to be caught here
  // before the pointer is used.
  ASSERT_NE(child, nullptr);
  const ProcessOutcome outcome = child->Wait();
  EXPECT_EQ(outcome.signal, std::nullopt);
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.stdout_text, "alive\n");
}

// Run only by the test below, as a program of its own: starts a sleeper from a
// thread that then ends, tells its id and waits to be killed.
TEST(ProcessTest, DISABLED_HelperStartsASleeperAndWaits) {
  std::shared_ptr<ChildProcess> child;
  std::thread([&] {
    auto options = Bash("exec sleep 60");
    child = *ChildProcess::Start(std::move(options));
  }).join();
  // Printed after the join, so whoever reads the id knows that the starting thread has already
  // ended.
  std::printf("sleeper %d\n", child->pid());
  // Standard output is a pipe here and therefore buffered; without the flush the line would stay
  // in memory while Wait blocks.
  std::fflush(stdout);
  child->Wait();
}

TEST(ProcessTest, ChildrenDieWithTheProgramKilledOutright) {
  ProcessOptions options;
  // The test program starts itself again, with the filter narrowed to the helper. Its DISABLED_
  // name keeps the helper out of normal runs, hence the second flag.
  options.args = {"--gtest_filter=ProcessTest.DISABLED_HelperStartsASleeperAndWaits",
                  "--gtest_also_run_disabled_tests"};
  std::mutex mu;
  std::condition_variable told;
  pid_t sleeper = -1;
  options.on_stdout_line = [&](std::string_view line) {
    // The test framework prints its own lines to the same stream; they are skipped. The prefix is
    // 8 characters long, so the id starts at index 8.
    if (!line.starts_with("sleeper ")) return;
    std::lock_guard lock(mu);
    sleeper = std::stoi(std::string(line.substr(8)));
    told.notify_all();
  };
  // A last resort that ends the helper, and with it the waiting thread, if nothing else does.
  options.time_limit = std::chrono::seconds(60);
  options.program = std::filesystem::read_symlink("/proc/self/exe");
  auto helper = ChildProcess::Start(std::move(options));
  ASSERT_TRUE(helper.has_value()) << helper.error().message;
  // Wait blocks until the helper ends, so it runs beside the steps below, which need the helper
  // alive.
  std::thread waiter([&] { (*helper)->Wait(); });
  int pidfd = -1;
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(told.wait_for(lock, std::chrono::seconds(30), [&] { return sleeper > 0; }));
    // The sleeper is a child of the helper, not of this process, so waitpid cannot watch it. A
    // pidfd can, and it goes on meaning this very process even if the id is used again. It is
    // opened before the kill, while the sleeper still runs.
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, sleeper, 0));
  }
  ASSERT_GE(pidfd, 0);
  (*helper)->Kill();  // SIGKILL: the helper runs no code of its own on the way out
  waiter.join();
  // A pidfd turns readable when its process ends, so poll answers 1 on the sleeper's death and 0
  // after ten seconds without it.
  pollfd ended{pidfd, POLLIN, 0};
  const int ready = ::poll(&ended, 1, 10'000);
  ::close(pidfd);
  EXPECT_EQ(ready, 1) << "the sleeper outlived the program that started it";
  if (ready != 1) ::kill(sleeper, SIGKILL);
}

TEST(ProcessTest, CompanionFolder) {
  // The answer is the program's own folder, unless that folder is named deps, in which case it is
  // the one above. A deps higher up in the path changes nothing.
  struct Row {
    const char* name;
    std::filesystem::path exe;
    std::filesystem::path dir;
  };
  const Row rows[] = {
      {"beside the program", "/opt/reelbinder/reelbinder", "/opt/reelbinder"},
      {"deps folder", "/opt/build/deps/reelbinder", "/opt/build"},
      {"deps only as the folder's name", "/opt/deps/bin/reelbinder", "/opt/deps/bin"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(CompanionDirOf(row.exe), row.dir);
  }
  // With an empty first argument the path is built from the folder of the running program, here
  // that of the test binary.
  auto ffmpeg = CompanionExecutable({}, "ffmpeg");
  ASSERT_TRUE(ffmpeg.has_value());
  EXPECT_EQ(*ffmpeg, std::filesystem::read_symlink("/proc/self/exe").parent_path() / "ffmpeg");
}

}  // namespace
}  // namespace rb
