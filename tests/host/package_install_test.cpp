// Root's side of a self-update: only a private copy whose bytes carry the
// release key's signature reaches the installer; a package swapped in the
// user's folder after the user-side check is refused.
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>

#include "host/update/package_install.h"

namespace kvr::update {
namespace {

namespace fs = std::filesystem;

// A fresh Ed25519 key pair per instance: publicKey gives its 32 raw bytes, and signBase64 the
// 64-byte signature of a message as base64 text.
class TestKey {
 public:
  TestKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
  ~TestKey() { EVP_PKEY_free(key_); }
  std::string publicKey() const {
    std::string out(32, '\0');
    std::size_t size = 32;
    EVP_PKEY_get_raw_public_key(key_, reinterpret_cast<unsigned char*>(out.data()), &size);
    return out;
  }
  std::string signBase64(const std::string& message) const {
    unsigned char sig[64];
    std::size_t size = 64;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, sig, &size, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    unsigned char text[100];
    // 64 bytes are 21 whole three-byte groups plus one byte, so they encode to 88 characters
    // ending in "==", which fits text[100]; substr(0, 84) in the cases keeps the 21 whole groups,
    // 63 bytes.
    const int length = EVP_EncodeBlock(text, sig, 64);
    return std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(length));
  }

 private:
  EVP_PKEY* key_;
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Truncates first, so a shorter write replaces the whole earlier content.
void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Each fixture is a fresh temporary root holding the user's package, an installer script and an
// InstallSetup that points at them, with a signature made by the fixture's own key; each case
// changes one piece before installing.
struct Fixture {
  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "kvr-install-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    fs::create_directories(root / "user");
    writeFile(root / "user/kelvora_2.0.0.deb", package);
    // The installer records the path it got and the bytes there.
    writeFile(root / "installer", "#!/bin/sh\nprintf %s \"$3\" > '" + (root / "path").string() + "'\ncat \"$3\" > '" +
                                      (root / "installed").string() + "'\nexit " + exitCode + "\n");
    fs::permissions(root / "installer", fs::perms::owner_all);
    setup.packagePath = (root / "user/kelvora_2.0.0.deb").string();
    setup.signatureBase64 = key.signBase64(package);
    setup.publicKey = key.publicKey();
    setup.privateFolder = (root / "cache/updates").string();
    // The script records its third argument, so the package path must come after "install" and
    // "--yes".
    setup.installer = {(root / "installer").string(), "install", "--yes"};
  }
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  // Replaces the script with one that records nothing and exits 1.
  void failingInstaller() {
    exitCode = "1";
    writeFile(root / "installer", "#!/bin/sh\nexit 1\n");
  }

