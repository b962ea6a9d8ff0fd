// The client side of KelvoraNetwork's socket, for the driver and tests: a
// small library of its own, so that a client program maps none of what the
// service itself needs (netlink, nftables, systemd).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/nevpn/wire.h"

namespace kvr::service {

inline constexpr const char* kDefaultSocketPath = nevpn::wire::kDefaultSocketPath;
inline constexpr std::size_t kMaxMessage = nevpn::wire::kMaxMessage;

// Client side of the protocol, blocking, for the driver and tests.
class ServiceClient {
 public:
  // Connects to the socket; check connected().
  explicit ServiceClient(const std::string& socketPath);
  ~ServiceClient();
  ServiceClient(const ServiceClient&) = delete;
  ServiceClient& operator=(const ServiceClient&) = delete;
  // False when the connection failed, or once the service has closed it.
  bool connected() const { return fd_ >= 0; }
  // Sends request (an "id" is added) and waits for its answer; nothing when
  // the service closed the connection. Pushes that arrive meanwhile are kept
  // for nextPush(). The request's texts are wiped afterwards.
  std::optional<nlohmann::json> call(nlohmann::json request);
  // The two halves of call(), so that several requests can be on their way
  // at once: send() gives the request's id (nothing when it could not be
  // sent), answer() waits for the answer to that id, keeping answers to
  // other requests sent before it for their own answer().
  std::optional<std::uint64_t> send(nlohmann::json request);
  std::optional<nlohmann::json> answer(std::uint64_t id);
  // The next pushed message, waiting up to limit; nothing when none came
  // (at once once the service has closed the connection: see connected()).
  std::optional<nlohmann::json> nextPush(std::chrono::milliseconds limit);
  // Sends raw bytes as one message (tests of malformed input).
  bool sendRaw(const std::string& bytes);
  // Receives one message as it comes, waiting up to limit.
  std::optional<nlohmann::json> receive(std::chrono::milliseconds limit);

 private:
  int fd_ = -1;
  std::uint64_t nextId_ = 1;
  std::deque<nlohmann::json> pushes_;
  // Answers that came while another one was awaited, by request id.
  std::map<std::uint64_t, nlohmann::json> answers_;
  // Set when a send failed: a refusal may still be waiting to be read, but
  // no answer will come after it.
  bool sendFailed_ = false;
};

// Overwrites a buffer of sensitive bytes.
void wipeBytes(std::vector<char>& bytes);

}  // namespace kvr::service
