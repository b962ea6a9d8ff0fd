#include "extension/service/service_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/text/wipe.h"

namespace kvr::service {

void wipeBytes(std::vector<char>& bytes) {
  volatile char* data = bytes.data();
  for (std::size_t i = 0; i < bytes.size(); ++i) data[i] = 0;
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
  // The end of the stream (an empty message reads as 0 bytes too, but
  // without the hang-up) or a broken connection: the service is gone, and
  // every later call answers nothing at once.
  const bool ended = (got == 0 && (fds.revents & (POLLHUP | POLLRDHUP))) ||
                     (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  if (ended) {
    ::close(fd_);
    fd_ = -1;
  }
  if (got <= 0 || static_cast<std::size_t>(got) > kMaxMessage) return std::nullopt;
  auto message = nevpn::wire::parse(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  wipeBytes(buffer);
  if (message.is_discarded() || !message.is_object()) return std::nullopt;
  return message;
}

std::optional<nlohmann::json> ServiceClient::call(nlohmann::json request) {
  auto id = send(std::move(request));
  if (!id) return std::nullopt;
  return answer(*id);
}

std::optional<std::uint64_t> ServiceClient::send(nlohmann::json request) {
  if (fd_ < 0) return std::nullopt;
  auto id = nextId_++;
  request["id"] = id;
  auto text = request.dump();
  nevpn::wire::wipeTexts(request);
  if (!sendRaw(text)) sendFailed_ = true;
  kvr::wipe(text);
  text.clear();
  return id;
}

std::optional<nlohmann::json> ServiceClient::answer(std::uint64_t id) {
  if (auto kept = answers_.find(id); kept != answers_.end()) {
    auto message = std::move(kept->second);
    answers_.erase(kept);
    return message;
  }
  if (id == 0 || id >= nextId_) return std::nullopt;
  for (;;) {
    // Even when a send failed, a refusal may be waiting to be read.
    auto message = receive(sendFailed_ ? std::chrono::milliseconds(0)
                                       : std::chrono::milliseconds(std::chrono::minutes(2)));
    if (!message) return std::nullopt;
    if (message->contains("event")) {
      pushes_.push_back(std::move(*message));
      continue;
    }
    // An answer names its request; a refusal of the whole connection names none.
    auto answerId = message->find("id");
    if (answerId == message->end() || answerId->is_null()) return message;
    if (!answerId->is_number_unsigned()) continue;
    const auto other = answerId->get<std::uint64_t>();
    if (other == id) return message;
    // Another request's answer: kept for it, when it is one still awaited.
    if (other != 0 && other < nextId_) answers_.insert_or_assign(other, std::move(*message));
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
