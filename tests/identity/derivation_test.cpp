#include <gtest/gtest.h>
#include <kelvora/build_settings.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "extension/identity/application_identity.h"
#include "platform/codesign/running_code.h"
#include "tests/codesign/support/test_pki.h"

extern char** environ;

namespace kvr::identity {
namespace {
namespace fs = std::filesystem;
using kvr::testing::Signer;
using kvr::testing::TempDir;
using kvr::testing::TestPki;

constexpr const char* kTeam = "ABCDE12345";
constexpr const char* kOtherTeam = "ZYXWV98765";

using Child = kvr::testing::ChildProcess;

class IdentityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pkiDir_ = new TempDir;
    pki_ = new TestPki(pkiDir_->path());
    root_ = pki_->root("root");
    team_ = pki_->leaf(root_, "team", kTeam);
    otherTeam_ = pki_->leaf(root_, "other", kOtherTeam);
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete pkiDir_;
  }
  void SetUp() override { pki_->trust("", root_.certificate); }

  std::string app(const std::string& name, const std::string& identifier, const Signer& signer,
                  const std::string& dir = "") {
    auto bundle = kvr::testing::makeBundle(dir.empty() ? work_.path() : dir, name, "Main");
    kvr::testing::signBundle(bundle, signer, identifier, "Main");
    return bundle;
  }

  static inline TempDir* pkiDir_ = nullptr;
  static inline TestPki* pki_ = nullptr;
  static inline Signer root_, team_, otherTeam_;
  TempDir work_;
};

TEST_F(IdentityTest, DerivesTheSignedBundle) {
  auto bundle = app("Example.app", "com.example.App", team_);
  auto id = ApplicationIdentity::fromApplicationURL(bundle);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->identifier, "com.example.App");
  EXPECT_EQ(id->path, bundle);
  EXPECT_EQ(id->team, kTeam);
  EXPECT_EQ(id->requirement,
            "identifier \"com.example.App\" and anchor apple generic and certificate leaf[subject.OU] = \"ABCDE12345\"");
  auto token = id->token();
  ASSERT_TRUE(token);
  EXPECT_EQ(ApplicationIdentity::fromToken(*token), id);

  // Reached through links and "..": the resolved path is recorded.
  fs::create_symlink(bundle, work_.path() + "/Link.app");
  EXPECT_EQ(ApplicationIdentity::fromApplicationURL(work_.path() + "/Link.app"), id);
  fs::create_directory(work_.path() + "/sub");
  EXPECT_EQ(ApplicationIdentity::fromApplicationURL(work_.path() + "/sub/../Example.app/"), id);
}

TEST_F(IdentityTest, RefusesWhatIsNotAValidApplication) {
  auto upper = app("Upper.APP", "com.example.Upper", team_);
  EXPECT_FALSE(ApplicationIdentity::fromApplicationURL(upper));
  auto noExtension = app("Plain", "com.example.Plain", team_);
  EXPECT_FALSE(ApplicationIdentity::fromApplicationURL(noExtension));
  EXPECT_FALSE(ApplicationIdentity::fromApplicationURL(work_.path() + "/Missing.app"));
  auto own = app("Own.app", std::string(KVR_REVERSE_DOMAIN_PREFIX) + ".Helper", team_);
  EXPECT_FALSE(ApplicationIdentity::fromApplicationURL(own));
  auto prefixOnly = app("Prefix.app", KVR_REVERSE_DOMAIN_PREFIX, team_);
  EXPECT_TRUE(ApplicationIdentity::fromApplicationURL(prefixOnly));
  auto good = app("Good.app", "com.example.Good", team_);
  EXPECT_FALSE(ApplicationIdentity::fromApplicationURL(good + std::string("\0/x.app", 7)));
  // A link whose name ends in ".app" to a bundle whose name does not.
  fs::create_symlink(noExtension, work_.path() + "/Alias.app");
  EXPECT_FALSE(ApplicationIdentity::fromApplicationURL(work_.path() + "/Alias.app"));
}

