/*
 * Runs a test body in a forked child under a seccomp filter that turns file-changing system calls
 * into user notifications, so the parent can record each one as a FileStep and can kill the child
 * before a chosen step. The child installs the filter, passes the listener descriptor over a Unix
 * datagram socketpair, and then runs the body. The parent receives the listener and reads
 * notifications in a loop. For each one it resolves paths through /proc of the calling process,
 * then lets the call go on. Nothing is returned for an unknown architecture, a failed setup or a
 * listener that never arrives.
 */
#include "tests/tunnel/file_steps.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace kvr::testing {

namespace {

#if defined(__x86_64__)
// The filter compares each call's arch with this value, and calls whose arch differs are allowed
// without a notification.
constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
// Zero marks an unsupported architecture, and runFileSteps returns nothing for it.
constexpr std::uint32_t kArch = 0;
#endif

// The calls held for the parent.
std::vector<long> watchedCalls() {
  // The older calls are added only where the architecture defines them.
  std::vector<long> calls = {__NR_openat, __NR_write, __NR_fsync, __NR_fdatasync, __NR_renameat, __NR_renameat2, __NR_unlinkat};
#ifdef __NR_open
  calls.push_back(__NR_open);
#endif
#ifdef __NR_rename
  calls.push_back(__NR_rename);
#endif
#ifdef __NR_unlink
  calls.push_back(__NR_unlink);
#endif
  return calls;
}

// A text at address in the process pid.
std::string textAt(pid_t pid, std::uint64_t address) {
  // A null pointer argument gives an empty text.
  if (address == 0) return {};
  int fd = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buffer[4096] = {};
  // At most 4095 bytes are read, so the buffer keeps a terminating zero and std::string stops at
  // the first NUL; longer paths are cut short.
  const ssize_t got = ::pread(fd, buffer, sizeof buffer - 1, static_cast<off_t>(address));
  ::close(fd);
  return got > 0 ? std::string(buffer) : std::string();
}

// What a descriptor (or AT_FDCWD) of pid names.
std::string fdPath(pid_t pid, long fd) {
  const std::string link = fd == AT_FDCWD ? "/proc/" + std::to_string(pid) + "/cwd"
                                          : "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  char target[4096];
  // readlink does not terminate its result, so the returned length bounds the string.
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
  return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

// A path given to an *at call: absolute as it stands, else beside its folder.
std::string atPath(pid_t pid, std::uint64_t folder, std::uint64_t address) {
  std::string path = textAt(pid, address);
  if (!path.empty() && path.front() == '/') return path;
  // folder is cast to int so AT_FDCWD, passed as a 64-bit argument, compares as -100;
  // openat(AT_FDCWD, "a.tmp") with cwd /work gives "/work/a.tmp".
  return fdPath(pid, static_cast<int>(folder)) + "/" + path;
}

// The step a held call is, or nothing for a call that changes nothing (an
// open for reading).
std::optional<FileStep> stepOf(pid_t pid, const seccomp_data& call) {
  const auto* a = call.args;
  auto openStep = [](std::uint64_t flags, std::string path) -> std::optional<FileStep> {
    // O_RDONLY|O_CREAT is skipped, while O_RDONLY|O_TRUNC is recorded as open-truncate.
    if ((flags & O_ACCMODE) == O_RDONLY && !(flags & O_TRUNC)) return std::nullopt;
    return FileStep{flags & O_TRUNC ? "open-truncate" : "open-write", std::move(path)};
  };
  const long nr = call.nr;
  if (nr == __NR_openat) return openStep(a[2], atPath(pid, a[0], a[1]));
  if (nr == __NR_write) return FileStep{"write", fdPath(pid, static_cast<long>(a[0]))};
  // fsync and fdatasync are both recorded as "fsync".
  if (nr == __NR_fsync || nr == __NR_fdatasync) return FileStep{"fsync", fdPath(pid, static_cast<long>(a[0]))};
  if (nr == __NR_renameat || nr == __NR_renameat2)
    return FileStep{"rename", atPath(pid, a[0], a[1]) + " -> " + atPath(pid, a[2], a[3])};
  if (nr == __NR_unlinkat) return FileStep{"unlink", atPath(pid, a[0], a[1])};
#ifdef __NR_open
  if (nr == __NR_open) return openStep(a[1], atPath(pid, static_cast<std::uint64_t>(AT_FDCWD), a[0]));
#endif
#ifdef __NR_rename
  if (nr == __NR_rename)
    return FileStep{"rename", atPath(pid, static_cast<std::uint64_t>(AT_FDCWD), a[0]) + " -> " +
                                  atPath(pid, static_cast<std::uint64_t>(AT_FDCWD), a[1])};
#endif
#ifdef __NR_unlink
  if (nr == __NR_unlink) return FileStep{"unlink", atPath(pid, static_cast<std::uint64_t>(AT_FDCWD), a[0])};
#endif
  return std::nullopt;
}

// In the child: the filter, and its listener handed to the parent.
[[noreturn]] void child(int channel, const std::function<void()>& body) {
  // The filter loads arch and allows any mismatch, then loads nr; each watched call adds a pair
  // that returns USER_NOTIF on a match and otherwise skips that return.
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  for (long nr : watchedCalls()) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  // Without NO_NEW_PRIVS, installing a filter needs CAP_SYS_ADMIN; exit code 90 marks any setup
  // failure in the child.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(90);
  const long listener = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter);
  if (listener < 0) _exit(90);
  char byte = 0;
  iovec part{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  const int fd = static_cast<int>(listener);
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  // One data byte is sent because the SCM_RIGHTS descriptor rides on a non-empty message.
  if (::sendmsg(channel, &message, 0) != 1) _exit(90);
  ::close(fd);
  ::close(channel);
  try {
    body();
  } catch (...) {
    // Exit code 91 reports an exception from the body.
    _exit(91);
  }
  _exit(0);
}

int receiveListener(int channel) {
  char byte = 0;
  iovec part{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  pollfd ready{channel, POLLIN, 0};
  // The parent waits at most 10 seconds for the listener.
  if (::poll(&ready, 1, 10000) != 1 || ::recvmsg(channel, &message, MSG_CMSG_CLOEXEC) != 1) return -1;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (!header || header->cmsg_type != SCM_RIGHTS) return -1;
  int fd;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

}  // namespace

std::optional<FileStepRun> runFileSteps(const std::function<void()>& body, std::optional<std::size_t> killAt) {
  if (kArch == 0) return std::nullopt;
  int channel[2];
  if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, channel) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::close(channel[0]);
    child(channel[1], body);
  }
  ::close(channel[1]);
  const int listener = receiveListener(channel[0]);
  ::close(channel[0]);
  FileStepRun run;
  if (listener >= 0) {
    for (;;) {
      pollfd ready{listener, POLLIN, 0};
      // poll ends with POLLHUP once the child has exited, or times out after 10 seconds with no
      // held call.
      if (::poll(&ready, 1, 10000) != 1 || !(ready.revents & POLLIN)) break;  // ended (POLLHUP), or stuck
      seccomp_notif request{};
      if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
        // ENOENT comes when the held call went away before it was received, so the loop goes on to
        // the next notification.
        if (errno == EINTR || errno == ENOENT) continue;
        break;
      }
      auto step = stepOf(static_cast<pid_t>(request.pid), request.data);
      // killAt counts recorded steps; with killAt 2, the third file-changing call kills the child
      // before that call runs, so two steps are kept. Read-only opens never trigger a kill.
      if (step && killAt && run.steps.size() == *killAt) {
        ::kill(pid, SIGKILL);
        run.killed = true;
        break;
      }
      if (step) run.steps.push_back(std::move(*step));
      seccomp_notif_resp answer{};
      answer.id = request.id;
      // CONTINUE makes the kernel run the held call as the child made it.
      answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &answer);
    }
    ::close(listener);
  }
  if (!run.killed) ::kill(pid, SIGKILL);  // a child left stuck ends here
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (listener < 0) return std::nullopt;
  // A killed child ends by signal, so finished is true only for a normal exit with status 0.
  run.finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

}  // namespace kvr::testing
