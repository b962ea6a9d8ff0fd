#include "platform/codesign/running_code.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <utility>

#include "platform/codesign/seal.h"

namespace kvr::platform::codesign {
namespace {

void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  return v;
}
std::uint64_t get64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

// Start time (field 22 of /proc/PID/stat), in clock ticks after boot.
std::optional<std::uint64_t> startTimeOf(pid_t pid) {
  auto stat = readSmallFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return std::nullopt;
  auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // After ") " come fields 3 onwards: state is field 3, start time field 22.
  std::size_t pos = close + 1;
  for (int field = 3; field <= 22; ++field) {
    while (pos < stat->size() && (*stat)[pos] == ' ') ++pos;
    std::size_t end = stat->find(' ', pos);
    if (end == std::string::npos) end = stat->size();
    if (field == 22) {
      std::string text = stat->substr(pos, end - pos);
      if (text.empty()) return std::nullopt;
      char* stop = nullptr;
      errno = 0;
      unsigned long long v = std::strtoull(text.c_str(), &stop, 10);
      if (errno != 0 || *stop != '\0') return std::nullopt;
      return v;
    }
    pos = end;
  }
  return std::nullopt;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::array<std::uint8_t, AuditToken::kSize> AuditToken::bytes() const {
  std::array<std::uint8_t, kSize> out{};
  put32(out.data(), pid);
  put32(out.data() + 4, euid);
  put32(out.data() + 8, egid);
  put64(out.data() + 12, startTime);
  return out;
}

std::optional<AuditToken> AuditToken::decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kSize) return std::nullopt;
  for (std::size_t i = 20; i < kSize; ++i) {
    if (bytes[i] != 0) return std::nullopt;
  }
  AuditToken t;
  t.pid = get32(bytes.data());
  t.euid = get32(bytes.data() + 4);
  t.egid = get32(bytes.data() + 8);
  t.startTime = get64(bytes.data() + 12);
  if (t.pid == 0 || t.pid > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
  return t;
}

std::optional<AuditToken> AuditToken::forProcess(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto start = startTimeOf(pid);
  struct stat st {};
  if (!start || ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return std::nullopt;
  AuditToken t;
  t.pid = static_cast<std::uint32_t>(pid);
  t.euid = st.st_uid;
  t.egid = st.st_gid;
  t.startTime = *start;
  return t;
}

RunningCode::RunningCode(int pidfd, int exeFd, std::string executablePath)
    : pidfd_(pidfd), exeFd_(exeFd), executablePath_(std::move(executablePath)) {}

RunningCode::RunningCode(RunningCode&& other) noexcept
    : pidfd_(std::exchange(other.pidfd_, -1)),
      exeFd_(std::exchange(other.exeFd_, -1)),
      executablePath_(std::move(other.executablePath_)) {}

RunningCode& RunningCode::operator=(RunningCode&& other) noexcept {
  if (this != &other) {
    closeFd(pidfd_);
    closeFd(exeFd_);
    pidfd_ = std::exchange(other.pidfd_, -1);
    exeFd_ = std::exchange(other.exeFd_, -1);
    executablePath_ = std::move(other.executablePath_);
  }
  return *this;
}

RunningCode::~RunningCode() {
  closeFd(pidfd_);
  closeFd(exeFd_);
}

std::optional<RunningCode> RunningCode::fromAuditToken(std::span<const std::uint8_t> token) {
  auto audit = AuditToken::decode(token);
  if (!audit) return std::nullopt;
  const pid_t pid = static_cast<pid_t>(audit->pid);
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return std::nullopt;
  // The pidfd pins whichever process has the pid now; the start time tells
  // whether that is the process the token names.
  auto start = startTimeOf(pid);
  if (!start || *start != audit->startTime) {
    ::close(pidfd);
    return std::nullopt;
  }
  const std::string exeLink = "/proc/" + std::to_string(pid) + "/exe";
  int exeFd = ::open(exeLink.c_str(), O_RDONLY | O_CLOEXEC);
  char buf[PATH_MAX];
  ssize_t n = exeFd >= 0 ? ::readlink(exeLink.c_str(), buf, sizeof buf - 1) : -1;
  if (n <= 0) {
    if (exeFd >= 0) ::close(exeFd);
    ::close(pidfd);
    return std::nullopt;
  }
  RunningCode code(pidfd, exeFd, std::string(buf, static_cast<std::size_t>(n)));
  if (!code.isAlive()) return std::nullopt;
  return code;
}

bool RunningCode::isAlive() const {
  if (pidfd_ < 0) return false;
  struct pollfd p {};
  p.fd = pidfd_;
  p.events = POLLIN;
  int r = ::poll(&p, 1, 0);
  return r == 0;  // readable (or an error) once the process has exited
}

std::optional<Signature> RunningCode::staticCode() const {
  // The innermost ".app" directory that holds the executable.
  const std::string& exe = executablePath_;
  if (exe.empty() || exe.front() != '/') return std::nullopt;
  std::size_t end = exe.rfind('/');
  while (end != std::string::npos && end > 0) {
    std::string dir = exe.substr(0, end);
    std::size_t slash = dir.rfind('/');
    std::string name = dir.substr(slash + 1);
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0) return checkStaticValidity(dir);
    end = slash;
  }
  return std::nullopt;
}

bool RunningCode::checkValidity(const Requirement& requirement) const {
  auto sig = staticCode();
  if (!sig || sig->mainExecutable != executablePath_) return false;
  // The file running is the sealed one: same inode as the bundle's executable
  // now, and the same content as sealed (an executable replaced after start
  // shows as another inode or as deleted).
  struct stat running {}, onDisk {};
  if (::fstat(exeFd_, &running) != 0 || ::stat(sig->mainExecutable.c_str(), &onDisk) != 0) return false;
  if (running.st_dev != onDisk.st_dev || running.st_ino != onDisk.st_ino) return false;
  auto digest = digestFile(exeFd_);
  if (!digest || *digest != sig->mainExecutableDigest) return false;
  if (!requirement.isSatisfiedBy(*sig)) return false;
  return isAlive();
}

}  // namespace kvr::platform::codesign
