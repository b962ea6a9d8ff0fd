// The packet-tunnel provider's logic with the engine and the system faked, on
// the virtual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "tests/tunnel/provider_harness.h"

using namespace std::chrono_literals;
using namespace kvr;
using namespace kvr::test;

namespace {

// Builds strings of exact lengths for the limit cases, in characters or in repeated multi-byte
// units.
std::string repeat(const std::string& unit, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += unit;
  return text;
}

using Answers = std::vector<std::optional<std::error_code>>;
// The error a start answers for a broken configuration.
std::error_code configurationError() { return TunnelError::configuration; }
// The error a start answers for broken credentials.
std::error_code credentialsError() { return TunnelError::credentials; }

// --- the configuration and credential tables ---

struct ConfigurationCase {
  const char* name;
  std::optional<std::string> server;
  std::optional<std::string> user;
  // A null value sets no provider configuration at all.
  nlohmann::json configuration;
  // std::nullopt means the start carries no options.
  platform::StartOptions options;
  std::optional<std::error_code> expected;  // none: the start goes on
};

class ConfigurationTable : public ::testing::TestWithParam<ConfigurationCase> {};

// A refused case must be answered once and at once, leaving nothing behind; an accepted case must
// carry its credentials unchanged into the engine.
TEST_P(ConfigurationTable, RefusesOnTheFirstBrokenRuleWithItsError) {
  const auto& c = GetParam();
  ProviderHarness h;
  h.create(ProviderHarness::protocol(c.configuration, c.server, c.user));
  h.start(c.options);
  if (c.expected) {
    ASSERT_EQ(h.startAnswers, Answers{c.expected});
    EXPECT_TRUE(h.system->cancellations().empty());
    EXPECT_TRUE(h.engines.empty());
    EXPECT_EQ(h.flowCount(), 0u);
    // Advancing well past any deadline shows that no second answer follows the refusal.
    h.work->advance(60s);
    EXPECT_EQ(h.startAnswers.size(), 1u);
  } else {
    EXPECT_TRUE(h.startAnswers.empty());
    // An accepted start gives no answer yet, so the path and flows are driven until the engine is
    // started.
    h.path({kEthernet});
    h.flowsReady();
    ASSERT_TRUE(h.engine() && h.engine()->started);
    EXPECT_EQ(h.engine()->started->username, *c.user);
    // Credentials arrive verbatim: " user " keeps its spaces, and "pa ss" keeps its inner space.
    EXPECT_EQ(h.engine()->started->password, c.options->at("password").get<std::string>());
  }
}

const nlohmann::json kValid = {{"schema", 1}, {"chinaBypass", false}};
// Adds or replaces one key of the valid configuration.
nlohmann::json with(const char* key, nlohmann::json value) {
  auto configuration = kValid;
  configuration[key] = std::move(value);
  return configuration;
}
// Drops one key of the valid configuration.
nlohmann::json without(const char* key) {
  auto configuration = kValid;
  configuration.erase(key);
  return configuration;
}
platform::StartOptions password(std::string text) { return nlohmann::json{{"password", std::move(text)}}; }

const std::string kDomain = KVR_VPN_DOMAIN;
const std::string kUser = "user01";
// "e" with a combining acute accent: one user-perceived character, two scalars.
const std::string kAccented = "e\xcc\x81";

// In these cases the user and password limits count user-perceived characters. 256 accented e's
// (512 scalars, 768 bytes) pass, while 257 plain u's or 257 accented e's fail. The case names
// become test names through the last lambda.
INSTANTIATE_TEST_SUITE_P(
    Provider, ConfigurationTable,
    ::testing::Values(
        ConfigurationCase{"valid", kGatewayName, kUser, kValid, password("pa ss"), {}},
        ConfigurationCase{"server_six_digits", "999999." + kDomain, kUser, kValid, password("x"), {}},
        ConfigurationCase{"server_leading_zero", "017." + kDomain, kUser, kValid, password("x"), configurationError()},
        ConfigurationCase{"server_seven_digits", "1234567." + kDomain, kUser, kValid, password("x"), configurationError()},
        ConfigurationCase{"server_trailing_line_break", kGatewayName + "\n", kUser, kValid, password("x"), configurationError()},
        ConfigurationCase{"server_wrong_case", "17.VPN." + kDomain.substr(4), kUser, kValid, password("x"), configurationError()},
        ConfigurationCase{"server_other_domain", "17.vpn.example.org", kUser, kValid, password("x"), configurationError()},
        ConfigurationCase{"server_missing", std::nullopt, kUser, kValid, password("x"), configurationError()},
        ConfigurationCase{"schema_text", kGatewayName, kUser, with("schema", "1"), password("x"), configurationError()},
        ConfigurationCase{"schema_two", kGatewayName, kUser, with("schema", 2), password("x"), configurationError()},
        ConfigurationCase{"schema_true", kGatewayName, kUser, with("schema", true), password("x"), configurationError()},
        ConfigurationCase{"schema_float", kGatewayName, kUser, with("schema", 1.5), password("x"), configurationError()},
        ConfigurationCase{"schema_missing", kGatewayName, kUser, without("schema"), password("x"), configurationError()},
        ConfigurationCase{"configuration_missing", kGatewayName, kUser, nullptr, password("x"), configurationError()},
        ConfigurationCase{"china_as_one", kGatewayName, kUser, with("chinaBypass", 1), password("x"), configurationError()},
        ConfigurationCase{"china_as_text", kGatewayName, kUser, with("chinaBypass", "true"), password("x"), configurationError()},
        ConfigurationCase{"china_missing", kGatewayName, kUser, without("chinaBypass"), password("x"), configurationError()},
        ConfigurationCase{"user_empty", kGatewayName, "", kValid, password("x"), configurationError()},
        ConfigurationCase{"user_missing", kGatewayName, std::nullopt, kValid, password("x"), configurationError()},
        ConfigurationCase{"user_257_characters", kGatewayName, repeat("u", 257), kValid, password("x"), configurationError()},
        ConfigurationCase{"user_with_tab", kGatewayName, "us\ter", kValid, password("x"), configurationError()},
        ConfigurationCase{"user_256_accented", kGatewayName, repeat(kAccented, 256), kValid, password("x"), {}},
        ConfigurationCase{"user_spaces_kept", kGatewayName, " user ", kValid, password("x"), {}},
        ConfigurationCase{"options_missing", kGatewayName, kUser, kValid, std::nullopt, credentialsError()},
        ConfigurationCase{"password_missing", kGatewayName, kUser, kValid, nlohmann::json::object(), credentialsError()},
        ConfigurationCase{"password_number", kGatewayName, kUser, kValid, nlohmann::json{{"password", 1234}}, credentialsError()},
        ConfigurationCase{"password_empty", kGatewayName, kUser, kValid, password(""), credentialsError()},
        ConfigurationCase{"password_with_tab", kGatewayName, kUser, kValid, password("pass\tword"), credentialsError()},
        ConfigurationCase{"password_line_break", kGatewayName, kUser, kValid, password("pass\n"), credentialsError()},
        ConfigurationCase{"password_zero_width_joiner", kGatewayName, kUser, kValid, password("pa\xe2\x80\x8dss"),
                          credentialsError()},
        ConfigurationCase{"password_257_graphemes", kGatewayName, kUser, kValid, password(repeat(kAccented, 257)),
                          credentialsError()},
        ConfigurationCase{"password_256_graphemes", kGatewayName, kUser, kValid, password(repeat(kAccented, 256)), {}},
        ConfigurationCase{"password_invalid_utf8", kGatewayName, kUser, kValid, password(std::string("pa\xff", 3)),
                          credentialsError()},
        // The configuration is checked before the password.
        ConfigurationCase{"both_broken", "017." + kDomain, kUser, kValid, std::nullopt, configurationError()}),
    [](const auto& info) { return std::string(info.param.name); });

// A base ProtocolConfiguration is not the tunnel provider's kind, and is refused as a
// configuration error.
TEST(Provider, RefusesAConfigurationOfAnotherKind) {
  ProviderHarness h;
  h.create(std::make_shared<platform::ProtocolConfiguration>());
  h.start();
  EXPECT_EQ(h.startAnswers, Answers{configurationError()});
}

// --- the China list ---

class ChinaList : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name carries the process id, so concurrent runs of this suite use separate
    // directories.
    directory = std::filesystem::temp_directory_path() / ("kvr-china-" + std::to_string(getpid()));
    std::filesystem::create_directories(directory);
  }
  // Removes the directory and whatever a test copied into it.
  void TearDown() override { std::filesystem::remove_all(directory); }
  std::filesystem::path directory;
};

