/*
 * Tests code signing end to end. The requirement grammar is tested through compile(), canonical
 * text() and isSatisfiedBy(). Bundles are signed with certificates from a test PKI and checked
 * with checkStaticValidity(), which must refuse every listed tampering, oversized content, links
 * leaving the bundle and signers that do not chain to an installed anchor. The cached check,
 * cachedStaticValidity(), must read a bundle once, then follow file and anchor changes, run its
 * full read at nice 19, and give back its inotify watches when entries leave the cache. Tests that
 * shrink the recent-change window set it back to two seconds before they end.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "platform/codesign/requirement.h"
#include "platform/codesign/seal.h"
#include "platform/codesign/sign.h"
#include "platform/codesign/static_code.h"
#include "platform/codesign/validity_cache.h"
#include "platform/dispatch/background.h"
#include "tests/codesign/support/test_pki.h"

namespace kvr::platform::codesign {
namespace {
namespace fs = std::filesystem;
using kvr::testing::Signer;
using kvr::testing::TempDir;
using kvr::testing::TestPki;

TEST(Requirement, CompilesTheGrammarToItsCanonicalText) {
  // Each pair is an input and the text it must compile to: the optional "=" after identifier is
  // dropped, runs of spaces collapse to one, spaces inside the brackets go, and escaped quotes and
  // backslashes stay escaped.
  const std::pair<const char*, const char*> cases[] = {
      {"identifier \"com.example.App\"", "identifier \"com.example.App\""},
      {"identifier = \"a\"  and   anchor apple", "identifier \"a\" and anchor apple"},
      {"anchor apple generic and certificate leaf[subject.OU] = \"ABCDE12345\"",
       "anchor apple generic and certificate leaf[subject.OU] = \"ABCDE12345\""},
      {"certificate leaf [ subject.OU ] = \"T\"", "certificate leaf[subject.OU] = \"T\""},
      {"identifier \"q\\\"uo\\\\te\"", "identifier \"q\\\"uo\\\\te\""},
  };
  for (auto [text, canonical] : cases) {
    auto r = Requirement::compile(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(r->text(), canonical);
    // The canonical text must itself compile, so text() never produces something compile()
    // refuses.
    EXPECT_TRUE(Requirement::compile(r->text())) << canonical;
  }
}

TEST(Requirement, RefusesEverythingOutsideTheGrammar) {
  // Refused: empty or dangling input, "or", negation, parentheses, bare or unknown anchors, a
  // doubled "generic", fields other than leaf subject.OU, a missing "=" or "and", unterminated
  // strings or unknown escapes, a capitalised keyword, and info clauses.
  for (const char* text : {"", "and", "identifier", "identifier com.example", "identifier \"a\" and",
                           "identifier \"a\" or anchor apple", "!anchor apple", "(anchor apple)", "anchor",
                           "anchor trusted", "anchor apple generic generic", "certificate leaf[subject.CN] = \"x\"",
                           "certificate root[subject.OU] = \"x\"", "certificate leaf[subject.OU] \"x\"",
                           "identifier \"unterminated", "identifier \"bad\\escape\"", "Identifier \"a\"",
                           "identifier \"a\" anchor apple", "info[CFBundleVersion] = \"1\""}) {
    EXPECT_FALSE(Requirement::compile(text)) << text;
  }
}

TEST(Requirement, ClausesCheckTheSignature) {
  Signature developer;
  developer.identifier = "com.example.App";
  developer.team = "ABCDE12345";
  developer.anchor = AnchorKind::developer;
  // The three signatures differ from developer only in the anchor or in an empty team, so each
  // column isolates one clause.
  Signature platformCode = developer;
  platformCode.anchor = AnchorKind::platform;
  Signature noTeam = developer;
  noTeam.team.clear();
  // "anchor apple" holds only for the platform anchor, while "anchor apple generic" holds for both
  // anchors. An OU clause fails without a team, and an empty OU value matches no signature, not
  // even the one whose team is empty.
  struct Case {
    const char* requirement;
    bool developer, platform, noTeam;
  } cases[] = {
      {"identifier \"com.example.App\"", true, true, true},
      {"identifier \"com.example.Other\"", false, false, false},
      {"anchor apple", false, true, false},
      {"anchor apple generic", true, true, true},
      {"certificate leaf[subject.OU] = \"ABCDE12345\"", true, true, false},
      {"certificate leaf[subject.OU] = \"\"", false, false, false},
      {"identifier \"com.example.App\" and anchor apple generic and certificate leaf[subject.OU] = \"ZZZZZ12345\"",
       false, false, false},
  };
  for (const auto& c : cases) {
    auto r = Requirement::compile(c.requirement);
    ASSERT_TRUE(r) << c.requirement;
    EXPECT_EQ(r->isSatisfiedBy(developer), c.developer) << c.requirement;
    EXPECT_EQ(r->isSatisfiedBy(platformCode), c.platform) << c.requirement;
    EXPECT_EQ(r->isSatisfiedBy(noTeam), c.noTeam) << c.requirement;
  }
}

// The directory, PKI and signers are created once for the suite and shared by every test. SetUp
// puts the platform and developer roots back as the trusted anchors before each test, because
// several tests change them.
class StaticCodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    pki_ = new TestPki(dir_->path());
    developerRoot_ = pki_->root("developer-root");
    platformRoot_ = pki_->root("platform-root");
    otherRoot_ = pki_->root("untrusted-root");
    team_ = pki_->leaf(developerRoot_, "team", "ABCDE12345");
    otherTeam_ = pki_->leaf(developerRoot_, "other-team", "ZYXWV98765");
    noTeam_ = pki_->leaf(developerRoot_, "no-team", "");
    platformSigner_ = pki_->leaf(platformRoot_, "platform", "");
    untrusted_ = pki_->leaf(otherRoot_, "untrusted", "ABCDE12345");
    // The trailing false makes a leaf that SignerMustChainToAnAnchorWithCodeSigningUsage expects
    // to be refused for code.
    notForCode_ = pki_->leaf(developerRoot_, "mail", "ABCDE12345", false);
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }
  void SetUp() override { pki_->trust(platformRoot_.certificate, developerRoot_.certificate); }

  // Each call replaces work_, so the fixture keeps only the latest bundle's folder. A test that
  // needs earlier bundles moves work_ out first, as ABundleLeavingTheCacheTakesItsWatchesAlong
  // does.
  std::string freshBundle(const std::string& name = "Sample.app") {
    work_ = std::make_unique<TempDir>();
    auto bundle = kvr::testing::makeBundle(work_->path(), name, "Sample");
    kvr::testing::signBundle(bundle, team_, "com.example.sample", "Sample");
    return bundle;
  }

  static inline TempDir* dir_ = nullptr;
  static inline TestPki* pki_ = nullptr;
  static inline Signer developerRoot_, platformRoot_, otherRoot_, team_, otherTeam_, noTeam_, platformSigner_,
      untrusted_, notForCode_;
  std::unique_ptr<TempDir> work_;
};

TEST_F(StaticCodeTest, SignedBundleIsValidWithItsSynthesisedRequirement) {
  auto bundle = freshBundle();
  auto sig = checkStaticValidity(bundle);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->identifier, "com.example.sample");
  EXPECT_EQ(sig->team, "ABCDE12345");
  EXPECT_EQ(sig->anchor, AnchorKind::developer);
  EXPECT_EQ(sig->mainExecutable, bundle + "/Contents/MacOS/Sample");
  // With no requirement given, the synthesised one joins the identifier, anchor and team clauses
  // in that order.
  EXPECT_EQ(sig->designatedRequirement,
            "identifier \"com.example.sample\" and anchor apple generic and certificate leaf[subject.OU] = "
            "\"ABCDE12345\"");
}

TEST_F(StaticCodeTest, RequirementFollowsTheAnchorAndTeam) {
  work_ = std::make_unique<TempDir>();
  auto bundle = kvr::testing::makeBundle(work_->path(), "P.app", "P");
  kvr::testing::signBundle(bundle, platformSigner_, "org.system.tool", "P");
  auto sig = checkStaticValidity(bundle);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->anchor, AnchorKind::platform);
  // A platform anchor yields "anchor apple" and no team clause.
  EXPECT_EQ(sig->designatedRequirement, "identifier \"org.system.tool\" and anchor apple");

  kvr::testing::signBundle(bundle, noTeam_, "org.example.free", "P");
  sig = checkStaticValidity(bundle);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->team, "");
  // With an empty team, the team clause is left out entirely.
  EXPECT_EQ(sig->designatedRequirement, "identifier \"org.example.free\" and anchor apple generic");

  // An explicit requirement is stored in canonical form; below, one outside the grammar makes the
  // bundle invalid rather than falling back.
  kvr::testing::signBundle(bundle, team_, "org.example.x", "P", "identifier = \"org.example.x\"  and anchor apple generic");
  sig = checkStaticValidity(bundle);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->designatedRequirement, "identifier \"org.example.x\" and anchor apple generic");

  kvr::testing::signBundle(bundle, team_, "org.example.x", "P", "identifier \"org.example.x\" or anchor apple");
  EXPECT_FALSE(checkStaticValidity(bundle));
}

struct Tampering {
  const char* what;
  std::function<void(const fs::path&)> tamper;
};

// Every way a bundle may be changed after it was sealed.
std::vector<Tampering> tamperings() {
  // Each case starts from a freshly sealed bundle; the paths assume the layout makeBundle creates.
  return {
      {"changed file", [](const fs::path& b) { std::ofstream(b / "Contents/Resources/data.txt") << "changed\n"; }},
      {"changed file of the same size",
       [](const fs::path& b) { std::ofstream(b / "Contents/Resources/data.txt") << "RESOURCE\n"; }},
      {"changed executable", [](const fs::path& b) { std::ofstream(b / "Contents/MacOS/Sample", std::ios::app) << "x"; }},
      {"added file", [](const fs::path& b) { std::ofstream(b / "Contents/Resources/extra.txt") << "extra\n"; }},
      {"added file next to the signature",
       [](const fs::path& b) { std::ofstream(b / "Contents/_CodeSignature/Extra") << "x"; }},
      {"removed file", [](const fs::path& b) { fs::remove(b / "Contents/Info.plist"); }},
      {"removed executable", [](const fs::path& b) { fs::remove(b / "Contents/MacOS/Sample"); }},
      {"removed signature", [](const fs::path& b) { fs::remove(b / kSignatureFile); }},
      {"added link", [](const fs::path& b) { fs::create_symlink("data.txt", b / "Contents/Resources/alias"); }},
      {"added fifo", [](const fs::path& b) { ::mkfifo((b / "Contents/fifo").c_str(), 0600); }},
      // Nobody writes to these FIFOs: a reader that waits for one never returns.
      {"fifo at the signature",
       [](const fs::path& b) {
         fs::remove(b / kSignatureFile);
         ::mkfifo((b / kSignatureFile).c_str(), 0600);
       }},
      {"fifo at the manifest",
       [](const fs::path& b) {
         fs::remove(b / kManifestFile);
         ::mkfifo((b / kManifestFile).c_str(), 0600);
       }},
      {"link at the manifest",
       [](const fs::path& b) {
         // The manifest keeps its content but is reached through a link whose target lies outside
         // the bundle.
         fs::rename(b / kManifestFile, b.parent_path() / "manifest");
         fs::create_symlink(b.parent_path() / "manifest", b / kManifestFile);
       }},
      {"edited manifest",
       [](const fs::path& b) {
         std::string m = *platform::codesign::readSmallFile((b / kManifestFile).string(), 1 << 20);
         // Both identifiers are 18 characters, so the edited manifest keeps its size and only its
         // content differs.
         m.replace(m.find("com.example.sample"), 18, "com.example.evil!!");
         std::ofstream(b / kManifestFile, std::ios::trunc) << m;
       }},
      {"replaced signature directory by a link",
       [](const fs::path& b) {
         // The signature files are unchanged but now live outside the bundle behind a link.
         fs::rename(b / "Contents/_CodeSignature", b.parent_path() / "sig");
         fs::create_symlink(b.parent_path() / "sig", b / "Contents/_CodeSignature");
       }},
  };
}

TEST_F(StaticCodeTest, TamperedBundlesAreInvalid) {
  for (const auto& c : tamperings()) {
    auto bundle = freshBundle();
    // Asserting validity first shows that the later failure comes from the tampering alone.
    ASSERT_TRUE(checkStaticValidity(bundle)) << c.what;
    c.tamper(bundle);
    EXPECT_FALSE(checkStaticValidity(bundle)) << c.what;
  }
}

TEST_F(StaticCodeTest, ABundleOverItsLimitsIsRefusedBeforeItIsRead) {
  auto bundle = freshBundle();
  ASSERT_TRUE(readBundle(bundle));
  // Eight gigabytes that take no space and would take seconds to hash.
  int fd = ::open((fs::path(bundle) / "Contents/Resources/huge").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // 8LL << 30 is 8 GiB; ftruncate extends the empty file sparsely, so only its reported size is
  // large.
  ASSERT_EQ(::ftruncate(fd, 8LL << 30), 0);
  ::close(fd);
  EXPECT_FALSE(readBundle(bundle));
  EXPECT_FALSE(checkStaticValidity(bundle));
}

TEST_F(StaticCodeTest, ACachedCheckFollowsEveryChange) {
  // Bundles made just now are checked as if made long ago; a change comes
  // a few ticks of the file system's clock after the check.
  platform::codesign::setRecentChangeWindow(std::chrono::nanoseconds(0));
  // Sleeping 20 ms lets the file system's timestamps move past the time of the check.
  auto tick = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
  {
    auto bundle = freshBundle();
    // fullStaticChecks() counts full reads, so comparing it before and after tells a cached answer
    // from a new read.
    const auto reads = platform::codesign::fullStaticChecks();
    ASSERT_TRUE(platform::codesign::cachedStaticValidity(bundle));
    ASSERT_TRUE(platform::codesign::cachedStaticValidity(bundle));
    EXPECT_EQ(platform::codesign::fullStaticChecks(), reads + 1) << "unchanged: read once";
    // Other anchors: the same files no longer hold.
    pki_->trust(platformRoot_.certificate, otherRoot_.certificate);
    EXPECT_FALSE(platform::codesign::cachedStaticValidity(bundle)) << "other anchors";
    pki_->trust(platformRoot_.certificate, developerRoot_.certificate);
  }
  for (const auto& c : tamperings()) {
    auto bundle = freshBundle();
    ASSERT_TRUE(platform::codesign::cachedStaticValidity(bundle)) << c.what;
    tick();
    c.tamper(bundle);
    EXPECT_FALSE(platform::codesign::cachedStaticValidity(bundle)) << c.what;
  }
  // Puts the window back to two seconds for the tests that follow.
  platform::codesign::setRecentChangeWindow(std::chrono::seconds(2));
}

TEST_F(StaticCodeTest, ABundleIsReadWholeAtTheLowestPriorityOnlyWhenNotKnown) {
  // Reading a bundle whole takes a core's time: not the caller's priority
  // (the thread of another flow's admission), the lowest.
  platform::codesign::setRecentChangeWindow(std::chrono::nanoseconds(0));
  auto bundle = freshBundle();
  // The caller must start above the lowest priority, 19, or the test could not tell the read's
  // priority from the caller's.
  const int callerNice = platform::threadNiceValue();
  ASSERT_LT(callerNice, 19);
  std::vector<int> readsAt;
  // The hook runs on whatever thread does the full read and records that thread's nice value
  // there.
  setFullReadHook([&](const std::string& path) {
    EXPECT_EQ(path, bundle);
    readsAt.push_back(platform::threadNiceValue());
  });
  EXPECT_TRUE(cachedStaticValidity(bundle));
  EXPECT_TRUE(cachedStaticValidity(bundle));
  // The hook is removed before the expectations so that a failure cannot leave it set for later
  // tests.
  setFullReadHook(nullptr);
  platform::codesign::setRecentChangeWindow(std::chrono::seconds(2));
  EXPECT_EQ(readsAt, std::vector<int>{19}) << "read once, at the lowest priority; known, answered at once";
  // The caller's own priority is unchanged afterwards.
  EXPECT_EQ(platform::threadNiceValue(), callerNice);
}

TEST_F(StaticCodeTest, ACachedCheckSeesAChangeAtOnce) {
  // A change right after the check, in the same tick of the file system's
  // clock (its times may read as before), and a change through another
  // link of a bundle's file, made outside the bundle.
  platform::codesign::setRecentChangeWindow(std::chrono::nanoseconds(0));
  auto cases = tamperings();
  // The stream is opened in and out so it does not truncate; it overwrites the start of data.txt
  // through a hard link made outside the bundle.
  cases.push_back({"changed through a link outside the bundle", [](const fs::path& b) {
                     std::ofstream(b.parent_path() / "outside", std::ios::in | std::ios::out) << "RESOURCE\n";
                   }});
  for (const auto& c : cases) {
    auto bundle = freshBundle();
    // Every case gets the outside hard link, so its presence alone must not affect validity.
    fs::create_hard_link(fs::path(bundle) / "Contents/Resources/data.txt", fs::path(bundle).parent_path() / "outside");
    const auto reads = platform::codesign::fullStaticChecks();
    ASSERT_TRUE(platform::codesign::cachedStaticValidity(bundle)) << c.what;
    ASSERT_TRUE(platform::codesign::cachedStaticValidity(bundle)) << c.what;
    ASSERT_EQ(platform::codesign::fullStaticChecks(), reads + 1) << c.what << ": unchanged, read once";
    // No tick here: the change lands right after the check, so file times alone may not reveal it.
    c.tamper(bundle);
    EXPECT_FALSE(platform::codesign::cachedStaticValidity(bundle)) << c.what;
  }
  platform::codesign::setRecentChangeWindow(std::chrono::seconds(2));
}

TEST_F(StaticCodeTest, AnchorsThatComeLaterAreSeen) {
  // Checked while the anchor folder does not exist yet, the bundle is not
  // valid; once the anchors are installed, it is.
  platform::codesign::setRecentChangeWindow(std::chrono::nanoseconds(0));
  auto bundle = freshBundle();
  const std::string installed = anchorDirectory();
  const fs::path later = fs::path(work_->path()) / "anchors-later";
  setAnchorDirectory(later.string());
  // Both calls see no anchors; the second shows that a negative answer does not stay fixed.
  EXPECT_FALSE(platform::codesign::cachedStaticValidity(bundle));
  EXPECT_FALSE(platform::codesign::cachedStaticValidity(bundle));
  fs::create_directories(later);
  for (const char* name : {"platform.pem", "developer.pem"}) fs::copy_file(fs::path(installed) / name, later / name);
  // Once the anchor files are copied in, the same bundle turns valid without any change to it.
  EXPECT_TRUE(platform::codesign::cachedStaticValidity(bundle));
  setAnchorDirectory(installed);
  platform::codesign::setRecentChangeWindow(std::chrono::seconds(2));
}

// The inotify watches this process holds, read from its descriptors' info.
std::size_t inotifyWatches() {
  // Only descriptors whose link reads anon_inode:inotify are inotify instances. read_symlink with
  // an error_code returns an empty path for a descriptor that has gone, so that entry is skipped.
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (fs::read_symlink(entry.path(), error).string() != "anon_inode:inotify") continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string line;
    while (std::getline(info, line)) count += line.rfind("inotify wd:", 0) == 0;
  }
  return count;
}

TEST_F(StaticCodeTest, ABundleLeavingTheCacheTakesItsWatchesAlong) {
  // The watches are shared with every other program of the user: those of
  // bundles the cache no longer holds are given back, and a bundle checked
  // again after it left is read again and still followed.
  platform::codesign::setRecentChangeWindow(std::chrono::nanoseconds(0));
  platform::codesign::clearValidityCache();
  std::vector<std::unique_ptr<TempDir>> folders;
  std::vector<std::string> bundles;
  // Moving work_ into folders keeps all 70 bundle folders alive after freshBundle replaces it.
  for (int i = 0; i < 70; ++i) {
    bundles.push_back(freshBundle());
    folders.push_back(std::move(work_));
    ASSERT_TRUE(platform::codesign::cachedStaticValidity(bundles.back()));
  }
  // A bundle here is 8 entries and the anchors 3: at most 64 bundles' worth.
  EXPECT_LE(inotifyWatches(), 64u * 8 + 3);
  EXPECT_GT(inotifyWatches(), 0u);
  const auto reads = platform::codesign::fullStaticChecks();
  ASSERT_TRUE(platform::codesign::cachedStaticValidity(bundles.front()));
  // The first bundle was the earliest checked and has left the cache, so it is read in full again.
  EXPECT_EQ(platform::codesign::fullStaticChecks(), reads + 1) << "left the cache: read again";
  std::ofstream(fs::path(bundles.front()) / "Contents/Resources/data.txt") << "changed\n";
  // After that new read the bundle is followed again, so the change is seen.
  EXPECT_FALSE(platform::codesign::cachedStaticValidity(bundles.front()));
  platform::codesign::clearValidityCache();
  // Clearing the cache must release every watch, including the anchors'.
  EXPECT_EQ(inotifyWatches(), 0u);
  platform::codesign::setRecentChangeWindow(std::chrono::seconds(2));
}

TEST_F(StaticCodeTest, LinksMustStayInsideTheBundle) {
  struct Case {
    const char* link;
    const char* target;
    bool signs;
  } cases[] = {
      {"Contents/Resources/alias", "data.txt", true},
      {"Contents/Resources/up", "../Info.plist", true},
      {"Contents/Frameworks", "Resources", true},
      {"Contents/Resources/root", "../..", true},
      {"Contents/Resources/out", "../../..", false},
      {"Contents/Resources/abs", "/etc/passwd", false},
      {"Contents/Resources/climb", "alias/../../..", false},
      {"Contents/Resources/inner", "sub/../data.txt", false},
      {"top", "..", false},
  };
  for (const auto& c : cases) {
    work_ = std::make_unique<TempDir>();
    auto bundle = kvr::testing::makeBundle(work_->path(), "L.app", "L");
    fs::create_symlink(c.target, fs::path(bundle) / c.link);
    bool signedOk = true;
    try {
      // The test helper throws when signing refuses the bundle; the catch turns that into
      // signedOk.
      kvr::testing::signBundle(bundle, team_, "com.example.l", "L");
    } catch (const std::exception&) {
      signedOk = false;
    }
    EXPECT_EQ(signedOk, c.signs) << c.link << " -> " << c.target;
    if (signedOk) {
      EXPECT_TRUE(checkStaticValidity(bundle)) << c.link;
      // Retargeting a sealed link breaks the seal.
      fs::remove(fs::path(bundle) / c.link);
      fs::create_symlink("Info.plist", fs::path(bundle) / c.link);
      EXPECT_FALSE(checkStaticValidity(bundle)) << c.link;
    }
  }
  // A link to the outside put in after signing.
  auto bundle = freshBundle();
  fs::create_symlink("/etc/passwd", fs::path(bundle) / "Contents/Resources/out");
  EXPECT_FALSE(checkStaticValidity(bundle));
}

TEST_F(StaticCodeTest, SignerMustChainToAnAnchorWithCodeSigningUsage) {
  auto bundle = freshBundle();
  kvr::testing::signBundle(bundle, untrusted_, "com.example.sample", "Sample");
  // A leaf from a root that is not installed as an anchor is refused.
  EXPECT_FALSE(checkStaticValidity(bundle));
  kvr::testing::signBundle(bundle, notForCode_, "com.example.sample", "Sample");
  EXPECT_FALSE(checkStaticValidity(bundle));
  kvr::testing::signBundle(bundle, otherTeam_, "com.example.sample", "Sample");
  // Another team under the trusted developer root is valid, and its team is taken from the
  // certificate.
  auto sig = checkStaticValidity(bundle);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->team, "ZYXWV98765");
  // Anchors are read from the settings files at every check.
  pki_->trust(platformRoot_.certificate, "");
  EXPECT_FALSE(checkStaticValidity(bundle));
  pki_->trust("", "");
  EXPECT_FALSE(checkStaticValidity(bundle));
  pki_->trust("", otherRoot_.certificate);
  kvr::testing::signBundle(bundle, untrusted_, "com.example.sample", "Sample");
  // Installing the other root as the developer anchor makes a bundle signed by its leaf valid.
  EXPECT_TRUE(checkStaticValidity(bundle));
}

TEST_F(StaticCodeTest, MainExecutableMustBeSealedUnderContentsMacOS) {
  work_ = std::make_unique<TempDir>();
  auto bundle = kvr::testing::makeBundle(work_->path(), "E.app", "E");
  // The fields are identifier, executable, an optional requirement, key, certificate and a last
  // empty field; this executable lies outside Contents/MacOS.
  SigningParameters p{"com.example.e", "Contents/Resources/data.txt", std::nullopt, team_.key, team_.certificate, {}};
  // signBundle returns a value only on refusal, so no value means it signed.
  ASSERT_FALSE(signBundle(bundle, p).has_value());  // signs, but cannot be valid
  EXPECT_FALSE(checkStaticValidity(bundle));
  p.executable = "Contents/MacOS/missing";
  // An executable that does not exist is refused at signing.
  EXPECT_TRUE(signBundle(bundle, p).has_value());  // refused
}

TEST_F(StaticCodeTest, SigningToolSignsAndVerifies) {
  work_ = std::make_unique<TempDir>();
  auto bundle = kvr::testing::makeBundle(work_->path(), "T.app", "T");
  const std::string tool = KVR_CODESIGN_TOOL;
  // run() executes a shell command, so every path is passed through shellQuote.
  kvr::testing::run(tool + " sign --key " + kvr::testing::shellQuote(team_.key) + " --cert " +
                    kvr::testing::shellQuote(team_.certificate) + " --identifier com.example.t --executable Contents/MacOS/T " +
                    kvr::testing::shellQuote(bundle));
  auto sig = checkStaticValidity(bundle);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->identifier, "com.example.t");
  kvr::testing::run(tool + " verify --anchors " + kvr::testing::shellQuote(pki_->anchorDirectory()) + " " +
                    kvr::testing::shellQuote(bundle));
  std::ofstream(fs::path(bundle) / "Contents/Resources/data.txt") << "changed";
  // After a file changes, the tool's verify must fail, and run() reports that by throwing.
  EXPECT_ANY_THROW(kvr::testing::run(tool + " verify --anchors " + kvr::testing::shellQuote(pki_->anchorDirectory()) +
                                     " " + kvr::testing::shellQuote(bundle)));
}

}  // namespace
}  // namespace kvr::platform::codesign
