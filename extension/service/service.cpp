#include "extension/service/service.h"

#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/ne/provider.h"

namespace kvr::service {

namespace {

std::string refusal(int code, const char* message) {
  return nlohmann::json{{"ok", false},
                        {"id", nullptr},
                        {"error", nevpn::wire::errorToJson({nevpn::kServiceErrorDomain, code, message})}}
      .dump();
}

constexpr const char* kAccessDeniedMessage = "this user is not allowed to use the network service";

bool isResourceShortage(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

// Answers a connection that will not be served, and lets it go. What it
// sent already is read away first: closing over unread messages would
// reset the connection and the peer would never read the answer.
void turnAway(int fd, int code, const char* message) {
  auto text = refusal(code, message);
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  char sink[512];
  for (int i = 0; i < 64 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT | MSG_TRUNC) > 0; ++i) {
  }
  ::close(fd);
}

}  // namespace

struct Service::Connection {
  int fd = -1;
  std::chrono::milliseconds sendLimit{5000};
  // The peer's process, when the authority is still to be asked about it.
  std::optional<PeerProcess> unauthorized;
  std::shared_ptr<Client> client = std::make_shared<Client>();
  // Held only around calls that never block: a push (sent under the
  // service's lock) never waits for an answer that waits for the reader.
  std::mutex sendMutex;
  bool closed = false;

  // Sends one message. An answer (wait) waits up to sendLimit for room,
  // outside the lock; a push never waits. A reader that does not keep up
  // loses its connection, not the service's time.
  bool send(const std::string& text, bool wait) {
    const auto deadline = std::chrono::steady_clock::now() + sendLimit;
    for (;;) {
      ssize_t sent;
      int error;
      {
        std::lock_guard lock(sendMutex);
        if (closed) return false;
        sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        error = errno;
        if (sent == static_cast<ssize_t>(text.size())) return true;
        if (sent >= 0 || !(error == EINTR || (wait && (error == EAGAIN || error == EWOULDBLOCK)))) {
          ::shutdown(fd, SHUT_RDWR);
          return false;
        }
      }
      if (error == EINTR) continue;
      // Only the connection's own serving thread waits here, and only it
      // closes the descriptor.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd room{fd, POLLOUT, 0};
      if (left.count() <= 0 || (::poll(&room, 1, static_cast<int>(left.count())) == 0)) {
        wake();
        return false;
      }
    }
  }
  void close() {
    std::lock_guard lock(sendMutex);
    if (closed) return;
    closed = true;
    ::close(fd);
  }
  void wake() {
    std::lock_guard lock(sendMutex);
    if (!closed) ::shutdown(fd, SHUT_RDWR);
  }
};

Service::Service(ServiceOptions options)
    : options_(std::move(options)), core_(std::make_unique<ServiceCore>(options_.core)),
      wake_(eventfd(0, EFD_CLOEXEC)) {}

Service::~Service() {
  if (listener_ >= 0) {
    ::close(listener_);
    if (ownsSocket_) ::unlink(options_.socketPath.c_str());
  }
  if (wake_ >= 0) ::close(wake_);
}

bool Service::listen() {
  if (options_.groupId) {
    group_ = *options_.groupId;
  } else if (const group* entry = ::getgrnam(options_.groupName.c_str())) {
    group_ = entry->gr_gid;
  }
  if (options_.cleanUpLeftovers) {
    try {
      options_.cleanUpLeftovers();
    } catch (...) {
    }
  }
  if (options_.listenFd >= 0) {
    listener_ = options_.listenFd;
    return true;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (options_.socketPath.empty() || options_.socketPath.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, options_.socketPath.c_str(), options_.socketPath.size());
  auto folder = std::filesystem::path(options_.socketPath).parent_path();
  if (!folder.empty()) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return false;
  }
  listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return false;
  ::unlink(options_.socketPath.c_str());
  // Created with no access for anyone; opened to the group once it is its.
  mode_t old = ::umask(0777);
  int bound = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::umask(old);
  bool ok = bound == 0;
  const mode_t mode = options_.authorize ? 0666 : 0660;
  if (ok && group_ != static_cast<gid_t>(-1)) {
    ok = ::chown(options_.socketPath.c_str(), 0, group_) == 0 && ::chmod(options_.socketPath.c_str(), mode) == 0;
  } else if (ok) {
    ok = ::chmod(options_.socketPath.c_str(), options_.authorize ? mode : 0600) == 0;
  }
  if (!ok || ::listen(listener_, 16) != 0) {
    ::close(listener_);
    listener_ = -1;
    return false;
  }
  ownsSocket_ = true;
  return true;
}

Service::Admission Service::admission(int fd, PeerProcess& process) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return Admission::refused;
  process.uid = peer.uid;
  process.pid = peer.pid;
  if (peer.uid == 0) return Admission::granted;
  const auto outsideGroup = [&] {
    // The authority is asked about the process that connected: its start
    // time tells it apart from a later one that reuses its pid.
    const auto started = options_.authorize ? processStartTime(peer.pid) : std::nullopt;
    if (!started) return Admission::refused;
    process.startTime = *started;
    return Admission::askAuthority;
  };
  if (group_ == static_cast<gid_t>(-1)) return outsideGroup();
  if (peer.gid == group_) return Admission::granted;
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 4; ++attempt) {
    socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
      groups.resize(size / sizeof(gid_t));
      return std::find(groups.begin(), groups.end(), group_) != groups.end() ? Admission::granted : outsideGroup();
    }
    if (errno != ERANGE || size / sizeof(gid_t) > 65536) return Admission::refused;
    groups.resize(size / sizeof(gid_t));
  }
  return Admission::refused;
}

