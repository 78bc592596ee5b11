// Starts the real program under the test's X display with a temporary HOME
// and a page script (a flag only test builds accept) that talks to the back
// end over the real channel and writes what it saw through log_frontend. The
// script ends the program; the test then reads the log file.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

extern char** environ;

namespace rb {
namespace {

namespace fs = std::filesystem;
using ::rb::testing::ReadFile;
using ::rb::testing::TempDir;
using ::rb::testing::WriteFile;

constexpr auto kProgramTimeLimit = std::chrono::seconds(90);

// Exit status, or none when the time limit passed (the program is killed).
std::optional<int> RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& env,
                              const fs::path& output) {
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
  const auto deadline = std::chrono::steady_clock::now() + kProgramTimeLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return std::nullopt;
}

TEST(ProgramTest, PageTalksToTheBackEndOverTheRealChannel) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
  TempDir home;
  const fs::path data = home / ".local/share/app.reelbinder.desktop";
  const fs::path projects = data / "projects";
  WriteFile(projects / "p1" / "clip.bin", "0123456789");
  WriteFile(home / "outside" / "secret.txt", "secret");
  fs::create_symlink(home / "outside" / "secret.txt", projects / "p1" / "escape.txt");

  const std::string inside = (projects / "p1" / "clip.bin").string();
  const std::string dotdot = (projects / "p1" / ".." / ".." / ".." / "outside" / "secret.txt").string();
  const std::string link = (projects / "p1" / "escape.txt").string();
  const std::string script = R"JS(
    const api = window.__reelbinder;
    (async () => {
      const log = (line) =>
        api.invoke("log_frontend", { level: "info", message: "probe " + line }).catch(() => {});
      const settle = (promise) => promise.then((v) => JSON.stringify(v), (e) => "rejected " + JSON.stringify(e));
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
    })().finally(() => api.service("test|quit", {}));
  )JS";
  WriteFile(home / "probe.js", script);

  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (text.starts_with("HOME=") || text.starts_with("XDG_DATA_HOME=")) continue;
    env.push_back(text);
  }
  env.push_back("HOME=" + home.path().string());

  const fs::path output = home / "output.txt";
  std::optional<int> status = RunProgram(
      {std::string(RB_RUNTIME_DIR) + "/reelbinder", "--test-script=" + (home / "probe.js").string()}, env, output);
  ASSERT_TRUE(status.has_value()) << "the program did not quit in time\n" << ReadFile(output);
  EXPECT_EQ(*status, 0) << ReadFile(output);

  const std::string log = ReadFile(data / "logs" / "Reelbinder.log");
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
    EXPECT_NE(log.find(row.line_part), std::string::npos) << log << ReadFile(output);
  }
  EXPECT_EQ(log.find("Command graphic_frame not found"), std::string::npos) << log;
}

}  // namespace
}  // namespace rb
