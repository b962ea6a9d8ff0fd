/*
 * Copies a user's package into a private folder, checks the Ed25519 signature of the copy, and
 * only then runs the installer on it. installSignedPackage takes the steps in order: decode the
 * signature, open and stat the user's file, set a 077 umask, prepare the private folder, copy,
 * read back and verify, then install. Fd closes descriptors, and small guard structs restore the
 * umask and unlink the copy on every return after they are set up.
 */
#include "host/update/package_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace kvr::update {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t put = ::write(fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

// Reads the whole file behind fd, at most limit bytes; false when it holds more or a read fails.
bool readAll(int fd, std::string& out, std::uint64_t limit) {
  out.clear();
  char chunk[64 * 1024];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    // Fails before the buffer would pass limit, so a file larger than kMaxPackageBytes is never
    // held in full.
    if (out.size() + static_cast<std::size_t>(got) > limit) return false;
    out.append(chunk, static_cast<std::size_t>(got));
  }
}

// A folder owned by this process's user that nobody else may enter; its
// parent (made when missing) must not be writable by others either.
bool privateFolderReady(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  // For "/var/lib/x" the parent is "/var/lib"; for a path directly under the root it is empty, and
  // the parent checks are skipped.
  const std::string parent = path.substr(0, path.find_last_of('/'));
  if (!parent.empty()) {
    if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) return false;
    struct stat info {};
    if (::lstat(parent.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    if (info.st_uid != ::geteuid() && info.st_uid != 0) return false;
    // A parent writable by group or others is accepted only with the sticky bit set, which keeps
    // other users from renaming or removing entries they do not own.
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) return false;
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
  // An existing folder with other permission bits is reset to 0700 rather than refused.
  if ((info.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) return false;
  return true;
}

bool verifies(const std::string& publicKey, const std::string& message, const std::string& signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(publicKey.data()), 32),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 signs the message itself, so the digest arguments are null and EVP_DigestVerify checks
  // it in one call.
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), 64,
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

bool runInstaller(const std::vector<std::string>& installer, const std::string& package) {
  if (installer.empty() || installer.front().empty() || installer.front().front() != '/') return false;
  std::vector<std::string> args = installer;
  args.push_back(package);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // The installer gets a fixed environment, none of the caller's.
  char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char frontend[] = "DEBIAN_FRONTEND=noninteractive";
  char* env[] = {path, frontend, nullptr};
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::execve(argv[0], argv.data(), env);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  // Only a normal exit with status 0 counts; a signal or a non-zero code is a failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

InstallOutcome installSignedPackage(const InstallSetup& setup) {
  const std::string signature = decodeBase64Exactly(setup.signatureBase64, 64);
  if (signature.size() != 64 || setup.publicKey.size() != 32) return InstallOutcome::badArguments;

  // The user's file: a regular file reached without following a link at its
  // end; O_NONBLOCK keeps a FIFO from holding the helper up.
  Fd source(::open(setup.packagePath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (source.get() < 0) return InstallOutcome::unreadable;
  struct stat info {};
  // The checks use fstat on the opened descriptor, so they describe the same file that is read
  // below.
  if (::fstat(source.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0 ||
      static_cast<std::uint64_t>(info.st_size) > kMaxPackageBytes) {
    return InstallOutcome::unreadable;
  }

  // With umask 077, the folders and the copy are created private; a parent made here with 0755
  // ends up 0700. The guard restores the old mask on every return.
  const ::mode_t oldMask = ::umask(077);
  struct RestoreMask {
    ::mode_t mask;
    ~RestoreMask() { ::umask(mask); }
  } restore{oldMask};
  if (!privateFolderReady(setup.privateFolder)) return InstallOutcome::privateFolder;
  std::string copyPath = setup.privateFolder + "/kelvora-update-XXXXXX.deb";
  // The suffix length 4 keeps ".deb" while mkostemps replaces XXXXXX in copyPath; the guard below
  // unlinks that path on every return.
  Fd copy(::mkostemps(copyPath.data(), 4, O_CLOEXEC));
  if (copy.get() < 0) return InstallOutcome::privateFolder;
  struct RemoveCopy {
    const std::string& path;
    ~RemoveCopy() { ::unlink(path.c_str()); }
  } removeCopy{copyPath};

  std::string bytes;
  // The size is checked again here because the file can change between fstat and the read; an
  // empty read is refused too.
  if (!readAll(source.get(), bytes, kMaxPackageBytes) || bytes.empty()) return InstallOutcome::unreadable;
  if (!writeAll(copy.get(), bytes.data(), bytes.size()) || ::fsync(copy.get()) != 0) return InstallOutcome::copyFailed;
  bytes.clear();

  // What is verified is read back from the private copy: the bytes the installer will read.
  if (::lseek(copy.get(), 0, SEEK_SET) != 0 || !readAll(copy.get(), bytes, kMaxPackageBytes)) {
    return InstallOutcome::copyFailed;
  }
  if (!verifies(setup.publicKey, bytes, signature)) return InstallOutcome::signature;
  bytes.clear();
  bytes.shrink_to_fit();
  // The buffer, up to kMaxPackageBytes, is released before the installer runs.
  return runInstaller(setup.installer, copyPath) ? InstallOutcome::installed : InstallOutcome::installerFailed;
}

int exitStatusOf(InstallOutcome outcome) {
  switch (outcome) {
    case InstallOutcome::installed: return 0;
    case InstallOutcome::badArguments: return 2;
    case InstallOutcome::unreadable: return 3;
    case InstallOutcome::privateFolder: return 4;
    case InstallOutcome::copyFailed: return 5;
    case InstallOutcome::signature: return 6;
    case InstallOutcome::installerFailed: return 7;
  }
  // Reached only for a value outside the named outcomes.
  return 1;
}

}  // namespace kvr::update
