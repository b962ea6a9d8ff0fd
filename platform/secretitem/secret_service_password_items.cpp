// glib before Qt: Qt's keywords would change glib's headers.
#include <libsecret/secret.h>
#include <string.h>

#include "platform/secretitem/secret_service_password_items.h"

#include <kelvora/build_settings.h>

#include <functional>

#include "platform/nevpn/worker.h"

namespace kvr::secretitem {

namespace {

// Built once on first use. schema() and attributes() keep raw pointers into this string, so it
// must live until the process ends.
const std::string& serviceName() {
  static const std::string name = std::string(KVR_REVERSE_DOMAIN_PREFIX) + ".kelvora-client.ikev2";
  return name;
}
constexpr const char* kAccount = "active";
constexpr const char* kLabel = "Kelvora IKEv2";

// The schema is named after the service text, and its two string attributes are the ones
// attributes() fills in.
const SecretSchema* schema() {
  static const SecretSchema value = {
      serviceName().c_str(),
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &value;
}

// The table has no destroy functions, so it can point at static strings; each caller unrefs it
// after its libsecret call.
GHashTable* attributes() {
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(serviceName().c_str()));
  g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(kAccount));
  return table;
}

template <typename T>
struct Owned {
  T* p = nullptr;
  ~Owned() {
    if (p) g_object_unref(p);
  }
};

// Frees any GError a libsecret call left behind, so callers can return at any point.
struct Error {
  GError* e = nullptr;
  ~Error() {
    if (e) g_error_free(e);
  }
};

// The session's service and its default collection, unlocked; nothing otherwise.
SecretService* openService() {
  Error error;
  // Only a null result reaches callers; the error text is dropped.
  return secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error.e);
}

// On success the caller owns the reference stored in *out. A locked collection is released here
// and reported as false; nothing is ever unlocked.
bool defaultCollectionUnlocked(SecretService* service, SecretCollection** out) {
  Error error;
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error.e);
  if (!collection) return false;
  if (secret_collection_get_locked(collection)) {
    g_object_unref(collection);
    return false;
  }
  *out = collection;
  return true;
}

// True when item carries exactly the engine's attributes.
bool isOurs(SecretItem* item) {
  GHashTable* found = secret_item_get_attributes(item);
  if (!found) return false;
  const char* service = static_cast<const char*>(g_hash_table_lookup(found, "service"));
  const char* account = static_cast<const char*>(g_hash_table_lookup(found, "account"));
  // A missing attribute gives a null lookup, which is tested before either comparison.
  const bool ours = service && account && serviceName() == service && std::string(account) == kAccount;
  g_hash_table_unref(found);
  return ours;
}

// Runs synchronously on the worker. It needs the unlocked default collection, searches every item
// with the engine's attributes and deletes each one. A locked or undeletable item turns the result
// into failed while the rest are still tried; an empty search gives notFound.
DeleteResult removeNow() {
  Owned<SecretService> service{openService()};
  if (!service.p) return DeleteResult::failed;
  SecretCollection* collection = nullptr;
  if (!defaultCollectionUnlocked(service.p, &collection)) return DeleteResult::failed;
  // The collection is only checked, not used below; keep releases it on return.
  Owned<SecretCollection> keep{collection};
  Error error;
  GHashTable* query = attributes();
  GList* items = secret_service_search_sync(service.p, schema(), query, SECRET_SEARCH_ALL, nullptr, &error.e);
  g_hash_table_unref(query);
  // A search error fails the whole removal before any item is touched.
  if (error.e) return DeleteResult::failed;
  DeleteResult result = items ? DeleteResult::deleted : DeleteResult::notFound;
  for (GList* at = items; at; at = at->next) {
    auto* item = static_cast<SecretItem*>(at->data);
    Error failed;
    if (secret_item_get_locked(item) || !secret_item_delete_sync(item, nullptr, &failed.e)) {
      result = DeleteResult::failed;
    }
  }
  g_list_free_full(items, g_object_unref);
  return result;
}

