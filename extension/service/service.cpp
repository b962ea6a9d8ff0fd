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

void wipeBytes(std::vector<char>& bytes) {
  volatile char* data = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) data[i] = 0;
}

namespace {

std::string refusal(int code, const char* message) {
  return nlohmann::json{{"ok", false},
                        {"id", nullptr},
                        {"error", nevpn::wire::errorToJson({nevpn::kServiceErrorDomain, code, message})}}
      .dump();
}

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
  std::shared_ptr<Client> client = std::make_shared<Client>();
  std::mutex sendMutex;
  bool closed = false;

  // Sends one message; pushes never wait for a slow reader.
  bool send(const std::string& text, bool wait) {
    std::lock_guard lock(sendMutex);
    if (closed) return false;
    ssize_t sent;
    do {
      sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(text.size())) {
      // A reader that does not keep up loses its connection, not the service's time.
      ::shutdown(fd, SHUT_RDWR);
      return false;
    }
    return true;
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
  if (ok && group_ != static_cast<gid_t>(-1)) {
    ok = ::chown(options_.socketPath.c_str(), 0, group_) == 0 && ::chmod(options_.socketPath.c_str(), 0660) == 0;
  } else if (ok) {
    ok = ::chmod(options_.socketPath.c_str(), 0600) == 0;
  }
  if (!ok || ::listen(listener_, 16) != 0) {
    ::close(listener_);
    listener_ = -1;
    return false;
  }
  ownsSocket_ = true;
  return true;
}

bool Service::admitted(int fd, uid_t& uid) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
  uid = peer.uid;
  if (peer.uid == 0) return true;
  if (group_ == static_cast<gid_t>(-1)) return false;
  if (peer.gid == group_) return true;
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 4; ++attempt) {
    socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
      groups.resize(size / sizeof(gid_t));
      return std::find(groups.begin(), groups.end(), group_) != groups.end();
    }
    if (errno != ERANGE || size / sizeof(gid_t) > 65536) return false;
    groups.resize(size / sizeof(gid_t));
  }
  return false;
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
    timeval sendLimit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    uid_t uid = 0;
    if (!admitted(fd, uid)) {
      turnAway(fd, nevpn::accessDenied, "only members of the kelvora group may use this service");
      continue;
    }
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    connection->client->uid = uid;
    {
      std::lock_guard lock(mutex_);
      auto sameUser = std::count_if(connections_.begin(), connections_.end(),
                                    [&](const auto& c) { return c->client->uid == uid; });
      if (connections_.size() >= options_.maxConnections ||
          static_cast<std::size_t>(sameUser) >= options_.maxConnectionsPerUser) {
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

ServiceClient::ServiceClient(const std::string& socketPath) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size());
  fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

ServiceClient::~ServiceClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool ServiceClient::sendRaw(const std::string& bytes) {
  return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::optional<nlohmann::json> ServiceClient::receive(std::chrono::milliseconds limit) {
  if (fd_ < 0) return std::nullopt;
  pollfd fds{fd_, POLLIN | POLLRDHUP, 0};
  int ready;
  do {
    ready = ::poll(&fds, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return std::nullopt;
  std::vector<char> buffer(kMaxMessage + 1);
  ssize_t got;
  int reset = 0;
  do {
    got = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    // A reset comes once, ahead of what the service sent before closing.
  } while (got < 0 && (errno == EINTR || (errno == ECONNRESET && !reset++)));
  // The end of the stream (an empty message reads as 0 bytes too; the hang-up
  // tells them apart) or a failed connection: the service is gone, and every
  // later wait answers at once.
  const bool ended = (got == 0 && (fds.revents & (POLLRDHUP | POLLHUP))) ||
                     (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  if (ended) {
    ::close(fd_);
    fd_ = -1;
  }
  if (got <= 0 || static_cast<std::size_t>(got) > kMaxMessage) return std::nullopt;
  auto message = nlohmann::json::parse(buffer.begin(), buffer.begin() + got, nullptr, false);
  wipeBytes(buffer);
  if (message.is_discarded() || !message.is_object()) return std::nullopt;
  return message;
}

std::optional<nlohmann::json> ServiceClient::call(nlohmann::json request) {
  if (fd_ < 0) return std::nullopt;
  auto id = nextId_++;
  request["id"] = id;
  auto text = request.dump();
  nevpn::wire::wipeTexts(request);
  bool sent = sendRaw(text);
  platform::wipe(text);
  for (;;) {
    // Even when the send failed, a refusal may be waiting to be read.
    auto message = receive(sent ? std::chrono::milliseconds(std::chrono::minutes(2)) : std::chrono::milliseconds(0));
    if (!message) return std::nullopt;
    if (message->contains("event")) {
      pushes_.push_back(std::move(*message));
      continue;
    }
    // An answer names its request; a refusal of the whole connection names none.
    auto answerId = message->find("id");
    if (answerId == message->end() || answerId->is_null() || *answerId == id) return message;
  }
}

std::optional<nlohmann::json> ServiceClient::nextPush(std::chrono::milliseconds limit) {
  if (pushes_.empty()) {
    auto message = receive(limit);
    if (!message || !message->contains("event")) return std::nullopt;
    return message;
  }
  auto message = std::move(pushes_.front());
  pushes_.pop_front();
  return message;
}

}  // namespace kvr::service
