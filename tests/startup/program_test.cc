/*
 * Checks the service addresses, a clock that moves without waiting, and the assembly of whole
 * programs. `ServiceBases` starts with built-in addresses and takes overrides by id. Overrides in
 * a program's options reach that program's own bases during assembly, and a refused one fails the
 * assembly. One case runs two programs side by side to show that neither sees the other's keys or
 * addresses.
 */
#include "startup/program.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/service_bases.h"
#include "support/fake_http_server.h"
#include "support/test_program.h"

namespace rb {
namespace {

TEST(ServiceBases, OverrideKeepsThePathPrefix) {
  struct Row {
    const char* name;
    const char* id;
    const char* origin;
    const char* base;   // after the override; none when refused
    const char* error;  // when refused
  } rows[] = {
      {"loopback origin", "update", "http://127.0.0.1:8080", "http://127.0.0.1:8080", nullptr},
      {"trailing slash", "update", "http://127.0.0.1:8080/", "http://127.0.0.1:8080", nullptr},
      {"https", "update", "https://localhost", "https://localhost", nullptr},
      {"unknown id", "nope", "http://127.0.0.1:1", nullptr, "unknown service id: nope"},
      {"with a path", "update", "http://127.0.0.1:1/x", nullptr,
       "a service base is scheme://host[:port], not http://127.0.0.1:1/x"},
      {"no scheme", "update", "127.0.0.1:1", nullptr,
       "a service base is scheme://host[:port], not 127.0.0.1:1"},
      {"other scheme", "update", "file://x", nullptr,
       "a service base is scheme://host[:port], not file://x"},
      {"no host", "update", "http://", nullptr, "a service base is scheme://host[:port], not http://"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServiceBases bases;
    auto moved = bases.Override(row.id, row.origin);
    if (row.base != nullptr) {
      ASSERT_TRUE(moved.has_value()) << moved.error().message;
      // A trailing slash is dropped from the stored base, since `Url` puts the path, which brings
      // its own leading slash, straight after it.
      EXPECT_EQ(bases.Base(row.id), row.base);
    } else {
      ASSERT_FALSE(moved.has_value());
      EXPECT_EQ(moved.error().message, row.error);
      // A refused override leaves the base as it was, also when the id itself was unknown.
      EXPECT_EQ(bases.Base("update"), "https://updates.reelbinder.app");
    }
  }
}

TEST(ServiceBases, ProductionAddressesAreCompiledIn) {
  ServiceBases bases;
  EXPECT_EQ(bases.Base("update"), "https://updates.reelbinder.app");
  EXPECT_EQ(bases.Url("update", "/api/app/version"), "https://updates.reelbinder.app/api/app/version");
  for (std::string_view id : ServiceBases::Ids()) EXPECT_TRUE(bases.Base(id).starts_with("https://"));
}

TEST(VirtualClock, SleepsMoveTimeAtOnceAndStopOnCancel) {
  VirtualClock clock;
  const auto start = clock.Now();
  const auto steady = clock.SteadyNow();
  EXPECT_TRUE(clock.SleepFor(std::chrono::seconds(5), CancelToken::Never()));
  EXPECT_EQ(clock.Now() - start, std::chrono::seconds(5));
  EXPECT_EQ(clock.SteadyNow() - steady, std::chrono::seconds(5));
  CancelToken cancelled;
  cancelled.Cancel();
  // A cancelled sleep returns false and moves no time, so the clock stays 5 seconds past the
  // start, not 12.
  EXPECT_FALSE(clock.SleepFor(std::chrono::seconds(7), cancelled));
  EXPECT_EQ(clock.Now() - start, std::chrono::seconds(5));
  // The cancelled sleep is still recorded, next to the completed one.
  EXPECT_EQ(clock.Sleeps().size(), 2u);
  // The clock starts at 1767225600000 ms, and the one completed sleep of 5 s adds 5000.
  EXPECT_EQ(clock.UnixMs(), 1767225605000u);
}

// Two programs in one process keep their own keys, addresses and tables.
TEST(Program, ContextsAreIndependent) {
  // Declared before the programs, so it is destroyed after them and outlives the one that calls
  // it.
  testing::FakeHttpServer server;
  server.Route("/api/app/version", [](const testing::RecordedRequest&) {
    return testing::FakeResponse::JsonBody(200, Json{{"latest_version", "9.9.9"}});
  });
  testing::TestProgramOptions options;
  options.keys = {{"PEXELS_API_KEY", "p"}};
  options.service_bases = {{"update", server.Url()}};
  testing::TestProgram first(options);
  testing::TestProgram second;

  auto checked = first.Invoke("update_check");
  ASSERT_TRUE(checked.has_value()) << checked.error().message;
  EXPECT_EQ((*checked)["latestVersion"], "9.9.9");
  // A single request shows that the override sent the check to this server and that it asked once.
  EXPECT_EQ(server.RequestCount(), 1u);

  EXPECT_EQ(first.Invoke("keychain_has", Json{{"key", "PEXELS_API_KEY"}}), Json(true));
  EXPECT_EQ(second.Invoke("keychain_has", Json{{"key", "PEXELS_API_KEY"}}), Json(false));
  EXPECT_NE(&first.commands(), &second.commands());
  EXPECT_EQ(second.app().bases.Base("update"), "https://updates.reelbinder.app");
}

TEST(Program, RefusesABadServiceBase) {
  ProgramOptions options;
  options.keys = std::make_shared<MemoryKeyStore>();
  options.service_bases = {{"nope", "http://127.0.0.1:1"}};
  auto assembled = Program::Assemble(std::move(options));
  ASSERT_FALSE(assembled.has_value());
  // The message of the refused override comes through assembly without a prefix.
  EXPECT_EQ(assembled.error().message, "unknown service id: nope");
}

}  // namespace
}  // namespace rb