TEST_F(ChinaList, MissingResourceIsAConfigurationError) {
  ProviderHarness h;
  // Points the bundle at the empty directory, so the list resource is absent.
  h.resources = directory;
  h.create(ProviderHarness::protocol({{"schema", 1}, {"chinaBypass", true}}));
  h.start();
  EXPECT_EQ(h.startAnswers, Answers{configurationError()});
}

TEST_F(ChinaList, TamperedResourceEndsTheStartWithThePolicyError) {
  std::filesystem::copy_file(std::filesystem::path(KVR_SOURCE_DIR) / "resources" / "china-ipv4.txt", directory / "china-ipv4.txt");
  // Appending a single line break to an otherwise exact copy is enough for the list to be refused.
  std::ofstream(directory / "china-ipv4.txt", std::ios::app) << "\n";
  ProviderHarness h;
  h.resources = directory;
  h.create(ProviderHarness::protocol({{"schema", 1}, {"chinaBypass", true}}));
  h.start();
  EXPECT_EQ(h.startAnswers, Answers{make_error_code(PolicyError::invalidChinaList)});
}

TEST(Provider, ChinaRoutesLeaveTheTunnelExceptTheDNSServers) {
  ProviderHarness h;
  h.create(ProviderHarness::protocol({{"schema", 1}, {"chinaBypass", true}}));
  h.start();
  h.path({kEthernet});
  h.flowsReady();
  // 1.0.1.1 lies in the shipped list's 1.0.1.0/24.
  h.configured("10.10.0.2", {"1.0.1.1", "10.10.0.1"});
  ASSERT_EQ(h.system->settings().size(), 1u);
  const auto& v4 = *h.system->settings()[0]->ipv4Settings;
  // The shipped list yields thousands of excluded routes.
  EXPECT_GT(v4.excludedRoutes.size(), 5517u);
  auto has = [&](platform::IPv4Route route) {
    return std::find(v4.excludedRoutes.begin(), v4.excludedRoutes.end(), route) != v4.excludedRoutes.end();
  };
  EXPECT_FALSE(has({"1.0.1.0", "255.255.255.0"}));
  EXPECT_TRUE(has({"1.0.1.128", "255.255.255.128"}));
  EXPECT_TRUE(has({"1.0.1.0", "255.255.255.255"}));
  EXPECT_FALSE(has({"1.0.1.1", "255.255.255.255"}));
}

// --- the road of a start ---

