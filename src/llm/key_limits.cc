/*
 * Turns rate-limit headers into records, keeps them in a map with one string id per provider,
 * model and key, and carries that map to and from a JSON file. Store changes the map under the
 * lock and writes a copy of it afterwards, while Load answers from memory with records no more
 * than a day old. Both go through EnsureLoaded first, so entries that can be read from the file
 * are in the map before the file is rewritten. The functions at the end do the same on the
 * program's shared table.
 */
#include "llm/key_limits.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "core/cache_shelf.h"
#include "core/digest.h"
#include "core/files.h"
#include "core/number_text.h"
#include "core/record_reader.h"
#include "core/settings.h"
#include "core/text.h"

namespace rb {
namespace {

constexpr std::uint64_t kFreshSecs = 86'400;

// The file's entry record: limits missing or null are none; "checkedAt" is
// required.
struct KeyLimitsEntry {
  std::optional<std::uint32_t> tpm;
  std::optional<std::uint32_t> rpd;
  std::optional<std::uint32_t> tpmLeft;
  std::optional<std::uint32_t> rpdLeft;
  std::uint64_t checkedAt = 0;

  // The keys must match those WriteKeyLimitsFile puts out. A limit renamed on one side only would
  // read back as missing without an error, while a renamed "checkedAt" would make the whole file
  // unreadable.
  static const RecordSpec<KeyLimitsEntry>& Spec() {
    static const RecordSpec<KeyLimitsEntry> spec(
        "KeyLimits", {
                         Defaulted("tpm", &KeyLimitsEntry::tpm),
                         Defaulted("rpd", &KeyLimitsEntry::rpd),
                         Defaulted("tpmLeft", &KeyLimitsEntry::tpmLeft),
                         Defaulted("rpdLeft", &KeyLimitsEntry::rpdLeft),
                         Required("checkedAt", &KeyLimitsEntry::checkedAt),
                     });
    return spec;
  }
};

Json LimitJson(const std::optional<std::uint32_t>& value) {
  return value ? Json(static_cast<std::uint64_t>(*value)) : Json(nullptr);
}

bool IsHeaderText(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

std::string_view TrimAsciiBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string key_fingerprint(std::string_view key) {
  // Trimming before hashing lets a key pasted with a trailing line break share the entry of the
  // bare key.
  return HexLower(Sha256(TrimWhiteSpace(key)).substr(0, 8));
}

std::string key_limits_id(std::string_view provider, std::string_view model, std::string_view key) {
  return fmt::format("{}|{}|{}", provider, model, key_fingerprint(key));
}

std::filesystem::path key_limits_path(const Folders& folders) {
  return folders.data_root() / "key_limits.json";
}

std::optional<std::uint32_t> header_number(const HttpHeaders& headers, std::string_view name) {
  const std::string* found = FindHeader(headers, name);
  if (!found || !IsHeaderText(*found)) return std::nullopt;
  std::string_view value = TrimAsciiBlanks(*found);
  // A whole number, with the one sign an unsigned reading allows.
  std::string_view digits = value.starts_with('+') ? value.substr(1) : value;
  // The number must use up the whole text to count here. "6000" and "+6000" return 6000, but
  // "6000.7" stops at the dot and "5000000000" doesn't fit 32 bits, so both go on to the decimal
  // reading below, which gives 6000 and 4294967295.
  if (!digits.empty() && !digits.starts_with('+') && !digits.starts_with('-')) {
    std::uint32_t whole = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), whole);
    if (ec == std::errc() && end == digits.data() + digits.size()) return whole;
  }
  const std::optional<double> number = ParsePlainDecimal(value);
  if (!number || !std::isfinite(*number) || *number < 0) return std::nullopt;
  constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
  // The cap comes before the cast because converting a double outside the target's range is
  // undefined behaviour in C++.
  if (*number >= kMax) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(*number);
}

std::optional<KeyLimits> read_rate_limit_headers(const HttpHeaders& headers,
                                                 std::uint64_t now_secs) {
  KeyLimits record;
  record.tpm = header_number(headers, "x-ratelimit-limit-tokens");
  record.rpd = header_number(headers, "x-ratelimit-limit-requests");
  if (!record.tpm && !record.rpd) return std::nullopt;
  record.tpmLeft = header_number(headers, "x-ratelimit-remaining-tokens");
  record.rpdLeft = header_number(headers, "x-ratelimit-remaining-requests");
  record.checkedAt = now_secs;
  return record;
}

std::string WriteKeyLimitsFile(const std::map<std::string, KeyLimits>& table) {
  Json file = Json::object();
  for (const auto& [id, record] : table) {
    Json entry = Json::object();
    entry["tpm"] = LimitJson(record.tpm);
    entry["rpd"] = LimitJson(record.rpd);
    entry["tpmLeft"] = LimitJson(record.tpmLeft);
    entry["rpdLeft"] = LimitJson(record.rpdLeft);
    entry["checkedAt"] = record.checkedAt;
    file[id] = std::move(entry);
  }
  return WriteJsonCompact(file);
}

std::optional<std::map<std::string, KeyLimits>> ReadKeyLimitsFile(std::string_view text) {
  // Parsed as written (a repeated id keeps its last value, as the reader of
  // the command layer does), then each entry read by its record.
  Result<Json> parsed = ParseJson(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::map<std::string, KeyLimits> table;
  for (const auto& [id, value] : parsed->items()) {
    Result<KeyLimitsEntry> entry = Read<KeyLimitsEntry>(value);
    // One entry that can't be read rejects the whole text, so a caller never gets part of a table.
    if (!entry) return std::nullopt;
    table[id] = KeyLimits{entry->tpm, entry->rpd, entry->tpmLeft, entry->rpdLeft, entry->checkedAt};
  }
  return table;
}

KeyLimitsTable::KeyLimitsTable(std::function<std::filesystem::path()> path)
    : path_(std::move(path)) {}

void KeyLimitsTable::EnsureLoaded() {
  // Even an empty map counts as loaded, so the file is not read again after the first time.
  if (table_) return;
  std::map<std::string, KeyLimits> loaded;
  // A missing, unreadable or malformed file is no error: the map starts empty and the next store
  // writes the file anew.
  if (Result<std::string> text = read_file_bytes(path_())) {
    if (auto read = ReadKeyLimitsFile(*text)) loaded = std::move(*read);
  }
  // Assigned last, so an exception during the load leaves table_ unset and the next call tries
  // again.
  table_ = std::move(loaded);
}

void KeyLimitsTable::Store(std::string_view provider, std::string_view model, std::string_view key,
                           const KeyLimits& record) {
  std::map<std::string, KeyLimits> copy;
  {
    std::lock_guard lock(mu_);
    EnsureLoaded();
    (*table_)[key_limits_id(provider, model, key)] = record;
    // Copied under the lock so that the file can be written without holding up other calls.
    copy = *table_;
  }
  // Written outside the lock; two stores close together may land in either
  // order, and the next store writes both again.
  (void)ReplaceFileContents(path_(), WriteKeyLimitsFile(copy));
}

std::optional<KeyLimits> KeyLimitsTable::Load(std::string_view provider, std::string_view model,
                                              std::string_view key, std::uint64_t now_secs) {
  // The test keeps the unsigned subtraction from wrapping when the clock reads less than a day.
  // With now_secs at 1'000'000 the cut-off is 913'600, and a record checked at exactly that second
  // still counts.
  const std::uint64_t cut_off = now_secs > kFreshSecs ? now_secs - kFreshSecs : 0;
  const std::string fingerprint = key_fingerprint(key);
  // Spelled out here so that the key is hashed only once; the form must stay the same as in
  // key_limits_id, or stored entries would not be found.
  const std::string exact = fmt::format("{}|{}|{}", provider, model, fingerprint);
  const std::string prefix = fmt::format("{}|", provider);
  const std::string suffix = fmt::format("|{}", fingerprint);
  std::lock_guard lock(mu_);
  EnsureLoaded();
  // A stale exact entry doesn't end the search: a fresher record of the same key under another
  // model may still be used.
  if (auto it = table_->find(exact); it != table_->end() && it->second.checkedAt >= cut_off) {
    return it->second;
  }
  const KeyLimits* best = nullptr;
  for (const auto& [id, record] : *table_) {
    if (record.checkedAt < cut_off) continue;
    // Keeps prefix and suffix from sharing one separator: "groq|" plus a fingerprint starts and
    // ends as asked but has no model part, and is one character too short.
    if (id.size() < prefix.size() + suffix.size()) continue;
    if (!id.starts_with(prefix) || !id.ends_with(suffix)) continue;
    // Strictly newer, so of two records checked in the same second the one with the smaller id
    // wins.
    if (!best || record.checkedAt > best->checkedAt) best = &record;
  }
  // `best` points into the map, so the copy must be made while the lock is still held.
  if (best) return *best;
  return std::nullopt;
}

KeyLimitsTable& ProgramKeyLimits(const AppContext& app) {
  // The path function holds its own copy of the folders pointer, not a reference to `app`, and
  // works out the path anew each time the table asks.
  return app.caches->Get<KeyLimitsTable>([folders = app.folders] {
    return std::make_shared<KeyLimitsTable>([folders] { return key_limits_path(*folders); });
  });
}

void store_key_limits(const AppContext& app, std::string_view provider, std::string_view model,
                      std::string_view key, const KeyLimits& record) {
  ProgramKeyLimits(app).Store(provider, model, key, record);
}

std::optional<KeyLimits> load_key_limits(const AppContext& app, std::string_view provider,
                                         std::string_view model, std::string_view key,
                                         std::uint64_t now_secs) {
  return ProgramKeyLimits(app).Load(provider, model, key, now_secs);
}

}  // namespace rb
