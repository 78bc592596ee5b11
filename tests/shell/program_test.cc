// Starts the real program under the test's X display with a temporary HOME
// and a page script (a flag only test builds accept) that talks to the back
// end over the real channel and writes what it saw through log_frontend. The
// script ends the program; the test then reads the log file. The program
// gets a temporary HOME and TMPDIR of its own, so its settings, log and render
// workspace never meet another test's.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "support/render_job.h"
#include "support/temp_dir.h"

extern char** environ;

namespace rb {
namespace {

namespace fs = std::filesystem;
using ::rb::testing::ReadFile;
using ::rb::testing::TempDir;
using ::rb::testing::WriteFile;

// The program may take as long as it needs on a loaded machine, as long as it
// keeps working: it is stopped only after kLongestStall in which it used less
// than kWorkDone of processor time (it and every process it started
// together) and wrote nothing to its log or output. At rest it uses about 1 %
// of a processor, well under kWorkDone in kLongestStall.
constexpr auto kLongestStall = std::chrono::seconds(60);
constexpr auto kWorkDone = std::chrono::seconds(1);

// The processor time of `root` and of every process below it, those already
// waited for included, in clock ticks.
std::uint64_t TreeTicks(pid_t root) {
  std::map<pid_t, pid_t> parents;
  std::map<pid_t, std::uint64_t> ticks;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFile(entry.path() / "stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: state, parent, ... utime (14th), stime, cutime, cstime.
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long parent = 0;
    fields >> state >> parent;
    std::string skipped;
    for (int i = 5; i < 14 && fields >> skipped; ++i) {
    }
    std::uint64_t own = 0;
    std::uint64_t total = 0;
    for (int i = 0; i < 4 && fields >> own; ++i) total += own;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    parents[pid] = static_cast<pid_t>(parent);
    ticks[pid] = total;
  }
  std::uint64_t sum = 0;
  for (const auto& [pid, used] : ticks) {
    for (pid_t at = pid; at > 1;) {
      if (at == root) {
        sum += used;
        break;
      }
      const auto up = parents.find(at);
      if (up == parents.end()) break;
      at = up->second;
    }
  }
  return sum;
}

std::uintmax_t SizeOf(const fs::path& path) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  return error ? 0 : size;
}

// Exit status, or none when the program stopped making progress (it is then
// killed). Its log and `output` growing count as progress too.
std::optional<int> RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& env,
                              const fs::path& output, const fs::path& log) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    FILE* out = std::fopen(output.c_str(), "w");
    if (out != nullptr) {
      dup2(fileno(out), STDOUT_FILENO);
      dup2(fileno(out), STDERR_FILENO);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  const std::uint64_t work_ticks =
      static_cast<std::uint64_t>(kWorkDone.count() * ::sysconf(_SC_CLK_TCK));
  std::uint64_t ticks_seen = 0;
  std::uintmax_t written_seen = 0;
  auto last_progress = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - last_progress < kLongestStall) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const std::uint64_t ticks = TreeTicks(pid);
    const std::uintmax_t written = SizeOf(output) + SizeOf(log);
    if (ticks >= ticks_seen + work_ticks || written != written_seen) {
      ticks_seen = ticks;
      written_seen = written;
      last_progress = std::chrono::steady_clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return std::nullopt;
}

class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest() : data_(home_ / ".local/share/app.reelbinder.desktop") {}

  // Runs the program with a page script that runs `steps` (the body of an
  // async function that may use `api`, `log(line)` and `settle(promise)`)
  // and then ends the program; `log` gets the program's log file.
  void RunPage(const std::string& steps, std::string* log) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
    // A block of its own, so that nothing here meets the page's own names.
    WriteFile(home_ / "probe.js", R"JS({
      const api = window.__reelbinder;
      const log = (line) =>
        api.invoke("log_frontend", { level: "info", message: "probe " + line }).catch(() => {});
      const settle = (promise) => promise.then((v) => JSON.stringify(v), (e) => "rejected " + JSON.stringify(e));
      (async () => {)JS" + steps + R"JS(})()
        .catch((error) => log("fault " + error))
        .finally(() => api.service("test|quit", {}));
    })JS");
    fs::create_directories(home_ / "tmp");
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      if (text.starts_with("HOME=") || text.starts_with("XDG_DATA_HOME=") ||
          text.starts_with("TMPDIR=")) {
        continue;
      }
      env.push_back(text);
    }
    env.push_back("HOME=" + home_.path().string());
    env.push_back("TMPDIR=" + (home_ / "tmp").string());

    std::optional<int> status = RunProgram({std::string(RB_RUNTIME_DIR) + "/reelbinder",
                                            "--test-script=" + (home_ / "probe.js").string()},
                                           env, Output(), data_ / "logs" / "Reelbinder.log");
    ASSERT_TRUE(status.has_value())
        << "the program stopped making progress before it quit\n"
        << ReadFile(data_ / "logs" / "Reelbinder.log") << ReadFile(Output());
    EXPECT_EQ(*status, 0) << ReadFile(Output());
    *log = ReadFile(data_ / "logs" / "Reelbinder.log");
  }

  // What the program wrote on its standard output and error.
  fs::path Output() const { return home_ / "output.txt"; }

  TempDir home_;
  fs::path data_;
};