TEST_F(IdentityTest, TamperedBundles) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> tamper;
    bool derives;
  };
  const Case cases[] = {
      {"changed file", [](const std::string& b) { std::ofstream(b + "/Contents/Info.plist") << "x"; }, false},
      {"added file", [](const std::string& b) { std::ofstream(b + "/Contents/Resources/new") << "x"; }, false},
      {"link out", [](const std::string& b) { fs::create_symlink("/etc", b + "/Contents/Resources/etc"); }, false},
      {"re-signed by another team",
       [](const std::string& b) { kvr::testing::signBundle(b, otherTeam_, "com.example.App", "Main"); }, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto bundle = app("Example.app", "com.example.App", team_, dir.path());
    auto before = ApplicationIdentity::fromApplicationURL(bundle);
    ASSERT_TRUE(before);
    c.tamper(bundle);
    auto after = ApplicationIdentity::fromApplicationURL(bundle);
    EXPECT_EQ(after.has_value(), c.derives) << c.what;
    if (after) {
      EXPECT_NE(after, before) << c.what;
    }
  }
}

TEST_F(IdentityTest, RefusesAnApplicationWhoseTokenWouldBeTooLong) {
  // Every solidus counts twice: deep folders make the token long.
  std::string dir = work_.path();
  std::optional<ApplicationIdentity> last;
  for (int depth = 0; depth < 60; ++depth) {
    dir += "/" + std::string(8, 'd');
    fs::create_directories(dir);
    auto bundle = app("A.app", "com.example.A", team_, dir);
    auto id = ApplicationIdentity::fromApplicationURL(bundle);
    ApplicationIdentity probe{"com.example.A", last ? last->requirement : "", bundle, kTeam};
    if (!id) {
      ASSERT_TRUE(last) << "not even the shortest path derived";
      probe.requirement = last->requirement;
      EXPECT_FALSE(probe.token());
      return;
    }
    EXPECT_TRUE(id->token());
    last = id;
  }
  FAIL() << "the token never grew too long";
}

TEST_F(IdentityTest, MatchesFlowOfTheRunningApplication) {
  auto bundle = app("Example.app", "com.example.App", team_);
  auto id = *ApplicationIdentity::fromApplicationURL(bundle);
  Child child(bundle + "/Contents/MacOS/Main");
  ASSERT_GT(child.pid(), 0);
  auto token = child.auditToken();
  ASSERT_EQ(token.size(), 32u);

  EXPECT_TRUE(id.matchesFlow(token, "com.example.App"));
  // Another identifier: a program inside the bundle signed by the team.
  EXPECT_TRUE(id.matchesFlow(token, "com.example.Other"));
  EXPECT_TRUE(id.matchesFlow(token, ""));

  // Sizes other than 32 bytes; reserved bytes; another start time.
  std::vector<std::uint8_t> shorter(token.begin(), token.begin() + 31);
  std::vector<std::uint8_t> longer(token.begin(), token.end());
  longer.insert(longer.end(), 0);
  EXPECT_FALSE(id.matchesFlow(shorter, "com.example.App"));
  EXPECT_FALSE(id.matchesFlow(longer, "com.example.App"));
  EXPECT_FALSE(id.matchesFlow({}, "com.example.App"));
  auto reserved = token;
  reserved[31] = 1;
  EXPECT_FALSE(id.matchesFlow(reserved, "com.example.App"));
  auto audit = *platform::codesign::AuditToken::decode(token);
  audit.startTime += 1;
  auto stale = audit.bytes();
  EXPECT_FALSE(id.matchesFlow(std::vector<std::uint8_t>(stale.begin(), stale.end()), "com.example.App"));

  // An identity whose requirement or team the running code does not satisfy.
  auto otherReq = id;
  otherReq.requirement = "identifier \"com.example.App\" and certificate leaf[subject.OU] = \"ZYXWV98765\"";
  EXPECT_FALSE(otherReq.matchesFlow(token, "com.example.App"));
  otherReq.requirement = "identifier \"com.example.App\" or anchor apple generic";  // does not compile
  EXPECT_FALSE(otherReq.matchesFlow(token, "com.example.App"));
  auto otherTeam = id;
  otherTeam.team = kOtherTeam;
  EXPECT_FALSE(otherTeam.matchesFlow(token, "com.example.Other"));
  auto noTeam = id;
  noTeam.team.clear();  // "anchor apple": not a platform signature
  EXPECT_FALSE(noTeam.matchesFlow(token, "com.example.Other"));

  // Once the process is gone (reaped), the token names nothing.
  child.stop();
  EXPECT_FALSE(id.matchesFlow(token, "com.example.App"));
}