// Takes the password by reference so the caller's buffer can be zeroed here, right after the
// SecretValue is made.
std::optional<Reference> addNow(std::string& password) {
  Owned<SecretService> service{openService()};
  if (!service.p) return std::nullopt;
  SecretCollection* collection = nullptr;
  if (!defaultCollectionUnlocked(service.p, &collection)) return std::nullopt;
  Owned<SecretCollection> keep{collection};
  SecretValue* value = secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain");
  explicit_bzero(password.data(), password.size());
  GHashTable* table = attributes();
  Error error;
  SecretItem* item =
      secret_item_create_sync(collection, schema(), table, kLabel, value, SECRET_ITEM_CREATE_NONE, nullptr, &error.e);
  g_hash_table_unref(table);
  secret_value_unref(value);
  if (!item) return std::nullopt;
  Owned<SecretItem> keepItem{item};
  // The item's D-Bus object path becomes the reference. An empty path counts as failure, so a
  // returned reference is never empty.
  const char* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
  if (!path || !*path) return std::nullopt;
  return Reference(path, path + strlen(path));
}

std::optional<std::string> resolveNow(const Reference& reference) {
  const std::string path(reference.begin(), reference.end());
  // The bytes must form a well-formed object path before any D-Bus traffic; for example, an empty
  // reference returns nothing at once.
  if (path.empty() || !g_variant_is_object_path(path.c_str())) return std::nullopt;
  Owned<SecretService> service{openService()};
  if (!service.p) return std::nullopt;
  // The reference must name one of the engine's own items, unlocked.
  Error error;
  GHashTable* query = attributes();
  GList* items = secret_service_search_sync(service.p, schema(), query, SECRET_SEARCH_ALL, nullptr, &error.e);
  g_hash_table_unref(query);
  SecretItem* found = nullptr;
  for (GList* at = items; at; at = at->next) {
    auto* item = static_cast<SecretItem*>(at->data);
    const char* itemPath = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
    // If several results share the path, the last one wins; isOurs checks the attributes again on
    // the item itself.
    if (itemPath && path == itemPath && isOurs(item)) found = item;
  }
  std::optional<std::string> text;
  // A locked item is not unlocked and yields nothing, just as a missing one does.
  if (found && !secret_item_get_locked(found)) {
    Error loadError;
    if (secret_item_load_secret_sync(found, nullptr, &loadError.e)) {
      if (SecretValue* value = secret_item_get_secret(found)) {
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        // The length from secret_value_get is used, so a password holding zero bytes comes back
        // whole.
        if (bytes) text = std::string(bytes, length);
        secret_value_unref(value);
      }
    }
  }
  g_list_free_full(items, g_object_unref);
  return text;
}

using nevpn::onWorker;

// Every task is awaited by name (g++ 12 destroys temporaries inside co_await twice).
class SecretServicePasswordItems final : public PasswordItems {
 public:
  // Each operation wraps its synchronous function in a std::function, runs it through onWorker,
  // and resumes with the worker's answer.
  QCoro::Task<DeleteResult> remove() override {
    std::function<DeleteResult()> work = removeNow;
    auto task = onWorker<DeleteResult>(std::move(work));
    co_return co_await task;
  }

  QCoro::Task<std::optional<Reference>> add(std::string password) override {
    // The password moves into a shared string held by the lambda, so the single copy is wiped on
    // the worker once addNow returns, whatever the outcome.
    auto secret = std::make_shared<std::string>(std::move(password));
    std::function<std::optional<Reference>()> work = [secret] {
      auto reference = addNow(*secret);
      explicit_bzero(secret->data(), secret->size());
      return reference;
    };
    auto task = onWorker<std::optional<Reference>>(std::move(work));
    co_return co_await task;
  }

  QCoro::Task<std::optional<std::string>> resolve(Reference reference) override {
    // The reference is copied into the lambda, so it stays valid while the worker runs.
    std::function<std::optional<std::string>()> work = [reference] { return resolveNow(reference); };
    auto task = onWorker<std::optional<std::string>>(std::move(work));
    co_return co_await task;
  }
};

}  // namespace

// The concrete class sits in an anonymous namespace, so this factory is the only way to get one.
std::shared_ptr<PasswordItems> makeSecretServicePasswordItems() {
  return std::make_shared<SecretServicePasswordItems>();
}

}  // namespace kvr::secretitem
