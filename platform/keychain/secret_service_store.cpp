// SecureStore on the freedesktop Secret Service, through libsecret.
//
// Items live in the default collection only, in the item format of the
// QtKeychain library the store used before (items it wrote stay readable):
// schema "org.qt.keychain", attribute "server" = the account name, "user" =
// the key, "type" = "plaintext" (the text as it is) or "base64" (bytes in
// base64; read, never written here), label = the account name. There is no
// plain-text fallback.
//
// The Secret Service answers "no item" for a locked collection, so its lock
// state is asked before every read and write and again after "no item": a
// locked or missing collection is reported as an error, never as an absent
// item, and nothing here unlocks it (no prompt). libsecret's blocking calls
// run on the worker thread; answers come on a later turn of the Qt loop.

// glib before Qt: Qt's keywords would change glib's headers.
#include <libsecret/secret.h>
#include <string.h>

#include "platform/keychain/secret_service_store.h"

#include <functional>
#include <memory>

#include "platform/nevpn/worker.h"

namespace kvr::keychain {
namespace {

constexpr const char* kPlainText = "plaintext";
constexpr const char* kBase64 = "base64";

const SecretSchema* schema() {
  static const SecretSchema value = {"org.qt.keychain",
                                     SECRET_SCHEMA_NONE,
                                     {{"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {"server", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {"type", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      {nullptr, {}}},
                                     0,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr};
  return &value;
}

std::optional<StoreError> checkOptions(const StoreOptions& options) {
  if (options.synchronizable || options.useSecureEnclave || options.accountName.empty()) {
    return StoreError::unsupportedOptions;
  }
  return std::nullopt;
}

template <typename T>
struct Owned {
  T* p = nullptr;
  Owned() = default;
  explicit Owned(T* object) : p(object) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (p) g_object_unref(p);
  }
};

struct Error {
  GError* e = nullptr;
  Error() = default;
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  ~Error() {
    if (e) g_error_free(e);
  }
};

struct Attributes {
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  Attributes(const std::string& account, const std::string& key) {
    g_hash_table_insert(table, const_cast<char*>("server"), const_cast<char*>(account.c_str()));
    g_hash_table_insert(table, const_cast<char*>("user"), const_cast<char*>(key.c_str()));
  }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  ~Attributes() { g_hash_table_unref(table); }
};

struct Items {
  GList* list = nullptr;
  Items() = default;
  Items(const Items&) = delete;
  Items& operator=(const Items&) = delete;
  ~Items() { g_list_free_full(list, g_object_unref); }
};

StoreError errorOf(const GError* error) {
  if (error && g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) return StoreError::locked;
  if (error && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED)) return StoreError::accessDenied;
  return StoreError::failed;
}

// The session's service and its default collection, when it is there and
// unlocked; the store's error otherwise.
struct Opened {
  Owned<SecretService> service;
  Owned<SecretCollection> collection;
  std::optional<StoreError> error;
};

void openDefaultCollection(Opened& opened) {
  Error error;
  opened.service.p = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error.e);
  if (!opened.service.p) {
    opened.error = StoreError::unavailable;  // no session bus or no secret service
    return;
  }
  opened.collection.p = secret_collection_for_alias_sync(opened.service.p, SECRET_COLLECTION_DEFAULT,
                                                         SECRET_COLLECTION_NONE, nullptr, &error.e);
  if (!opened.collection.p) {
    opened.error = StoreError::unavailable;  // no default collection
    return;
  }
  if (secret_collection_get_locked(opened.collection.p)) opened.error = StoreError::locked;
}

// The lock state asked again (a fresh look-up of the default collection).
std::optional<StoreError> stateNow() {
  Opened again;
  openDefaultCollection(again);
  return again.error;
}

std::string attribute(SecretItem* item, const char* name) {
  GHashTable* found = secret_item_get_attributes(item);
  if (!found) return {};
  const char* value = static_cast<const char*>(g_hash_table_lookup(found, name));
  std::string text = value ? value : "";
  g_hash_table_unref(found);
  return text;
}

// The item's data as the caller stored it; none for a type this store does
// not know.
std::optional<std::string> dataOf(SecretItem* item) {
  SecretValue* value = secret_item_get_secret(item);
  if (!value) return std::nullopt;
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::optional<std::string> data;
  const std::string type = attribute(item, "type");
  if (type == kPlainText) {
    data = std::string(bytes, length);
  } else if (type == kBase64) {
    // g_base64_decode wants a terminated text: decode from an owned copy.
    std::string encoded(bytes, length);
    gsize decodedLength = 0;
    guchar* decoded = g_base64_decode(encoded.c_str(), &decodedLength);
    data = std::string(reinterpret_cast<const char*>(decoded), decodedLength);
    explicit_bzero(decoded, decodedLength);
    g_free(decoded);
    explicit_bzero(encoded.data(), encoded.size());
  }
  secret_value_unref(value);
  return data;
}

ReadResult readNow(const std::string& key, const StoreOptions& options) {
  if (const auto refused = checkOptions(options)) return ReadResult{refused, std::nullopt};
  Opened opened;
  openDefaultCollection(opened);
  if (opened.error) return ReadResult{opened.error, std::nullopt};
  Attributes query(options.accountName, key);
  Items items;
  Error error;
  items.list = secret_collection_search_sync(opened.collection.p, schema(), query.table,
                                             static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL), nullptr, &error.e);
  if (error.e) return ReadResult{errorOf(error.e), std::nullopt};
  if (!items.list) {
    // "No item" counts only while the collection is there and unlocked.
    if (const auto state = stateNow()) return ReadResult{state, std::nullopt};
    return ReadResult{std::nullopt, std::nullopt};
  }
  // The newest item wins should the collection hold more than one.
  SecretItem* newest = nullptr;
  for (GList* at = items.list; at; at = at->next) {
    auto* item = static_cast<SecretItem*>(at->data);
    if (!newest || secret_item_get_modified(item) > secret_item_get_modified(newest)) newest = item;
  }
  if (secret_item_get_locked(newest)) return ReadResult{StoreError::locked, std::nullopt};
  Error loadError;
  if (!secret_item_load_secret_sync(newest, nullptr, &loadError.e)) {
    return ReadResult{errorOf(loadError.e), std::nullopt};
  }
  std::optional<std::string> data = dataOf(newest);
  if (!data) return ReadResult{StoreError::failed, std::nullopt};
  return ReadResult{std::nullopt, std::move(data)};
}

