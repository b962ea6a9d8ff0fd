#include "platform/codesign/running_code.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/codesign/seal.h"
#include "platform/codesign/validity_cache.h"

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

// A process's file of /proc that the kernel writes as one record (stat,
// status): it is made whole at the first read, so a read that leaves room
// in the buffer got all of it. An open, a read and a close, where a file
// of unknown kind takes two more calls.
std::optional<std::string> readProcessRecord(pid_t pid, const char* name, std::size_t limit) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 || text.size() + static_cast<std::size_t>(got) > limit) {
      ::close(fd);
      return std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(got));
    if (static_cast<std::size_t>(got) < sizeof buffer) break;
  }
  ::close(fd);
  return text;
}

// Start time (field 22 of /proc/PID/stat), in clock ticks after boot.
std::optional<std::uint64_t> startTimeOf(pid_t pid) {
  auto stat = readProcessRecord(pid, "stat", 4096);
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

// True when no one but root can have put the file at path or changed it:
// the file and every folder above it belong to root and are writable by no
// one else.
bool rootOwnedAlongTheWay(const std::string& path, std::map<std::string, bool>& folders) {
  auto safe = [](const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !safe(st)) return false;
  for (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0; slash = path.rfind('/', slash - 1)) {
    const std::string folder = path.substr(0, slash);
    auto known = folders.find(folder);
    if (known == folders.end()) {
      struct stat fst {};
      known = folders.emplace(folder, ::stat(folder.c_str(), &fst) == 0 && safe(fst)).first;
    }
    if (!known->second) return false;
  }
  struct stat top {};
  return ::stat("/", &top) == 0 && safe(top);
}

// A file of the bundle that the process maps, as it was when judged.
struct MappedBundleFile {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const MappedBundleFile&) const = default;
};

// Whether every executable mapping of the process comes from the bundle (the
// very files there now) or from files only root can have placed; anonymous
// executable memory does not pass, the kernel's own pages ([vdso],
// [vsyscall]) do. The bundle's files among them go to *bundleFiles.
bool readMappingsAreTrusted(pid_t pid, const std::string& bundlePath, std::vector<MappedBundleFile>* bundleFiles) {
  auto maps = readSmallFile("/proc/" + std::to_string(pid) + "/maps", 16u << 20);
  if (!maps) return false;
  std::map<std::string, bool> folders;
  std::map<std::string, bool> files;
  std::size_t start = 0;
  while (start < maps->size()) {
    std::size_t end = maps->find('\n', start);
    if (end == std::string::npos) end = maps->size();
    const std::string line = maps->substr(start, end - start);
    start = end + 1;
    // ADDRESS PERMS OFFSET MAJOR:MINOR INODE [PATH]
    char permissions[8] = {};
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    int pathAt = 0;
    if (std::sscanf(line.c_str(), "%*s %7s %*s %x:%x %llu %n", permissions, &major, &minor, &inode, &pathAt) < 4)
      return false;
    if (permissions[2] != 'x') continue;
    const std::string path = pathAt > 0 ? line.substr(static_cast<std::size_t>(pathAt)) : std::string();
    if (path == "[vdso]" || path == "[vsyscall]") continue;
    if (path.empty() || path.front() != '/') return false;  // anonymous or not a file
    auto known = files.find(path);
    if (known == files.end()) {
      // The mapping is of the file at that path now (same device and inode);
      // a file deleted or replaced since shows as another one.
      struct stat st {};
      bool trusted = ::stat(path.c_str(), &st) == 0 && ::major(st.st_dev) == major && ::minor(st.st_dev) == minor &&
                     st.st_ino == inode;
      const bool inBundle = path.size() > bundlePath.size() + 1 && path.compare(0, bundlePath.size(), bundlePath) == 0 &&
                            path[bundlePath.size()] == '/';
      trusted = trusted && (inBundle || rootOwnedAlongTheWay(path, folders));
      if (trusted && inBundle) bundleFiles->push_back({path, st.st_dev, st.st_ino});
      known = files.emplace(path, trusted).first;
    }
    if (!known->second) return false;
  }
  return true;
}

// One executable mapping as the kernel describes it (no path).
struct ExecutableMapping {
  std::uint64_t start = 0, end = 0, flags = 0, offset = 0, inode = 0;
  std::uint32_t major = 0, minor = 0;
  bool operator==(const ExecutableMapping&) const = default;
};

// The kernel's query of one mapping of a process through its maps file
// (Linux 6.11), as the kernel's interface defines it.
struct MappingQuery {
  std::uint64_t size;
  std::uint64_t queryFlags;
  std::uint64_t queryAddress;
  std::uint64_t start, end, flags, pageSize, offset, inode;
  std::uint32_t major, minor;
  std::uint32_t nameSize, buildIdSize;
  std::uint64_t nameAddress, buildIdAddress;
};
constexpr unsigned long kQueryMapping = _IOWR('f', 17, MappingQuery);
constexpr std::uint64_t kQueryExecutable = 0x04;     // mappings that may run code
constexpr std::uint64_t kQueryCoveringOrNext = 0x10;  // the one at the address or the next one

