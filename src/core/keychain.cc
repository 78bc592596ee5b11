#include "core/keychain.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <utility>

#include "core/app_identity.h"
#include "core/command.h"
#include "core/json.h"
#include "core/text.h"

namespace rb {
namespace {

// The application identifier names the program's entries in the Secret
// Service; libsecret wants it NUL-terminated.
const char* ServiceName() {
  static const std::string name(kAppIdentifier);
  return name.c_str();
}

// Items are matched on "service" and "username" alone (not on the schema
// name libsecret stores beside them), so an entry written by another Secret
// Service tool with the same two attributes is the same key.
const SecretSchema* KeySchema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "app.reelbinder.desktop.Key";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"username", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// The attribute table of one key. The strings are borrowed: `name` must
// outlive the table.
struct Attributes {
  explicit Attributes(const std::string& name) : table(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(ServiceName()));
    g_hash_table_insert(table, const_cast<char*>("username"), const_cast<char*>(name.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* table;
};

// Takes ownership of a GError and answers its text as a failure.
std::unexpected<Error> StoreFailure(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown Secret Service error";
  if (error != nullptr) g_error_free(error);
  return Fail(std::move(text));
}


std::optional<std::string> NonBlank(std::string_view text) {
  std::string_view trimmed = TrimWhiteSpace(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Deletes the items matching `attributes` that were not written under our own
// schema.
Result<void> RemoveOtherItems(GHashTable* attributes) {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (service == nullptr) return StoreFailure(error);
  GList* items = secret_service_search_sync(service, KeySchema(), attributes, SECRET_SEARCH_ALL,
                                            nullptr, &error);
  g_object_unref(service);
  if (error != nullptr) return StoreFailure(error);
  Result<void> outcome = Ok();
  for (GList* node = items; node != nullptr && outcome; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    gchar* schema = secret_item_get_schema_name(item);
    const bool ours = schema != nullptr && std::string_view(schema) == KeySchema()->name;
    g_free(schema);
    if (ours) continue;
    if (!secret_item_delete_sync(item, nullptr, &error)) outcome = StoreFailure(error);
  }
  g_list_free_full(items, g_object_unref);
  return outcome;
}

}  // namespace

Result<std::optional<std::string>> SecretServiceKeyStore::Get(std::string_view name) {
  const std::string user(name);
  Attributes attributes(user);
  GError* error = nullptr;
  gchar* password = secret_password_lookupv_sync(KeySchema(), attributes.table, nullptr, &error);
  if (error != nullptr) return StoreFailure(error);
  if (password == nullptr) return std::optional<std::string>();
  std::string value(password);
  secret_password_free(password);  // wipes libsecret's copy
  return std::optional<std::string>(std::move(value));
}

Result<void> SecretServiceKeyStore::Set(std::string_view name, std::string_view value) {
  const std::string user(name);
  const std::string secret(value);
  const std::string label = "Reelbinder: " + user;
  Attributes attributes(user);
  GError* error = nullptr;
  const gboolean stored =
      secret_password_storev_sync(KeySchema(), attributes.table, SECRET_COLLECTION_DEFAULT,
                                  label.c_str(), secret.c_str(), nullptr, &error);
  if (!stored) return StoreFailure(error);
  // The store above replaces only an item of our own schema; an item another
  // tool wrote under the same service and user would live on beside it and
  // could still be the one a lookup finds. The key has one value, so those go.
  return RemoveOtherItems(attributes.table);
}

Result<void> SecretServiceKeyStore::Delete(std::string_view name) {
  const std::string user(name);
  Attributes attributes(user);
  GError* error = nullptr;
  // FALSE without an error means there was nothing to remove.
  secret_password_clearv_sync(KeySchema(), attributes.table, nullptr, &error);
  if (error != nullptr) return StoreFailure(error);
  return Ok();
}

Result<std::optional<std::string>> MemoryKeyStore::Get(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(name);
  if (it == keys_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Result<void> MemoryKeyStore::Set(std::string_view name, std::string_view value) {
  std::lock_guard lock(mu_);
  keys_.insert_or_assign(std::string(name), std::string(value));
  return Ok();
}

Result<void> MemoryKeyStore::Delete(std::string_view name) {
  std::lock_guard lock(mu_);
  if (auto it = keys_.find(name); it != keys_.end()) keys_.erase(it);
  return Ok();
}

Result<void> check_key_name(std::string_view name) {
  if (std::find(KEYCHAIN_KEYS.begin(), KEYCHAIN_KEYS.end(), name) == KEYCHAIN_KEYS.end())
    return Fail("unknown key: " + std::string(name));
  return Ok();
}

Result<KeyEntry> open_key_entry(std::shared_ptr<KeyStore> store, std::string_view name) {
  return KeyEntry(std::move(store), std::string(name));
}

Result<std::string> keychain_read(const std::shared_ptr<KeyStore>& store, std::string_view name) {
  TRY_VOID(check_key_name(name));
  const KeyEntry entry = TRY(open_key_entry(store, name));
  auto password = entry.GetPassword();
  if (!password)
    return Fail("failed to read " + std::string(name) + ": " + password.error().message);
  if (!password->has_value())
    return Fail(std::string(name) + " is not set — add it in Settings");
  return std::move(**password);
}

std::optional<std::string> setting_value(const AppContext& app, std::string_view name) {
  if (auto stored = keychain_read(app.keys, name)) return NonBlank(*stored);
  const auto env = app.environment.settings.find(name);
  if (env != app.environment.settings.end() && IsValidUtf8(env->second)) {
    return NonBlank(env->second);
  }
  return std::nullopt;
}

}  // namespace rb