TEST(Provider, StartsTheEngineAppliesTheSettingsAndCompletesOnTheProbeAnswer) {
  ProviderHarness h;
  h.start();
  h.path({kEthernet});
  // The flows to ports 500 and 4500 open only once the path names an interface.
  ASSERT_EQ(h.flowCount(), 2u);
  EXPECT_EQ(h.flow(500)->endpoint(), (platform::Endpoint{kGatewayAddress, 500}));
  EXPECT_EQ(h.flow(4500)->endpoint(), (platform::Endpoint{kGatewayAddress, 4500}));
  // Each flow is bound to the interface the path offered.
  EXPECT_EQ(h.flow(4500)->parameters().requiredInterface, kEthernet);
  EXPECT_TRUE(h.flow(500)->started());
  // The engine is made only after both flows are ready.
  EXPECT_TRUE(h.engines.empty());

  h.flowsReady();
  ASSERT_EQ(h.engines.size(), 1u);
  const auto& started = *h.engine()->started;
  EXPECT_EQ(started.server, kGatewayName);
  EXPECT_EQ(started.address, kGatewayAddress);
  // The local address comes from flowsReady's default, the address of the port-4500 flow.
  EXPECT_EQ(started.localAddress, "192.0.2.10");
  EXPECT_EQ(started.username, "user01");
  EXPECT_EQ(started.password, "pa ss");
  EXPECT_TRUE(h.flow(500)->receiving());
  EXPECT_TRUE(h.flow(4500)->receiving());

  // Datagrams both ways.
  h.flow(4500)->deliver(std::vector<std::uint8_t>{1, 2, 3});
  h.run();
  ASSERT_EQ(h.engine()->received.size(), 1u);
  EXPECT_EQ(h.engine()->received[0].second, 4500);
  std::vector<std::uint8_t> datagram{9, 9};
  h.engine()->sendDatagram(datagram, 500);
  h.engine()->sendDatagram(datagram, 53);  // no flow: dropped
  // Only the datagram to port 500 left; the one to port 53 found no flow.
  ASSERT_EQ(h.flow(500)->sent().size(), 1u);
  EXPECT_EQ(h.flow(500)->sent()[0].content, datagram);

  h.configured("10.10.0.2", {"10.10.0.1", "10.10.0.9", "10.10.0.1"});
  ASSERT_EQ(h.system->settings().size(), 1u);
  const auto& settings = *h.system->settings()[0];
  EXPECT_EQ(settings.tunnelRemoteAddress, kGatewayAddress);
  EXPECT_EQ(settings.mtu, 1280);
  EXPECT_EQ(settings.ipv4Settings->addresses, std::vector<std::string>{"10.10.0.2"});
  EXPECT_EQ(settings.ipv4Settings->subnetMasks, std::vector<std::string>{"255.255.255.255"});
  // A default route, then one /32 route for each distinct DNS server.
  EXPECT_EQ(settings.ipv4Settings->includedRoutes,
            (std::vector<platform::IPv4Route>{{"0.0.0.0", "0.0.0.0"}, {"10.10.0.1", "255.255.255.255"}, {"10.10.0.9", "255.255.255.255"}}));
  EXPECT_TRUE(settings.ipv4Settings->excludedRoutes.empty());
  EXPECT_EQ(settings.ipv6Settings->addresses, std::vector<std::string>{"fd00:6b76:7200::1"});
  EXPECT_EQ(settings.ipv6Settings->networkPrefixLengths, std::vector<int>{128});
  EXPECT_EQ(settings.ipv6Settings->includedRoutes, (std::vector<platform::IPv6Route>{{"::", 0}}));
  EXPECT_EQ(settings.dnsSettings->servers, (std::vector<std::string>{"10.10.0.1", "10.10.0.9", "10.10.0.1"}));
  // One empty match domain, which sends every name to these servers.
  EXPECT_EQ(settings.dnsSettings->matchDomains, std::vector<std::string>{""});

  // The probe goes to the first DNS server at 0, 2 and 4 seconds.
  ASSERT_EQ(h.probesSent().size(), 1u);
  const auto probe = h.probesSent()[0];
  // Bytes 16 to 19 are the probe's destination address: the first DNS server, 10.10.0.1.
  EXPECT_EQ(std::vector<std::uint8_t>(probe.begin() + 16, probe.begin() + 20), (std::vector<std::uint8_t>{10, 10, 0, 1}));
  // During the start the probe is sent at 0, 2 and 4 seconds only; 10 s more add nothing, and each
  // resend has the same bytes.
  h.work->advance(2s);
  EXPECT_EQ(h.probesSent().size(), 2u);
  h.work->advance(2s);
  EXPECT_EQ(h.probesSent().size(), 3u);
  h.work->advance(10s);
  EXPECT_EQ(h.probesSent().size(), 3u);
  EXPECT_EQ(h.probesSent()[2], probe);

  // Other packets before the answer are dropped; the answer after the last
  // send still completes the start.
  h.engine()->receivePacket(replyTo(probe, 2));  // server failure: not the answer
  h.run();
  EXPECT_TRUE(h.startAnswers.empty());
  // The rcode-2 reply is dropped, not passed to the system flow.
  EXPECT_EQ(h.system->flow().written().size(), 0u);
  h.engine()->receivePacket(replyTo(probe));
  h.run();
  EXPECT_EQ(h.startAnswers, Answers{std::nullopt});
  EXPECT_TRUE(h.system->flow().reading());
  EXPECT_EQ(h.system->flow().written().size(), 0u);  // the answer is not written

  // The start deadline was called off.
  h.work->advance(60s);
  // Had the 40-second start deadline still been set, 60 s would have answered a second time.
  EXPECT_EQ(h.startAnswers.size(), 1u);
  EXPECT_TRUE(h.system->cancellations().empty());
}

TEST(Provider, PacketLoopCarriesIPv4BothWaysAndDropsTheRest) {
  ProviderHarness h;
  h.bringUp();
  auto& flow = h.system->flow();
  std::vector<std::uint8_t> v4(20, 0);
  v4[0] = 0x45;
  std::vector<std::uint8_t> v6(40, 0);
  v6[0] = 0x60;
  const auto before = h.engine()->written.size();
  // Three packets go in: IPv4 tagged IPv4, IPv6, and IPv4 bytes tagged 30. Only the first reaches
  // the engine, so the protocol tag decides, not the version nibble.
  ASSERT_TRUE(flow.deliver({v4, v6, v4}, {platform::kProtocolIPv4, platform::kProtocolIPv6, 30}));
  h.run();
  EXPECT_EQ(h.engine()->written.size(), before + 1);
  EXPECT_TRUE(flow.reading());
  // Reading resumed after the batch, so the flow was read a second time.
  EXPECT_EQ(flow.readCount(), 2);

  // The packets the engine hands over before work runs are written as one
  // batch; a late probe answer among them too.
  h.engine()->receivePacket(v4);
  h.engine()->receivePacket(replyTo(h.probesSent().back()));
  h.run();
  // Both packets leave in one write call. After the start, a probe answer is an ordinary packet
  // and is written.
  EXPECT_EQ(flow.writeCalls(), 1);
  ASSERT_EQ(flow.written().size(), 2u);
  EXPECT_EQ(flow.written()[0].second, platform::kProtocolIPv4);
}

