/*
 * Runs a test server on its own thread inside a named network namespace, plus a helper that spawns
 * a program and captures its standard output. The constructor's thread enters the namespace, binds
 * four sockets on the given address and reports through a promise that the constructor waits on.
 * If all four opened, it then loops in serve() until the destructor writes a byte to the stop
 * pipe. Each accepted TCP connection goes to a detached thread that owns its descriptor; UDP is
 * answered on the serving thread. The sockets are closed only after that thread has joined.
 */
#include "tests/proxy/support/who_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <future>

// Passed to posix_spawn so the child gets this process's environment unchanged.
extern char** environ;

namespace kvr::testing {

// Runs argv; its standard output, and whether it exited with 0.
std::pair<std::string, bool> runProgram(std::vector<std::string> args) {
  // The char pointers point into the strings of args, which must outlive posix_spawn; the trailing
  // null ends the array as execve requires.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int out[2];
  // O_CLOEXEC keeps both ends out of the child; only the copy that dup2 places on descriptor 1
  // survives the exec.
  if (::pipe2(out, O_CLOEXEC) != 0) return {"", false};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buffer[256];
  ssize_t got;
  // End-of-file comes only once every write end is closed, which is why the parent closes its copy
  // first. EINTR retries the read; any other error ends it.
  while (spawned == 0 && ((got = ::read(out[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)))
    if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
  ::close(out[0]);
  int status = 0;
  // pid is only meaningful when the spawn succeeded; otherwise status stays 0 and spawned alone
  // makes the result false.
  if (spawned == 0) ::waitpid(pid, &status, 0);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return {text, spawned == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// If the stop pipe cannot be made, no thread starts, ok_ stays false and the destructor skips the
// join.
WhoServer::WhoServer(const std::string& networkNamespace, const std::string& address) : address_(address) {
  if (::pipe2(stop_, O_CLOEXEC) != 0) return;
  std::promise<bool> ready;
  // setns changes only the calling thread, so the sockets are made in the namespace while the
  // caller stays in its own; ready may be captured by reference because the constructor waits on
  // it below.
  thread_ = std::thread([this, networkNamespace, &ready] {
    int ns = ::open(("/var/run/netns/" + networkNamespace).c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0;
    if (ns >= 0) ::close(ns);
    // When entering the namespace fails, all four stay -1; the descriptors are written before
    // set_value, so the constructor and destructor see them.
    tcp_ = ok ? open(SOCK_STREAM, kPort) : -1;
    udp_ = ok ? open(SOCK_DGRAM, kPort) : -1;
    discard_ = ok ? open(SOCK_STREAM, kDiscardPort) : -1;
    source_ = ok ? open(SOCK_STREAM, kSourcePort) : -1;
    const bool all = tcp_ >= 0 && udp_ >= 0 && discard_ >= 0 && source_ >= 0;
    ready.set_value(all);
    // If any socket failed, the thread ends here and ok() reports false.
    if (all) serve();
  });
  ok_ = ready.get_future().get();
}

// One byte on the pipe wakes poll, and serve() returns on any event on the stop end.
WhoServer::~WhoServer() {
  if (thread_.joinable()) {
    char c = 0;
    (void)!::write(stop_[1], &c, 1);
    thread_.join();
  }
  // Closing after the join keeps serve() from polling closed descriptors; detached connection
  // threads close their own.
  for (int fd : {tcp_, udp_, discard_, source_, stop_[0], stop_[1]})
    if (fd >= 0) ::close(fd);
}

// SO_REUSEADDR allows rebinding a port whose earlier connections linger; UDP is only bound, TCP
// also listens. Returns -1 on failure.
int WhoServer::open(int type, std::uint16_t port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, address_.c_str(), &address.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || (type == SOCK_STREAM && ::listen(fd, 512) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {
// The zero-filled buffer yields an empty string if inet_ntop fails.
std::string text(const sockaddr_in& peer) {
  char buffer[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &peer.sin_addr, buffer, sizeof buffer);
  return buffer;
}
}  // namespace

void WhoServer::serve() {
  // The revents checks below rely on this order: 0 tcp, 1 udp, 2 stop, 3 discard, 4 source.
  pollfd polls[5] = {{tcp_, POLLIN, 0}, {udp_, POLLIN, 0}, {stop_[0], POLLIN, 0}, {discard_, POLLIN, 0}, {source_, POLLIN, 0}};
  for (;;) {
    // Waits without a timeout; an interrupted poll simply retries.
    if (::poll(polls, 5, -1) < 0) continue;
    // Checked first, so a stop request wins even when other sockets are ready.
    if (polls[2].revents) return;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (polls[4].revents) {
      int fd = ::accept4(source_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        std::thread([fd] {
          std::string count;
          char c;
          while (count.size() < 20 && ::recv(fd, &c, 1, 0) == 1 && c != '\n') count += c;
          std::size_t left = std::strtoull(count.c_str(), nullptr, 10);
          std::vector<char> buffer(1 << 18, 'k');
          // "100000\n" makes a single send of 100000 'k' bytes, since the 262144-byte buffer is
          // larger; partial sends shrink left, and an error ends early.
          while (left > 0) {
            ssize_t n = ::send(fd, buffer.data(), std::min(left, buffer.size()), MSG_NOSIGNAL);
            if (n <= 0) break;
            left -= static_cast<std::size_t>(n);
          }
          ::close(fd);
        }).detach();
      }
    }
    if (polls[3].revents) {
      int fd = ::accept4(discard_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        std::thread([fd] {
          std::vector<char> buffer(1 << 18);
          // Reads until the peer closes or an error occurs.
          while (::recv(fd, buffer.data(), buffer.size(), 0) > 0) {
          }
          ::close(fd);
        }).detach();
      }
    }
    if (polls[0].revents) {
      int fd = ::accept4(tcp_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
      // Skips this round's UDP check; poll is level-triggered, so a still-pending datagram wakes
      // it again at once.
      if (fd < 0) continue;
      // Each connection ends with its client; nothing of the server is used.
      std::thread([fd, who = text(peer)] {
        // The address string is made before the thread starts, since peer is reused by the next
        // round.
        std::string line = who + "\n";
        ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        std::vector<char> buffer(65536);
        ssize_t got;
        // Echoes until the client shuts down its side or an error occurs; SHUT_WR then shows the
        // client the end of the echo.
        while ((got = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0) {
          for (ssize_t sent = 0; sent < got;) {
            ssize_t n = ::send(fd, buffer.data() + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += n;
          }
        }
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
      }).detach();
    }
    if (polls[1].revents) {
      char buffer[2048];
      // Reset because accept may have shortened it; the datagram's content is ignored, and
      // anything beyond 2048 bytes is cut off.
      length = sizeof peer;
      if (::recvfrom(udp_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&peer), &length) >= 0) {
        auto who = text(peer);
        ::sendto(udp_, who.data(), who.size(), 0, reinterpret_cast<sockaddr*>(&peer), length);
      }
    }
  }
}

}  // namespace kvr::testing
