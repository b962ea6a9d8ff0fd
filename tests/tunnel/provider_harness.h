// The packet-tunnel provider with everything around it faked, on a virtual
// clock: the engine, the path monitor, the UDP flows, the resolver and the
// system's side of the tunnel. No traffic leaves the process.
#pragma once

#include <gtest/gtest.h>
#include <kelvora/build_settings.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "extension/probe/tunnel_probe.h"
#include "extension/tunnel/packet_tunnel_provider.h"
#include "platform/connection/fake_connection.h"
#include "platform/ne/fake_tunnel.h"
#include "platform/pathmonitor/fake_path_monitor.h"

namespace kvr::test {

using platform::ConnectionState;
using platform::FakeConnection;
using platform::InterfaceType;
using platform::NetworkInterface;
using TunnelError = PacketTunnelProvider::TunnelError;

inline const std::string kGatewayName = std::string("17.") + KVR_VPN_DOMAIN;
inline const std::string kGatewayAddress = "203.0.113.7";

class FakeEngine final : public TunnelEngine {
 public:
  struct Start {
    std::string server, address, localAddress, username, password;
  };
  bool startAnswer = true;
  bool migrateAnswer = true;
  std::optional<Start> started;
  std::vector<std::string> migrations;
  std::vector<std::vector<std::uint8_t>> written;
  std::vector<std::pair<std::vector<std::uint8_t>, std::uint16_t>> received;
  int stops = 0;

  bool startServer(std::string_view server, std::string_view address, std::string_view localAddress, std::string_view username,
                   std::string_view password) override {
    started = Start{std::string(server), std::string(address), std::string(localAddress), std::string(username),
                    std::string(password)};
    return startAnswer;
  }
  bool migrateToLocalAddress(std::string_view localAddress) override {
    migrations.emplace_back(localAddress);
    return migrateAnswer;
  }
  void receiveDatagram(std::span<const std::uint8_t> datagram, std::uint16_t port, std::string_view) override {
    received.emplace_back(std::vector<std::uint8_t>(datagram.begin(), datagram.end()), port);
  }
  // Called with each packet written, on the writer's thread, as the real
  // engine encrypts and sends it there.
  std::function<void(std::span<const std::uint8_t>)> onWrite;
  void writePacket(std::span<const std::uint8_t> packet) override {
    written.emplace_back(packet.begin(), packet.end());
    if (onWrite) onWrite(packet);
  }
  // Called at each stop, on the stopping thread.
  std::function<void()> onStop;
  void stop() override {
    ++stops;
    if (onStop) onStop();
  }
};

class MapResolver final : public platform::Resolver {
 public:
  std::map<std::string, std::string> names{{kGatewayName, kGatewayAddress}};
  std::map<std::string, std::string> interfaces{{"eth0", "192.0.2.10"}, {"wlan0", "198.51.100.20"}};
  std::optional<std::string> resolveIPv4(const std::string& host) override {
    if (names.empty()) return std::nullopt;
    if (host.ends_with(KVR_VPN_DOMAIN)) return kGatewayAddress;
    auto found = names.find(host);
    return found == names.end() ? std::nullopt : std::optional(found->second);
  }
  std::optional<std::string> interfaceIPv4(const std::string& name) override {
    auto found = interfaces.find(name);
    return found == interfaces.end() ? std::nullopt : std::optional(found->second);
  }
};

// The system's global queue, run when the test says so.
class HeldGlobalQueue final : public platform::GlobalQueue {
 public:
  bool hold = false;
  void async(platform::Task task) override {
    if (hold)
      held_.push_back(std::move(task));
    else
      task();
  }
  void release() {
    auto tasks = std::move(held_);
    held_.clear();
    for (auto& task : tasks) task();
  }

 private:
  std::deque<platform::Task> held_;
};

inline const NetworkInterface kEthernet{"eth0", 2, InterfaceType::wiredEthernet};
inline const NetworkInterface kWifi{"wlan0", 3, InterfaceType::wifi};

// The DNS answer to a probe packet, as the gateway's server would send it.
std::vector<std::uint8_t> replyTo(const std::vector<std::uint8_t>& query, std::uint8_t rcode = 0);

struct ProviderHarness {
  // Lets go of the provider (which cancels its flows) and runs what that
  // queued, so that nothing queued keeps a flow, and the queue, alive.
  ~ProviderHarness() {
    provider.reset();
    work->drain();
  }
  std::shared_ptr<platform::ManualQueue> work = std::make_shared<platform::ManualQueue>("test.packet-tunnel");
  std::shared_ptr<HeldGlobalQueue> global = std::make_shared<HeldGlobalQueue>();
  std::shared_ptr<MapResolver> resolver = std::make_shared<MapResolver>();
  std::shared_ptr<platform::FakeConnectionFactory> connections = std::make_shared<platform::FakeConnectionFactory>();
  std::shared_ptr<platform::FakeTunnelSystem> system;
  platform::FakePathMonitor* monitor = nullptr;
  std::vector<std::shared_ptr<FakeEngine>> engines;
  std::function<void(FakeEngine&)> prepareEngine;
  std::shared_ptr<PacketTunnelProvider> provider;
  std::vector<std::string> events;  // "start:<error>", "stop"
  std::vector<std::optional<std::error_code>> startAnswers;
  std::optional<std::filesystem::path> resources;

  static std::shared_ptr<platform::TunnelProviderProtocol> protocol(nlohmann::json configuration = {{"schema", 1},
                                                                                                     {"chinaBypass", false}},
                                                                    std::optional<std::string> server = kGatewayName,
                                                                    std::optional<std::string> user = std::string("user01"));

  void create(std::shared_ptr<const platform::ProtocolConfiguration> configuration = protocol());
  void start(platform::StartOptions options = nlohmann::json{{"password", "pa ss"}});
  void stop();
  void run() { work->drain(); }
  FakeEngine* engine() { return engines.empty() ? nullptr : engines.back().get(); }
  // The newest flow to port.
  std::shared_ptr<FakeConnection> flow(std::uint16_t port) { return connections->last(port); }
  std::size_t flowCount() const { return connections->made().size(); }
  // The path over these interfaces, reported by the monitor.
  void path(std::vector<NetworkInterface> interfaces);
  // Both newest flows report ready; the port-4500 flow's local address is local.
  void flowsReady(const std::string& local = "192.0.2.10");
  // The engine reports its configuration.
  void configured(const std::string& address = "10.10.0.2", std::vector<std::string> dns = {"10.10.0.1"});
  // The newest probe that the engine was given, answered.
  void answerProbe();
  // Start, path, flows, configuration and probe answer: an active tunnel.
  void bringUp();
  std::vector<std::vector<std::uint8_t>> probesSent() const;
};

}  // namespace kvr::test
