// The secure store against a real Secret Service: gnome-keyring in a private
// D-Bus session started by run_with_keyring.sh.
// glib before Qt: Qt's keywords would change glib's headers.
#include <libsecret/secret.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QProcess>

#include <kelvora/build_settings.h>
#include <qcoro/qcorotask.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "client/client.h"
#include "platform/keychain/secret_service_store.h"
#include "platform/keychain/secure_store_channel.h"

namespace kvr::keychain {
namespace {

using client::ClientError;
using client::ClientSettings;
using client::SecureSettingsStore;

// Skips unless the wrapper started the keyring in the wanted mode.
bool inMode(const char* mode) {
  // The wrapper script sets this variable. When it is unset, every test here skips instead of
  // failing.
  const char* current = std::getenv("KVR_KEYRING_MODE");
  return current != nullptr && std::string(current) == mode;
}

// It is a macro because GTEST_SKIP returns from the function it is written in, and only a return
// from the test body ends the test.
#define REQUIRE_MODE(mode)                                                       \
  if (!inMode(mode)) {                                                           \
    GTEST_SKIP() << "needs a keyring in mode " mode " (run_with_keyring.sh)"; \
  }

// QCoro::waitFor runs an event loop until the store's task completes, so each test reads as plain
// sequential code.
ReadResult read(const std::shared_ptr<SecureStore>& store, std::string key, StoreOptions options = {}) {
  return QCoro::waitFor(store->read(std::move(key), std::move(options)));
}

std::optional<StoreError> write(const std::shared_ptr<SecureStore>& store, std::string key, std::string value,
                                StoreOptions options = {}) {
  return QCoro::waitFor(store->write(std::move(key), std::move(value), std::move(options)));
}

// Holds one of three outcomes. Settings with an empty error mean success. No settings and no error
// mean nothing is stored. Otherwise error holds the ClientError code, and storeError is set when
// the store itself failed rather than the stored content.
struct SettingsRead {
  std::optional<ClientSettings> settings;
  std::string error;
  bool storeError = false;
};

// QCoro::waitFor never returns when the task throws: catch inside.
QCoro::Task<SettingsRead> runRead(SecureSettingsStore store) {
  SettingsRead result;
  try {
    result.settings = co_await store.read();
  } catch (const ClientError& e) {
    result.error = e.code();
    result.storeError = e.kind() == ClientError::Kind::store;
  }
  co_return result;
}

// Returns an empty string on success, else the ClientError code. The store is a by-value
// parameter, so the coroutine frame keeps its own copy while suspended.
QCoro::Task<std::string> runWrite(SecureSettingsStore store, ClientSettings settings) {
  try {
    co_await store.write(std::move(settings));
  } catch (const ClientError& e) {
    co_return e.code();
  }
  co_return std::string();
}

// What the keyring itself holds, asked with libsecret's own tool.
std::string lookedUp(const QString& account, const QString& key) {
  // Matches server to the account and user to the key, the attribute names of the QtKeychain
  // schema below. It returns whatever the tool printed, so a missing item, a failing tool or one
  // that runs past the 10-second wait shows as a wrong or empty string, not as an error.
  QProcess tool;
  tool.start(QStringLiteral("secret-tool"), {QStringLiteral("lookup"), QStringLiteral("server"), account,
                                             QStringLiteral("user"), key});
  tool.waitForFinished(10000);
  return tool.readAllStandardOutput().toStdString();
}

void lockDefaultCollection() {
  // Calls the Secret Service Lock method on the default alias so the store meets a locked
  // collection. In a void helper a failed ASSERT returns only from the helper, and the calling
  // test goes on.
  QDBusMessage lock = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.secrets"), QStringLiteral("/org/freedesktop/secrets"),
      QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("Lock"));
  lock << QVariant::fromValue(QList<QDBusObjectPath>{QDBusObjectPath("/org/freedesktop/secrets/aliases/default")});
  const QDBusMessage reply = QDBusConnection::sessionBus().call(lock);
  ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
}

// Hangul, an emoji and double quotes in the text fields check that UTF-8 and JSON escaping come
// back from the keyring unchanged.
const ClientSettings kKorean("김철수", "비밀 번호 😀 \"따옴표\"", "12." KVR_VPN_DOMAIN, true, false,
                             {"mac1:가나다", "mac1:abc"});

TEST(Unlocked, WritesAndReadsBackKoreanText) {
  REQUIRE_MODE("unlocked");
  const auto store = makeSecretServiceStore();
  // DEL, a backslash and a quote sit beside the Korean text, so raw control bytes and
  // JSON-sensitive characters are both compared byte for byte.
  const std::string text = "설정 ✓ 한국어 \x7F \\ \"";
  EXPECT_EQ(write(store, "item.one", text), std::nullopt);
  ReadResult got = read(store, "item.one");
  EXPECT_EQ(got.error, std::nullopt);
  EXPECT_EQ(got.value, text);
  // The keyring holds it (not a file of a fallback).
  EXPECT_EQ(lookedUp(QString::fromUtf8(kDefaultAccountName), QStringLiteral("item.one")), text);

  // A second write replaces the first.
  EXPECT_EQ(write(store, "item.one", "두 번째"), std::nullopt);
  EXPECT_EQ(read(store, "item.one").value, "두 번째");

  // Items are kept per account name.
  StoreOptions other;
  // The same key under another account name is a separate item, and its absence reads as no value
  // with no error.
  other.accountName = "kelvora.test.other";
  EXPECT_EQ(read(store, "item.one", other).value, std::nullopt);
  EXPECT_EQ(read(store, "item.one", other).error, std::nullopt);
}

TEST(Unlocked, MissingItemIsNoneAndUnsupportedOptionsAreRefused) {
  REQUIRE_MODE("unlocked");
  const auto store = makeSecretServiceStore();
  const ReadResult missing = read(store, "never.written");
  // A key never written gives neither a value nor an error; the locked test below requires that a
  // locked collection never looks like this.
  EXPECT_EQ(missing.error, std::nullopt);
  EXPECT_EQ(missing.value, std::nullopt);

  StoreOptions synced;
  synced.synchronizable = true;
  // Options this store cannot honour are refused with unsupportedOptions, on read and write alike,
  // not silently ignored.
  EXPECT_EQ(read(store, "x", synced).error, StoreError::unsupportedOptions);
  EXPECT_EQ(write(store, "x", "v", synced), StoreError::unsupportedOptions);
  StoreOptions enclave;
  enclave.useSecureEnclave = true;
  EXPECT_EQ(write(store, "x", "v", enclave), StoreError::unsupportedOptions);
}

TEST(Unlocked, SettingsRoundTrip) {
  REQUIRE_MODE("unlocked");
  const SecureSettingsStore settingsStore(makeSecretServiceStore());
  SettingsRead first = QCoro::waitFor(runRead(settingsStore));
  EXPECT_EQ(first.error, "");
  EXPECT_FALSE(first.settings.has_value());

  EXPECT_EQ(QCoro::waitFor(runWrite(settingsStore, kKorean)), "");
  SettingsRead again = QCoro::waitFor(runRead(settingsStore));
  ASSERT_TRUE(again.settings.has_value()) << again.error;
  EXPECT_EQ(*again.settings, kKorean);
  // Checks the raw item under kSettingsKey, outside the store's own read path: it must be exactly
  // toJsonText() of the settings.
  EXPECT_EQ(lookedUp(QString::fromUtf8(kDefaultAccountName), QString::fromUtf8(client::kSettingsKey)),
            kKorean.toJsonText());
}

TEST(Unlocked, ClientAppReachesTheKeyringThroughThePlugin) {
  REQUIRE_MODE("unlocked");
  toolkit::LocalMessenger host;
  toolkit::LocalMessenger app;
  // Linking the two messengers forms a channel. ChannelSecureStore on the app side sends requests,
  // and the plugin on the host side serves them with the Secret Service store, so settings go from
  // app to host to keyring.
  toolkit::LocalMessenger::link(host, app);
  const SecureStorePlugin plugin(host, makeSecretServiceStore());
  const SecureSettingsStore settingsStore(std::make_shared<ChannelSecureStore>(app));
  EXPECT_EQ(QCoro::waitFor(runWrite(settingsStore, kKorean)), "");
  const SettingsRead got = QCoro::waitFor(runRead(settingsStore));
  ASSERT_TRUE(got.settings.has_value()) << got.error;
  EXPECT_EQ(*got.settings, kKorean);
  EXPECT_EQ(lookedUp(QString::fromUtf8(kDefaultAccountName), QString::fromUtf8(client::kSettingsKey)),
            kKorean.toJsonText());
}

TEST(Unlocked, DamagedItemFailsTheRead) {
  REQUIRE_MODE("unlocked");
  const auto store = makeSecretServiceStore();
  // The settings parser refuses this stored document. The read fails with invalid_settings, and
  // storeError stays false because the failure is in the content, not in the store.
  ASSERT_EQ(write(store, client::kSettingsKey, R"({"schema":2,"username":"u","password":"p"})"), std::nullopt);
  const SettingsRead got = QCoro::waitFor(runRead(SecureSettingsStore(store)));
  EXPECT_FALSE(got.settings.has_value());
  EXPECT_EQ(got.error, "invalid_settings");
  EXPECT_FALSE(got.storeError);
}

TEST(Locked, LockedCollectionIsAFailureNotAnAbsentItem) {
  // Starts in unlocked mode because it writes an item first and then locks the collection itself.
  REQUIRE_MODE("unlocked");
  const auto store = makeSecretServiceStore();
  ASSERT_EQ(write(store, "kept", "보관"), std::nullopt);
  lockDefaultCollection();

  toolkit::LocalMessenger host;
  toolkit::LocalMessenger app;
  toolkit::LocalMessenger::link(host, app);
  const SecureStorePlugin plugin(host, store);
  const auto channelStore = std::make_shared<ChannelSecureStore>(app);
  // The locked error crosses the messenger channel as StoreError::locked, not as a missing value.
  EXPECT_EQ(read(channelStore, "kept").error, StoreError::locked);

  // Neither the stored item nor a missing one may read as "no item".
  EXPECT_EQ(read(store, "kept").error, StoreError::locked);
  EXPECT_EQ(read(store, "never.written").error, StoreError::locked);
  EXPECT_EQ(write(store, "kept", "덮어쓰기"), StoreError::locked);

  // At the settings layer the lock becomes a store-kind ClientError with code secure_store_locked,
  // for reads and writes alike.
  const SettingsRead got = QCoro::waitFor(runRead(SecureSettingsStore(store)));
  EXPECT_FALSE(got.settings.has_value());
  EXPECT_TRUE(got.storeError);
  EXPECT_EQ(got.error, "secure_store_locked");
  EXPECT_EQ(QCoro::waitFor(runWrite(SecureSettingsStore(store), kKorean)), "secure_store_locked");
}

// The item format of the QtKeychain library the store used before.
const SecretSchema* qtKeychainSchema() {
  // In order, the fields are the schema name, flags, three string attributes closed by a null
  // name, then reserved fields left zero. With SECRET_SCHEMA_NONE, libsecret also stores the name
  // as the xdg:schema attribute, which the write test expects. Static storage keeps the returned
  // pointer valid.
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

// Keeps an item the way QtKeychain does, straight through libsecret.
void storeAsQtKeychain(const std::string& account, const std::string& key, const std::string& type,
                       const std::string& secret) {
  // The table has no destroy functions, so it frees neither keys nor values. The c_str pointers
  // are only borrowed, and the strings outlive the call. The const_casts only fit the gpointer
  // parameters.
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("user"), const_cast<char*>(key.c_str()));
  g_hash_table_insert(attributes, const_cast<char*>("server"), const_cast<char*>(account.c_str()));
  g_hash_table_insert(attributes, const_cast<char*>("type"), const_cast<char*>(type.c_str()));
  GError* error = nullptr;
  // The account doubles as the item label; the write test expects the same label on items the
  // store writes.
  const gboolean stored = secret_password_storev_sync(qtKeychainSchema(), attributes, SECRET_COLLECTION_DEFAULT,
                                                      account.c_str(), secret.c_str(), nullptr, &error);
  g_hash_table_unref(attributes);
  ASSERT_TRUE(stored) << (error ? error->message : "");
}

struct FoundItem {
  std::string label;
  std::map<std::string, std::string> attributes;
  std::string secret;
};

// Every item of the default collection under account and key, in any form.
std::vector<FoundItem> itemsUnder(const std::string& account, const std::string& key) {
  // The query names only user and server, so items of any type or schema under that account and
  // key match.
  GHashTable* query = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(query, const_cast<char*>("user"), const_cast<char*>(key.c_str()));
  g_hash_table_insert(query, const_cast<char*>("server"), const_cast<char*>(account.c_str()));
  GError* error = nullptr;
  // SECRET_SEARCH_ALL returns every match instead of just the first. SECRET_SEARCH_LOAD_SECRETS
  // loads the secrets, so secret_item_get_secret below has a value to return.
  GList* items = secret_service_search_sync(
      nullptr, nullptr, query, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
      nullptr, &error);
  g_hash_table_unref(query);
  std::vector<FoundItem> found;
  for (GList* at = items; at; at = at->next) {
    auto* item = static_cast<SecretItem*>(at->data);
    FoundItem one;
    // The label is a newly allocated string and the attributes a new table reference, so each is
    // freed once copied.
    gchar* label = secret_item_get_label(item);
    one.label = label ? label : "";
    g_free(label);
    GHashTable* attributes = secret_item_get_attributes(item);
    GHashTableIter iter;
    gpointer name = nullptr;
    gpointer value = nullptr;
    g_hash_table_iter_init(&iter, attributes);
    while (g_hash_table_iter_next(&iter, &name, &value)) {
      one.attributes[static_cast<const char*>(name)] = static_cast<const char*>(value);
    }
    g_hash_table_unref(attributes);
    if (SecretValue* secret = secret_item_get_secret(item)) {
      gsize length = 0;
      const gchar* bytes = secret_value_get(secret, &length);
      // Copies by length, so NUL bytes inside the secret are kept.
      one.secret.assign(bytes, length);
      secret_value_unref(secret);
    }
    found.push_back(std::move(one));
  }
  // The list holds a reference to each item; g_list_free_full drops those references along with
  // the list.
  g_list_free_full(items, g_object_unref);
  if (error) g_error_free(error);
  return found;
}

TEST(Unlocked, ReadsItemsQtKeychainWrote) {
  REQUIRE_MODE("unlocked");
  const auto store = makeSecretServiceStore();
  struct Case {
    const char* key;
    const char* type;
    std::string stored;
    std::string read;
  };
  // A base64 item reads back as its decoded bytes, NUL and 0xff included, and a plaintext item
  // reads back as stored. The empty plaintext item reads as an empty string, not as no value.
  const Case cases[] = {
      {"qt.text", "plaintext", "설정 {\"a\":1}", "설정 {\"a\":1}"},
      {"qt.binary", "base64", "AAH/IGFiYw==", std::string("\x00\x01\xff abc", 7)},
      {"qt.binary.korean", "base64", "7ISk7KCV", "설정"},
      {"qt.empty", "plaintext", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    storeAsQtKeychain(kDefaultAccountName, c.key, c.type, c.stored);
    const ReadResult got = read(store, c.key);
    EXPECT_EQ(got.error, std::nullopt);
    EXPECT_EQ(got.value, c.read);
  }
  // An item of another account is not one of ours.
  storeAsQtKeychain("kelvora.test.other", "qt.elsewhere", "plaintext", "다른");
  // The account is matched through the server attribute, so an item under another server is
  // invisible to this store.
  EXPECT_EQ(read(store, "qt.elsewhere").value, std::nullopt);
}

TEST(Unlocked, WritesItemsQtKeychainCanRead) {
  REQUIRE_MODE("unlocked");
  const auto store = makeSecretServiceStore();
  // Binary data kept earlier under the key gives way to the text.
  storeAsQtKeychain(kDefaultAccountName, "qt.replaced", "base64", "AAE=");
  // Exactly one item, now typed plaintext, must remain, so the write replaces the earlier base64
  // item instead of adding a second one beside it.
  ASSERT_EQ(write(store, "qt.replaced", "새 값"), std::nullopt);
  const std::vector<FoundItem> items = itemsUnder(kDefaultAccountName, "qt.replaced");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].label, kDefaultAccountName);
  EXPECT_EQ(items[0].secret, "새 값");
  const std::map<std::string, std::string> expected = {{"user", "qt.replaced"},
                                                       {"server", kDefaultAccountName},
                                                       {"type", "plaintext"},
                                                       {"xdg:schema", "org.qt.keychain"}};
  EXPECT_EQ(items[0].attributes, expected);
  EXPECT_EQ(read(store, "qt.replaced").value, "새 값");
}

