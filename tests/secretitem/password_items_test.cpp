// The system engine's password item in a real Secret Service (gnome-keyring
// in a private D-Bus session, see tests/keychain/run_with_keyring.sh): add,
// resolve by reference, delete; only the engine's own items; a locked or
// missing keyring fails without ever prompting.
#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/secretitem/secret_service_password_items.h"

namespace kvr::secretitem {
namespace {

bool inMode(const char* mode) {
  const char* current = std::getenv("KVR_KEYRING_MODE");
  return current && std::string(current) == mode;
}
#define REQUIRE_MODE(mode) \
  if (!inMode(mode)) GTEST_SKIP() << "needs a keyring in mode " mode " (run_with_keyring.sh)"

// Runs a task to its end on the event loop (the worker answers on it).
template <typename T>
T run(QCoro::Task<T> task) {
  std::optional<T> out;
  auto wrapper = [](QCoro::Task<T> inner, std::optional<T>* result) -> QCoro::Task<void> {
    *result = co_await inner;
  }(std::move(task), &out);
  QElapsedTimer timer;
  timer.start();
  // The bound only keeps a broken keyring (or a prompt) from hanging the test.
  while (!out && timer.elapsed() < 20'000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  EXPECT_TRUE(out) << "no answer (a prompt?)";
  return out.value_or(T{});
}

void lockDefaultCollection() {
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
  ASSERT_TRUE(service);
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
  ASSERT_TRUE(collection);
  GList* objects = g_list_append(nullptr, collection);
  EXPECT_EQ(secret_service_lock_sync(service, objects, nullptr, nullptr, nullptr), 1);
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);
}

TEST(Unlocked, AddResolveAndDeleteTheItem) {
  REQUIRE_MODE("unlocked");
  auto items = makeSecretServicePasswordItems();
  EXPECT_EQ(run(items->remove()), DeleteResult::notFound);
  const std::string password = "비밀 correct horse 🐎";
  auto reference = run(items->add(password));
  ASSERT_TRUE(reference);
  const std::string path = referenceText(*reference);
  EXPECT_EQ(path.rfind("/org/freedesktop/secrets/collection/", 0), 0u) << path;
  EXPECT_EQ(run(items->resolve(*reference)), password);
  // A second item (as after a failed delete): one delete removes both.
  auto second = run(items->add("other"));
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *reference);
  EXPECT_EQ(run(items->remove()), DeleteResult::deleted);
  EXPECT_EQ(run(items->resolve(*reference)), std::nullopt);
  EXPECT_EQ(run(items->remove()), DeleteResult::notFound);
}

TEST(Unlocked, ResolvesOnlyTheEnginesOwnItems) {
  REQUIRE_MODE("unlocked");
  // Someone else's item in the same collection.
  static const SecretSchema other = {"org.example.Other", SECRET_SCHEMA_NONE,
                                     {{"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
                                     0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  ASSERT_TRUE(secret_password_store_sync(&other, SECRET_COLLECTION_DEFAULT, "other", "not yours", nullptr, nullptr,
                                         "account", "active", nullptr));
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
  GHashTable* query = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(query, const_cast<char*>("account"), const_cast<char*>("active"));
  GList* found = secret_service_search_sync(service, &other, query, SECRET_SEARCH_ALL, nullptr, nullptr);
  g_hash_table_unref(query);
  ASSERT_TRUE(found);
  const std::string foreignPath = g_dbus_proxy_get_object_path(G_DBUS_PROXY(found->data));
  g_list_free_full(found, g_object_unref);
  g_object_unref(service);

  auto items = makeSecretServicePasswordItems();
  EXPECT_EQ(run(items->resolve(Reference(foreignPath.begin(), foreignPath.end()))), std::nullopt);
  EXPECT_EQ(run(items->remove()), DeleteResult::notFound);  // the foreign item stays
  for (const std::string bad : {"", "not a path", "/org/freedesktop/secrets/collection/login/999"}) {
    EXPECT_EQ(run(items->resolve(Reference(bad.begin(), bad.end()))), std::nullopt) << bad;
  }
}

TEST(Locked, LockedCollectionFailsEveryOperationWithoutPrompting) {
  REQUIRE_MODE("unlocked");
  auto items = makeSecretServicePasswordItems();
  auto reference = run(items->add("kept"));
  ASSERT_TRUE(reference);
  lockDefaultCollection();
  EXPECT_EQ(run(items->remove()), DeleteResult::failed);
  EXPECT_EQ(run(items->add("new")), std::nullopt);
  EXPECT_EQ(run(items->resolve(*reference)), std::nullopt);
}

TEST(NoKeyring, NothingIsStoredAnywhere) {
  REQUIRE_MODE("none");
  auto items = makeSecretServicePasswordItems();
  EXPECT_EQ(run(items->add("secret")), std::nullopt);
  EXPECT_EQ(run(items->remove()), DeleteResult::failed);
}

}  // namespace
}  // namespace kvr::secretitem

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
