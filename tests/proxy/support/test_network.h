// A private network for relay tests: two network namespaces joined by a veth
// pair (198.51.100.1 on the client side, .2 on the server side, no other
// route). The test process moves into the client namespace before it starts
// any thread, so every thread and socket it makes lives there; echo servers
// listen in the server namespace. Everything is removed at the end.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/pathmonitor/path_monitor.h"

namespace kvr::testing {

class TestNetwork {
 public:
  // Nothing when namespaces cannot be made here (not root, no netns support);
  // the reason is in *why.
  static std::unique_ptr<TestNetwork> create(std::string* why);
  ~TestNetwork();

  static constexpr const char* kClientAddress = "198.51.100.1";
  static constexpr const char* kServerAddress = "198.51.100.2";

  // The client side's interface, as a path would report it.
  platform::NetworkInterface clientInterface() const { return interface_; }

  // Servers in the server namespace, all on kServerAddress:
  // TCP echo: echoes everything; after the client's end of stream it ends its
  // own sending side and closes.
  static constexpr std::uint16_t kTcpEchoPort = 7;
  // TCP talker: sends kGreeting, ends its sending side at once, reads to the end.
  static constexpr std::uint16_t kTcpTalkerPort = 9;
  static constexpr const char* kGreeting = "hello from the server";
  // UDP echo on kUdpFirstPort .. kUdpFirstPort + kUdpPorts - 1.
  static constexpr std::uint16_t kUdpFirstPort = 7000;
  static constexpr int kUdpPorts = 40;

  // The namespaces' names (for threads that enter one, or `ip -n`).
  const std::string& clientNamespace() const { return clientNs_; }
  const std::string& serverNamespace() const { return serverNs_; }

  // Number of TCP connections the servers accepted so far.
  int acceptedConnections() const { return accepted_.load(); }

 private:
  TestNetwork() = default;
  bool setUp(std::string* why);
  void serveTcp(int listener, bool talker);
  void serveUdp(std::vector<int> sockets);

  std::string clientNs_, serverNs_, link_;
  int originalNs_ = -1;
  platform::NetworkInterface interface_;
  int stop_[2] = {-1, -1};
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::mutex connectionsMutex_;
  std::vector<int> connections_;
  std::atomic<int> accepted_{0};
};

}  // namespace kvr::testing
