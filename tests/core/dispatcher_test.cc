/*
 * Tests how a command call travels through the dispatcher: its name is matched to a table row, its
 * arguments are checked against that row, the handler runs inline or as a task, and the answer
 * comes back through a responder. The tests share one table and one context, so they bind handlers
 * through ScopedBinding, which restores the row at the end of its scope. InvokeInTable suits calls
 * with a JSON payload where only the answer matters; tests that need the responder, a raw body or
 * the return value build a CommandCall and pass it to Dispatch. The last tests cover the pool and
 * RunBlocking directly.
 */
#include "core/dispatcher.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/pool.h"
#include "support/invoke.h"

namespace rb {
namespace {

// This file's own table, with no handler bound but those the tests bind, and
// a context that dispatches against it.
CommandTable& Table() {
  // Built on first use and kept until the process ends, so a binding left behind by one test would
  // be seen by the next.
  static CommandTable table;
  return table;
}
// The context is made once and points at Table(). Calls carry only its address, so it must outlive
// any task still running, which a static does.
AppContext* App() {
  static AppContext app = [] {
    AppContext made;
    made.commands = &Table();
    return made;
  }();
  return &app;
}

// The last parameter is unnamed and ignored: whatever a caller passes, the call runs against
// App().
Result<Json> InvokeInTable(std::string_view name, Json args, AppContext*) {
  return testing::InvokeCommand(name, std::move(args), App());
}

// Overwrites the call's context, so callers need not set one. False means that no row has this
// name, and then the responder is not called.
bool Dispatch(CommandCall call) {
  call.app = App();
  return rb::InvokeHandler(std::move(call));
}

// Binds a handler to a row for one test and puts the row's handler back.
class ScopedBinding {
 public:
  // The name must belong to a row, as the result of Find is used without a check. The old handler
  // is saved in the initializer list, before Bind in the body replaces it.
  ScopedBinding(std::string_view name, Handler handler)
      : name_(name), previous_(Table().Find(name)->handler) {
    Table().Bind(name_, std::move(handler));
  }
  ~ScopedBinding() { Table().Bind(name_, std::move(previous_)); }
  // A copy would put the old handler back a second time, possibly over a binding made in between.
  ScopedBinding(const ScopedBinding&) = delete;
  ScopedBinding& operator=(const ScopedBinding&) = delete;