// Every executable mapping of the process whose maps file is open as fd,
// in address order, without the text of the maps; nothing where the
// kernel has no such query or it fails.
std::optional<std::vector<ExecutableMapping>> executableMappings(int fd) {
  std::vector<ExecutableMapping> out;
  std::uint64_t address = 0;
  for (std::size_t i = 0; i < 65536; ++i) {
    MappingQuery query{};
    query.size = sizeof query;
    query.queryFlags = kQueryExecutable | kQueryCoveringOrNext;
    query.queryAddress = address;
    if (::ioctl(fd, kQueryMapping, &query) != 0) {
      if (errno == ENOENT) return out;  // no more
      return std::nullopt;
    }
    out.push_back({query.start, query.end, query.flags, query.offset, query.inode, query.major, query.minor});
    if (query.end <= address) return std::nullopt;
    address = query.end;
  }
  return std::nullopt;
}

// The executable mappings of processes last judged trusted, per process
// (pid, start time and executable file). The judgement holds while the
// same mappings stand: a library loaded since (dlopen, whatever asked for
// it: an environment variable, a plug-in folder of the user's), code
// mapped or made executable, or a mapping gone all show as another list.
// Its files need no second look: a root-owned file can be changed by root
// only, and the bundle's files are seen again at every check (their paths
// still name the mapped files, and the bundle is still sealed as it is).
struct TrustedMappings {
  std::string bundlePath;
  std::vector<ExecutableMapping> mappings;
  std::vector<MappedBundleFile> bundleFiles;
};
struct ProcessKey {
  pid_t pid = 0;
  std::uint64_t startTime = 0;
  dev_t device = 0;
  ino_t inode = 0;
  auto operator<=>(const ProcessKey&) const = default;
};
constexpr std::size_t kMaxTrustedProcesses = 1024;
std::mutex trustedMutex;
std::map<ProcessKey, TrustedMappings>* trustedProcesses = new std::map<ProcessKey, TrustedMappings>();
std::atomic<std::size_t> mappingReads{0};

bool stillAtTheirPaths(const std::vector<MappedBundleFile>& files) {
  for (const auto& file : files) {
    struct stat st {};
    if (::stat(file.path.c_str(), &st) != 0 || st.st_dev != file.device || st.st_ino != file.inode) return false;
  }
  return true;
}

// The maps judged once per process and its mappings: read again only when
// the executable mappings differ from those last judged trusted.
bool executableMappingsAreTrusted(const ProcessKey& key, const std::string& bundlePath) {
  const std::string mapsPath = "/proc/" + std::to_string(key.pid) + "/maps";
  int fd = ::open(mapsPath.c_str(), O_RDONLY | O_CLOEXEC);
  std::optional<std::vector<ExecutableMapping>> before;
  if (fd >= 0) before = executableMappings(fd);
  if (before) {
    std::vector<MappedBundleFile> files;
    bool known = false;
    {
      std::lock_guard lock(trustedMutex);
      auto it = trustedProcesses->find(key);
      if (it != trustedProcesses->end() && it->second.bundlePath == bundlePath && it->second.mappings == *before) {
        known = true;
        files = it->second.bundleFiles;
      }
    }
    if (known && stillAtTheirPaths(files)) {
      ::close(fd);
      return true;
    }
  }
  ++mappingReads;
  std::vector<MappedBundleFile> bundleFiles;
  const bool trusted = readMappingsAreTrusted(key.pid, bundlePath, &bundleFiles);
  // Kept only when nothing was mapped or unmapped while the text was read.
  if (trusted && before && executableMappings(fd) == before) {
    std::lock_guard lock(trustedMutex);
    if (trustedProcesses->size() >= kMaxTrustedProcesses) trustedProcesses->clear();
    (*trustedProcesses)[key] = TrustedMappings{bundlePath, std::move(*before), std::move(bundleFiles)};
  }
  if (fd >= 0) ::close(fd);
  return trusted;
}

// Whether a tracer is attached to the process (it can change its code).
bool isTraced(pid_t pid) {
  auto status = readProcessRecord(pid, "status", 64u << 10);
  if (!status) return true;
  auto at = status->find("\nTracerPid:");
  if (at == std::string::npos) return true;
  return std::strtol(status->c_str() + at + 11, nullptr, 10) != 0;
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

RunningCode::RunningCode(int pidfd, pid_t pid, std::uint64_t startTime, int exeFd, std::string executablePath)
    : pidfd_(pidfd), pid_(pid), startTime_(startTime), exeFd_(exeFd), executablePath_(std::move(executablePath)) {}

RunningCode::RunningCode(RunningCode&& other) noexcept
    : pidfd_(std::exchange(other.pidfd_, -1)),
      pid_(other.pid_),
      startTime_(other.startTime_),
      exeFd_(std::exchange(other.exeFd_, -1)),
      executablePath_(std::move(other.executablePath_)) {}

RunningCode& RunningCode::operator=(RunningCode&& other) noexcept {
  if (this != &other) {
    closeFd(pidfd_);
    closeFd(exeFd_);
    pidfd_ = std::exchange(other.pidfd_, -1);
    pid_ = other.pid_;
    startTime_ = other.startTime_;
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
  RunningCode code(pidfd, pid, *start, exeFd, std::string(buf, static_cast<std::size_t>(n)));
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
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".app") == 0) return cachedStaticValidity(dir);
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
  auto digest = cachedDigest(exeFd_);
  if (!digest || *digest != sig->mainExecutableDigest) return false;
  if (!requirement.isSatisfiedBy(*sig)) return false;
  // The code running is the bundle's only: nothing injected, nothing traced.
  if (isTraced(pid_)) return false;
  if (!executableMappingsAreTrusted({pid_, startTime_, running.st_dev, running.st_ino}, sig->bundlePath)) return false;
  return isAlive();
}

std::size_t fullMappingReads() { return mappingReads.load(); }

}  // namespace kvr::platform::codesign