TEST(Provider, PacketsWaitingForWorkAreWrittenAsOneBatchInOrderUpToTheBound) {
  ProviderHarness h;
  h.bringUp();
  auto& flow = h.system->flow();
  const int calls = flow.writeCalls();
  // More packets arrive from the engine than the bound lets wait before
  // work runs; a late probe answer among them is written like the rest.
  const std::size_t sent = PacketTunnelProvider::kInboundLimit + 100;
  for (std::size_t i = 0; i < sent; ++i) {
    std::vector<std::uint8_t> packet(24, 0);
    packet[0] = 0x45;
    packet[20] = static_cast<std::uint8_t>(i >> 8);
    packet[21] = static_cast<std::uint8_t>(i);
    // Index 1 is the probe answer, so the checks below start at 2.
    h.engine()->receivePacket(i == 1 ? replyTo(h.probesSent().back()) : packet);
  }
  h.run();
  EXPECT_EQ(flow.writeCalls() - calls, 1);
  const auto written = flow.written();
  // Exactly the first kInboundLimit packets are written, at their own positions; the 100 newest
  // are dropped.
  ASSERT_EQ(written.size(), PacketTunnelProvider::kInboundLimit);
  for (std::size_t i = 2; i < PacketTunnelProvider::kInboundLimit; ++i) {
    const auto& packet = written[i].first;
    ASSERT_EQ(packet.size(), 24u);
    EXPECT_EQ((packet[20] << 8) | packet[21], static_cast<int>(i)) << i;
  }
  // Once drained, packets are taken again.
  h.engine()->receivePacket(std::vector<std::uint8_t>(20, 0x45));
  h.run();
  EXPECT_EQ(flow.written().size(), PacketTunnelProvider::kInboundLimit + 1);
}

TEST(Provider, TransportOpensOnceWhicheverOfPathAndResolutionComesSecond) {
  for (bool pathFirst : {true, false}) {
    SCOPED_TRACE(pathFirst ? "path first" : "resolution first");
    ProviderHarness h;
    // Holding the global queue delays what the provider posts there, so the test chooses which of
    // the two steps comes last.
    h.global->hold = true;
    h.start();
    if (pathFirst) {
      h.path({kEthernet});
      EXPECT_EQ(h.flowCount(), 0u);
      h.global->release();
      h.run();
    } else {
      h.global->release();
      h.run();
      EXPECT_EQ(h.flowCount(), 0u);
      h.path({kEthernet});
    }
    // Either order makes exactly two flows, once.
    EXPECT_EQ(h.flowCount(), 2u);
    // The same path again changes nothing.
    h.path({kEthernet});
    EXPECT_EQ(h.flowCount(), 2u);
  }
}

TEST(Provider, UnresolvableGatewayEndsTheStartWithResolution) {
  ProviderHarness h;
  // An empty name map makes resolveIPv4 answer nothing for every host, the gateway's domain
  // included.
  h.resolver->names.clear();
  h.start();
  EXPECT_EQ(h.startAnswers, Answers{make_error_code(TunnelError::resolution)});
}

TEST(Provider, ChoosesTheFirstUsableInterfaceOfThePath) {
  ProviderHarness h;
  h.start();
  NetworkInterface cellular{"wwan0", 7, InterfaceType::cellular};
  NetworkInterface tunnel{"kvrtun0", 9, InterfaceType::other};
  // The "other"-type interface is skipped, and the first usable one in path order, Wi-Fi, is
  // taken.
  h.path({tunnel, kWifi, kEthernet});
  EXPECT_EQ(h.flow(500)->parameters().requiredInterface, kWifi);
  ProviderHarness cell;
  cell.start();
  cell.path({cellular});
  // A cellular interface is usable when it is the only one.
  EXPECT_EQ(cell.flow(500)->parameters().requiredInterface, cellular);
}

TEST(Provider, WithoutAUsableInterfaceTheStartTimesOutAfterFortySeconds) {
  ProviderHarness h;
  h.start();
  h.path({NetworkInterface{"kvrtun0", 9, InterfaceType::other}});
  EXPECT_EQ(h.flowCount(), 0u);
  // The deadline is 40 s from the start: nothing at 39.999 s, timeout at exactly 40 s, and the
  // monitor cancelled.
  h.work->advance(39999ms);
  EXPECT_TRUE(h.startAnswers.empty());
  h.work->advance(1ms);
  EXPECT_EQ(h.startAnswers, Answers{make_error_code(TunnelError::timeout)});
  EXPECT_TRUE(h.monitor->isCancelled());
}

TEST(Provider, StartTimesOutWhenTheProbeIsNeverAnswered) {
  ProviderHarness h;
  h.start();
  h.path({kEthernet});
  h.flowsReady();
  h.configured();
  // Flows, engine and settings are all up, but with no answer to the probe the 40-second start
  // deadline still fires.
  h.work->advance(40s);
  EXPECT_EQ(h.startAnswers, Answers{make_error_code(TunnelError::timeout)});
  // The timeout tears down both the engine and the flows.
  EXPECT_EQ(h.engine()->stops, 1);
  EXPECT_TRUE(h.flow(4500)->cancelled());
}

// --- failures reported once ---

struct FailureCase {
  const char* name;
  // The event that breaks the start after the flows are ready and the engine exists.
  std::function<void(ProviderHarness&)> act;
  // The single answer the start must receive.
  std::optional<std::error_code> expected;
};

