// The update gate's checks, step by step.
#include <sys/stat.h>
#include <unistd.h>

#include <QJsonObject>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>

#include <kelvora/build_settings.h>

#include "host/app/update_gate.h"

namespace kvr::host {
namespace {

// Base64 text of the given bytes, the form the dictionary's public-key entry takes.
QString keyOf(const QByteArray& bytes) { return QString::fromLatin1(bytes.toBase64()); }

// Bytes 1, 2, …, n. They are never all zero, so sequence(32) gives a key the checks accept.
QByteArray sequence(int n) {
  QByteArray key(n, 0);
  for (int i = 0; i < n; ++i) key[i] = static_cast<char>(i + 1);
  return key;
}

// A dictionary that passes every step; each failing case below changes exactly one entry of it.
QJsonObject passing() {
  return QJsonObject{{kInfoFeedUrl, releaseFeedUrl()},
                     {kInfoPublicKey, keyOf(sequence(32))},
                     {kInfoVerifyBeforeExtraction, true},
                     {kInfoSignedFeed, true}};
}

// An undefined value removes the entry; any other value replaces or adds it.
QJsonObject with(const char* key, const QJsonValue& value) {
  QJsonObject info = passing();
  if (value.isUndefined()) {
    info.remove(QLatin1String(key));
  } else {
    info.insert(QLatin1String(key), value);
  }
  return info;
}

TEST(UpdateGate, TheFeedIsTheServicesReleaseFeed) {
  // This build's own feed, not another platform's.
  EXPECT_EQ(releaseFeedUrl(), QStringLiteral("https://" KVR_WEB_HOST "/updates/linux/appcast.xml"));
}

// Whatever sits at Info.json, the reading ends at once: only a regular file
// of at most 256 KiB holding a JSON object gives a dictionary.
TEST(UpdateGate, TheInformationDictionaryFile) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
    bool read;
  };
  const std::string object = R"({"CFBundleShortVersionString":"1.4.2"})";
  // Only the first row and the row of exactly 256 KiB yield the version. Missing files, FIFOs,
  // folders and JSON lists all yield nothing.
  const Case cases[] = {
      {"a JSON object", [object](const std::filesystem::path& p) { std::ofstream(p) << object; }, true},
      {"missing", [](const std::filesystem::path&) {}, false},
      {"a FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
      {"a folder", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }, false},
      {"a list", [](const std::filesystem::path& p) { std::ofstream(p) << "[1]"; }, false},
      {"at 256 KiB",
       [object](const std::filesystem::path& p) { std::ofstream(p) << object << std::string(256 * 1024 - object.size(), ' '); },
       true},
      {"above 256 KiB",
       [object](const std::filesystem::path& p) {
         // The object plus spaces make 262145 bytes, one over the bound, so the file is refused.
         std::ofstream(p) << object << std::string(256 * 1024 - object.size() + 1, ' ');
       },
       false},
  };
  // One folder per process id keeps concurrent runs of this test apart.
  const auto folder = std::filesystem::temp_directory_path() / ("kvr-info-" + std::to_string(::getpid()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Emptied and rebuilt before each case, so a FIFO or folder left by the previous case cannot
    // remain.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    c.make(folder / "Info.json");
    const QJsonObject info = infoDictionaryAt(QString::fromStdString((folder / "Info.json").string()));
    // A refused file gives an empty object, so the version lookup yields an empty string.
    EXPECT_EQ(info.value(QLatin1String(kInfoShortVersion)).toString(), c.read ? QStringLiteral("1.4.2") : QString());
  }
  std::filesystem::remove_all(folder);
}

TEST(UpdateGate, InformationDictionaryChecks) {
  const QString feed = releaseFeedUrl();
  const QString key = keyOf(sequence(32));
  // The same bytes, but the two unused bits of the last character set: a
  // second text for one key, which the reader refuses.
  QString unusedBits = key;
  const QString alphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
  // For sequence(32) the 44-character text ends in one '='. Character 42 carries the last 4 key
  // bits plus 2 unused bits; here it is 'A' (index 0). ORing 1 into its index gives 'B', which
  // decodes to the same 32 bytes.
  unusedBits[42] = alphabet[alphabet.indexOf(key[42]) | 1];
  QString wide = key;
  // The first character 'A' (0x41) becomes U+0141, whose low byte is still that of 'A'.
  wide[0] = QChar(0x0100 + key[0].unicode());
  struct Case {
    const char* why;
    QJsonObject info;
    std::optional<GateStep> failed;
  };
  // Steps run in this order: feed address, public key, verify flag, signed-feed flag. Each case
  // reports the first step that fails, so an empty dictionary stops at the feed address. The feed
  // must equal releaseFeedUrl exactly. The key must be padded standard Base64 of 32 bytes with no
  // spaces or line breaks. Both flags must be the JSON value true.
  const std::vector<Case> cases{
      {"all good", passing(), std::nullopt},
      {"empty dictionary", QJsonObject(), GateStep::feedAddress},
      {"feed missing", with(kInfoFeedUrl, QJsonValue::Undefined), GateStep::feedAddress},
      {"feed not a string", with(kInfoFeedUrl, 1), GateStep::feedAddress},
      {"feed with a trailing slash", with(kInfoFeedUrl, feed + "/"), GateStep::feedAddress},
      {"feed over http", with(kInfoFeedUrl, QString(feed).replace("https:", "http:")), GateStep::feedAddress},
      {"feed on another host", with(kInfoFeedUrl, "https://evil.example/updates/macos/appcast.xml"),
       GateStep::feedAddress},
      {"feed in other case", with(kInfoFeedUrl, feed.toUpper()), GateStep::feedAddress},
      {"key missing", with(kInfoPublicKey, QJsonValue::Undefined), GateStep::publicKey},
      {"key not a string", with(kInfoPublicKey, 32), GateStep::publicKey},
      {"key of 31 bytes", with(kInfoPublicKey, keyOf(sequence(31))), GateStep::publicKey},
      {"key of 33 bytes", with(kInfoPublicKey, keyOf(sequence(33))), GateStep::publicKey},
      {"key of zeros", with(kInfoPublicKey, keyOf(QByteArray(32, 0))), GateStep::publicKey},
      {"key with a line break", with(kInfoPublicKey, key.left(20) + "\n" + key.mid(20)), GateStep::publicKey},
      {"key with a space", with(kInfoPublicKey, " " + key), GateStep::publicKey},
      {"key without padding", with(kInfoPublicKey, QString(key).remove('=')), GateStep::publicKey},
      {"key with its unused bits set", with(kInfoPublicKey, unusedBits), GateStep::publicKey},
      {"key with a character outside Latin-1", with(kInfoPublicKey, wide), GateStep::publicKey},
      {"key in URL-safe Base64", with(kInfoPublicKey, keyOf(QByteArray(32, '\xfb'))
                                                          .replace('+', '-')
                                                          .replace('/', '_')),
       GateStep::publicKey},
      {"verify flag missing", with(kInfoVerifyBeforeExtraction, QJsonValue::Undefined), GateStep::verifyBeforeExtraction},
      {"verify flag \"YES\"", with(kInfoVerifyBeforeExtraction, "YES"), GateStep::verifyBeforeExtraction},
      {"verify flag 1", with(kInfoVerifyBeforeExtraction, 1), GateStep::verifyBeforeExtraction},
      {"verify flag false", with(kInfoVerifyBeforeExtraction, false), GateStep::verifyBeforeExtraction},
      {"signed-feed flag missing", with(kInfoSignedFeed, QJsonValue::Undefined), GateStep::signedFeed},
      {"signed-feed flag false", with(kInfoSignedFeed, false), GateStep::signedFeed},
      {"signed-feed flag \"true\"", with(kInfoSignedFeed, "true"), GateStep::signedFeed},
  };
  for (const Case& c : cases) EXPECT_EQ(checkInfoDictionary(c.info), c.failed) << c.why;
  // Bytes of 0xfb encode to text containing both '+' and '/', so the URL-safe row is refused for
  // its alphabet alone.
  EXPECT_EQ(decodePublicKey(keyOf(QByteArray(32, '\xfb'))), QByteArray(32, '\xfb'));
}

// Stub controller whose startUpdater returns the value given at construction; its other members do
// nothing, and canCheckForUpdates is always true.
class CountingController final : public UpdaterController {
 public:
  explicit CountingController(bool starts) : starts_(starts) {}
  bool startUpdater() override { return starts_; }
  bool automaticallyChecksForUpdates() const override { return false; }
  void setAutomaticallyChecksForUpdates(bool) override {}
  void setAutomaticallyDownloadsUpdates(bool) override {}
  bool canCheckForUpdates() const override { return true; }
  void checkForUpdates() override {}

