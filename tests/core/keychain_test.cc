/*
 * Checks stored keys along both routes that callers take: direct calls to keychain_read and
 * setting_value, and JSON commands sent through a dispatcher. A test calls UseStore first, which
 * builds one of three stores, keeps it for the direct calls and hands it to a new TestProgram, so
 * both routes see the same keys. Most tests are tables whose rows name a store, an input and
 * either the answer or the exact error text. Two faulty stores separate a read that answers an
 * error from one that throws.
 */
#include "core/keychain.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_program.h"

#include "core/command_table.h"
#include "core/dispatcher.h"

namespace rb {
namespace {

// A store that cannot be reached: every operation fails with its own text.
class DownKeyStore : public KeyStore {
 public:
  // Failure comes back as a Result, not an exception, and callers put their own words before this
  // text: keychain_read gives "failed to read PEXELS_API_KEY: store down", the get command "failed
  // to read key: store down".
  Result<std::optional<std::string>> Get(std::string_view) override { return Fail("store down"); }
  Result<void> Set(std::string_view, std::string_view) override { return Fail("store down"); }
  Result<void> Delete(std::string_view) override { return Fail("store down"); }
};

// A store whose reads throw, as a fault inside the blocking job would.
class ThrowingKeyStore : public DownKeyStore {
 public:
  // Just the read throws; Set and Delete still answer the inherited error.
  Result<std::optional<std::string>> Get(std::string_view) override {
    throw std::runtime_error("boom");
  }
};

// Table rows hold the kind, not a store object, so UseStore can build a new store for each row and
// no row sees what an earlier one changed.
enum class StoreKind { kMemory, kDown, kThrowing };

// UseStore has to run before the other helpers: Call goes through program_ and Stored through
// memory_, and both are null until then.
class KeychainTest : public ::testing::Test {
 protected:
  // Installs the given store, holding `keys` when it is the memory one.
  void UseStore(StoreKind kind, std::map<std::string, std::string, std::less<>> keys = {}) {
    // Held as the base type so that the lines after the switch serve every kind.
    std::shared_ptr<KeyStore> store;
    switch (kind) {
      case StoreKind::kMemory:
        // memory_ keeps the concrete type for Stored and shares the object with store_. It is set
        // in this case alone, so Stored speaks for the store in use only after UseStore(kMemory).
        // The other two kinds ignore the keys passed in.
        memory_ = std::make_shared<MemoryKeyStore>(std::move(keys));
        store = memory_;
        break;
      case StoreKind::kDown:
        store = std::make_shared<DownKeyStore>();
        break;
      case StoreKind::kThrowing:
        store = std::make_shared<ThrowingKeyStore>();
        break;
    }
    store_ = std::move(store);
    testing::TestProgramOptions options;
    // Copied, not moved: keychain_read and setting_value go on using store_ after the program has
    // its own reference.
    options.key_store = store_;
    program_ = std::make_unique<testing::TestProgram>(std::move(options));
  }

  // Runs one command through the program's dispatcher with the store in use.
  Result<Json> Call(std::string_view name, const Json& args) { return program_->Invoke(name, args); }
  // Inside the fixture this member hides the free function of the same name, so the rb:: is needed
  // to reach the one under test. The same holds for setting_value below.
  Result<std::string> keychain_read(std::string_view name) { return rb::keychain_read(store_, name); }
  // The setting as the context with the store in use answers it, the
  // environment holding `env` under `name` when given.
  std::optional<std::string> setting_value(std::string_view name,
                                           const std::optional<std::string>& env = std::nullopt) {
    // A new context for each call, so the environment entry of one row cannot reach the next. The
    // entry is added under the very name that is then asked for.
    AppContext app;
    app.keys = store_;
    if (env) app.environment.settings.emplace(std::string(name), *env);
    return rb::setting_value(app, name);
  }

  // Looks into the memory store past the commands, which lets a test tell what was kept from what
  // a command answers. An empty optional means nothing is stored, an empty string that an empty
  // text is.
  std::optional<std::string> Stored(std::string_view name) { return memory_->Get(name).value(); }

