// What each language-model API key is allowed: its token and request limits
// and what was left of them when a service last said so. Every chat answer
// feeds the table through the rate-limit headers; the planners read it to
// size their batches. One record per provider, model and key fingerprint (the
// key itself never reaches the file), kept in memory and mirrored to
// "key_limits.json" in the data root so the knowledge outlives the process.
//
// The file is read once, on the table's first use; from then on memory is the
// truth and the file is only written, whole, through a sibling file and a
// rename, so a crash never leaves a torn file behind.
//
// Thread-safe: one lock per table, held only while the table is loaded, a
// record is looked up or replaced, or the table is copied for writing. A fault
// while holding it leaves the table usable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/command.h"
#include "core/http.h"
#include "core/settings.h"
#include "core/json.h"

namespace rb {

struct KeyLimits {
  std::optional<std::uint32_t> tpm;
  std::optional<std::uint32_t> rpd;
  std::optional<std::uint32_t> tpmLeft;
  std::optional<std::uint32_t> rpdLeft;
  std::uint64_t checkedAt = 0;

  bool operator==(const KeyLimits&) const = default;
};

// SHA-256 of the key without its surrounding Unicode white space; the first 8
// bytes of the digest as 16 lower-case hexadecimal digits.
std::string key_fingerprint(std::string_view key);
// "{provider}|{model}|{fingerprint}".
std::string key_limits_id(std::string_view provider, std::string_view model, std::string_view key);
// The data root's "key_limits.json".
std::filesystem::path key_limits_path(const Folders& folders);

// The first header of that name (any case) as an unsigned 32-bit number: only
// visible ASCII and tabs, trimmed; a whole number with an optional '+' that
// fits, else a finite non-negative decimal with its fraction dropped and
// capped at 4294967295; none for anything else.
std::optional<std::uint32_t> header_number(const HttpHeaders& headers, std::string_view name);

// The four "x-ratelimit-*" headers stamped `now_secs`; none when neither of the
// two limit headers gives a number.
std::optional<KeyLimits> read_rate_limit_headers(const HttpHeaders& headers,
                                                 std::uint64_t now_secs);

// The table's file form: a compact object of entry id to
// {"tpm","rpd","tpmLeft","rpdLeft","checkedAt"}, missing limits as null.
std::string WriteKeyLimitsFile(const std::map<std::string, KeyLimits>& table);
// Reads the file form; none when it is not such an object (an entry without
// "checkedAt" included). A later member with the same id replaces an earlier.
std::optional<std::map<std::string, KeyLimits>> ReadKeyLimitsFile(std::string_view text);

class KeyLimitsTable {
 public:
  // `path` answers where the file lives; it is asked on first use (to load)
  // and before every write.
  explicit KeyLimitsTable(std::function<std::filesystem::path()> path);

  // Replaces the entry of this provider, model and key whole, then rewrites
  // the file. Failures to write are ignored: memory keeps the record and later
  // stores try again.
  void Store(std::string_view provider, std::string_view model, std::string_view key,
             const KeyLimits& record);

  // The entry of this provider, model and key when checked at or after
  // `now_secs` - 24 h; else the freshest such entry of the same provider and
  // key under any model; else none.
  std::optional<KeyLimits> Load(std::string_view provider, std::string_view model,
                                std::string_view key, std::uint64_t now_secs);

 private:
  // REQUIRES: mu_ held.
  void EnsureLoaded();

  std::function<std::filesystem::path()> path_;
  std::mutex mu_;
  std::optional<std::map<std::string, KeyLimits>> table_;
};

// The program's table, on key_limits_path(), kept in the services context's
// caches.
KeyLimitsTable& ProgramKeyLimits(const AppContext& app);

// The program table's operations, for the chat client and the key probe.
void store_key_limits(const AppContext& app, std::string_view provider, std::string_view model,
                      std::string_view key, const KeyLimits& record);
std::optional<KeyLimits> load_key_limits(const AppContext& app, std::string_view provider,
                                         std::string_view model, std::string_view key,
                                         std::uint64_t now_secs);

}  // namespace rb
