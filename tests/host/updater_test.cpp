// The self-updater against a local HTTPS feed signed with a test key: the
// feed and the package are accepted only with good signatures and sizes.
#include <openssl/evp.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <qcoro/qcorotask.h>

#include "host/app/feed_updater.h"
#include "host/update/package_install.h"
#include "platform/clock/manual_clock.h"
#include "tests/client/test_https_server.h"
#include "tests/toolkit/qt_test_support.h"

namespace kvr::host {
namespace {

using kvr::testing::Answer;
using kvr::testing::TestHttpsServer;

const kvr::testing::TlsTestPki& pki() {
  static const kvr::testing::TlsTestPki made = kvr::testing::makeTlsTestPki({QStringLiteral("localhost")}, {"127.0.0.1"});
  return made;
}

// An Ed25519 key pair made for the test.
class TestKey {
 public:
  // Each TestKey generates its own Ed25519 key pair and frees it on destruction, so two instances
  // never share a key.
  TestKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
  ~TestKey() { EVP_PKEY_free(key_); }
  // Ed25519 public keys are 32 raw bytes, the form FetchSetup and UpdaterSetup take.
  QByteArray publicKey() const {
    QByteArray out(32, 0);
    std::size_t size = 32;
    EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(out.data()), &size);
    return out;
  }
  // Ed25519 signs the message in one pass, so EVP_DigestSignInit is given no digest; the signature
  // is 64 bytes.
  QByteArray sign(const QByteArray& message) const {
    QByteArray out(64, 0);
    std::size_t size = 64;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(out.data()), &size,
                   reinterpret_cast<const unsigned char*>(message.constData()), message.size());
    EVP_MD_CTX_free(ctx);
    return out;
  }

 private:
  EVP_PKEY* key_;
};

// A minimal feed: the XML declaration, a feed root and one indented line per release.
QByteArray feedDocument(const QList<QByteArray>& releases) {
  QByteArray doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<feed>\n";
  for (const QByteArray& r : releases) doc += "  " + r + "\n";
  return doc + "</feed>\n";
}

// The length goes in as decimal text and the signature as Base64, both as attributes of one empty
// release element.
QByteArray releaseLine(const QByteArray& version, const QByteArray& url, qint64 length, const QByteArray& signature) {
  return "<release version=\"" + version + "\" url=\"" + url + "\" length=\"" + QByteArray::number(length) +
         "\" signature=\"" + signature.toBase64() + "\"/>";
}

// The signature covers every byte of the document before the comment, so changing any of them
// breaks it.
QByteArray signedFeed(const TestKey& key, const QByteArray& document) {
  return document + "<!-- signature: " + key.sign(document).toBase64() + " -->\n";
}

// Wraps checkForUpdate in a task that QCoro::waitFor can run to completion from plain test code.
QCoro::Task<CheckResult> check(FetchSetup setup) { co_return co_await checkForUpdate(std::move(setup)); }

class UpdaterTest : public ::testing::Test {
 public:
  UpdaterTest()
      : server_(pki(), [this](const QByteArray& head) -> Answer {
          if (head.startsWith("GET /updates/macos/appcast.xml ")) return {feedAnswer};
          if (head.startsWith("GET /downloads/kelvora_2.0.0_amd64.deb ")) return {packageAnswer};
          return {kvr::testing::plainAnswer(404, "")};
        }) {}

  QByteArray origin() const { return "https://127.0.0.1:" + QByteArray::number(server_.port()); }
  QUrl feedUrl() const { return QUrl(QString::fromLatin1(origin() + "/updates/macos/appcast.xml")); }
  QByteArray packageUrl() const { return origin() + "/downloads/kelvora_2.0.0_amd64.deb"; }

  // Serves a signed feed with one release 2.0.0 of package, and the package itself.
  void publish(const QByteArray& served, qint64 declaredLength, const QByteArray& signedBytes) {
    feedAnswer = kvr::testing::plainAnswer(
        200, signedFeed(key, feedDocument({releaseLine("2.0.0", packageUrl(), declaredLength, key.sign(signedBytes))})));
    packageAnswer = kvr::testing::plainAnswer(200, served);
  }