 private:
  bool starts_;
};

// The dictionary is checked first, then the own-signature callback, then the controller factory,
// then startUpdater. A failing step keeps every later one from running. A start that fails names
// no failed step but leaves no controller.
TEST(UpdateGate, TheUpdaterRunsOnlyWhenEveryStepPasses) {
  struct Case {
    const char* why;
    QJsonObject info;
    bool signatureValid;
    bool starts;
    std::optional<GateStep> failed;
    bool signatureAsked, created, running;
  };
  const std::vector<Case> cases{
      {"passes", passing(), true, true, std::nullopt, true, true, true},
      {"dictionary fails first", with(kInfoSignedFeed, false), true, true, GateStep::signedFeed, false, false, false},
      {"own signature fails", passing(), false, true, GateStep::ownSignature, true, false, false},
      {"start fails", passing(), true, false, std::nullopt, true, true, false},
  };
  for (const Case& c : cases) {
    bool asked = false;
    bool created = false;
    UpdaterSetup seen;
    MacUpdater updater(
        c.info,
        [&] {
          asked = true;
          return c.signatureValid;
        },
        [&](const UpdaterSetup& setup) {
          created = true;
          seen = setup;
          return std::make_unique<CountingController>(c.starts);
        },
        nullptr);
    EXPECT_EQ(updater.failedStep(), c.failed) << c.why;
    EXPECT_EQ(asked, c.signatureAsked) << c.why;
    EXPECT_EQ(created, c.created) << c.why;
    EXPECT_EQ(updater.controller() != nullptr, c.running) << c.why;
    // The factory receives the feed address and the decoded key bytes rather than their Base64
    // text.
    if (created) {
      EXPECT_EQ(seen.feedUrl, releaseFeedUrl());
      EXPECT_EQ(seen.publicKey, sequence(32));
    }
  }
}

TEST(UpdateGate, AnUnsignedDeveloperBuildFailsTheSignatureStep) {
  // This test program runs from the build folder, outside any signed bundle.
  EXPECT_FALSE(ownSignatureValid());
}

}  // namespace
}  // namespace kvr::host
