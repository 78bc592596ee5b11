// Drives the real web view in this process: the page's bridge calls a fake
// command handler over the command scheme, and events travel back.
#include <gtk/gtk.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/app_description.h"
#include "shell/shell.h"
#include "support/test_program.h"

namespace rb {
namespace {

// `mu` guards `calls`: the handler appends under it, and the test takes it again before reading.
struct Recorded {
  std::mutex mu;
  std::vector<CommandCall> calls;
};

// Without the i/251 term the pattern would repeat every 256 bytes, and a lost or doubled block of
// that size would only show in the length. Byte 251 is (1757 + 1) & 255 = 222. The script computes
// the same formula, so change both together.
std::vector<std::uint8_t> PatternBytes(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 7 + i / 251) & 0xff);
  return bytes;
}

// The page awaits each call before making the next, which fixes the order of the recorded calls
// that the checks at the end index into.
TEST(WindowTest, CommandsAndEventsCrossTheBridge) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  constexpr std::size_t kBodySize = 3 * 1024 * 1024 + 17;
  // The page sends the same bytes the test expects: (i*7 + floor(i/251)) & 255.
  const std::string script = R"JS(
    (async () => {
      const api = window.__reelbinder;
      const size = )JS" + std::to_string(kBodySize) +
                             R"JS(;
      const bytes = new Uint8Array(size);
      for (let i = 0; i < size; i++) bytes[i] = (i * 7 + Math.floor(i / 251)) & 255;
      const answers = {};
      answers.raw = await api.invokeRaw("graphic_frame", bytes, {"X-Job": "job 1", "x-index": "42"});
      try { await api.invoke("no_such_command", {}); } catch (e) { answers.missing = e; }
      try { await api.invoke("failing", {}); } catch (e) { answers.failing = e; }
      const got = new Promise((resolve) => {
        const unlisten = api.listen("render://progress", (event) => { unlisten(); resolve(event.payload); });
      });
      await api.invoke("emit_soon", {});
      answers.event = await got;
      await api.invoke("report", answers);
      await api.service("test|quit", {});
    })();
  )JS";

  // The closing script tag, the quotes, the backslash and U+2028 would each be at risk if the
  // payload were pasted into script text unescaped.
  const Json tricky = {{"message", "</script><b>'\"\\ \u2028 done"}, {"value", 0.5}};
  // Declared before the shell, so it outlives the handler that holds a reference to it.
  Recorded recorded;
  ShellOptions options;
  options.extra_script = script;
  options.test_quit_service = true;
  // The handler is written before the shell exists, so it captures this pointer by reference; it
  // is filled in before Open() loads the page.
  Shell* shell_ptr = nullptr;
  options.invoke = [&](CommandCall call) {
    // Returning false reports the command as unknown, and the page then gets "Command
    // no_such_command not found". Such a call is not recorded.
    if (call.name == "no_such_command") return false;
    if (call.name == "failing") {
      call.responder.Answer(Fail("it failed: \"quoted\""));
    } else if (call.name == "emit_soon") {
      // Events may come from any thread.
      std::thread([&shell_ptr, tricky] { shell_ptr->events().Emit("render://progress", tricky); }).join();
      // Answered only after the emitting thread is joined. The page starts listening before it
      // calls emit_soon, so the event cannot pass before anyone hears it.
      call.responder.Answer(Json(nullptr));
    } else {
      call.responder.Answer(Json{{"seen", call.name}});
    }
    // The page itself also asks for app_info and library_info; those are not ours.
    if (call.name == "app_info" || call.name == "library_info") return true;
    // The call is moved away here, so its name and responder must be used before this point.
    std::lock_guard lock(recorded.mu);
    recorded.calls.push_back(std::move(call));
    return true;
  };
  rb::testing::TestContext context;
  Shell shell(BuildAppDescription(), std::move(options), &context.app());
  shell_ptr = &shell;
  shell.Open();
  // Ends the main loop with a failure if the script stalls before its quit call; otherwise
  // gtk_main would never return.
  const guint timeout = g_timeout_add_seconds(
      90, +[](gpointer) -> gboolean {
        ADD_FAILURE() << "the page did not finish in time";
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  g_source_remove(timeout);

  std::lock_guard lock(recorded.mu);
  // The four are graphic_frame, failing, emit_soon and report, in that order. The unknown command
  // and the page's own two calls were left out.
  ASSERT_EQ(recorded.calls.size(), 4u);
  const CommandCall& raw = recorded.calls[0];
  EXPECT_EQ(raw.name, "graphic_frame");
  ASSERT_TRUE(std::holds_alternative<RawBody>(raw.payload));
  EXPECT_TRUE(std::get<RawBody>(raw.payload) == PatternBytes(kBodySize));
  // The page sent "X-Job" but the lookup is exact and in lower case, so header names must arrive
  // lowered. The marker tells a missing header from an empty one.
  auto header = [&raw](std::string_view name) -> std::string {
    for (const auto& [key, value] : raw.headers) {
      if (key == name) return value;
    }
    return "<absent>";
  };
  EXPECT_EQ(header("x-job"), "job 1");
  EXPECT_EQ(header("x-index"), "42");

  // The page's own view of the earlier answers comes back as this call's payload, so the event
  // checked below has crossed the bridge in both directions.
  const CommandCall& report = recorded.calls[3];
  ASSERT_EQ(report.name, "report");
  const Json& answers = std::get<Json>(report.payload);
  EXPECT_EQ(answers["raw"], (Json{{"seen", "graphic_frame"}}));
  EXPECT_EQ(answers["missing"], "Command no_such_command not found");
  EXPECT_EQ(answers["failing"], "it failed: \"quoted\"");
  EXPECT_EQ(answers["event"], tricky);
}

}  // namespace
}  // namespace rb
