// The key store: the user's API keys and a few service addresses live in the
// desktop's Secret Service, never in the program's own files. Each entry is
// found by the application identifier and the key name; its secret is the
// value as the user typed it.
//
// Nothing is cached: every read, store and delete goes to the store when it is
// asked, so a key stored by one command is seen by the next request of any
// subsystem. Key values never appear in log lines or error sentences; only the
// store's own error texts are passed on.
//
// The store sits behind KeyStore, held by the services context, so that the
// name checks, trimming and the environment fallback can run against an
// in-memory store in tests and in reelbinder-invoke; the program itself always
// uses the Secret Service.
// Thread-safe.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace rb {

struct AppContext;

// The accepted key names, in the order the settings screen knows them.
// Compared byte for byte.
inline constexpr std::array<std::string_view, 22> KEYCHAIN_KEYS = {
    "GROQ_API_KEY",       "OPENAI_API_KEY",       "GEMINI_API_KEY",
    "DEEPSEEK_API_KEY",   "OLLAMA_URL",           "OLLAMA_API_KEY",
    "REPLICATE_API_TOKEN", "RUNWARE_API_KEY",     "TOGETHER_API_KEY",
    "MODAL_ENDPOINT_URL", "PEXELS_API_KEY",       "PIXABAY_API_KEY",
    "ELEVENLABS_API_KEY", "FISH_AUDIO_API_KEY",   "AI33_API_KEY",
    "GENAIPRO_API_KEY",   "TTSNINJA_API_KEY",     "DEEPGRAM_API_KEY",
    "ZUNO_TTS_URL",       "ZUNO_TTS_API_KEY",     "REELBINDER_IMAGE_URL",
    "REELBINDER_IMAGE_API_KEY",
};

// A credential store holding one secret text per key name. Failures carry the
// store's own error text as the message, for the caller to word.
// Implementations are thread-safe.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The stored value, untouched; none when the store has no such entry.
  virtual Result<std::optional<std::string>> Get(std::string_view name) = 0;
  // Stores the value, replacing any earlier one.
  virtual Result<void> Set(std::string_view name, std::string_view value) = 0;
  // Removes the entry; a missing entry is not a failure.
  virtual Result<void> Delete(std::string_view name) = 0;
};

// The desktop's Secret Service (libsecret): one item per key, with the
// attributes "service" (the application identifier) and "username" (the key
// name), so other Secret Service tools find the same items.
class SecretServiceKeyStore : public KeyStore {
 public:
  Result<std::optional<std::string>> Get(std::string_view name) override;
  Result<void> Set(std::string_view name, std::string_view value) override;
  Result<void> Delete(std::string_view name) override;
};

// Keys held in memory, for tests and for reelbinder-invoke's key file.
class MemoryKeyStore : public KeyStore {
 public:
  MemoryKeyStore() = default;
  explicit MemoryKeyStore(std::map<std::string, std::string, std::less<>> keys)
      : keys_(std::move(keys)) {}
  Result<std::optional<std::string>> Get(std::string_view name) override;
  Result<void> Set(std::string_view name, std::string_view value) override;
  Result<void> Delete(std::string_view name) override;

 private:
  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> keys_;
};

// Failure: "unknown key: {}" with the name.
Result<void> check_key_name(std::string_view name);

// One entry of a store: the application identifier and a key name.
// Opening only names the entry; the store is reached by each operation, so an
// unreachable or locked store shows as that operation's failure.
class KeyEntry {
 public:
  KeyEntry(std::shared_ptr<KeyStore> store, std::string name)
      : store_(std::move(store)), name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  // Failures: the store's error text.
  Result<std::optional<std::string>> GetPassword() const { return store_->Get(name_); }
  Result<void> SetPassword(std::string_view value) const { return store_->Set(name_, value); }
  Result<void> DeleteCredential() const { return store_->Delete(name_); }

 private:
  std::shared_ptr<KeyStore> store_;
  std::string name_;
};

// Failure: "keychain init failed: {}" with the store's error text (the
// stores here have nothing to set up, so opening does not fail today).
Result<KeyEntry> open_key_entry(std::shared_ptr<KeyStore> store, std::string_view name);

// The stored value, untrimmed. Failures: "unknown key: {}",
// "keychain init failed: {}", "{} is not set — add it in Settings",
// "failed to read {}: {}".
Result<std::string> keychain_read(const std::shared_ptr<KeyStore>& store, std::string_view name);

// The trimmed value from the context's store or, only when the store read
// fails, the environment's value of the same name as start-up read it; none
// when that is unset, not UTF-8 or blank. A stored value that is blank hides
// the environment. Never fails.
std::optional<std::string> setting_value(const AppContext& app, std::string_view name);

}  // namespace rb