TEST_F(ProgramTest, PageTalksToTheBackEndOverTheRealChannel) {
  const fs::path projects = data_ / "projects";
  WriteFile(projects / "p1" / "clip.bin", "0123456789");
  WriteFile(home_ / "outside" / "secret.txt", "secret");
  fs::create_symlink(home_ / "outside" / "secret.txt", projects / "p1" / "escape.txt");

  const std::string inside = (projects / "p1" / "clip.bin").string();
  const std::string dotdot = (projects / "p1" / ".." / ".." / ".." / "outside" / "secret.txt").string();
  const std::string link = (projects / "p1" / "escape.txt").string();
  const std::string steps = R"JS(
      async function get(path, range) {
        try {
          const response = await fetch(api.assetUrl(path), range ? { headers: { Range: range } } : {});
          const body = response.ok ? await response.text() : "";
          return [response.status, response.headers.get("Content-Range") || "-", body].join(" ");
        } catch (error) {
          return "failed " + error;
        }
      }
      await log("app_info " + await settle(api.invoke("app_info")));
      const frame = new Uint8Array([137, 80, 78, 71, 13, 10, 26, 10]);
      await log("raw " + await settle(api.invokeRaw("graphic_frame", frame, { "x-job": "probe", "x-index": "0" })));
      await log("inside " + await get(")JS" + inside + R"JS("));
      await log("range " + await get(")JS" + inside + R"JS(", "bytes=2-5"));
      await log("dotdot " + await get(")JS" + dotdot + R"JS("));
      await log("symlink " + await get(")JS" + link + R"JS("));
  )JS";
  std::string log;
  ASSERT_NO_FATAL_FAILURE(RunPage(steps, &log));
  if (IsSkipped()) return;

  struct Row {
    std::string name;
    std::string line_part;
  };
  const Row rows[] = {
      {"app_info answered over the channel",
       "[webview][INFO] probe app_info {\"name\":\"Reelbinder\",\"version\":\"4.5.0\",\"platform\":\"Linux ("},
      {"a raw-body call reaches its command", "[webview][INFO] probe raw "},
      {"an asset inside the library grant", "[webview][INFO] probe inside 200 - 0123456789\n"},
      {"a byte range", "[webview][INFO] probe range 206 bytes 2-5/10 2345\n"},
      {"dot-dot out of the grant", "[webview][INFO] probe dotdot 403 - \n"},
      {"a symbolic link out of the grant", "[webview][INFO] probe symlink 403 - \n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_NE(log.find(row.line_part), std::string::npos) << log << ReadFile(Output());
  }
  EXPECT_EQ(log.find("Command graphic_frame not found"), std::string::npos) << log;
  EXPECT_EQ(log.find("probe fault"), std::string::npos) << log;
}

// The text the page logged after "probe {name} ", up to the end of its line.
std::optional<std::string> Probe(const std::string& log, const std::string& name) {
  const std::string marker = "[webview][INFO] probe " + name + " ";
  const std::size_t at = log.find(marker);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t from = at + marker.size();
  return log.substr(from, log.find('\n', from) - from);
}