  // The default current version 1.9.9 is older than 2.0.0, so the release is found. With download
  // false, the check stops after the feed.
  CheckResult run(const QString& current = QStringLiteral("1.9.9"), bool download = true) {
    // The test CA is the only trust anchor.
    FetchSetup setup{feedUrl(), key.publicKey(), current, download, {pki().ca}, nullptr};
    return QCoro::waitFor(check(std::move(setup)));
  }

  // Counts requests under /downloads/, showing whether the package was fetched.
  int packageRequests() const {
    int n = 0;
    for (const QByteArray& head : server_.requests) n += head.startsWith("GET /downloads/") ? 1 : 0;
    return n;
  }

  TestKey key;
  // Starts with the ar archive magic that .deb files begin with, followed by 4000 filler bytes.
  const QByteArray package = QByteArray("!<arch>\nkelvora package bytes ") + QByteArray(4000, 'k');
  QByteArray feedAnswer;
  QByteArray packageAnswer;
  // Declared last, so key, package and both answers, which its handler reads, are built before it
  // starts.
  TestHttpsServer server_;
};

TEST_F(UpdaterTest, AGoodFeedAndPackageAreAccepted) {
  publish(package, package.size(), package);
  const CheckResult result = run();
  EXPECT_EQ(result.error, std::nullopt);
  ASSERT_TRUE(result.release.has_value());
  EXPECT_EQ(result.release->version, "2.0.0");
  EXPECT_EQ(result.package, package);
  ASSERT_FALSE(server_.requests.isEmpty());
  // The feed is fetched first; the package address comes from it.
  EXPECT_TRUE(server_.requests.front().startsWith("GET /updates/macos/appcast.xml HTTP/1.1"));
}

TEST_F(UpdaterTest, RefusedFeedsAndPackages) {
  struct Case {
    const char* why;
    std::function<void(UpdaterTest&)> serve;
    std::optional<UpdateError> error;
    int packageRequests;
  };
  // Copied so the lambdas below can capture it by value.
  const QByteArray pkg = package;
  // Feed-level refusals fetch no package. Package-level refusals fetch it exactly once.
  const std::vector<Case> cases{
      {"tampered feed",
       [](UpdaterTest& t) {
         t.publish(t.package, t.package.size(), t.package);
         // plainAnswer returns a whole HTTP response, so the body begins after the blank line
         // ending the head. Editing the version there leaves the signature comment unchanged, and
         // it no longer matches.
         const QByteArray body = t.feedAnswer.mid(t.feedAnswer.indexOf("\r\n\r\n") + 4);
         QByteArray tampered = body;
         tampered.replace("2.0.0", "2.0.1");
         t.feedAnswer = kvr::testing::plainAnswer(200, tampered);
       },
       UpdateError::feedSignature, 0},
      {"feed signed by another key",
       [](UpdaterTest& t) {
         // A second key signs both the feed and the package; run still passes the fixture's public
         // key.
         TestKey other;
         const QByteArray doc = feedDocument(
             {releaseLine("2.0.0", t.packageUrl(), t.package.size(), other.sign(t.package))});
         t.feedAnswer = kvr::testing::plainAnswer(200, signedFeed(other, doc));
       },
       UpdateError::feedSignature, 0},
      {"unsigned feed",
       [](UpdaterTest& t) {
         // A correct release line with no signature comment at all, reported differently from a
         // bad signature.
         t.feedAnswer = kvr::testing::plainAnswer(
             200, feedDocument({releaseLine("2.0.0", t.packageUrl(), t.package.size(), t.key.sign(t.package))}));
       },
       UpdateError::feedUnsigned, 0},
      {"feed redirected",
       [](UpdaterTest& t) {
         // A redirect is not followed; the feed counts as unavailable.
         t.feedAnswer = kvr::testing::plainAnswer(302, "", "Location: https://127.0.0.1/elsewhere\r\n");
       },
       UpdateError::feedUnavailable, 0},
      {"feed too large",
       [](UpdaterTest& t) { t.feedAnswer = kvr::testing::plainAnswer(200, QByteArray(kMaxFeedBytes + 1, ' ')); },
       UpdateError::feedUnavailable, 0},
      {"release on another origin",
       [](UpdaterTest& t) {
         // Properly signed, but the package address is on another host than the feed. The feed is
         // refused as malformed before any download.
         const QByteArray doc = feedDocument({releaseLine(
             "2.0.0", "https://evil.example/downloads/kelvora_2.0.0_amd64.deb", t.package.size(), t.key.sign(t.package))});
         t.feedAnswer = kvr::testing::plainAnswer(200, signedFeed(t.key, doc));
       },
       UpdateError::feedMalformed, 0},
      {"tampered download",
       [pkg](UpdaterTest& t) {
         QByteArray tampered = pkg;
         // The length still matches the feed, so only the package signature can catch the changed
         // byte.
         tampered[20] = 'X';
         t.publish(tampered, pkg.size(), pkg);
       },
       UpdateError::packageSignature, 1},
      {"download longer than the feed says",
       [pkg](UpdaterTest& t) { t.publish(pkg + "extra", pkg.size(), pkg); }, UpdateError::packageSize, 1},
      {"download shorter than the feed says",
       [pkg](UpdaterTest& t) { t.publish(pkg.left(pkg.size() - 1), pkg.size(), pkg); }, UpdateError::packageSize, 1},
      {"download missing",
       [pkg](UpdaterTest& t) {
         t.publish(pkg, pkg.size(), pkg);
         t.packageAnswer = kvr::testing::plainAnswer(404, "");
       },
       UpdateError::packageUnavailable, 1},
  };
  for (const Case& c : cases) {
    // Cleared so each row counts only its own requests.
    server_.requests.clear();
    c.serve(*this);
    const CheckResult result = run();
    EXPECT_EQ(result.error, c.error) << c.why;
    // No refused case hands back any package bytes.
    EXPECT_TRUE(result.package.isEmpty()) << c.why;
    EXPECT_EQ(packageRequests(), c.packageRequests) << c.why;
  }
}