class FailureTable : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailureTable, IsReportedOnceToTheStartCompletion) {
  ProviderHarness h;
  h.start();
  h.path({kEthernet});
  h.flowsReady();
  GetParam().act(h);
  h.run();
  // Exactly one answer, whatever the act reported after it.
  ASSERT_EQ(h.startAnswers, Answers{GetParam().expected});
  // A failed start never told the system that the tunnel reasserts or is back.
  EXPECT_TRUE(h.system->reassertingHistory().empty());
  // Everything of the start is gone; later events find a newer generation.
  ASSERT_TRUE(h.engine());
  EXPECT_EQ(h.engine()->stops, 1);
  EXPECT_TRUE(h.flow(500)->cancelled());
  EXPECT_TRUE(h.monitor->isCancelled());
  // Events from the torn-down engine and flow come too late; they must neither answer again nor
  // make a new engine.
  h.engine()->failed(EngineFailure::authentication);
  h.engine()->configured("10.10.0.2", {"10.10.0.1"});
  h.flow(4500)->setState(ConnectionState::failed);
  // No deadline remains to answer a second time.
  h.work->advance(60s);
  EXPECT_EQ(h.startAnswers.size(), 1u);
  EXPECT_TRUE(h.system->cancellations().empty());
  EXPECT_EQ(h.engines.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Provider, FailureTable,
    ::testing::Values(
        FailureCase{"engine_failed_twice",
                    [](ProviderHarness& h) {
                      // The first reported reason, negotiation, wins over the later one.
                      h.engine()->failed(EngineFailure::negotiation);
                      h.engine()->failed(EngineFailure::authentication);
                    },
                    make_error_code(TunnelError::negotiation)},
        // The engine's first reason decides; later reports of the same end are stale.
        FailureCase{"gateway_refused_the_user",
                    [](ProviderHarness& h) {
                      h.engine()->failed(EngineFailure::authentication);
                      h.engine()->failed(EngineFailure::negotiation);
                    },
                    make_error_code(TunnelError::authentication)},
        FailureCase{"gateway_certificate_refused",
                    [](ProviderHarness& h) {
                      h.engine()->failed(EngineFailure::certificate);
                      h.engine()->failed(EngineFailure::authentication);
                    },
                    make_error_code(TunnelError::certificate)},
        FailureCase{"gateway_never_answered", [](ProviderHarness& h) { h.engine()->failed(EngineFailure::unanswered); },
                    make_error_code(TunnelError::unanswered)},
        FailureCase{"port_unreachable_on_receive",
                    [](ProviderHarness& h) {
                      // A refused port maps to unreachable, while a network_down error on receive
                      // maps to transport.
                      h.flow(500)->deliver(std::nullopt, false, std::make_error_code(std::errc::connection_refused));
                    },
                    make_error_code(TunnelError::unreachable)},
        FailureCase{"port_unreachable_on_send",
                    [](ProviderHarness& h) {
                      // The same refusal on a send also maps to unreachable.
                      h.flow(500)->setSendError(std::make_error_code(std::errc::connection_refused));
                      std::vector<std::uint8_t> datagram{1, 2, 3};
                      h.engine()->sendDatagram(datagram, 500);
                    },
                    make_error_code(TunnelError::unreachable)},
        FailureCase{"flow_failed", [](ProviderHarness& h) { h.flow(500)->setState(ConnectionState::failed); },
                    make_error_code(TunnelError::transport)},
        FailureCase{"flow_not_viable", [](ProviderHarness& h) { h.flow(4500)->setViable(false); }, make_error_code(TunnelError::transport)},
        FailureCase{"receive_error",
                    [](ProviderHarness& h) { h.flow(4500)->deliver(std::nullopt, false, std::make_error_code(std::errc::network_down)); },
                    make_error_code(TunnelError::transport)},
        FailureCase{"path_changed_after_engine", [](ProviderHarness& h) { h.path({kWifi}); }, make_error_code(TunnelError::transport)},
        FailureCase{"better_path_after_engine", [](ProviderHarness& h) { h.flow(500)->setBetterPathAvailable(true); },
                    make_error_code(TunnelError::transport)},
        FailureCase{"virtual_address_not_ipv4", [](ProviderHarness& h) { h.configured("fd00::2", {"10.10.0.1"}); },
                    make_error_code(TunnelError::configuration)},
        FailureCase{"nine_dns_servers",
                    [](ProviderHarness& h) { h.configured("10.10.0.2", std::vector<std::string>(9, "10.10.0.1")); },
                    make_error_code(PolicyError::invalidDNS)},
        FailureCase{"dns_broadcast", [](ProviderHarness& h) { h.configured("10.10.0.2", {"255.255.255.255"}); },
                    make_error_code(PolicyError::invalidDNS)},
        FailureCase{"settings_refused",
                    [](ProviderHarness& h) {
                      // A settings error is answered as it is, in its own category.
                      h.system->setSettingsError(std::make_error_code(std::errc::permission_denied));
                      h.configured();
                    },
                    std::make_error_code(std::errc::permission_denied)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Provider, EngineRefusingTheStartIsANegotiationFailure) {
  ProviderHarness h;
  // The engine is told to refuse before the provider first calls it.
  h.prepareEngine = [](FakeEngine& engine) { engine.startAnswer = false; };
  h.start();
  h.path({kEthernet});
  h.flowsReady();
  EXPECT_EQ(h.startAnswers, Answers{make_error_code(TunnelError::negotiation)});
  // A refused engine leaves the port-500 flow not receiving.
  EXPECT_FALSE(h.flow(500)->receiving());
}

TEST(Provider, LocalAddressThatIsNotIPv4FailsTheStart) {
  ProviderHarness h;
  h.start();
  h.path({kEthernet});
  // An IPv6 local address fails the start before any engine is made.
  h.flowsReady("fd00::5");
  EXPECT_EQ(h.startAnswers, Answers{make_error_code(TunnelError::transport)});
  EXPECT_TRUE(h.engines.empty());
}

TEST(Provider, StopDuringTheStartAnswersCancelledFirst) {
  // Steps 0 to 3 stop the start ever later: before the path, after the path, after the flows, and
  // after the configuration.
  for (int step = 0; step < 4; ++step) {
    SCOPED_TRACE(step);
    ProviderHarness h;
    h.start();
    if (step >= 1) h.path({kEthernet});
    if (step >= 2) h.flowsReady();
    if (step >= 3) h.configured();
    h.stop();
    // At every step the start is answered with category TunnelError and value 5 before the stop is
    // answered.
    EXPECT_EQ(h.events, (std::vector<std::string>{"start:TunnelError.5", "stop"}));
    h.work->advance(60s);
    EXPECT_EQ(h.events.size(), 2u);
    // A second stop finds nothing left and still answers.
    h.stop();
    EXPECT_EQ(h.events.back(), "stop");
    EXPECT_EQ(h.events.size(), 3u);
  }
}

TEST(Provider, StopOfAnActiveTunnelEndsEverything) {
  ProviderHarness h;
  h.bringUp();
  h.stop();
  // A requested stop is not a cancellation with an error.
  EXPECT_EQ(h.events, (std::vector<std::string>{"start:ok", "stop"}));
  EXPECT_EQ(h.engine()->stops, 1);
  EXPECT_TRUE(h.flow(500)->cancelled());
  EXPECT_TRUE(h.system->cancellations().empty());
  std::vector<std::uint8_t> datagram{1};
  h.engine()->sendDatagram(datagram, 500);  // after the clean-up: dropped
  EXPECT_EQ(h.flow(500)->sent().size(), 0u);
}

TEST(Provider, ASecondStartAnswersTheFirstInsteadOfDroppingIt) {
  ProviderHarness h;
  h.start();
  h.start();
  // The second start answers the first with cancelled before it goes on.
  EXPECT_EQ(h.startAnswers.front(), make_error_code(TunnelError::cancelled));
}

// --- an active tunnel ---

TEST(Provider, FailureOfAnActiveTunnelGoesToCancelTunnelWithError) {
  ProviderHarness h;
  h.bringUp();
  // On an active tunnel the first failure goes to the system's cancellation, the later one is
  // ignored, and the start answer is not repeated.
  h.engine()->failed(EngineFailure::unanswered);
  h.engine()->failed(EngineFailure::negotiation);
  h.run();
  EXPECT_EQ(h.system->cancellations(), std::vector<std::error_code>{make_error_code(TunnelError::unanswered)});
  EXPECT_EQ(h.startAnswers.size(), 1u);
  EXPECT_EQ(h.engine()->stops, 1);
}

TEST(Provider, RecoveryRebuildsMigratesAndReprobes) {
  ProviderHarness h;
  h.bringUp();
  const auto firstFlows = h.flowCount();
  h.flow(4500)->setState(ConnectionState::failed);
  h.run();
  // The first failure reports reasserting to the system.
  EXPECT_EQ(h.system->reassertingHistory().back(), true);
  EXPECT_EQ(h.flowCount(), firstFlows);  // the rebuild waits 0.25 s
  h.flow(500)->setState(ConnectionState::failed);  // same epoch moved on: ignored
  h.work->advance(250ms);
  EXPECT_EQ(h.flowCount(), firstFlows + 2);
  h.flowsReady("192.0.2.11");
  // The engine is migrated to the new local address, not restarted.
  EXPECT_EQ(h.engine()->migrations, std::vector<std::string>{"192.0.2.11"});
  const auto probes = h.probesSent().size();
  h.work->advance(28s);
  // Unlike a start's three sends, recovery keeps resending every 2 s.
  EXPECT_EQ(h.probesSent().size(), probes + 14);  // 15 sends, 2 s apart
  h.answerProbe();
  // The answer ends reasserting, and no deadline cancels the tunnel afterwards.
  EXPECT_EQ(h.system->reassertingHistory().back(), false);
  h.work->advance(60s);
  EXPECT_TRUE(h.system->cancellations().empty());
}

// The probe right after a move is answered to the old address; once the
// gateway has answered the address update, the probe goes out again at once
// and its answer ends the recovery without waiting for the next resend.
TEST(Provider, AnsweredMoveResendsTheProbeAtOnce) {
  ProviderHarness h;
  h.bringUp();
  h.path({kWifi});
  h.flowsReady("198.51.100.20");
  ASSERT_EQ(h.engine()->migrations, std::vector<std::string>{"198.51.100.20"});
  const auto probes = h.probesSent().size();
  // moved() resends the same probe bytes at once, without waiting for the 2-second resend.
  h.engine()->moved();
  h.run();
  ASSERT_EQ(h.probesSent().size(), probes + 1);
  EXPECT_EQ(h.probesSent().back(), h.probesSent()[probes - 1]);
  h.answerProbe();
  EXPECT_EQ(h.system->reassertingHistory().back(), false);
  // Once answered, a late report sends nothing more, and neither does one
  // of an earlier generation.
  h.engine()->moved();
  h.run();
  // After the answer, moved() sends nothing more.
  EXPECT_EQ(h.probesSent().size(), probes + 1);
  // A copy of this generation's callback, kept past the stop, must send nothing when called later.
  auto stale = h.engine()->moved;
  h.stop();
  stale();
  h.run();
  EXPECT_EQ(h.probesSent().size(), probes + 1);
}

// While a probe waits on an active tunnel, the packets around its answer are
// written in their order and the answer is not.
TEST(Provider, PacketsAroundAProbeAnswerKeepTheirOrder) {
  ProviderHarness h;
  h.bringUp();
  h.path({kWifi});
  h.flowsReady("198.51.100.20");  // the move sends a probe
  auto& flow = h.system->flow();
  const auto before = flow.written().size();
  std::vector<std::uint8_t> first(20, 0), second(20, 0);
  first[0] = second[0] = 0x45;
  second[19] = 2;
  // The answer sits between two ordinary packets: it ends reasserting, and only the two around it
  // are written, in their order.
  h.engine()->receivePacket(first);
  h.engine()->receivePacket(replyTo(h.probesSent().back()));
  h.engine()->receivePacket(second);
  h.run();
  EXPECT_EQ(h.system->reassertingHistory().back(), false);
  const auto written = flow.written();
  ASSERT_EQ(written.size(), before + 2);
  EXPECT_EQ(written[before].first, first);
  EXPECT_EQ(written[before + 1].first, second);
}

TEST(Provider, RecoveryDeadlineRunsFromTheFirstFailure) {
  ProviderHarness h;
  h.bringUp();
  // Failures come at 0, 10 and 20 s. The deadline still runs from the first, so it fires at 30 s
  // and not 30 s after the last.
  h.flow(4500)->setState(ConnectionState::failed);
  h.run();
  for (int i = 0; i < 2; ++i) {
    h.work->advance(10s);
    h.flow(4500)->setState(ConnectionState::failed);  // the rebuilt flow fails again
    h.run();
  }
  // At 29.999 s there is no cancellation; at exactly 30 s there is a timeout.
  h.work->advance(9999ms);
  EXPECT_TRUE(h.system->cancellations().empty());
  h.work->advance(1ms);
  EXPECT_EQ(h.system->cancellations(), std::vector<std::error_code>{make_error_code(TunnelError::timeout)});
  // The tunnel ended while it reasserted: the system never heard it was back.
  EXPECT_EQ(h.system->reassertingHistory(), std::vector<bool>{true});
}

TEST(Provider, ANewPathOnAnActiveTunnelRebuildsAtOnce) {
  ProviderHarness h;
  h.bringUp();
  const auto flows = h.flowCount();
  // A new path on an active tunnel makes new flows at once, without the 0.25-second wait.
  h.path({kWifi});
  EXPECT_EQ(h.flowCount(), flows + 2);
  EXPECT_EQ(h.flow(4500)->parameters().requiredInterface, kWifi);
  EXPECT_EQ(h.system->reassertingHistory().back(), true);
  // Make before break: the old flows still carry the engine's datagrams.
  std::vector<std::uint8_t> datagram{7};
  h.engine()->sendDatagram(datagram, 4500);
  // made()[1] is the old port-4500 flow; it still sends until the new flows are ready.
  EXPECT_EQ(h.connections->made()[1]->sent().size(), 1u);
  h.flowsReady("198.51.100.20");
  // Once the new flows are ready the old flow is cancelled and the engine migrates.
  EXPECT_TRUE(h.connections->made()[1]->cancelled());
  EXPECT_EQ(h.engine()->migrations, std::vector<std::string>{"198.51.100.20"});
}

TEST(Provider, PathWithoutInterfaceWaitsForTheNextOne) {
  ProviderHarness h;
  h.bringUp();
  const auto flows = h.flowCount();
  // A path with no interface reasserts but makes no flows; the next path with an interface
  // rebuilds.
  h.monitor->setPath(platform::NetworkPath{});
  h.run();
  EXPECT_EQ(h.flowCount(), flows);
  EXPECT_EQ(h.system->reassertingHistory().back(), true);
  h.work->advance(5s);
  h.path({kEthernet});
  EXPECT_EQ(h.flowCount(), flows + 2);
}

TEST(Provider, EngineRefusingTheMoveEndsTheTunnel) {
  ProviderHarness h;
  h.prepareEngine = [](FakeEngine& engine) { engine.migrateAnswer = false; };
  h.bringUp();
  h.path({kWifi});
  h.flowsReady("198.51.100.20");
  // A refused migration ends the tunnel with mobikeUnavailable.
  EXPECT_EQ(h.system->cancellations(), std::vector<std::error_code>{make_error_code(TunnelError::mobikeUnavailable)});
}

TEST(Provider, SendErrorOnTheCurrentFlowStartsRecovery) {
  ProviderHarness h;
  h.bringUp();
  const auto flows = h.flowCount();
  h.flow(500)->setSendError(std::make_error_code(std::errc::network_unreachable));
  std::vector<std::uint8_t> datagram{1};
  // A send error on the current flow starts recovery; the rebuild follows after 250 ms.
  h.engine()->sendDatagram(datagram, 500);
  h.run();
  EXPECT_EQ(h.system->reassertingHistory().back(), true);
  h.work->advance(250ms);
  EXPECT_EQ(h.flowCount(), flows + 2);
}

// A full local queue (the flow's wait cap or its outgoing cap) refuses a
// datagram with ENOBUFS: back-pressure, dropped like a full device would,
// and no sign of a broken path.
TEST(Provider, LocalBackPressureStartsNoRecovery) {
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "while forwarding a batch" : "a single datagram");
    ProviderHarness h;
    h.bringUp();
    auto* engine = h.engine();
    const auto flows = h.flowCount();
    const auto reasserting = h.system->reassertingHistory();
    // Both flows refuse with ENOBUFS, once for single sends and once for sends made while a batch
    // is forwarded.
    for (auto port : {500, 4500}) h.flow(port)->setSendError(std::make_error_code(std::errc::no_buffer_space));
    std::vector<std::uint8_t> packet(20, 0);
    packet[0] = 0x45;
    if (batch) {
      engine->onWrite = [&](std::span<const std::uint8_t> written) { engine->sendDatagram(written, 4500); };
      ASSERT_TRUE(h.system->flow().deliver({packet, packet}, {platform::kProtocolIPv4, platform::kProtocolIPv4}));
    } else {
      engine->sendDatagram(packet, 4500);
      engine->sendDatagram(packet, 500);
    }
    h.run();
    // One second is well past the 0.25-second rebuild delay, so any recovery would have shown by
    // now.
    h.work->advance(1s);
    EXPECT_EQ(h.system->reassertingHistory(), reasserting);
    EXPECT_EQ(h.flowCount(), flows);
    EXPECT_TRUE(h.system->cancellations().empty());
  }
}

// What the engine sends while a batch of packets is forwarded leaves after
// the batch, in order, one batch for each run of datagrams to one port; a
// failure among them starts the recovery as any send failure does.
TEST(Provider, DatagramsSentWhileForwardingLeaveTogetherInOrder) {
  ProviderHarness h;
  h.bringUp();
  auto* engine = h.engine();
  std::vector<std::size_t> sentDuringBatch;
  engine->onWrite = [&](std::span<const std::uint8_t> packet) {
    // Records how many datagrams had left when each packet was written; every entry equal to the
    // starting totals means nothing left mid-batch.
    sentDuringBatch.push_back(h.flow(4500)->sent().size() + h.flow(500)->sent().size());
    // The packet's last byte says where its "ESP" goes.
    engine->sendDatagram(packet, packet.back() == 5 ? 500 : 4500);
  };
  const auto before4500 = h.flow(4500)->sent().size();
  const auto before500 = h.flow(500)->sent().size();
  std::vector<std::vector<std::uint8_t>> packets;
  // Last bytes 1, 2, 5 and 3 route to 4500, 4500, 500 and 4500.
  for (std::uint8_t last : {1, 2, 5, 3}) {
    std::vector<std::uint8_t> packet(20, 0);
    packet[0] = 0x45;
    packet[19] = last;
    packets.push_back(packet);
  }
  ASSERT_TRUE(h.system->flow().deliver(packets, std::vector<int>(4, platform::kProtocolIPv4)));
  h.run();
  const auto sent4500 = h.flow(4500)->sent();
  const auto sent500 = h.flow(500)->sent();
  // Three datagrams went to port 4500 and one to port 500, each keeping its relative order.
  ASSERT_EQ(sent4500.size(), before4500 + 3);
  ASSERT_EQ(sent500.size(), before500 + 1);
  EXPECT_EQ(sent4500[before4500].content, packets[0]);
  EXPECT_EQ(sent4500[before4500 + 1].content, packets[1]);
  EXPECT_EQ(sent4500[before4500 + 2].content, packets[3]);
  EXPECT_EQ(sent500[before500].content, packets[2]);
  EXPECT_EQ(sentDuringBatch, std::vector<std::size_t>(4, before4500 + before500)) << "nothing left during the batch";

  // Outside a forwarded batch a datagram leaves at once.
  engine->sendDatagram(packets[0], 4500);
  // Outside a batch the datagram leaves at once.
  EXPECT_EQ(h.flow(4500)->sent().size(), before4500 + 4);

  // A send error met while flushing a batch starts recovery.
  h.flow(4500)->setSendError(std::make_error_code(std::errc::network_unreachable));
  ASSERT_TRUE(h.system->flow().deliver({packets[0]}, {platform::kProtocolIPv4}));
  h.run();
  EXPECT_EQ(h.system->reassertingHistory().back(), true);
}

// Packets read from the flow are sealed and their ESP sent on the flow's
// own thread, with nothing left for work, and the flow is read again from
// there. The engine that seals a batch is stopped only once the batch is
// out, and a batch read after the stop goes nowhere and ends the reading.
TEST(Provider, OutboundBatchesLeaveFromTheFlowsThreadBeforeTheEngineStops) {
  ProviderHarness h;
  h.bringUp();
  auto* engine = h.engine();
  auto& flow = h.system->flow();
  std::vector<std::uint8_t> packet(20, 0);
  packet[0] = 0x45;
  // Every written packet is sent straight on as a datagram to port 4500.
  engine->onWrite = [&](std::span<const std::uint8_t> written) { engine->sendDatagram(written, 4500); };
  const auto sent = h.flow(4500)->sent().size();
  const auto reads = flow.readCount();
  ASSERT_TRUE(flow.deliver({packet, packet}, {platform::kProtocolIPv4, platform::kProtocolIPv4}));
  EXPECT_EQ(h.flow(4500)->sent().size(), sent + 2) << "sent before work ran";
  // The flow was read again once, from its own thread.
  EXPECT_EQ(flow.readCount(), reads + 1);
  EXPECT_TRUE(flow.reading());

  std::atomic<bool> sealing{false};
  std::promise<void> began;
  // Sealing is held for 100 ms, so the stop below arrives mid-seal; one packet means set_value
  // runs only once.
  engine->onWrite = [&](std::span<const std::uint8_t> written) {
    sealing = true;
    began.set_value();
    std::this_thread::sleep_for(100ms);
    engine->sendDatagram(written, 4500);
    sealing = false;
  };
  std::optional<bool> stoppedWhileSealing;
  engine->onStop = [&] { stoppedWhileSealing = sealing.load(); };
  // The reader thread delivers one packet and blocks in onWrite while the test stops the provider.
  std::thread reader([&] { flow.deliver({packet}, {platform::kProtocolIPv4}); });
  began.get_future().wait();
  h.stop();
  h.run();
  reader.join();
  ASSERT_TRUE(stoppedWhileSealing.has_value());
  // The engine's stop ran only after sealing ended, so the sealed datagram still left.
  EXPECT_FALSE(*stoppedWhileSealing);
  EXPECT_EQ(h.flow(4500)->sent().size(), sent + 3);

  const auto writes = engine->written.size();
  // A batch read after the stop is accepted but reaches no engine, and reading ends.
  EXPECT_TRUE(flow.deliver({packet}, {platform::kProtocolIPv4}));
  EXPECT_EQ(engine->written.size(), writes);
  EXPECT_FALSE(flow.reading());
}

TEST(Provider, RepeatedConfigurationOnAnActiveTunnelReappliesAndReprobes) {
  ProviderHarness h;
  h.bringUp();
  const auto probes = h.probesSent().size();
  // A new address on an active tunnel applies the settings a second time and restarts probing.
  h.configured("10.10.0.3", {"10.10.0.1"});
  EXPECT_EQ(h.system->settings().size(), 2u);
  h.work->advance(30s);
  // 15 sends of the new probe (and the first probe's pending resends, which
  // now send the new one).
  EXPECT_GE(h.probesSent().size(), probes + 15);
  // Probing never fails, so the tunnel stays up.
  EXPECT_TRUE(h.system->cancellations().empty());
}

}  // namespace