// A wallet daemon that says it is enabled and answers nothing else.
class FakeWallet : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.KWallet")

 public Q_SLOTS:
  // This is the only slot; with ExportAllSlots, a call to any other method finds nothing on the
  // object.
  bool isEnabled() { return true; }
};

// A Plasma session with a wallet daemon on the bus: the items still go to the
// Secret Service, whose lock state the store checks. (Its own ctest entry: the
// desktop is read once per process.)
TEST(KdeDesktop, ItemsStayInTheSecretService) {
  REQUIRE_MODE("unlocked");
  // These variables make the process look like a KDE Plasma 5 session, and they are set before
  // makeSecretServiceStore runs.
  qputenv("XDG_CURRENT_DESKTOP", "KDE");
  qputenv("KDE_SESSION_VERSION", "5");
  qputenv("KDE_FULL_SESSION", "true");
  FakeWallet wallet;
  // The fake is placed on the paths and names of all three kwalletd variants, so a wallet answers
  // whichever one is queried. registerService fails if a name is already taken.
  for (const char* path : {"/modules/kwalletd5", "/modules/kwalletd6", "/modules/kwalletd"}) {
    ASSERT_TRUE(QDBusConnection::sessionBus().registerObject(QString::fromLatin1(path), &wallet,
                                                             QDBusConnection::ExportAllSlots)) << path;
  }
  for (const char* name : {"org.kde.kwalletd5", "org.kde.kwalletd6", "org.kde.kwalletd"}) {
    ASSERT_TRUE(QDBusConnection::sessionBus().registerService(QString::fromLatin1(name))) << name;
  }
  const auto store = makeSecretServiceStore();
  ASSERT_EQ(write(store, "kde.item", "플라스마"), std::nullopt);
  EXPECT_EQ(lookedUp(QString::fromUtf8(kDefaultAccountName), QStringLiteral("kde.item")), "플라스마");
  EXPECT_EQ(read(store, "kde.item").value, "플라스마");
}

TEST(NoKeyring, MissingCollectionIsAFailure) {
  REQUIRE_MODE("none");
  const auto store = makeSecretServiceStore();
  // With no collection, both read and write report unavailable instead of an absent item.
  EXPECT_EQ(read(store, "anything").error, StoreError::unavailable);
  EXPECT_EQ(write(store, "anything", "v"), StoreError::unavailable);
  const SettingsRead got = QCoro::waitFor(runRead(SecureSettingsStore(store)));
  EXPECT_TRUE(got.storeError);
  EXPECT_EQ(got.error, "secure_store_unavailable");
}

}  // namespace
}  // namespace kvr::keychain

int main(int argc, char** argv) {
  // The QCoreApplication is created first, so Qt D-Bus, QProcess and the event loops run by
  // QCoro::waitFor have an application object.
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

#include "keychain_test.moc"
