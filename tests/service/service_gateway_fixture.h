// KelvoraNetwork itself, run as a program in the client namespace of a real
// test gateway, with its socket and state in a folder of the test's.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <kelvora/build_settings.h>

#include "extension/service/service.h"
#include "platform/nevpn/profile.h"
#include "tests/support/gateway/test_gateway.h"
#include "tests/support/shell/shell.h"

extern char** environ;

namespace kvr::testing {

using namespace std::chrono_literals;
using service::ServiceClient;

inline constexpr const char* kPassword = "Zq7-gateway-pass-4711";

class ServiceGatewayFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = TestGateway::unavailableReason()) GTEST_SKIP() << "real gateway unavailable: " << *reason;
    GatewayOptions options;
    options.users = {{"alice", kPassword}};
    gateway = std::make_unique<TestGateway>(options);
    folder = std::filesystem::temp_directory_path() / ("kvr-service-gw-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    socketPath = (folder / "run" / "network.sock").string();
    // The service resolves the gateway's name, and manages a resolv.conf of the namespace's own.
    machineResolver = fileText("/etc/resolv.conf");
    hostsFolder = gateway->writeClientEtc();
  }

  void TearDown() override {
    if (service > 0) {
      kill(service, SIGKILL);
      waitpid(service, nullptr, 0);
    }
    if (gateway) kvr::testing::shellOutput("ip netns exec " + gateway->clientNamespace() + " true");
    EXPECT_EQ(fileText("/etc/resolv.conf"), machineResolver) << "the machine's resolver file changed";
    gateway.reset();
    std::filesystem::remove_all(hostsFolder);
    std::filesystem::remove_all(folder);
  }

  std::string inClient(const std::string& command) {
    return kvr::testing::shellOutput("ip netns exec " + gateway->clientNamespace() + " " + command);
  }

  // Starts the service program in the client namespace and waits until it answers.
  void startService() {
    std::vector<std::string> args{"ip", "netns", "exec", gateway->clientNamespace(), "env",
                                  "SSL_CERT_FILE=" + gateway->caFile(), KVR_SERVICE_PROGRAM, "--socket", socketPath,
                                  "--state", (folder / "state").string(), "--vici", viciUri};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawnp(&service, "ip", nullptr, nullptr, argv.data(), environ), 0);
    for (int attempt = 0; attempt < 1000; ++attempt) {
      ServiceClient client(socketPath);
      if (client.connected() && client.call({{"op", "hello"}})) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the service never answered";
  }

  // The service's exit status once it has ended.
  int waitService() {
    int status = 0;
    waitpid(service, &status, 0);
    service = -1;
    return status;
  }

  nevpn::Profile packetProfile() {
    nevpn::Profile profile;
    profile.kind = nevpn::ProfileKind::packetTunnel;
    profile.localizedDescription = "Kelvora Packet IKEv2";
    profile.enabled = true;
    nevpn::TunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = std::string(KVR_REVERSE_DOMAIN_PREFIX) + ".kelvoraClient.Network";
    protocol.serverAddress = gateway->serverName();
    protocol.username = "alice";
    protocol.providerConfiguration = {{"schema", 1}, {"chinaBypass", true}};
    protocol.enforceRoutes = true;
    profile.protocolConfiguration = protocol;
    return profile;
  }

  // Starts a session through the service's socket and waits until it is connected.
  std::string connectedSession(ServiceClient& client) {
    auto saved = client.call({{"op", "save"}, {"profile", nevpn::profileToJson(packetProfile())}});
    EXPECT_TRUE(saved && (*saved)["ok"] == true);
    if (!saved || (*saved)["ok"] != true) return {};
    std::string id = (*saved)["profile"]["identifier"];
    client.call({{"op", "subscribe"}});
    auto started = client.call({{"op", "start"}, {"identifier", id}, {"options", {{"password", kPassword}}}});
    EXPECT_TRUE(started && (*started)["ok"] == true);
    std::optional<nlohmann::json> push;
    while ((push = client.nextPush(60s)) && (*push)["status"] == "connecting") {
    }
    EXPECT_TRUE(push && (*push)["status"] == "connected") << (push ? push->dump() : "no status");
    return id;
  }

  // What a session leaves on the machine: TUN devices, rules, routes.
  std::string tunnelDevices() { return inClient("ip -o link show type tun"); }
  std::string tunnelRules() {
    return inClient("sh -c \"ip -4 rule show; ip -6 rule show\" | grep -E '^1928[4-6]:' || true");
  }
  std::string tunnelRoutes() { return inClient("sh -c \"ip -4 route show table 19286; ip -6 route show table 19286\""); }

  bool dnsAnswered(std::uint16_t id) { return gateway->dnsAnswered(id); }

  std::unique_ptr<TestGateway> gateway;
  std::filesystem::path folder, hostsFolder;
  std::string machineResolver;

  static std::string fileText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string socketPath;
  // The system IKEv2 service the program talks to: none unless a test starts one.
  std::string viciUri = "unix://" + (std::filesystem::temp_directory_path() / "kvr-no-charon.vici").string();
  pid_t service = -1;
};

}  // namespace kvr::testing
