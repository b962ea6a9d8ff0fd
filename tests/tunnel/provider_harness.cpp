/*
 * Implements the harness's steps, each of which acts on one faked piece and then drains the work
 * queue, so that whatever the provider queued in reply has run before the test checks. create
 * wires the fakes into the provider's environment and records the monitor and every engine the
 * provider makes, so that later steps reach the newest ones. replyTo turns a probe into its DNS
 * answer by reversing the IPv4 and UDP headers and setting the DNS flags, and probesSent finds
 * those probes among the engine's written packets.
 */
#include "tests/tunnel/provider_harness.h"

#include <kelvora/build_settings.h>

namespace kvr::test {

// query must be an IPv4/UDP/DNS packet with a 20-byte IP header and at least 32 bytes. Source and
// destination addresses (bytes 12–19) and ports (bytes 20–23) trade places.
std::vector<std::uint8_t> replyTo(const std::vector<std::uint8_t>& query, std::uint8_t rcode) {
  std::vector<std::uint8_t> reply(query);
  std::swap_ranges(reply.begin() + 12, reply.begin() + 16, reply.begin() + 16);
  std::swap_ranges(reply.begin() + 20, reply.begin() + 22, reply.begin() + 22);
  // The header checksum field is zeroed before the sum is taken over the 20-byte header, then
  // stored high byte first.
  reply[10] = reply[11] = 0;
  auto checksum = TunnelProbe::internetChecksum(std::span(reply).first(20));
  reply[10] = static_cast<std::uint8_t>(checksum >> 8);
  reply[11] = static_cast<std::uint8_t>(checksum);
  reply[26] = reply[27] = 0;  // no UDP checksum
  reply[30] = 0x81;           // response, recursion desired
  // The high bit sets recursion available and the low bits carry rcode; rcode 2 gives 0x82.
  reply[31] = static_cast<std::uint8_t>(0x80 | rcode);
  return reply;
}

std::shared_ptr<platform::TunnelProviderProtocol> ProviderHarness::protocol(nlohmann::json configuration,
                                                                            std::optional<std::string> server,
                                                                            std::optional<std::string> user) {
  auto protocol = std::make_shared<platform::TunnelProviderProtocol>();
  protocol->serverAddress = std::move(server);
  protocol->username = std::move(user);
  // A null JSON value leaves providerConfiguration unset, which the "configuration_missing" case
  // relies on.
  if (!configuration.is_null()) protocol->providerConfiguration = std::move(configuration);
  return protocol;
}

void ProviderHarness::create(std::shared_ptr<const platform::ProtocolConfiguration> configuration) {
  system = std::make_shared<platform::FakeTunnelSystem>(std::move(configuration));
  PacketTunnelProvider::Environment environment;
  environment.work = work;
  environment.global = global;
  environment.resolver = resolver;
  environment.connections = connections;
  // The provider owns the monitor; the harness keeps only a raw pointer to the newest one, so
  // path() always drives the current monitor.
  environment.makeMonitor = [this](std::vector<InterfaceType> prohibited) {
    auto fake = std::make_unique<platform::FakePathMonitor>(std::move(prohibited));
    monitor = fake.get();
    return fake;
  };
  // Every engine is kept in creation order, and engine() is the last one. prepareEngine runs
  // before the provider sees the engine, so refusal answers take effect on its first call.
  environment.makeEngine = [this] {
    auto engine = std::make_shared<FakeEngine>();
    if (prepareEngine) prepareEngine(*engine);
    engines.push_back(engine);
    return engine;
  };
  // Without an override the bundle reads the source tree's resources directory.
  environment.bundle = platform::Bundle(resources.value_or(std::filesystem::path(KVR_SOURCE_DIR) / "resources"));
  provider = PacketTunnelProvider::create(system, std::move(environment));
}

void ProviderHarness::start(platform::StartOptions options) {
  // A test that never called create gets the default protocol.
  if (!provider) create();
  provider->startTunnel(std::move(options), [this](std::optional<std::error_code> error) {
    // A failure is recorded as its category name and value, for example "TunnelError.5"; a success
    // is recorded as "ok".
    events.push_back("start:" + (error ? std::string(error->category().name()) + "." + std::to_string(error->value()) : "ok"));
    startAnswers.push_back(error);
  });
  run();
}

void ProviderHarness::stop() {
  provider->stopTunnel(0, [this] { events.push_back("stop"); });
  run();
}

void ProviderHarness::path(std::vector<NetworkInterface> interfaces) {
  monitor->setPath(platform::satisfiedPath(std::move(interfaces)));
  run();
}

void ProviderHarness::flowsReady(const std::string& local) {
  auto ike = flow(500);
  auto nat = flow(4500);
  ASSERT_TRUE(ike && nat);
  ike->setLocalEndpoint(platform::Endpoint{local, 500});
  nat->setLocalEndpoint(platform::Endpoint{local, 4500});
  ike->setState(ConnectionState::ready);
  nat->setState(ConnectionState::ready);
  run();
}

void ProviderHarness::configured(const std::string& address, std::vector<std::string> dns) {
  ASSERT_TRUE(engine());
  engine()->configured(address, std::move(dns));
  run();
}

void ProviderHarness::answerProbe() {
  auto probes = probesSent();
  ASSERT_FALSE(probes.empty());
  engine()->receivePacket(replyTo(probes.back()));
  run();
}

void ProviderHarness::bringUp() {
  start();
  path({kEthernet});
  flowsReady();
  configured();
  answerProbe();
  ASSERT_EQ(startAnswers.size(), 1u);
  ASSERT_EQ(startAnswers[0], std::nullopt);
}

std::vector<std::vector<std::uint8_t>> ProviderHarness::probesSent() const {
  std::vector<std::vector<std::uint8_t>> probes;
  if (engines.empty()) return probes;
  // Looks only at the newest engine's writes.
  for (const auto& packet : engines.back()->written)
    if (packet.size() > 28 && packet[9] == 17 && packet[22] == 0 && packet[23] == 53) probes.push_back(packet);
  return probes;
}

}  // namespace kvr::test