// The page starts a short render and follows its progress to the end, then
// starts a long one and stops it from the page while it runs.
TEST_F(ProgramTest, PageRendersAndCancelsOverTheRealChannel) {
  const fs::path videos = home_ / "videos";
  fs::create_directories(videos);
  const fs::path short_out = videos / "short.mp4";
  const fs::path long_out = videos / "long.mp4";
  const Json short_job = rb::testing::ColourRenderJob(short_out, 64, 36, {500, 500});
  // Long enough that the page's cancel always lands inside the scene pass.
  const Json long_job = rb::testing::ColourRenderJob(long_out, 320, 180, {100000, 100000, 100000, 100000});
  const std::string steps = R"JS(
      let seen = [];
      let waiter = null;
      api.listen("render://progress", (event) => {
        seen.push(event.payload);
        if (waiter) waiter(event.payload);
      });
      // The first progress (already seen or still to come) that passes `test`.
      // No clock of its own: a render that never gets there leaves the program
      // idle, and the test stops an idle program.
      const waitFor = (test) => new Promise((resolve) => {
        const found = seen.find(test);
        if (found) return resolve(found);
        waiter = (payload) => {
          if (!test(payload)) return;
          waiter = null;
          resolve(payload);
        };
      });
      async function size(path) {
        try {
          const response = await fetch(api.assetUrl(path));
          return response.status + " " + (await response.arrayBuffer()).byteLength;
        } catch (error) {
          return "failed " + error;
        }
      }

      await log("short " + await settle(api.invoke("render_video", { req: )JS" +
                             short_job.dump() + R"JS( })));
      // The answer and the last events travel apart; the events may come after it.
      await waitFor((p) => p.message === "Done");
      await log("progress " + JSON.stringify(seen));
      await log("asset " + await size()JS" +
                             Json(short_out.string()).dump() + R"JS());

      seen = [];
      const rendering = settle(api.invoke("render_video", { req: )JS" +
                             long_job.dump() + R"JS( }));
      const running = await waitFor((p) => p.phase === "scenes" && p.value > 0.01);
      await log("running " + JSON.stringify(running));
      await log("cancel " + await settle(api.invoke("render_cancel")));
      await log("long " + await rendering);
      // A stopped render ends with its answer, never with "Done".
      await log("after " + JSON.stringify(seen.filter((p) => p.message === "Done")));
  )JS";
  std::string log;
  ASSERT_NO_FATAL_FAILURE(RunPage(steps, &log));
  if (IsSkipped()) return;
  const std::string context = log + ReadFile(Output());

  // The short render: answered with its path, its progress rising to "Done" at 1.
  EXPECT_EQ(Probe(log, "short"), Json(short_out.string()).dump()) << context;
  const std::optional<std::string> progress_text = Probe(log, "progress");
  ASSERT_TRUE(progress_text.has_value()) << context;
  const Result<Json> progress = ParseJson(*progress_text);
  ASSERT_TRUE(progress.has_value() && progress->is_array() && !progress->empty()) << *progress_text;
  EXPECT_EQ(
      progress->front(),
      *ParseJson(R"({"phase":"prepare","value":0,"message":"Checking your files…","detail":""})"));
  EXPECT_EQ(progress->back(),
            *ParseJson(R"({"phase":"audio","value":1.0,"message":"Done","detail":""})"));
  double previous = 0;
  bool between = false;
  for (std::size_t i = 0; i < progress->size(); ++i) {
    SCOPED_TRACE(i);
    const double value = (*progress)[i].at("value").get<double>();
    EXPECT_GE(value, previous) << *progress_text;
    EXPECT_LE(value, 1.0);
    between = between || (value > 0 && value < 1);
    previous = value;
  }
  EXPECT_TRUE(between) << *progress_text;
  std::error_code error;
  EXPECT_GT(fs::file_size(short_out, error), 0u) << error.message();
  // The finished video is granted to the page.
  EXPECT_EQ(Probe(log, "asset"), "200 " + std::to_string(fs::file_size(short_out, error)))
      << context;

  // The long render: stopped while its scenes ran, answered "cancelled", nothing written.
  EXPECT_NE(Probe(log, "running").value_or("null"), "null") << context;
  EXPECT_EQ(Probe(log, "cancel"), "null") << context;
  EXPECT_EQ(Probe(log, "long"), "rejected \"cancelled\"") << context;
  EXPECT_EQ(Probe(log, "after"), "[]") << context;
  EXPECT_FALSE(fs::exists(long_out));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(videos)) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"short.mp4"});
  EXPECT_EQ(Probe(log, "fault"), std::nullopt) << context;
}

}  // namespace
}  // namespace rb