std::optional<StoreError> writeNow(const std::string& key, const std::string& text, const StoreOptions& options) {
  if (const auto refused = checkOptions(options)) return refused;
  Opened opened;
  openDefaultCollection(opened);
  if (opened.error) return opened.error;

  Attributes attributes(options.accountName, key);
  g_hash_table_insert(attributes.table, const_cast<char*>("type"), const_cast<char*>(kPlainText));
  SecretValue* value = secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
  Error error;
  Owned<SecretItem> created{secret_item_create_sync(opened.collection.p, schema(), attributes.table,
                                                    options.accountName.c_str(), value, SECRET_ITEM_CREATE_REPLACE,
                                                    nullptr, &error.e)};
  secret_value_unref(value);
  if (!created.p) return errorOf(error.e);

  // Earlier items under the key in another form (binary data) go, so that a
  // read finds only the new text.
  Attributes query(options.accountName, key);
  Items items;
  Error searchError;
  items.list = secret_collection_search_sync(opened.collection.p, schema(), query.table,
                                             static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL), nullptr,
                                             &searchError.e);
  if (searchError.e) return errorOf(searchError.e);
  const char* createdPath = g_dbus_proxy_get_object_path(G_DBUS_PROXY(created.p));
  for (GList* at = items.list; at; at = at->next) {
    auto* item = static_cast<SecretItem*>(at->data);
    const char* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
    if (createdPath && path && strcmp(createdPath, path) == 0) continue;
    Error deleteError;
    if (!secret_item_delete_sync(item, nullptr, &deleteError.e)) return errorOf(deleteError.e);
  }
  return std::nullopt;
}

// Every task is awaited by name (g++ 12 destroys temporaries inside co_await twice).
class SecretServiceStore final : public SecureStore {
 public:
  QCoro::Task<ReadResult> read(std::string key, StoreOptions options) override {
    std::function<ReadResult()> work = [key = std::move(key), options = std::move(options)] {
      return readNow(key, options);
    };
    auto task = nevpn::onWorker<ReadResult>(std::move(work));
    co_return co_await task;
  }

  QCoro::Task<std::optional<StoreError>> write(std::string key, std::string value, StoreOptions options) override {
    auto text = std::make_shared<std::string>(value);
    explicit_bzero(value.data(), value.size());
    std::function<std::optional<StoreError>()> work = [key = std::move(key), text, options = std::move(options)] {
      auto result = writeNow(key, *text, options);
      explicit_bzero(text->data(), text->size());
      return result;
    };
    auto task = nevpn::onWorker<std::optional<StoreError>>(std::move(work));
    co_return co_await task;
  }
};

}  // namespace

std::shared_ptr<SecureStore> makeSecretServiceStore() { return std::make_shared<SecretServiceStore>(); }

}  // namespace kvr::keychain