  TestKey key;
  // Starts like an ar archive and runs past 70000 bytes, so a change at offset 100 falls inside
  // the package.
  const std::string package = "!<arch>\ndebian-binary   kelvora " + std::string(70000, 'k');
  std::string exitCode = "0";
  fs::path root;
  InstallSetup setup;
};

// For each case the outcome must match, and the installer must have run exactly when the outcome
// is installed; then it must have got a path directly inside the private folder whose bytes equal
// the signed package. A private folder left as a real directory must be empty and mode 0700, even
// the one the case opened to everyone.
TEST(PackageInstall, OnlyAVerifiedPrivateCopyIsInstalled) {
  struct Case {
    const char* why;
    std::function<void(Fixture&)> arrange;
    InstallOutcome outcome;
  };
  const std::vector<Case> cases{
      {"the package as checked", [](Fixture&) {}, InstallOutcome::installed},
      {"swapped after the user-side check",
       [](Fixture& f) {
         std::string evil = f.package;
         // Same size, one byte changed, so only the signature check can catch it.
         evil[100] = 'X';
         writeFile(f.setup.packagePath, evil);
       },
       InstallOutcome::signature},
      {"another package with another key's signature",
       [](Fixture& f) {
         // A valid signature, but by a key other than the one in setup.publicKey.
         TestKey other;
         writeFile(f.setup.packagePath, "evil");
         f.setup.signatureBase64 = other.signBase64("evil");
       },
       InstallOutcome::signature},
      {"a link to a package",
       [](Fixture& f) {
         fs::rename(f.setup.packagePath, f.root / "elsewhere.deb");
         fs::create_symlink(f.root / "elsewhere.deb", f.setup.packagePath);
       },
       InstallOutcome::unreadable},
      {"a FIFO",
       [](Fixture& f) {
         fs::remove(f.setup.packagePath);
         ASSERT_EQ(::mkfifo(f.setup.packagePath.c_str(), 0600), 0);
       },
       InstallOutcome::unreadable},
      {"an empty file", [](Fixture& f) { writeFile(f.setup.packagePath, ""); }, InstallOutcome::unreadable},
      {"a folder", [](Fixture& f) { f.setup.packagePath = (f.root / "user").string(); }, InstallOutcome::unreadable},
      {"a missing file", [](Fixture& f) { fs::remove(f.setup.packagePath); }, InstallOutcome::unreadable},
      {"a signature of 63 bytes",
       [](Fixture& f) { f.setup.signatureBase64 = f.setup.signatureBase64.substr(0, 84); }, InstallOutcome::badArguments},
      {"a signature with white space", [](Fixture& f) { f.setup.signatureBase64.insert(10, " "); },
       InstallOutcome::badArguments},
      {"no key built in", [](Fixture& f) { f.setup.publicKey.clear(); }, InstallOutcome::badArguments},
      {"a relative private folder", [](Fixture& f) { f.setup.privateFolder = "cache/updates"; },
       InstallOutcome::privateFolder},
      {"a private folder that is a link",
       [](Fixture& f) {
         fs::create_directories(f.root / "cache");
         fs::create_directories(f.root / "open");
         fs::create_symlink(f.root / "open", f.setup.privateFolder);
       },
       InstallOutcome::privateFolder},
      {"a private folder left open is closed first",
       [](Fixture& f) {
         fs::create_directories(f.setup.privateFolder);
         fs::permissions(f.setup.privateFolder, fs::perms::all);
       },
       InstallOutcome::installed},
      {"the installer fails", [](Fixture& f) { f.failingInstaller(); }, InstallOutcome::installerFailed},
  };
  for (const Case& c : cases) {
    Fixture f;
    c.arrange(f);
    EXPECT_EQ(installSignedPackage(f.setup), c.outcome) << c.why;
    const bool ran = fs::exists(f.root / "path");
    EXPECT_EQ(ran, c.outcome == InstallOutcome::installed) << c.why;
    if (ran) {
      const std::string path = readFile(f.root / "path");
      EXPECT_EQ(fs::path(path).parent_path(), fs::path(f.setup.privateFolder)) << c.why << ": the private copy";
      EXPECT_EQ(readFile(f.root / "installed"), f.package) << c.why;
    }
    if (fs::is_directory(f.setup.privateFolder) && !fs::is_symlink(f.setup.privateFolder)) {
      EXPECT_TRUE(fs::is_empty(f.setup.privateFolder)) << c.why << ": the copy is removed";
      struct stat info {};
      // st_mode & 07777 keeps the setuid, setgid and sticky bits along with the permissions, so
      // any of those being set also fails the 0700 check.
      ASSERT_EQ(::lstat(f.setup.privateFolder.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0700u) << c.why;
    }
  }
}

// Only root can give the folder to uid and gid 65534, so the test is skipped for anyone else; a
// folder owned by another user, and a parent folder writable by all, must both be refused as not
// private.
TEST(PackageInstall, AFolderOfAnotherUserIsNotPrivate) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  Fixture f;
  fs::create_directories(f.setup.privateFolder);
  ASSERT_EQ(::chown(f.setup.privateFolder.c_str(), 65534, 65534), 0);
  EXPECT_EQ(installSignedPackage(f.setup), InstallOutcome::privateFolder);
  EXPECT_FALSE(fs::exists(f.root / "path"));
  // A parent others may write to lets them replace the private folder.
  Fixture g;
  fs::create_directories(g.root / "cache");
  fs::permissions(g.root / "cache", fs::perms::all);
  EXPECT_EQ(installSignedPackage(g.setup), InstallOutcome::privateFolder);
}

// The expected size is passed in, and any mismatch gives an empty string: missing padding, a wrong
// size, padding in the middle, a newline, the URL-safe characters - and _, or "AAF=", whose F
// leaves nonzero bits beyond the 16 decoded.
TEST(PackageInstall, StrictBase64) {
  struct Case {
    std::string text;
    std::size_t size;
    std::string decoded;
  };
  const Case cases[] = {
      {"AAEC", 3, std::string("\0\1\2", 3)}, {"AAE=", 2, std::string("\0\1", 2)}, {"AA==", 1, std::string(1, '\0')},
      {"AAF=", 2, ""},  // bits left over
      {"AAE", 2, ""},   {"AAEC", 2, ""},  {"AA=C", 3, ""}, {"A\nEC", 3, ""}, {"", 0, ""}, {"AA-_", 3, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeBase64Exactly(c.text, c.size), c.decoded) << c.text;
}

}  // namespace
}  // namespace kvr::update