  std::shared_ptr<MemoryKeyStore> memory_;
  std::shared_ptr<KeyStore> store_;
  std::unique_ptr<testing::TestProgram> program_;
};


TEST(KeychainKeys, AcceptsExactlyTheListedNames) {
  // Adding or removing a name means changing this count. The check is an ASSERT because the fixed
  // positions read below would lie outside a shorter list.
  ASSERT_EQ(KEYCHAIN_KEYS.size(), 22u);
  EXPECT_EQ(KEYCHAIN_KEYS.front(), "GROQ_API_KEY");
  // The sampled positions pin the order as well as the names: a name inserted ahead of index 4
  // moves OLLAMA_URL and fails here.
  EXPECT_EQ(KEYCHAIN_KEYS[4], "OLLAMA_URL");
  EXPECT_EQ(KEYCHAIN_KEYS[18], "ZUNO_TTS_URL");
  EXPECT_EQ(KEYCHAIN_KEYS.back(), "REELBINDER_IMAGE_API_KEY");
  for (std::string_view name : KEYCHAIN_KEYS) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(check_key_name(name).has_value());
  }

  // Near misses, since a name has to match in case, length and blanks. The last key gives its
  // length because a string built from the bare literal would end at the NUL and leave a listed
  // name: 14 characters, the NUL and the X make 16.
  struct Row {
    const char* name;
    std::string key;
  } rows[] = {
      {"lower case", "openai_api_key"},
      {"empty", ""},
      {"trailing blank", "OPENAI_API_KEY "},
      {"prefix of a name", "OPENAI"},
      {"embedded NUL", std::string("OPENAI_API_KEY\0X", 16)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto checked = check_key_name(row.key);
    ASSERT_FALSE(checked.has_value());
    // The expected text is joined as a std::string, so for the last row it still holds the NUL and
    // the X behind it.
    EXPECT_EQ(checked.error().message, "unknown key: " + row.key);
  }
}

TEST_F(KeychainTest, ReadAnswersTheStoredValueUntrimmed) {
  // A stored empty text counts as a value, so GROQ_API_KEY answers "" while GEMINI_API_KEY,
  // missing from the map, answers an error. The last row has two faults at once, a bad name and a
  // store that is down, and the error about the name must win.
  struct Row {
    const char* name;
    StoreKind store;
    std::string key;
    std::optional<std::string> value;  // answered value, else the error below
    std::string error;
  } rows[] = {
      {"blanks kept", StoreKind::kMemory, "OPENAI_API_KEY", " sk-x ", ""},
      {"stored empty text", StoreKind::kMemory, "GROQ_API_KEY", "", ""},
      {"nothing stored", StoreKind::kMemory, "GEMINI_API_KEY", std::nullopt,
       "GEMINI_API_KEY is not set — add it in Settings"},
      {"unknown name", StoreKind::kMemory, "gemini_api_key", std::nullopt,
       "unknown key: gemini_api_key"},
      {"store down", StoreKind::kDown, "PEXELS_API_KEY", std::nullopt,
       "failed to read PEXELS_API_KEY: store down"},
      {"name checked before the store", StoreKind::kDown, "NOPE", std::nullopt,
       "unknown key: NOPE"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UseStore(row.store, {{"OPENAI_API_KEY", " sk-x "}, {"GROQ_API_KEY", ""}});
    auto read = keychain_read(row.key);
    if (row.value) {
      ASSERT_TRUE(read.has_value()) << read.error().message;
      EXPECT_EQ(*read, *row.value);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message, row.error);
    }
  }
}

TEST_F(KeychainTest, SettingValueFallsBackToTheEnvironmentOnlyWhenTheReadFails) {
  // A stored text ends the search even when trimming leaves nothing of it: three blanks hide the
  // environment and the answer is no value. The environment is used when nothing is stored, when
  // the read fails or when the name is not a listed key. Trimming also takes the no-break space
  // U+00A0, and an environment value that is not UTF-8 counts as none.
  struct Row {
    const char* name;
    StoreKind store;
    std::string key;
    std::optional<std::string> stored;
    std::optional<std::string> env;
    std::optional<std::string> expected;
  } rows[] = {
      {"stored value trimmed", StoreKind::kMemory, "OLLAMA_URL", " http://10.0.0.2:11434 ",
       "http://env:1", "http://10.0.0.2:11434"},
      {"nothing stored: environment trimmed", StoreKind::kMemory, "ZUNO_TTS_URL", std::nullopt,
       "http://127.0.0.1:7860 ", "http://127.0.0.1:7860"},
      {"stored blanks hide the environment", StoreKind::kMemory, "ZUNO_TTS_URL", "   ",
       "http://127.0.0.1:7860", std::nullopt},
      {"stored empty text hides the environment", StoreKind::kMemory, "OLLAMA_API_KEY", "",
       "env-key", std::nullopt},
      {"nothing stored, no environment", StoreKind::kMemory, "ZUNO_TTS_API_KEY", std::nullopt,
       std::nullopt, std::nullopt},
      {"environment of blanks", StoreKind::kMemory, "OLLAMA_API_KEY", std::nullopt, " \t ",
       std::nullopt},
      {"environment not UTF-8", StoreKind::kMemory, "OLLAMA_URL", std::nullopt,
       "http://h\xFF", std::nullopt},
      {"unreachable store: environment", StoreKind::kDown, "ZUNO_TTS_API_KEY", std::nullopt,
       "\u00A0zk-1\u00A0", "zk-1"},
      {"name outside the list still reads the environment", StoreKind::kMemory,
       "REELBINDER_TEST_SETTING", std::nullopt, " other ", "other"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::map<std::string, std::string, std::less<>> keys;
    // Without a stored value the map stays empty, which is a different case from a key stored with
    // empty text.
    if (row.stored) keys.emplace(row.key, *row.stored);
    UseStore(row.store, std::move(keys));
    EXPECT_EQ(setting_value(row.key, row.env), row.expected);
  }
}

TEST_F(KeychainTest, CommandsAnswer) {
  // Status treats a dead store differently from get and has: it answers isSet false where they
  // answer an error. It also repeats a key that is asked for twice, and a single unknown name
  // fails the whole call.
  struct Row {
    const char* name;
    StoreKind store;
    const char* command;
    const char* args;
    // The text "null" is a successful answer with nothing to tell; an empty optional means that
    // the row expects an error.
    std::optional<const char*> answer;  // compact JSON, else the error below
    const char* error;
  } rows[] = {
      {"status in the given order", StoreKind::kMemory, "keychain_status",
       R"({"keys":["PEXELS_API_KEY","OPENAI_API_KEY","OPENAI_API_KEY"]})",
       R"([{"key":"PEXELS_API_KEY","isSet":false},{"key":"OPENAI_API_KEY","isSet":true},{"key":"OPENAI_API_KEY","isSet":true}])",
       ""},
      {"status of a stored empty text", StoreKind::kMemory, "keychain_status",
       R"({"keys":["GROQ_API_KEY"]})", R"([{"key":"GROQ_API_KEY","isSet":true}])", ""},
      {"status of no keys", StoreKind::kMemory, "keychain_status", R"({"keys":[]})", "[]", ""},
      {"status stops at an unknown name", StoreKind::kMemory, "keychain_status",
       R"({"keys":["OPENAI_API_KEY","openai_api_key"]})", std::nullopt,
       "unknown key: openai_api_key"},
      {"status when the store is down", StoreKind::kDown, "keychain_status",
       R"({"keys":["OPENAI_API_KEY"]})", R"([{"key":"OPENAI_API_KEY","isSet":false}])", ""},
      {"get untrimmed", StoreKind::kMemory, "keychain_get", R"({"key":"OPENAI_API_KEY"})",
       R"(" sk-x ")", ""},
      {"get nothing stored", StoreKind::kMemory, "keychain_get", R"({"key":"DEEPGRAM_API_KEY"})",
       "null", ""},
      {"get unknown", StoreKind::kMemory, "keychain_get", R"({"key":"X"})", std::nullopt,
       "unknown key: X"},
      {"get store down", StoreKind::kDown, "keychain_get", R"({"key":"OPENAI_API_KEY"})",
       std::nullopt, "failed to read key: store down"},
      {"has stored", StoreKind::kMemory, "keychain_has", R"({"key":"OPENAI_API_KEY"})", "true", ""},
      {"has nothing stored", StoreKind::kMemory, "keychain_has", R"({"key":"AI33_API_KEY"})",
       "false", ""},
      {"has unknown", StoreKind::kMemory, "keychain_has", R"({"key":"ai33_api_key"})",
       std::nullopt, "unknown key: ai33_api_key"},
      {"has store down", StoreKind::kDown, "keychain_has", R"({"key":"AI33_API_KEY"})",
       std::nullopt, "failed to read key: store down"},
      {"set", StoreKind::kMemory, "keychain_set", R"({"key":"RUNWARE_API_KEY","value":" rw "})",
       "null", ""},
      {"set blanks", StoreKind::kMemory, "keychain_set",
       R"({"key":"RUNWARE_API_KEY","value":" \t\u3000"})", std::nullopt, "value is empty"},
      {"set unknown name before the value", StoreKind::kMemory, "keychain_set",
       R"({"key":"runware","value":""})", std::nullopt, "unknown key: runware"},
      {"set store down", StoreKind::kDown, "keychain_set",
       R"({"key":"RUNWARE_API_KEY","value":"rw"})", std::nullopt,
       "failed to store key: store down"},
      {"delete stored", StoreKind::kMemory, "keychain_delete", R"({"key":"OPENAI_API_KEY"})",
       "null", ""},
      {"delete never stored", StoreKind::kMemory, "keychain_delete",
       R"({"key":"TOGETHER_API_KEY"})", "null", ""},
      {"delete unknown", StoreKind::kMemory, "keychain_delete", R"({"key":"together"})",
       std::nullopt, "unknown key: together"},
      {"delete store down", StoreKind::kDown, "keychain_delete", R"({"key":"TOGETHER_API_KEY"})",
       std::nullopt, "failed to delete key: store down"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Filled again for each row, because the set and delete rows change the store.
    UseStore(row.store, {{"OPENAI_API_KEY", " sk-x "}, {"GROQ_API_KEY", ""}});
    auto answer = Call(row.command, ParseJson(row.args).value());
    if (row.answer) {
      ASSERT_TRUE(answer.has_value()) << answer.error().message;
      EXPECT_EQ(WriteJsonCompact(*answer), *row.answer);
    } else {
      ASSERT_FALSE(answer.has_value()) << WriteJsonCompact(*answer);
      EXPECT_EQ(answer.error().message, row.error);
    }
  }
}

// An exception thrown inside the store's read must reach the caller as an ordinary error that
// carries its text. The pattern has to match the whole message and leaves just the task number
// open.
TEST_F(KeychainTest, FaultInTheJobIsAnswered) {
  UseStore(StoreKind::kThrowing);
  auto answer = Call("keychain_get", ParseJson(R"({"key":"OPENAI_API_KEY"})").value());
  ASSERT_FALSE(answer.has_value());
  EXPECT_THAT(answer.error().message,
              ::testing::MatchesRegex(
                  "background task failed: task [0-9]+ panicked with message \"boom\""));
}

// One store serves the whole test, so the steps depend on their order: each check relies on what
// the step before it left behind.
TEST_F(KeychainTest, SetStoresUntrimmedAndReadersSeeItAtOnce) {
  UseStore(StoreKind::kMemory);
  ASSERT_TRUE(Call("keychain_set", ParseJson(R"({"key":"OLLAMA_URL","value":" http://o:1 "})")
                                       .value())
                  .has_value());
  EXPECT_EQ(Stored("OLLAMA_URL"), " http://o:1 ");
  EXPECT_EQ(Call("keychain_get", ParseJson(R"({"key":"OLLAMA_URL"})").value()).value(),
            Json(" http://o:1 "));
  // The store and keychain_get keep the blanks; trimming happens when the value is read as a
  // setting.
  EXPECT_EQ(setting_value("OLLAMA_URL"), "http://o:1");

  // A refused value leaves the earlier one in place.
  auto refused = Call("keychain_set", ParseJson(R"({"key":"OLLAMA_URL","value":"  "})").value());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(Stored("OLLAMA_URL"), " http://o:1 ");

  ASSERT_TRUE(Call("keychain_delete", ParseJson(R"({"key":"OLLAMA_URL"})").value()).has_value());
  EXPECT_EQ(Stored("OLLAMA_URL"), std::nullopt);
  // With the key deleted, the environment given here is used again.
  EXPECT_EQ(setting_value("OLLAMA_URL", "http://fallback:11434"), "http://fallback:11434");
}

}  // namespace
}  // namespace rb