TEST_F(IdentityTest, ProcessesOutsideTheBundleDoNotMatch) {
  auto bundle = app("Example.app", "com.example.App", team_);
  auto id = *ApplicationIdentity::fromApplicationURL(bundle);
  // The same program outside any bundle, claiming the identifier.
  fs::copy_file(bundle + "/Contents/MacOS/Main", work_.path() + "/Main");
  Child outside(work_.path() + "/Main");
  EXPECT_FALSE(id.matchesFlow(outside.auditToken(), "com.example.App"));
  EXPECT_FALSE(id.matchesFlow(outside.auditToken(), "com.example.Other"));

  // A sibling bundle whose path begins with the same characters, same team.
  auto sibling = app("Example.appx.app", "com.example.Sibling", team_);
  Child siblingChild(sibling + "/Contents/MacOS/Main");
  EXPECT_FALSE(id.matchesFlow(siblingChild.auditToken(), "com.example.Sibling"));
  // Another team's application claiming this application's identifier.
  auto impostor = app("Impostor.app", "com.example.App", otherTeam_);
  Child impostorChild(impostor + "/Contents/MacOS/Main");
  EXPECT_FALSE(id.matchesFlow(impostorChild.auditToken(), "com.example.App"));
}

TEST_F(IdentityTest, HelperInsideTheBundleMatchesWhenSignedByTheTeam) {
  auto bundle = kvr::testing::makeBundle(work_.path(), "Example.app", "Main");
  auto helper = kvr::testing::makeBundle(bundle + "/Contents/Helpers", "Helper.app", "Helper");
  kvr::testing::signBundle(helper, team_, "com.example.App.helper", "Helper");
  kvr::testing::signBundle(bundle, team_, "com.example.App", "Main");
  auto id = *ApplicationIdentity::fromApplicationURL(bundle);
  Child child(helper + "/Contents/MacOS/Helper");
  EXPECT_TRUE(id.matchesFlow(child.auditToken(), "com.example.App.helper"));
  // Claiming the application's identifier, the helper must meet its full requirement.
  EXPECT_FALSE(id.matchesFlow(child.auditToken(), "com.example.App"));
  child.stop();

  // Re-signed by another team (the outer seal re-made), it no longer matches.
  kvr::testing::signBundle(helper, otherTeam_, "com.example.App.helper", "Helper");
  kvr::testing::signBundle(bundle, team_, "com.example.App", "Main");
  id = *ApplicationIdentity::fromApplicationURL(bundle);
  Child other(helper + "/Contents/MacOS/Helper");
  EXPECT_FALSE(id.matchesFlow(other.auditToken(), "com.example.App.helper"));
}

TEST_F(IdentityTest, ExecutableReplacedAfterStartDoesNotMatch) {
  auto bundle = app("Example.app", "com.example.App", team_);
  auto id = *ApplicationIdentity::fromApplicationURL(bundle);
  Child child(bundle + "/Contents/MacOS/Main");
  auto token = child.auditToken();
  ASSERT_TRUE(id.matchesFlow(token, "com.example.App"));

  // A new executable moved over the running one, the bundle sealed again by
  // the same team: the bundle is valid, the running program is not it.
  const std::string exe = bundle + "/Contents/MacOS/Main";
  fs::copy_file(exe, work_.path() + "/new");
  std::ofstream(work_.path() + "/new", std::ios::app) << "changed";
  fs::rename(work_.path() + "/new", exe);
  kvr::testing::signBundle(bundle, team_, "com.example.App", "Main");
  ASSERT_EQ(ApplicationIdentity::fromApplicationURL(bundle), id);
  EXPECT_FALSE(id.matchesFlow(token, "com.example.App"));
  EXPECT_FALSE(id.matchesFlow(token, "com.example.Other"));
}

