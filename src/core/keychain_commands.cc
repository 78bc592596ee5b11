// The settings screen's key commands. Each runs its store work as one job on
// the blocking pool: the Secret Service may take a while to answer, or prompt.
#include <string>
#include <vector>

#include "core/commands.h"
#include "core/keychain.h"
#include "core/pool.h"
#include "core/text.h"

namespace rb {
namespace {

// Answers one element per requested name in the order asked, repeats included. An unknown name
// fails the whole command and drops the elements gathered so far. The job captures the store
// pointer and the names by value, so it needs neither context nor args while it runs.
Result<Json> KeychainStatus(CommandContext& context, const Args& args) {
  return RunBlocking<Json>([store = context.app->keys, keys = args.TextList("keys")]() -> Result<Json> {
    Json list = Json::array();
    for (const std::string& key : keys) {
      TRY_VOID(check_key_name(key));
      const KeyEntry entry = TRY(open_key_entry(store, key));
      auto password = entry.GetPassword();
      Json element = Json::object();
      element["key"] = key;
      // A failed read shows as not set, so one unreadable key does not fail the list; KeychainHas
      // passes the same failure on. A stored blank value counts as set.
      element["isSet"] = password.has_value() && password->has_value();
      list.push_back(std::move(element));
    }
    return list;
  });
}

// The stored value of `key`, or none; the read's failure is worded here.
Result<std::optional<std::string>> ReadKey(const std::shared_ptr<KeyStore>& store,
                                           const std::string& key) {
  TRY_VOID(check_key_name(key));
  const KeyEntry entry = TRY(open_key_entry(store, key));
  auto password = entry.GetPassword();
  // A missing entry does not stop here: the store answers success holding no value, and that empty
  // optional goes on to the caller.
  if (!password) return Fail("failed to read key: " + password.error().message);
  return std::move(*password);
}

Result<Json> KeychainGet(CommandContext& context, const Args& args) {
  return RunBlocking<Json>([store = context.app->keys, key = args.Text("key")]() -> Result<Json> {
    std::optional<std::string> value = TRY(ReadKey(store, key));
    // Null means the entry does not exist; a failed read has already left through TRY.
    if (!value) return Json(nullptr);
    return Json(std::move(*value));
  });
}

Result<Json> KeychainHas(CommandContext& context, const Args& args) {
  return RunBlocking<Json>([store = context.app->keys, key = args.Text("key")]() -> Result<Json> {
    return Json(TRY(ReadKey(store, key)).has_value());
  });
}

Result<Json> KeychainSet(CommandContext& context, const Args& args) {
  return RunBlocking<Json>(
      [store = context.app->keys, key = args.Text("key"), value = args.Text("value")]() -> Result<Json> {
        TRY_VOID(check_key_name(key));
        // Trimming serves only this test: a value of blanks is refused, but " abc " is stored with
        // its blanks, and setting_value trims when reading.
        if (TrimWhiteSpace(value).empty()) return Fail("value is empty");
        const KeyEntry entry = TRY(open_key_entry(store, key));
        if (auto stored = entry.SetPassword(value); !stored)
          return Fail("failed to store key: " + stored.error().message);
        return Json(nullptr);
      });
}

Result<Json> KeychainDelete(CommandContext& context, const Args& args) {
  return RunBlocking<Json>([store = context.app->keys, key = args.Text("key")]() -> Result<Json> {
    TRY_VOID(check_key_name(key));
    const KeyEntry entry = TRY(open_key_entry(store, key));
    // Deleting a key that was never stored succeeds, because KeyStore::Delete does not count a
    // missing entry as a failure.
    if (auto deleted = entry.DeleteCredential(); !deleted)
      return Fail("failed to delete key: " + deleted.error().message);
    return Json(nullptr);
  });
}

}  // namespace

void RegisterKeychainCommands(CommandTable& table) {
  table.Bind("keychain_status", KeychainStatus);
  table.Bind("keychain_get", KeychainGet);
  table.Bind("keychain_has", KeychainHas);
  table.Bind("keychain_set", KeychainSet);
  table.Bind("keychain_delete", KeychainDelete);
}

}  // namespace rb