TEST_F(UpdaterTest, NoNewerReleaseDownloadsNothing) {
  publish(package, package.size(), package);
  for (const char* current : {"2.0.0", "2.0.0.1", "10.0"}) {
    server_.requests.clear();
    const CheckResult result = run(QString::fromLatin1(current));
    EXPECT_EQ(result.error, std::nullopt) << current;
    EXPECT_FALSE(result.release.has_value()) << current;
    EXPECT_EQ(packageRequests(), 0) << current;
  }
  // A newer release without the download wanted is only reported.
  const CheckResult reported = run(QStringLiteral("1.0"), false);
  EXPECT_TRUE(reported.release.has_value());
  EXPECT_TRUE(reported.package.isEmpty());
}

TEST(UpdateFeed, DocumentsThatAreRefusedEvenWhenSigned) {
  TestKey key;
  // A package address of length characters: url with a query that fills it up.
  auto padded = [](const QByteArray& url, qsizetype length) {
    return url + "?" + QByteArray(length - url.size() - 1, 'a');
  };
  // Package addresses must share this feed's scheme, host and port.
  const QUrl feed(QStringLiteral("https://www.kelvora.example/updates/macos/appcast.xml"));
  // Parsing checks only the form of package signatures, so one signature over "x" serves every
  // release line.
  const QByteArray sig = key.sign("x");
  const QByteArray url = "https://www.kelvora.example/downloads/k.deb";
  struct Case {
    const char* why;
    QByteArray document;
    bool accepted;
  };
  // Each refused row is properly signed but breaks one rule. The rules are a feed root holding
  // only release elements with no text or DTD, and versions of at most four numeric parts under
  // ten digits each. Lengths run from 1 to kMaxPackageBytes. Addresses use https on the feed's
  // host and port with no user info. Signatures are exactly 64 bytes, and there are no extra
  // attributes.
  const std::vector<Case> cases{
      {"one release", feedDocument({releaseLine("1.2.3", url, 10, sig)}), true},
      {"no release", feedDocument({}), true},
      {"other root", "<releases/>\n", false},
      {"extra element", feedDocument({"<note/>"}), false},
      {"text inside", feedDocument({"hello"}), false},
      {"DTD", "<!DOCTYPE feed [<!ENTITY a \"b\">]>\n" + feedDocument({}), false},
      {"bad version", feedDocument({releaseLine("1.2.x", url, 10, sig)}), false},
      {"version with five parts", feedDocument({releaseLine("1.2.3.4.5", url, 10, sig)}), false},
      {"version part of ten digits", feedDocument({releaseLine("1234567890.2", url, 10, sig)}), false},
      {"address at its bound", feedDocument({releaseLine("1.2.3", padded(url, kMaxReleaseUrlLength), 10, sig)}), true},
      {"address beyond its bound",
       feedDocument({releaseLine("1.2.3", padded(url, kMaxReleaseUrlLength + 1), 10, sig)}), false},
      {"zero length", feedDocument({releaseLine("1.2.3", url, 0, sig)}), false},
      {"length beyond the limit", feedDocument({releaseLine("1.2.3", url, kMaxPackageBytes + 1, sig)}), false},
      {"http package", feedDocument({releaseLine("1.2.3", "http://www.kelvora.example/k.deb", 10, sig)}), false},
      {"other port", feedDocument({releaseLine("1.2.3", "https://www.kelvora.example:8443/k.deb", 10, sig)}), false},
      {"user info", feedDocument({releaseLine("1.2.3", "https://a@www.kelvora.example/k.deb", 10, sig)}), false},
      {"short signature",
       feedDocument({"<release version=\"1\" url=\"" + url + "\" length=\"1\" signature=\"" + sig.left(63).toBase64() +
                     "\"/>"}),
       false},
      {"extra attribute",
       feedDocument({"<release version=\"1\" url=\"" + url + "\" length=\"1\" signature=\"" + sig.toBase64() +
                     "\" run=\"x\"/>"}),
       false},
      {"not XML", "<feed>\n", false},
  };
  for (const Case& c : cases) {
    const auto parsed = parseSignedFeed(signedFeed(key, c.document), key.publicKey(), feed);
    // An accepted feed holds an optional release, which is empty for a feed with no releases. A
    // refused document reports feedMalformed, not a signature error.
    EXPECT_EQ(std::holds_alternative<std::optional<Release>>(parsed), c.accepted) << c.why;
    if (!c.accepted) {
      EXPECT_EQ(std::get<UpdateError>(parsed), UpdateError::feedMalformed) << c.why;
    }
  }
  // The newest of several releases wins.
  const auto newest = parseSignedFeed(
      signedFeed(key, feedDocument({releaseLine("1.9", url, 1, sig), releaseLine("1.10", url, 2, sig),
                                    releaseLine("1.2", url, 3, sig)})),
      key.publicKey(), feed);
  ASSERT_TRUE(std::holds_alternative<std::optional<Release>>(newest));
  EXPECT_EQ(std::get<std::optional<Release>>(newest)->version, "1.10");
  // A broken signature line.
  const QByteArray doc = feedDocument({});
  // A signature comment too short to be a signature, and one missing its closing marker, both
  // count as no signature.
  for (const QByteArray& tail : {QByteArray("<!-- signature: abc -->\n"), QByteArray("<!-- signature: ") +
                                                                              key.sign(doc).toBase64() + "\n"}) {
    EXPECT_EQ(std::get<UpdateError>(parseSignedFeed(doc + tail, key.publicKey(), feed)), UpdateError::feedUnsigned);
  }
}