void Service::run() {
  while (!stopping_.load()) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents || stopping_.load()) break;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (isResourceShortage(errno)) {
        // Out of descriptors or memory: wait a little instead of spinning.
        pollfd wake{wake_, POLLIN, 0};
        ::poll(&wake, 1, 200);
      }
      continue;
    }
    PeerProcess peer;
    const Admission admitted = admission(fd, peer);
    if (admitted == Admission::refused) {
      turnAway(fd, nevpn::accessDenied, kAccessDeniedMessage);
      continue;
    }
    const uid_t uid = peer.uid;
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    connection->sendLimit = options_.sendLimit;
    connection->client->uid = uid;
    if (admitted == Admission::askAuthority) connection->unauthorized = peer;
    {
      std::lock_guard lock(mutex_);
      auto sameUser = std::count_if(connections_.begin(), connections_.end(),
                                    [&](const auto& c) { return c->client->uid == uid; });
      const auto mine = static_cast<std::size_t>(sameUser);
      const bool room = mine < options_.reservedPerUser || connections_.size() < options_.maxConnections;
      if (!room || mine >= options_.maxConnectionsPerUser) {
        turnAway(fd, nevpn::serviceUnavailable, "too many connections");
        continue;
      }
      connections_.push_back(connection);
    }
    std::weak_ptr<Connection> weak = connection;
    connection->client->push = [weak](const std::string& text) {
      auto connection = weak.lock();
      return connection && connection->send(text, false);
    };
    try {
      options_.startThread([this, connection] { serve(connection); });
    } catch (...) {
      // No thread to serve it: the peer learns so and the service goes on.
      std::lock_guard lock(mutex_);
      std::erase(connections_, connection);
      connection->close();
    }
  }
  // Every session first, so that their last statuses still reach the clients.
  core_->stopAll(options_.stopLimit);
  std::unique_lock lock(mutex_);
  for (auto& connection : connections_) connection->wake();
  idle_.wait_for(lock, std::chrono::seconds(10), [&] { return connections_.empty(); });
}

void Service::serve(std::shared_ptr<Connection> connection) {
  bool refused = false;
  if (connection->unauthorized) {
    try {
      refused = !options_.authorize(*connection->unauthorized);
    } catch (...) {
      refused = true;
    }
  }
  if (refused) {
    {
      std::lock_guard lock(connection->sendMutex);
      connection->closed = true;
    }
    turnAway(connection->fd, nevpn::accessDenied, kAccessDeniedMessage);
    std::lock_guard lock(mutex_);
    std::erase(connections_, connection);
    idle_.notify_all();
    return;
  }
  try {
    std::string buffer(kMaxMessage + 1, '\0');
    while (!stopping_.load()) {
      pollfd fds{connection->fd, POLLIN | POLLRDHUP, 0};
      int timeout = connection->client->subscribed.load() ? -1 : static_cast<int>(options_.idleTimeout.count());
      int ready = ::poll(&fds, 1, timeout);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;  // idle for too long, or an error
      ssize_t got;
      do {
        got = ::recv(connection->fd, buffer.data(), buffer.size(), MSG_TRUNC);
      } while (got < 0 && errno == EINTR);
      if (got < 0) break;
      // An empty message and the end of the stream both read as 0 bytes.
      if (got == 0 && (fds.revents & (POLLRDHUP | POLLHUP))) break;
      std::string answer;
      if (got == 0) {
        answer = refusal(nevpn::invalidRequest, "the request is empty");
      } else if (static_cast<std::size_t>(got) > kMaxMessage) {
        platform::wipe(buffer);
        buffer.assign(kMaxMessage + 1, '\0');
        answer = refusal(nevpn::invalidRequest, "the request is too large");
      } else {
        std::string text(buffer.data(), static_cast<std::size_t>(got));
        std::fill(buffer.begin(), buffer.begin() + got, '\0');
        answer = core_->handle(connection->client, text);
      }
      if (!connection->send(answer, true)) break;
    }
    platform::wipe(buffer);
  } catch (...) {
  }
  core_->removeClient(connection->client);
  connection->close();
  std::lock_guard lock(mutex_);
  std::erase(connections_, connection);
  idle_.notify_all();
}

void Service::stop() {
  stopping_.store(true);
  std::uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
}

}  // namespace kvr::service