TEST_F(IdentityTest, BundleChangedAfterStartDoesNotMatch) {
  auto bundle = app("Example.app", "com.example.App", team_);
  auto id = *ApplicationIdentity::fromApplicationURL(bundle);
  Child child(bundle + "/Contents/MacOS/Main");
  ASSERT_TRUE(id.matchesFlow(child.auditToken(), "com.example.App"));
  std::ofstream(bundle + "/Contents/Resources/data.txt") << "changed";
  EXPECT_FALSE(id.matchesFlow(child.auditToken(), "com.example.App"));
}

}  // namespace
}  // namespace kvr::identity

namespace kvr::identity {
namespace {

// A child started one of the ways that put other code into it.
class AlteredChild {
 public:
  enum class How { preloaded, traced };
  AlteredChild(const std::string& executable, How how, const std::string& library) {
    std::string program = executable;
    char argument[] = "120";
    char* argv[] = {program.data(), argument, nullptr};
    if (how == How::preloaded) {
      std::vector<std::string> environment{"LD_PRELOAD=" + library};
      std::vector<char*> envp{environment[0].data(), nullptr};
      if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv, envp.data()) != 0) pid_ = -1;
      // Until the loader has mapped it.
      const std::string maps = "/proc/" + std::to_string(pid_) + "/maps";
      for (int i = 0; pid_ > 0 && i < 500; ++i) {
        std::ifstream in(maps);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.find(library) != std::string::npos) break;
        ::usleep(2000);
      }
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      ::execv(argv[0], argv);
      ::_exit(127);
    }
    // Stopped at its exec; let it run on, still traced.
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_ && WIFSTOPPED(status))
      ::ptrace(PTRACE_CONT, pid_, nullptr, nullptr);
  }
  ~AlteredChild() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::vector<std::uint8_t> auditToken() const {
    auto token = platform::codesign::AuditToken::forProcess(pid_);
    if (!token) return {};
    auto bytes = token->bytes();
    return {bytes.begin(), bytes.end()};
  }

 private:
  pid_t pid_ = -1;
};

TEST_F(IdentityTest, InjectedOrTracedCodeDoesNotMatch) {
  auto bundle = app("Example.app", "com.example.App", team_);
  auto id = *ApplicationIdentity::fromApplicationURL(bundle);
  // A library of the user's (here: a copy of a system one, in a folder that
  // anyone may write to), preloaded; the same library where only root can
  // have put it passes.
  const std::string system = "/lib/x86_64-linux-gnu/libm.so.6";
  ASSERT_TRUE(fs::exists(system));
  const std::string planted = work_.path() + "/evil.so";
  fs::copy_file(system, planted);
  struct Case {
    const char* name;
    AlteredChild::How how;
    std::string library;
    bool matches;
  } cases[] = {
      {"a planted library preloaded", AlteredChild::How::preloaded, planted, false},
      {"a system library preloaded", AlteredChild::How::preloaded, system, true},
      {"run under a tracer", AlteredChild::How::traced, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AlteredChild child(bundle + "/Contents/MacOS/Main", c.how, c.library);
    auto token = child.auditToken();
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(id.matchesFlow(token, "com.example.App"), c.matches);
  }
}


// Whether the kernel tells a process's executable mappings without the
// text of its maps (Linux 6.11): only then is the text read once.
bool kernelQueriesMappings() {
  utsname name{};
  int major = 0, minor = 0;
  return ::uname(&name) == 0 && std::sscanf(name.release, "%d.%d", &major, &minor) == 2 &&
         (major > 6 || (major == 6 && minor >= 11));
}

// The executable mappings of a process, counted in its maps.
int executableMappingCount(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  int count = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string range, permissions;
    fields >> range >> permissions;
    if (permissions.size() > 2 && permissions[2] == 'x') ++count;
  }
  return count;
}

