#include "extension/service/service.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

namespace kvr::service {

void wipeBytes(std::vector<char>& bytes) {
  volatile char* data = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) data[i] = 0;
}

namespace {

// Wipes every text of a JSON value in place (the password among them).
void wipeJson(nlohmann::json& value) {
  if (value.is_string()) {
    platform::wipe(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& child : value) wipeJson(child);
  }
}

bool sendMessage(int fd, const nlohmann::json& message) {
  auto text = message.dump();
  return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// One message, or nothing when the peer closed or sent something unusable.
std::optional<nlohmann::json> receiveMessage(int fd) {
  std::vector<char> buffer(kMaxMessage + 1);
  ssize_t got;
  do {
    got = ::recv(fd, buffer.data(), buffer.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0 || static_cast<std::size_t>(got) > kMaxMessage) {
    wipeBytes(buffer);
    return std::nullopt;
  }
  auto message = nlohmann::json::parse(buffer.begin(), buffer.begin() + got, nullptr, false);
  wipeBytes(buffer);
  if (message.is_discarded() || !message.is_object()) return std::nullopt;
  return message;
}

nlohmann::json errorJson(const std::optional<std::error_code>& error) {
  if (!error) return nullptr;
  return {{"domain", error->category().name()}, {"code", error->value()}};
}

// One packet-tunnel session: the system's side and the provider.
class Session : public std::enable_shared_from_this<Session> {
 public:
  bool start(const nlohmann::json& profile, platform::StartOptions options, const ServiceOptions& serviceOptions) {
    auto protocol = std::make_shared<platform::TunnelProviderProtocol>();
    if (auto it = profile.find("serverAddress"); it != profile.end() && it->is_string()) protocol->serverAddress = it->get<std::string>();
    if (auto it = profile.find("username"); it != profile.end() && it->is_string()) protocol->username = it->get<std::string>();
    if (auto it = profile.find("providerConfiguration"); it != profile.end() && it->is_object()) protocol->providerConfiguration = *it;
    std::weak_ptr<Session> weak = weak_from_this();
    system_ = std::make_shared<platform::LinuxTunnelSystem>(
        protocol, serviceOptions.tunnel,
        [weak](std::error_code error) {
          if (auto self = weak.lock()) self->cancelled(error);
        },
        [weak](bool reasserting) {
          if (auto self = weak.lock()) self->reasserting(reasserting);
        });
    provider_ = PacketTunnelProvider::create(system_, serviceOptions.environment ? serviceOptions.environment()
                                                                                  : PacketTunnelProvider::Environment{});
    {
      std::lock_guard lock(mutex_);
      status_ = "connecting";
      started_ = true;
    }
    provider_->startTunnel(std::move(options), [weak](std::optional<std::error_code> error) {
      if (auto self = weak.lock()) self->startAnswered(error);
    });
    return true;
  }

  nlohmann::json status() {
    std::lock_guard lock(mutex_);
    return {{"status", status_}, {"error", errorJson(error_)}};
  }

  // Stops the session and waits until it has.
  void stop() {
    std::shared_ptr<PacketTunnelProvider> provider;
    {
      std::unique_lock lock(mutex_);
      if (!started_ || status_ == "disconnected") return;
      status_ = "disconnecting";
      provider = provider_;
    }
    stopProvider(provider);
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return status_ == "disconnected"; });
  }

  ~Session() {
    if (provider_) provider_.reset();
  }

 private:
  void stopProvider(const std::shared_ptr<PacketTunnelProvider>& provider) {
    std::weak_ptr<Session> weak = weak_from_this();
    provider->stopTunnel(0, [weak] {
      if (auto self = weak.lock()) self->ended(std::nullopt);
    });
  }

  void startAnswered(std::optional<std::error_code> error) {
    if (!error) {
      std::lock_guard lock(mutex_);
      if (status_ == "connecting") status_ = "connected";
      changed_.notify_all();
      return;
    }
    ended(error);
  }

  // The provider ended an active tunnel: the system stops it.
  void cancelled(std::error_code error) {
    std::shared_ptr<PacketTunnelProvider> provider;
    {
      std::lock_guard lock(mutex_);
      error_ = error;
      status_ = "disconnecting";
      provider = provider_;
    }
    if (provider) stopProvider(provider);
  }

  void reasserting(bool on) {
    std::lock_guard lock(mutex_);
    if (status_ == "connected" || status_ == "reasserting") status_ = on ? "reasserting" : "connected";
    changed_.notify_all();
  }

  void ended(std::optional<std::error_code> error) {
    if (system_) system_->removeAll();
    std::lock_guard lock(mutex_);
    if (error) error_ = error;
    status_ = "disconnected";
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::string status_ = "disconnected";
  std::optional<std::error_code> error_;
  bool started_ = false;
  std::shared_ptr<platform::LinuxTunnelSystem> system_;
  std::shared_ptr<PacketTunnelProvider> provider_;
};

void serveConnection(int fd, ServiceOptions options) {
  std::shared_ptr<Session> session;
  while (auto request = receiveMessage(fd)) {
    nlohmann::json answer;
    auto op = request->value("op", std::string());
    if (op == "startTunnel") {
      if (session) {
        answer = {{"ok", false}, {"error", "session_exists"}};
      } else {
        session = std::make_shared<Session>();
        nlohmann::json profile = request->contains("profile") ? (*request)["profile"] : nlohmann::json::object();
        platform::StartOptions startOptions;
        if (auto it = request->find("options"); it != request->end() && !it->is_null()) startOptions = *it;
        session->start(profile.is_object() ? profile : nlohmann::json::object(), std::move(startOptions), options);
        answer = {{"ok", true}};
      }
    } else if (op == "status") {
      answer = session ? session->status() : nlohmann::json{{"status", "disconnected"}, {"error", nullptr}};
    } else if (op == "stopTunnel") {
      if (session) session->stop();
      answer = {{"ok", true}};
    } else {
      answer = {{"ok", false}, {"error", "unknown_request"}};
    }
    wipeJson(*request);
    if (!sendMessage(fd, answer)) break;
  }
  if (session) session->stop();
  ::close(fd);
}

}  // namespace

Service::Service(ServiceOptions options) : options_(std::move(options)), wake_(eventfd(0, EFD_CLOEXEC)) {}

Service::~Service() {
  if (listener_ >= 0) {
    ::close(listener_);
    ::unlink(options_.socketPath.c_str());
  }
  if (wake_ >= 0) ::close(wake_);
}

bool Service::listen() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (options_.socketPath.empty() || options_.socketPath.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, options_.socketPath.c_str(), options_.socketPath.size());
  auto folder = std::filesystem::path(options_.socketPath).parent_path();
  if (!folder.empty() && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return false;
  ::unlink(options_.socketPath.c_str());
  // Created with no access for anyone but the owner (root).
  mode_t old = ::umask(0177);
  int bound = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::umask(old);
  if (bound != 0 || ::chmod(options_.socketPath.c_str(), 0600) != 0 || ::listen(listener_, 8) != 0) {
    ::close(listener_);
    listener_ = -1;
    return false;
  }
  return true;
}

void Service::run() {
  while (!stopping_.load()) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents || stopping_.load()) return;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != options_.allowedUid) {
      ::close(fd);
      continue;
    }
    std::thread(serveConnection, fd, options_).detach();
  }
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

std::optional<nlohmann::json> ServiceClient::call(nlohmann::json request) {
  if (fd_ < 0) return std::nullopt;
  auto text = request.dump();
  wipeJson(request);
  bool sent = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  platform::wipe(text);
  if (!sent) return std::nullopt;
  return receiveMessage(fd_);
}

}  // namespace kvr::service