TEST(UpdateFeed, VersionOrder) {
  struct Case {
    const char *a, *b;
    std::optional<int> order;
  };
  // compareVersions gives 1, −1 or 0, with missing trailing parts counting as zero, so 2 equals
  // 2.0.0. An empty string, an empty part, a suffix, a full-width digit or a ten-digit part gives
  // no order.
  const Case cases[] = {
      {"1.10", "1.9", 1}, {"1.9", "1.10", -1}, {"2", "2.0.0", 0}, {"2.0.1", "2", 1},
      {"", "1", std::nullopt}, {"1..2", "1", std::nullopt}, {"1.2-beta", "1", std::nullopt},
      {"１.2", "1", std::nullopt}, {"1234567890", "1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(compareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

// The whole user flow: approval, hand-over of the verified file, or its removal.
TEST_F(UpdaterTest, AVerifiedPackageIsHandedOverOnlyWithApproval) {
  publish(package, package.size(), package);
  QTemporaryDir folder;
  // The approving run goes first. The declining run downloads again into the same folder and must
  // leave no file behind.
  for (bool approve : {true, false}) {
    std::optional<Release> asked;
    QStringList installed;
    QStringList notes;
    FeedUpdaterOptions options;
    options.trustAnchors = {pki().ca};
    options.settingsPath = folder.filePath("settings.conf");
    options.downloadFolder = folder.filePath("updates");
    // approve is reached only once the verified bytes are on disk under updates/, readable by
    // neither the group nor others; done carries the answer.
    options.approve = [&](const Release& r, std::function<void(bool)> done) {
      asked = r;
      const QString path = folder.filePath("updates/kelvora_2.0.0.deb");
      QFile file(path);
      EXPECT_TRUE(file.open(QIODevice::ReadOnly));
      EXPECT_EQ(file.readAll(), package) << "only the verified bytes are offered";
      EXPECT_EQ(QFile::permissions(path) & (QFile::ReadGroup | QFile::ReadOther), 0);
      done(approve);
    };
    options.install = [&](const QString& path, const Release&) {
      installed << path;
      return true;
    };
    options.notify = [&](const QString& text) { notes << text; };
    // The fields are the feed address, the public key, the current version and a dialog check,
    // left null here.
    auto updater = makeFeedUpdater(
        UpdaterSetup{QString::fromLatin1(feedUrl().toEncoded()), key.publicKey(), "1.0.0", nullptr}, options);
    ASSERT_TRUE(updater->startUpdater());
    ASSERT_TRUE(updater->canCheckForUpdates());
    updater->checkForUpdates();
    // canCheckForUpdates is false while a check runs and turns true once it has finished, which
    // the wait below relies on.
    EXPECT_FALSE(updater->canCheckForUpdates());
    ASSERT_TRUE(toolkit::qt_test::waitUntil([&] { return updater->canCheckForUpdates(); }));
    ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(asked->version, "2.0.0");
    // An offered release posts no note, whether approved or declined.
    EXPECT_TRUE(notes.isEmpty());
    if (approve) {
      EXPECT_EQ(installed, QStringList{folder.filePath("updates/kelvora_2.0.0.deb")});
    } else {
      EXPECT_TRUE(installed.isEmpty());
      EXPECT_FALSE(QFile::exists(folder.filePath("updates/kelvora_2.0.0.deb")));
    }
  }
}

// The user's side checks the package, then another process of the user swaps
// the file before root installs it: root's helper checks its own copy and
// refuses; the untouched file goes through.
TEST_F(UpdaterTest, RootRefusesAPackageSwappedAfterTheUsersCheck) {
  publish(package, package.size(), package);
  for (bool swap : {true, false}) {
    QTemporaryDir folder;
    // This shell script serves as the installer; it copies its first argument to installed, so a
    // completed install leaves the package bytes there.
    const QString installer = folder.filePath("installer");
    {
      QFile script(installer);
      ASSERT_TRUE(script.open(QIODevice::WriteOnly));
      script.write("#!/bin/sh\ncat \"$1\" > '" + folder.filePath("installed").toUtf8() + "'\n");
    }
    // Executable by its owner so it can be run.
    QFile::setPermissions(installer, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QStringList notes;
    std::optional<update::InstallOutcome> outcome;
    FeedUpdaterOptions options;
    options.trustAnchors = {pki().ca};
    options.settingsPath = folder.filePath("settings.conf");
    options.downloadFolder = folder.filePath("updates");
    options.approve = [&](const Release&, std::function<void(bool)> done) {
      if (swap) {
        QFile file(folder.filePath("updates/kelvora_2.0.0.deb"));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The replacement keeps the package's length, so the size check still passes and only the
        // signature differs.
        file.write(QByteArray(package.size(), 'E'));
      }
      done(true);
    };
    options.install = [&](const QString& path, const Release& release) {
      // The release signature and public key go with the path, and the private folder under
      // root/updates is separate from the user's download folder.
      update::InstallSetup setup;
      setup.packagePath = path.toStdString();
      setup.signatureBase64 = release.signature.toBase64().toStdString();
      setup.publicKey = key.publicKey().toStdString();
      setup.privateFolder = folder.filePath("root/updates").toStdString();
      setup.installer = {installer.toStdString()};
      outcome = update::installSignedPackage(setup);
      // Only installed counts as success; any other outcome makes the updater post one note.
      return outcome == update::InstallOutcome::installed;
    };
    options.notify = [&](const QString& text) { notes << text; };
    auto updater = makeFeedUpdater(
        UpdaterSetup{QString::fromLatin1(feedUrl().toEncoded()), key.publicKey(), "1.0.0", nullptr}, options);
    updater->checkForUpdates();
    ASSERT_TRUE(toolkit::qt_test::waitUntil([&] { return updater->canCheckForUpdates(); }));
    if (swap) {
      // The swapped file fails on its signature, the script never runs, and exactly one note is
      // posted.
      EXPECT_EQ(outcome, update::InstallOutcome::signature);
      EXPECT_FALSE(QFile::exists(folder.filePath("installed")));
      EXPECT_EQ(notes, QStringList{"업데이트를 설치하지 못했습니다."});
    } else {
      EXPECT_EQ(outcome, update::InstallOutcome::installed);
      QFile installed(folder.filePath("installed"));
      ASSERT_TRUE(installed.open(QIODevice::ReadOnly));
      // Untouched, the script's copy holds exactly the published bytes.
      EXPECT_EQ(installed.readAll(), package);
      EXPECT_TRUE(notes.isEmpty());
    }
  }
}

TEST(SystemInstaller, PkexecAndTheHelperByAbsolutePaths) {
  Release release;
  release.signature = QByteArray(64, 7);
  // Builds the command without running anything.
  const QStringList command = systemInstallerCommand(QStringLiteral("/home/u/.cache/kelvora_2.0.0.deb"), release);
  ASSERT_EQ(command.size(), 4);
  EXPECT_EQ(command[0], "/usr/bin/pkexec") << "never found through the user's PATH";
  EXPECT_TRUE(command[1].startsWith('/'));
  EXPECT_TRUE(command[1].endsWith("/kelvora-update-install"));
  EXPECT_EQ(command[2], "/home/u/.cache/kelvora_2.0.0.deb");
  // The fourth argument is the release signature in Base64.
  EXPECT_EQ(QByteArray::fromBase64(command[3].toLatin1()), release.signature);
  // A relative package path is refused with false.
  EXPECT_FALSE(installWithSystemInstaller(QStringLiteral("relative.deb"), release));
}

TEST_F(UpdaterTest, ARefusedPackageIsNeitherOfferedNorKept) {
  // The declared length matches the served bytes, so the size check passes. The signature covers
  // different bytes, so the package fails after download.
  publish(package + "x", package.size() + 1, package + "y");  // tampered
  QTemporaryDir folder;
  bool asked = false;
  QStringList notes;
  FeedUpdaterOptions options;
  options.trustAnchors = {pki().ca};
  options.settingsPath = folder.filePath("settings.conf");
  options.downloadFolder = folder.filePath("updates");
  options.approve = [&](const Release&, std::function<void(bool)> done) {
    asked = true;
    done(true);
  };
  options.install = [&](const QString&, const Release&) { return true; };
  options.notify = [&](const QString& text) { notes << text; };
  // The dialog check returns an empty optional, so nothing blocks the check.
  auto updater =
      makeFeedUpdater(UpdaterSetup{QString::fromLatin1(feedUrl().toEncoded()), key.publicKey(), "1.0.0",
                                   [] { return std::optional<QString>(); }},
                      options);
  updater->checkForUpdates();
  ASSERT_TRUE(toolkit::qt_test::waitUntil([&] { return updater->canCheckForUpdates(); }));
  EXPECT_FALSE(asked);
  // The refused package is never offered, and the refusal posts one note.
  EXPECT_EQ(notes.size(), 1);
  // Either the downloads folder was never made or it holds no files: the refused bytes are not
  // kept.
  EXPECT_FALSE(QDir(folder.filePath("updates")).exists() &&
               !QDir(folder.filePath("updates")).entryList(QDir::Files).isEmpty());
}

TEST_F(UpdaterTest, ACheckRefusedWhileADialogIsOpenFetchesNothing) {
  publish(package, package.size(), package);
  QTemporaryDir folder;
  QStringList notes;
  FeedUpdaterOptions options;
  options.settingsPath = folder.filePath("settings.conf");
  options.notify = [&](const QString& text) { notes << text; };
  // A returned text blocks the check and is posted as the note.
  auto updater = makeFeedUpdater(UpdaterSetup{QString::fromLatin1(feedUrl().toEncoded()), key.publicKey(), "1.0.0",
                                              [] { return std::optional<QString>(QStringLiteral("dialog open")); }},
                                 options);
  updater->checkForUpdates();
  // One turn of the event loop suffices because the refusal happens at once and fetches nothing.
  toolkit::qt_test::spinOnce();
  EXPECT_EQ(notes, QStringList{"dialog open"});
  EXPECT_TRUE(server_.requests.isEmpty());
  // Still true because no check started.
  EXPECT_TRUE(updater->canCheckForUpdates());
}

TEST_F(UpdaterTest, AutomaticChecksRunOnTheirScheduleAndOnlyWhenSwitchedOn) {
  publish(package, package.size(), package);
  QTemporaryDir folder;
  // ManualClock moves only when advanced, so every scheduled check below is triggered explicitly.
  ManualClock clock;
  QStringList notes;
  bool dialogOpen = false;
  FeedUpdaterOptions options;
  options.trustAnchors = {pki().ca};
  options.clock = &clock;
  options.settingsPath = folder.filePath("settings.conf");
  options.downloadFolder = folder.filePath("updates");
  // Every offer is declined, so nothing is installed.
  options.approve = [](const Release&, std::function<void(bool)> done) { done(false); };
  options.notify = [&](const QString& text) { notes << text; };
  auto updater = makeFeedUpdater(
      UpdaterSetup{QString::fromLatin1(feedUrl().toEncoded()), key.publicKey(), "1.0.0",
                   [&] { return dialogOpen ? std::optional<QString>(QStringLiteral("dialog")) : std::nullopt; }},
      options);
  const auto feedRequests = [&] {
    int n = 0;
    for (const QByteArray& head : server_.requests) n += head.startsWith("GET /updates/") ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(updater->startUpdater());
  EXPECT_FALSE(updater->automaticallyChecksForUpdates()) << "off until the user switches it on";
  // Before automatic checks are switched on, 48 hours pass without a request.
  clock.advance(std::chrono::hours(48));
  EXPECT_EQ(feedRequests(), 0);

  updater->setAutomaticallyChecksForUpdates(true);
  EXPECT_TRUE(updater->automaticallyChecksForUpdates());
  // Switching on schedules a check soon: one minute later the feed has been fetched once.
  clock.advance(std::chrono::minutes(1));
  ASSERT_TRUE(toolkit::qt_test::waitUntil([&] { return updater->canCheckForUpdates() && feedRequests() == 1; }));
  EXPECT_EQ(packageRequests(), 0) << "automatic downloads are off";
  // Without a download there is nothing to approve; the check posts one note.
  EXPECT_EQ(notes.size(), 1);

  // The next one a day later, skipped while a dialog is open; with automatic
  // downloads on, the package is fetched and offered.
  dialogOpen = true;
  // Checks come a day apart. This one falls while the dialog check blocks it and is dropped
  // without a request.
  clock.advance(std::chrono::hours(24));
  toolkit::qt_test::spinOnce();
  EXPECT_EQ(feedRequests(), 1);
  dialogOpen = false;
  // With downloads switched on, the next day's check also fetches the package.
  updater->setAutomaticallyDownloadsUpdates(true);
  clock.advance(std::chrono::hours(24));
  ASSERT_TRUE(toolkit::qt_test::waitUntil([&] { return updater->canCheckForUpdates() && packageRequests() == 1; }));
  EXPECT_EQ(feedRequests(), 2);

  updater->setAutomaticallyChecksForUpdates(false);
  // Once switched off, three days pass without a request and the clock holds no timer.
  clock.advance(std::chrono::hours(72));
  toolkit::qt_test::spinOnce();
  EXPECT_EQ(feedRequests(), 2);
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

}  // namespace
}  // namespace kvr::host