// Whether a process has a handler for signal.
bool catches(pid_t pid, int signal) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
  }
  return false;
}

TEST_F(IdentityTest, CodeMappedAfterTheFirstCheckIsSeen) {
  // The application maps more code once it runs (a plug-in, a library an
  // environment variable names): its first check found nothing wrong, the
  // next one must see what came since.
  const std::string system = "/lib/x86_64-linux-gnu/libz.so.1";
  ASSERT_TRUE(fs::exists(system));
  const std::string planted = work_.path() + "/plugin.so";
  fs::copy_file(system, planted);
  struct Case {
    const char* name;
    std::string mapped;
    bool matches;
  } cases[] = {
      {"a library of the user's", planted, false},
      {"a system library", system, true},
      {"anonymous code", "anonymous", false},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bundle = kvr::testing::makeBundle(work_.path(), "Later" + std::to_string(index++) + ".app", "Main", KVR_MAP_LATER);
    kvr::testing::signBundle(bundle, team_, "com.example.Later", "Main");
    auto id = *ApplicationIdentity::fromApplicationURL(bundle);
    Child child(bundle + "/Contents/MacOS/Main", c.mapped);
    for (int i = 0; i < 500 && !catches(child.pid(), SIGUSR1); ++i) ::usleep(2000);
    ASSERT_TRUE(catches(child.pid(), SIGUSR1));
    auto token = child.auditToken();
    ASSERT_TRUE(id.matchesFlow(token, "com.example.Later"));
    const auto reads = platform::codesign::fullMappingReads();
    ASSERT_TRUE(id.matchesFlow(token, "com.example.Later"));
    if (kernelQueriesMappings()) {
      EXPECT_EQ(platform::codesign::fullMappingReads(), reads) << "unchanged: judged once";
    }
    const int before = executableMappingCount(child.pid());
    ::kill(child.pid(), SIGUSR1);
    for (int i = 0; i < 500 && executableMappingCount(child.pid()) == before; ++i) ::usleep(2000);
    ASSERT_GT(executableMappingCount(child.pid()), before);
    EXPECT_EQ(id.matchesFlow(token, "com.example.Later"), c.matches);
    EXPECT_EQ(id.matchesFlow(token, "com.example.Later"), c.matches) << "judged again";
  }
}

TEST_F(IdentityTest, ABundleFileMappedIsSeenAgainAtItsPath) {
  // The application maps a file of its bundle; the file is then replaced by
  // a copy (a new file at the same path, the same content, so the bundle is
  // still sealed as it is). The process maps a file that is no longer the
  // bundle's, whatever was judged of it before.
  auto bundle = kvr::testing::makeBundle(work_.path(), "Mapper.app", "Main", KVR_MAP_LATER);
  kvr::testing::signBundle(bundle, team_, "com.example.Mapper", "Main");
  auto id = *ApplicationIdentity::fromApplicationURL(bundle);
  const std::string resource = bundle + "/Contents/Resources/data.txt";
  Child child(bundle + "/Contents/MacOS/Main", resource);
  for (int i = 0; i < 500 && !catches(child.pid(), SIGUSR1); ++i) ::usleep(2000);
  const int before = executableMappingCount(child.pid());
  ::kill(child.pid(), SIGUSR1);
  for (int i = 0; i < 500 && executableMappingCount(child.pid()) == before; ++i) ::usleep(2000);
  ASSERT_GT(executableMappingCount(child.pid()), before);
  auto token = child.auditToken();
  ASSERT_TRUE(id.matchesFlow(token, "com.example.Mapper"));
  ASSERT_TRUE(id.matchesFlow(token, "com.example.Mapper"));
  fs::copy_file(resource, work_.path() + "/copy");
  fs::rename(work_.path() + "/copy", resource);
  ASSERT_EQ(ApplicationIdentity::fromApplicationURL(bundle), id);
  EXPECT_FALSE(id.matchesFlow(token, "com.example.Mapper"));
}

}  // namespace
}  // namespace kvr::identity