 private:
  // Only a view, so the name's text must outlive the binding. The tests pass string literals,
  // which do.
  std::string_view name_;
  Handler previous_;
};

// Answers the arguments it was given, by key, as the handler saw them; a
// key that was not given is left out.
Handler EchoArgs(std::vector<std::string> keys) {
  // The keys move into the handler, so it does not depend on the caller's vector staying alive.
  return [keys = std::move(keys)](CommandContext&, const Args& args) -> Result<Json> {
    Json out = Json::object();
    for (const std::string& key : keys) {
      // Has is false for an optional key sent as null and for a key the row does not declare, so
      // both are left out. A null for a key of the json kind is a value and is echoed.
      if (args.Has(key)) out[key] = args.Value(key);
    }
    return out;
  };
}

TEST(InvokeHandler, MatchesWholeNamesExactly) {
  // Near misses in case, spacing, length and punctuation: the lookup must not trim, fold case or
  // accept a prefix.
  const char* names[] = {"App_info", "app_info ", " app_info", "app_inf", "app_infox", "",
                         "APP_INFO", "app-info"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    bool answered = false;
    CommandCall call;
    call.name = name;
    call.responder = Responder([&answered](const Result<Json>&) { answered = true; });
    EXPECT_FALSE(Dispatch(std::move(call)));
    // An unknown name is reported by the return value alone. A caller waiting for an answer must
    // check it and make the reply itself, as InvokeRaw does with CommandNotFoundText.
    EXPECT_FALSE(answered);
  }
  EXPECT_EQ(CommandNotFoundText("App_info"), "Command App_info not found");
}

TEST(InvokeHandler, TableHoldsTheWholeSurface) {
  // Adding or removing a command, or changing a row between inline and task, means changing these
  // counts as well. They catch a row lost or switched by accident.
  EXPECT_EQ(Table().entries().size(), 92u);
  int inline_rows = 0;
  for (const CommandEntry& entry : Table().entries()) {
    if (entry.run == RunKind::kInline) ++inline_rows;
  }
  EXPECT_EQ(inline_rows, 12);
}

struct RefusalRow {
  const char* name;
  const char* command;
  Json payload;
  std::vector<std::string> keys;  // echoed on success
  Result<Json> answer;
};

// Taking a Json parameter turns a braced literal such as {{"id", "p1"}} into an object first; the
// return then wraps it as a success.
Result<Json> Echo(Json value) { return value; }

// The commands are real rows, so the rules tested are those the table declares, while the bound
// echo shows which arguments reach a handler. Arguments are checked in the row's order, not the
// payload's, and the first refusal ends the check: with projectId missing, job a number and fps
// negative, only projectId is reported. A payload that is an array or null counts as having no
// keys, so it fails on the first required one.
TEST(InvokeHandler, ArgumentRulesByKind) {
  // Integers are judged by form, then by range. 30.0 is refused as a floating point number
  // although it is whole, and so is -0, which parses to -0.0; -1 is an integer, but outside the
  // range. The upper limits are inclusive: 4294967295 passes as u32 and 4294967296 does not, and
  // 18446744073709551615 still passes as u64. Limits are written as JSON text so that they take
  // the parser's path, while the row with 7 covers a number built from a C++ int.
  const RefusalRow rows[] = {
      {"missing text", "project_load", Json::object(), {"id"},
       Fail("invalid args `id` for command `project_load`: command project_load missing required "
            "key id")},
      {"number for text", "project_load", Json{{"id", 5}}, {"id"},
       Fail("invalid args `id` for command `project_load`: invalid type: integer `5`, expected a "
            "string")},
      {"null for text", "project_load", Json{{"id", nullptr}}, {"id"},
       Fail("invalid args `id` for command `project_load`: invalid type: null, expected a "
            "string")},
      {"text", "project_load", Json{{"id", "p1"}}, {"id"}, Echo({{"id", "p1"}})},
      {"extra keys ignored", "project_load", Json{{"zz", 1}, {"id", "p1"}, {"other", true}},
       {"id", "zz", "other"}, Echo({{"id", "p1"}})},
      {"negative u64", "video_frame", Json{{"path", "a.mp4"}, {"atMs", -1}}, {"path", "atMs"},
       Fail("invalid args `atMs` for command `video_frame`: invalid value: integer `-1`, "
            "expected u64")},
      {"fraction for u64", "video_frame", Json{{"path", "a.mp4"}, {"atMs", 1.5}},
       {"path", "atMs"},
       Fail("invalid args `atMs` for command `video_frame`: invalid type: floating point `1.5`, "
            "expected u64")},
      {"whole float for u64", "video_frame", Json{{"path", "a.mp4"}, {"atMs", 30.0}},
       {"path", "atMs"},
       Fail("invalid args `atMs` for command `video_frame`: invalid type: floating point "
            "`30.0`, expected u64")},
      {"minus zero for u64", "video_frame", *ParseJson(R"({"path":"a.mp4","atMs":-0})"),
       {"path", "atMs"},
       Fail("invalid args `atMs` for command `video_frame`: invalid type: floating point "
            "`-0.0`, expected u64")},
      {"string for u64", "video_frame", Json{{"path", "a.mp4"}, {"atMs", "5"}},
       {"path", "atMs"},
       Fail("invalid args `atMs` for command `video_frame`: invalid type: string \"5\", "
            "expected u64")},
      {"largest u64", "video_frame", *ParseJson(R"({"path":"a","atMs":18446744073709551615})"),
       {"atMs"}, Echo(*ParseJson(R"({"atMs":18446744073709551615})"))},
      {"u64 built in code", "video_frame", Json{{"path", "a"}, {"atMs", 7}}, {"atMs"},
       Echo(*ParseJson(R"({"atMs":7})"))},
      {"u32 overflow", "avatar_voice",
       *ParseJson(R"({"path":"v.wav","sourceInMs":0,"durationMs":1,"fps":4294967296})"),
       {"fps"},
       Fail("invalid args `fps` for command `avatar_voice`: invalid value: integer "
            "`4294967296`, expected u32")},
      {"largest u32", "avatar_voice",
       *ParseJson(R"({"path":"v.wav","sourceInMs":0,"durationMs":1,"fps":4294967295})"),
       {"fps"}, Echo(*ParseJson(R"({"fps":4294967295})"))},
      {"negative u32", "avatar_voice",
       *ParseJson(R"({"path":"v.wav","sourceInMs":0,"durationMs":1,"fps":-30})"), {"fps"},
       Fail("invalid args `fps` for command `avatar_voice`: invalid value: integer `-30`, "
            "expected u32")},
      {"flag as text", "gpu_status", Json{{"refresh", "yes"}}, {"refresh"},
       Fail("invalid args `refresh` for command `gpu_status`: invalid type: string \"yes\", "
            "expected a boolean")},
      {"flag missing", "gpu_status", Json::object(), {"refresh"},
       Fail("invalid args `refresh` for command `gpu_status`: command gpu_status missing "
            "required key refresh")},
      {"list with a non-string", "keychain_status", Json{{"keys", {"A", 1}}}, {"keys"},
       Fail("invalid args `keys` for command `keychain_status`: invalid type: integer `1`, "
            "expected a string")},
      {"text for list", "keychain_status", Json{{"keys", "A"}}, {"keys"},
       Fail("invalid args `keys` for command `keychain_status`: invalid type: string \"A\", "
            "expected a sequence")},
      {"empty list", "keychain_status", Json{{"keys", Json::array()}}, {"keys"},
       Echo({{"keys", Json::array()}})},
      {"optional text null", "library_set_root", Json{{"path", nullptr}, {"moveExisting", true}},
       {"path", "moveExisting"}, Echo({{"moveExisting", true}})},
      {"optional text absent", "library_set_root", Json{{"moveExisting", false}},
       {"path", "moveExisting"}, Echo({{"moveExisting", false}})},
      {"optional text wrong type", "library_set_root", Json{{"path", 1}, {"moveExisting", false}},
       {"path", "moveExisting"},
       Fail("invalid args `path` for command `library_set_root`: invalid type: integer `1`, "
            "expected a string")},
      {"required flag after optional", "library_set_root", Json{{"path", "/lib"}},
       {"path", "moveExisting"},
       Fail("invalid args `moveExisting` for command `library_set_root`: command "
            "library_set_root missing required key moveExisting")},
      {"optional flag wrong type", "tts_provider_voices",
       Json{{"provider", "x"}, {"refresh", 1}}, {"provider", "refresh"},
       Fail("invalid args `refresh` for command `tts_provider_voices`: invalid type: integer "
            "`1`, expected a boolean")},
      {"optional list null", "graphic_finish",
       Json{{"projectId", "p"}, {"sceneId", "s"}, {"job", "j"}, {"fps", 30}, {"keep", nullptr}},
       {"keep", "alpha"}, Echo(Json::object())},
      {"json kind keeps null", "project_save",
       Json{{"id", "p"}, {"project", nullptr}, {"summary", {1, 2}}}, {"project", "summary"},
       Echo({{"project", nullptr}, {"summary", {1, 2}}})},
      {"json kind absent", "project_save", Json{{"id", "p"}, {"summary", 1}},
       {"project", "summary"},
       Fail("invalid args `project` for command `project_save`: command project_save missing "
            "required key project")},
      {"object for object kind", "sync_write_sheet",
       Json{{"dir", "d"}, {"folder", "f"}, {"files", Json::array()}}, {"files"},
       Fail("invalid args `files` for command `sync_write_sheet`: invalid type: sequence, "
            "expected a map")},
      {"array payload: every key absent", "project_load", Json::array({"id", "p1"}), {"id"},
       Fail("invalid args `id` for command `project_load`: command project_load missing required "
            "key id")},
      {"null payload: optional keys not given", "library_set_root", Json(), {"path"},
       Fail("invalid args `moveExisting` for command `library_set_root`: command "
            "library_set_root missing required key moveExisting")},
      {"first refusal in table order wins", "graphic_finish",
       Json{{"fps", -1}, {"job", 3}, {"sceneId", "s"}}, {},
       Fail("invalid args `projectId` for command `graphic_finish`: command graphic_finish "
            "missing required key projectId")},
      {"later refusal not reached", "graphic_finish",
       Json{{"projectId", "p"}, {"sceneId", "s"}, {"job", 3}, {"fps", -1}}, {},
       Fail("invalid args `job` for command `graphic_finish`: invalid type: integer `3`, "
            "expected a string")},
  };
  for (const RefusalRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Atomic because a task's handler may run on another thread than the test.
    std::atomic<bool> handler_ran{false};
    Handler echo = EchoArgs(row.keys);
    // The handler refers to echo and handler_ran, so the binding is declared after them: it is
    // destroyed first and takes the handler out of the table while both still exist.
    ScopedBinding binding(row.command, [&](CommandContext& context, const Args& args) {
      handler_ran = true;
      return echo(context, args);
    });
    auto answer = InvokeInTable(row.command, row.payload, nullptr);
    if (row.answer.has_value()) {
      ASSERT_TRUE(answer.has_value()) << answer.error().message;
      // Compared as text, so key order counts: EchoArgs writes keys in the order of row.keys, and
      // an expected object must list them the same way.
      EXPECT_EQ(WriteJsonCompact(*answer), WriteJsonCompact(*row.answer));
    } else {
      ASSERT_FALSE(answer.has_value()) << WriteJsonCompact(*answer);
      EXPECT_EQ(answer.error().message, row.answer.error().message);
      // The right message is not enough: a refused call must never have reached its handler.
      EXPECT_FALSE(handler_ran);
    }
  }
}

// Calls a command with a raw body, as the page sends frames and sounds.
Result<Json> InvokeRaw(std::string_view name, RawBody body, Headers headers) {
  CommandCall call;
  call.name = std::string(name);
  call.payload = std::move(body);
  call.headers = std::move(headers);
  // Shared with the responder, so the promise lives until the answering thread is done with
  // set_value, even if this function has already returned.
  auto promise = std::make_shared<std::promise<Result<Json>>>();
  auto answer = promise->get_future();
  call.responder = Responder([promise](const Result<Json>& r) { promise->set_value(r); });
  // This check has to come before the wait. For an unknown name the responder is not called, and
  // since the promise is still held here, get would block forever.
  if (!Dispatch(std::move(call))) return Fail(CommandNotFoundText(name));
  return answer.get();
}

TEST(InvokeHandler, RawBodyRefusesKeyedArguments) {
  ScopedBinding binding("visual_thumb", EchoArgs({"path"}));
  // Bytes have no keys, so a command that declares `path` cannot be served from them. The refusal
  // has its own wording, different from that for a key missing from a JSON payload.
  auto answer = InvokeRaw("visual_thumb", RawBody{0x89, 0x50}, {});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message,
            "invalid args `path` for command `visual_thumb`: command visual_thumb expected a "
            "value for key path but the IPC call used a bytes payload");
}

TEST(InvokeHandler, RawBodyReachesAHandlerWithoutKeyedArguments) {
  ScopedBinding binding("graphic_frame", [](CommandContext& context, const Args&) -> Result<Json> {
    // Reports what the context carries: the size of the body, or 0 if there is none, and one
    // header looked up by name. Three bytes and x-job therefore give 3 and "j1", while x-index is
    // passed but not echoed.
    return Json{{"bytes", context.raw_body ? context.raw_body->size() : 0},
                {"job", context.Header("x-job").value_or("")}};
  });
  auto answer = InvokeRaw("graphic_frame", RawBody{1, 2, 3}, {{"x-job", "j1"}, {"x-index", "0"}});
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(WriteJsonCompact(*answer), R"({"bytes":3,"job":"j1"})");
}

// Arguments are checked even when there is no handler, so a bad call to an unfinished command gets
// the same refusal as it will once one is bound.
TEST(InvokeHandler, UnboundRowsReadArgumentsThenAnswerNotImplemented) {
  struct Row {
    const char* name;
    const char* command;
    Json payload;
    const char* rejection;
  } rows[] = {
      {"task", "graphic_discard", Json{{"job", "j"}}, "not implemented yet: graphic_discard"},
      {"task refusal first", "graphic_discard", Json::object(),
       "invalid args `job` for command `graphic_discard`: command graphic_discard missing "
       "required key job"},
      {"inline", "render_scratch_mp4", Json::object(), "not implemented yet: render_scratch_mp4"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Binding null makes the row unbound whatever it held before, and the old handler returns at
    // the end of the iteration.
    ScopedBinding unbound(row.command, nullptr);
    auto answer = InvokeInTable(row.command, row.payload, nullptr);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message, row.rejection);
  }
}

TEST(InvokeHandler, ThrowingTaskStillAnswers) {
  // The exception must become an answer. If it only ended the task, the page would wait for a
  // reply that never comes.
  ScopedBinding binding("graphic_discard", [](CommandContext&, const Args&) -> Result<Json> {
    throw std::runtime_error("frame store vanished");
  });
  auto answer = InvokeInTable("graphic_discard", Json{{"job", "j"}}, nullptr);
  ASSERT_FALSE(answer.has_value());
  const std::string& message = answer.error().message;
  // Only the prefix and the exception's own text are fixed; what stands between them is left open.
  EXPECT_TRUE(message.starts_with("background task failed: ")) << message;
  EXPECT_NE(message.find("frame store vanished"), std::string::npos) << message;
}

TEST(InvokeHandler, InlineAnswersBeforeReturning) {
  ScopedBinding binding("render_cancel",
                        [](CommandContext&, const Args&) -> Result<Json> { return Json(); });
  std::atomic<bool> answered{false};
  CommandCall call;
  call.name = "render_cancel";
  // Sets a flag instead of a promise, because waiting on a future would hide an answer that came
  // late. The flag is read right after Dispatch returns, with no wait.
  call.responder = Responder([&answered](const Result<Json>& r) {
    EXPECT_TRUE(r.has_value());
    answered = true;
  });
  ASSERT_TRUE(Dispatch(std::move(call)));
  EXPECT_TRUE(answered);
}

TEST(InvokeHandler, CallsOfOneTaskCommandRunSideBySide) {
  // The first call waits until the second has run: both answer only when the
  // dispatcher runs them at the same time.
  auto second_ran = std::make_shared<std::promise<void>>();
  // Shared because the handler captures it by value and must be copyable, which a plain future is
  // not.
  auto second_ran_future = second_ran->get_future().share();
  ScopedBinding binding("graphic_discard",
                        [second_ran, second_ran_future](CommandContext&,
                                                        const Args& args) -> Result<Json> {
                          if (args.Text("job") == "first") {
                            // The limit turns a dispatcher that runs calls one after another into
                            // a failed answer instead of a hang: "first" would hold up "second"
                            // for 60 seconds and then give up.
                            if (second_ran_future.wait_for(std::chrono::seconds(60)) !=
                                std::future_status::ready) {
                              return Fail("second call never ran");
                            }
                          } else {
                            // Any job other than "first" lands here, and a promise can be set only
                            // once, so the test may send just one such call.
                            second_ran->set_value();
                          }
                          return Json(args.Text("job"));
                        });
  std::promise<Result<Json>> first;
  std::promise<Result<Json>> second;
  // "first" is sent first on purpose. In the other order, "second" could finish before "first"
  // started, and the test would pass without any overlap.
  for (auto [job, promise] : {std::pair{"first", &first}, std::pair{"second", &second}}) {
    CommandCall call;
    call.name = "graphic_discard";
    call.payload = Json{{"job", job}};
    call.responder = Responder([promise](const Result<Json>& r) { promise->set_value(r); });
    ASSERT_TRUE(Dispatch(std::move(call)));
  }
  // Waits for "second" first, as "first" can answer only after the other has run.
  EXPECT_EQ(second.get_future().get(), Result<Json>(Json("second")));
  EXPECT_EQ(first.get_future().get(), Result<Json>(Json("first")));
}

TEST(ElasticPool, JobsWaitingForSubJobsOfTheSamePoolDoNotDeadlock) {
  // Each outer job blocks its thread until an inner job of the same pool is done. With a fixed
  // number of threads below 64, outer jobs could occupy all of them and no inner job would ever
  // start, so the pool has to grow when its threads are busy.
  ElasticPool pool("nested", std::chrono::seconds(5));
  constexpr int kJobs = 64;
  std::vector<std::future<int>> outer;
  for (int i = 0; i < kJobs; ++i) {
    auto done = std::make_shared<std::promise<int>>();
    outer.push_back(done->get_future());
    pool.Submit([&pool, done, i] {
      auto inner = std::make_shared<std::promise<int>>();
      auto inner_result = inner->get_future();
      pool.Submit([inner, i] { inner->set_value(i * 2); });
      // The inner job gives i * 2 and the outer adds 1, so for i = 3 the results are 6 and 7. A
      // distinct number per job shows that no results were swapped.
      done->set_value(inner_result.get() + 1);
    });
  }
  for (int i = 0; i < kJobs; ++i) EXPECT_EQ(outer[i].get(), i * 2 + 1);
}

TEST(RunBlocking, PassesResultsThroughAndAnswersFaults) {
  // A returned value and a returned failure pass through unchanged. Only a thrown exception gets
  // the "background task failed: " prefix, so "no such file" must arrive without it.
  EXPECT_EQ(RunBlocking<int>([] { return Result<int>(7); }), Result<int>(7));
  EXPECT_EQ(RunBlocking<int>([]() -> Result<int> { return Fail("no such file"); }),
            Result<int>(Fail("no such file")));
  auto fault = RunBlocking<int>([]() -> Result<int> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(fault.has_value());
  EXPECT_TRUE(fault.error().message.starts_with("background task failed: ")) << fault.error().message;
  EXPECT_NE(fault.error().message.find("boom"), std::string::npos);
}

}  // namespace
}  // namespace rb
