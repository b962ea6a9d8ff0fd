// The engine against a real strongSwan gateway in network namespaces of the
// test's own: configuration, traffic, authentication failures, certificate
// checks, restart, MOBIKE and silence after stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "extension/engine/engine_core.h"
#include "extension/engine/ike_engine.h"
#include "platform/dispatch/queue.h"
#include "platform/trust/trust.h"
#include "tests/engine/engine_client.h"
#include "tests/support/gateway/test_gateway.h"

#include <kelvora/build_settings.h>

namespace kvr {
namespace {

using namespace std::chrono_literals;
using testing::ClientTransport;
using testing::EngineUnderTest;
using testing::GatewayOptions;
using testing::TestGateway;

// IKE header fields of a datagram the engine sent (after the non-ESP
// marker on port 4500): exchange type and message ID, for requests only.
struct IkeRequest {
  // Byte 18 of the IKE header, counted from where the header starts.
  int exchange;
  // Bytes 20 to 23 of the header, read big-endian.
  std::uint32_t messageId;
};
// Returns nothing in three cases: fewer than 28 header bytes after the offset, no version byte
// 0x20 at offset 17, or the response flag 0x20 set in the flags byte. Otherwise it returns the
// exchange type and message ID. Example: a port-4500 IKE_AUTH request is read from offset 4, so
// its exchange type is byte 22 and its message ID is bytes 24 to 27.
std::optional<IkeRequest> ikeRequest(const std::vector<std::uint8_t>& datagram) {
  std::size_t at = 0;
  // Four zero bytes are the non-ESP marker in front of IKE on port 4500, so the header starts
  // after them; any other datagram is read from offset 0.
  if (datagram.size() >= 4 && datagram[0] == 0 && datagram[1] == 0 && datagram[2] == 0 && datagram[3] == 0) {
    at = 4;
  } else if (datagram.size() >= 8 && !(datagram[0] == 0 && datagram[1] == 0)) {
    // Either IKE on port 500 (starts with a non-zero SPI) or ESP: ESP never
    // carries the IKE version byte 0x20 at offset 17 with a valid length.
  }
  // A one-byte keepalive ends here, as does any datagram too short for the header or whose version
  // byte is not 0x20.
  if (datagram.size() < at + 28 || datagram[at + 17] != 0x20) {
    return std::nullopt;
  }
  // Byte 19 of the header holds the flags; only requests are of interest.
  const std::uint8_t flags = datagram[at + 19];
  if (flags & 0x20) {
    return std::nullopt;  // a response
  }
  // Each byte is shifted into its place in a big-endian 32-bit number; the bytes 00 00 00 01 give
  // 1, the first IKE_AUTH request.
  const std::uint32_t id = static_cast<std::uint32_t>(datagram[at + 20] << 24 | datagram[at + 21] << 16 |
                                                      datagram[at + 22] << 8 | datagram[at + 23]);
  return IkeRequest{datagram[at + 18], id};
}

// The exchange type value of IKE_AUTH, compared against what ikeRequest reads from byte 18 of the
// header.
constexpr int kIkeAuth = 35;

class EngineGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a usable gateway every test is skipped, with the reason in the output, instead of
    // failing.
    if (auto reason = TestGateway::unavailableReason()) {
      GTEST_SKIP() << "real gateway unavailable: " << *reason;
    }
  }
  // A test may point trust at its gateway's CA or at another one; resetting it here keeps that
  // choice from reaching the next test.
  void TearDown() override { trust::setAnchorFile(std::nullopt); }

  // Creates a gateway and makes its CA the client's trust anchor, so the engine accepts the
  // gateway's certificate; a test that wants distrust replaces the anchor after this call.
  std::unique_ptr<TestGateway> makeGateway(GatewayOptions options = {}) {
    auto gateway = std::make_unique<TestGateway>(std::move(options));
    trust::setAnchorFile(gateway->caFile());
    return gateway;
  }
};

TEST_F(EngineGatewayTest, ConfiguredWithPoolAddressAndDnsServersInOrder) {
  GatewayOptions options;
  options.dnsServers = {"203.0.113.54", "203.0.113.53"};
  auto gateway = makeGateway(options);
  EngineUnderTest client(*gateway, TestGateway::kClientAddress);
  const auto& user = gateway->options().users.front();
  ASSERT_TRUE(client.start(*gateway, user.name, user.password));
  // Waiting on a failure as well ends the wait early when the exchange fails, so the checks below
  // report it instead of a 20-second timeout.
  ASSERT_TRUE(client.events.waitFor(20s, [&] { return client.events.configuredCount > 0 || client.events.failedCount > 0; }));
  // Held to the end of the test: the engine's blocks write these fields under the same lock from
  // the queue.
  std::lock_guard<std::mutex> guard(client.events.lock);
  EXPECT_EQ(client.events.failedCount, 0);
  ASSERT_EQ(client.events.configuredCount, 1);
  // The address the test expects from the gateway's pool.
  EXPECT_EQ(*client.events.address, "203.0.113.100");
  EXPECT_EQ(client.events.dns, (std::vector<std::string>{"203.0.113.54", "203.0.113.53"}));
}

// Whether the gateway sends its certificate always or only when asked (the
// default of strongSwan), the engine asks for it and connects.
class CertificateSending : public EngineGatewayTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(CertificateSending, EngineAsksForTheCertificateAndConnects) {
  GatewayOptions options;
  // The parameter goes straight to the gateway's certificate-sending option; "always" and
  // "ifasked" also become the test names.
  options.sendCert = GetParam();
  auto gateway = makeGateway(options);
  EngineUnderTest client(*gateway, TestGateway::kClientAddress);
  const auto& user = gateway->options().users.front();
  ASSERT_TRUE(client.start(*gateway, user.name, user.password));
  ASSERT_TRUE(client.events.waitFor(20s, [&] { return client.events.configuredCount > 0 || client.events.failedCount > 0; }));
  {
    std::lock_guard<std::mutex> guard(client.events.lock);
    EXPECT_EQ(client.events.failedCount, 0);
    EXPECT_EQ(client.events.configuredCount, 1);
  }
  // A DNS answer through the tunnel shows the connection carries traffic, not only that it was
  // configured.
  EXPECT_EQ(client.resolve("203.0.113.53", 0x4b57), gateway->options().dnsAnswer);
}

INSTANTIATE_TEST_SUITE_P(Gateway, CertificateSending, ::testing::Values("always", "ifasked"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(EngineGatewayTest, DnsQueryRoundTripsThroughTheTunnel) {
  auto gateway = makeGateway();
  EngineUnderTest client(*gateway, TestGateway::kClientAddress);
  const auto& user = gateway->options().users.front();
  ASSERT_TRUE(client.start(*gateway, user.name, user.password));
  ASSERT_TRUE(client.events.waitFor(20s, [&] { return client.events.configuredCount > 0; }));
  EXPECT_EQ(client.resolve("203.0.113.53", 0x4b56), gateway->options().dnsAnswer);
  // Once configured, the engine reports MOBIKE support; right after start it does not, as
  // OneEngineAtATime checks.
  EXPECT_TRUE(client.engine().supportsMOBIKE());
}

// ESP from the gateway that the engine cannot deliver is dropped and
// counted, so that a benchmark can tell the engine's losses from the
// network's: the gateway's real datagram sent again (the replay window),
// with its integrity check broken, and under an SPI no SA has.
TEST_F(EngineGatewayTest, UndeliverableEspIsDroppedAndCounted) {
  auto gateway = makeGateway();
  EngineUnderTest client(*gateway, TestGateway::kClientAddress);
  const auto& user = gateway->options().users.front();
  ASSERT_TRUE(client.start(*gateway, user.name, user.password));
  ASSERT_TRUE(client.events.waitFor(20s, [&] { return client.events.configuredCount > 0; }));
  // The answer brings at least one real ESP datagram from the gateway, which the engine has
  // already opened once.
  ASSERT_EQ(client.resolve("203.0.113.53", 0x4b58), gateway->options().dnsAnswer);
  std::vector<std::uint8_t> answer;
  {
    std::lock_guard<std::mutex> guard(client.events.lock);
    // Datagrams without the four-zero marker are ESP or keepalives. The length over 16 leaves out
    // the one-byte keepalive, and the last one left is kept.
    for (const auto& datagram : client.events.datagramsReceived) {
      const bool marker = datagram.size() >= 4 && datagram[0] == 0 && datagram[1] == 0 && datagram[2] == 0 && datagram[3] == 0;
      if (!marker && datagram.size() > 16) answer = datagram;  // the last ESP: the DNS answer
    }
  }
  ASSERT_FALSE(answer.empty());
  struct Case {
    const char* name;
    void (*change)(std::vector<std::uint8_t>&);
  };
  // The replay window refuses "sent again" because the engine has already opened it. Flipping the
  // last byte breaks the integrity check value at the end, and flipping the top bit of the first
  // byte changes the SPI.
  const Case cases[] = {
      {"sent again", [](std::vector<std::uint8_t>&) {}},
      {"integrity check broken", [](std::vector<std::uint8_t>& d) { d.back() ^= 0x01; }},
      {"unknown SPI", [](std::vector<std::uint8_t>& d) { d[0] ^= 0x80; }},
  };
  const std::string local = client.transport().localAddress();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an intact copy of the answer, so the changes never add up.
    std::vector<std::uint8_t> datagram = answer;
    c.change(datagram);
    kvr_data_path_counters_t before{}, after{};
    // The counters are read around a single call; onQueue waits for the call to finish, so the
    // second read sees its effect.
    kvr_data_path_read(&before);
    std::uint64_t packetsBefore = 0;
    {
      std::lock_guard<std::mutex> guard(client.events.lock);
      packetsBefore = client.events.packetCount;
    }
    // The datagram goes to the engine directly on its queue, bypassing the transport, so the
    // gateway plays no part.
    client.onQueue([&] { client.engine().receiveDatagram(datagram, 4500, local); });
    kvr_data_path_read(&after);
    // Exactly one drop per case and no packet delivered, checked in the counters and through the
    // receivePacket block.
    EXPECT_EQ(after.dropped_in - before.dropped_in, 1u);
    EXPECT_EQ(after.packets_in, before.packets_in);
    std::lock_guard<std::mutex> guard(client.events.lock);
    EXPECT_EQ(client.events.packetCount, packetsBefore);
  }
}

// The gateway's ESP opened where it lies, in one batch with what must be
// dropped between: each good datagram's packet is found inside its own
// bytes, in order; a datagram that fails its check leaves the replay
// window where it was (the same datagram intact opens later in the batch),
// one opened already is refused, and neither IKE nor a keepalive yields a
// packet.
TEST_F(EngineGatewayTest, OpenDatagramsOpensEspWhereItLies) {
  auto gateway = makeGateway();
  EngineUnderTest client(*gateway, TestGateway::kClientAddress);
  const auto& user = gateway->options().users.front();
  ASSERT_TRUE(client.start(*gateway, user.name, user.password));
  ASSERT_TRUE(client.events.waitFor(20s, [&] { return client.events.configuredCount > 0; }));
  std::string address;
  std::size_t heldFrom;
  {
    std::lock_guard<std::mutex> guard(client.events.lock);
    address = *client.events.address;
    // From here on, the gateway's ESP is only recorded and never opened by the engine, so the test
    // holds datagrams the replay window has not yet seen; heldFrom marks the first of them.
    client.events.holdEsp = true;
    heldFrom = client.events.datagramsReceived.size();
  }
  const std::uint16_t ids[] = {0x4e01, 0x4e02, 0x4e03, 0x4e04};
  std::vector<std::vector<std::uint8_t>> esp;
  // One query per id; each time, the next datagram received is taken as its answer, in the order
  // they arrived.
  for (std::uint16_t id : ids) {
    const auto query = testing::packets::udp4(address, 40000, "203.0.113.53", 53, testing::packets::dnsQuery(id, "open.kelvora.example"));
    client.onQueue([&] { client.engine().writePacket(query); });
    ASSERT_TRUE(client.events.waitFor(10s, [&] { return client.events.datagramsReceived.size() > heldFrom; }));
    std::lock_guard<std::mutex> guard(client.events.lock);
    esp.push_back(client.events.datagramsReceived[heldFrom++]);
  }
  // Returns a changed copy; the held datagram itself stays intact for later cases.
  auto changed = [&](std::size_t which, auto change) {
    auto datagram = esp[which];
    change(datagram);
    return datagram;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> datagram;
    std::optional<std::uint16_t> answer;  // the DNS answer it must carry
    bool dropped;                         // counted as ESP not delivered
  };
  // Four drops are expected: the broken copy, the repeat of esp[0], the unknown SPI and the 7-byte
  // datagram. IKE behind its marker and the one-byte keepalive are not ESP and are not counted.
  // Three open: esp[0], esp[3], and last esp[1], which the window still accepts after esp[3] and
  // after its broken copy.
  const std::vector<Case> cases = {
      {"intact", esp[0], ids[0], false},
      {"integrity check broken", changed(1, [](auto& d) { d.back() ^= 0x01; }), std::nullopt, true},
      {"IKE", {0, 0, 0, 0, 0x11, 0x22}, std::nullopt, false},
      {"keepalive", {0xff}, std::nullopt, false},
      {"opened before", esp[0], std::nullopt, true},
      {"unknown SPI", changed(2, [](auto& d) { d[0] ^= 0x80; }), std::nullopt, true},
      {"shorter than its header", changed(2, [](auto& d) { d.resize(7); }), std::nullopt, true},
      {"intact after drops", esp[3], ids[3], false},
      {"intact after its broken copy", esp[1], ids[1], false},
  };
  // memory owns the bytes; it is filled completely before any pointer into it is taken and is not
  // resized afterwards.
  std::vector<std::vector<std::uint8_t>> memory;
  std::vector<WritablePacket> datagrams;
  for (const auto& c : cases) memory.push_back(c.datagram);
  // Zero headroom and zero tailroom: there is no room around these datagrams.
  for (auto& bytes : memory) datagrams.push_back({bytes.data(), bytes.size(), 0, 0});
  kvr_data_path_counters_t before{}, after{};
  std::uint64_t packetsBefore;
  {
    std::lock_guard<std::mutex> guard(client.events.lock);
    packetsBefore = client.events.packetCount;
  }
  kvr_data_path_read(&before);
  const std::string local = client.transport().localAddress();
  // openDatagrams sets each entry's data and size to the packet found inside, or the size to zero
  // where nothing opens.
  client.onQueue([&] { client.engine().openDatagrams(datagrams, 4500, local); });
  kvr_data_path_read(&after);
  std::uint64_t dropped = 0, opened = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    dropped += c.dropped;
    if (!c.answer) {
      // Where nothing opens, the entry is left empty, whether the datagram was dropped or was not
      // ESP.
      EXPECT_EQ(datagrams[i].size, 0u);
      continue;
    }
    ++opened;
    ASSERT_GT(datagrams[i].size, 0u);
    // The packet must lie within the datagram's own bytes: it was opened in place, not copied out.
    EXPECT_GE(datagrams[i].data, memory[i].data());
    EXPECT_LE(datagrams[i].data + datagrams[i].size, memory[i].data() + memory[i].size());
    std::span<const std::uint8_t> packet(datagrams[i].data, datagrams[i].size);
    // These checks require an IPv4 header: version 4 in the top nibble, and a total length in
    // bytes 2 and 3 equal to the span's size, so no ESP trailer is left on the packet.
    EXPECT_EQ(packet[0] >> 4, 4);
    EXPECT_EQ(std::size_t{packet[2]} << 8 | packet[3], packet.size());
    EXPECT_EQ(testing::packets::dnsAnswer(packet, *c.answer), gateway->options().dnsAnswer);
  }
  // With these cases, dropped is 4 and opened is 3. An unchanged copies_in shows nothing was
  // copied, and an unchanged packetCount shows no packet went through the receivePacket block.
  EXPECT_EQ(after.dropped_in - before.dropped_in, dropped);
  EXPECT_EQ(after.packets_in - before.packets_in, opened);
  EXPECT_EQ(after.copies_in, before.copies_in);
  std::lock_guard<std::mutex> guard(client.events.lock);
  EXPECT_EQ(client.events.packetCount, packetsBefore);
}

TEST_F(EngineGatewayTest, OneEngineAtATime) {
  auto gateway = makeGateway();
  EngineUnderTest client(*gateway, TestGateway::kClientAddress);
  const auto& user = gateway->options().users.front();
  ASSERT_TRUE(client.start(*gateway, user.name, user.password));
  // Right after start, before the exchange completes, MOBIKE is not yet supported.
  EXPECT_FALSE(client.onQueue([&] { return client.engine().supportsMOBIKE(); }));
  ASSERT_TRUE(client.events.waitFor(20s, [&] { return client.events.configuredCount > 0; }));

  // A second engine with blocks that do nothing; it must not start while the first one runs.
  KVRIKEEngine second;
  second.sendDatagram = [](std::span<const std::uint8_t>, std::uint16_t) {};
  second.receivePacket = [](std::vector<std::uint8_t>) {};
  second.configured = [](std::string, std::vector<std::string>) {};
  second.failed = [](EngineFailure) {};
  EXPECT_FALSE(client.onQueue([&] {
    return second.startServer(gateway->serverName(), TestGateway::kGatewayAddress, TestGateway::kClientAddress, user.name,
                              user.password);
  }));
  // Starting the running engine a second time is refused too.
  EXPECT_FALSE(client.onQueue([&] { return client.engine().startServer(gateway->serverName(), TestGateway::kGatewayAddress,
                                                                       TestGateway::kClientAddress, user.name, user.password); }));
  client.onQueue([&] { second.stop(); });  // not the running engine: nothing happens
  EXPECT_FALSE(second.supportsMOBIKE());
  // Migration on an engine that is not running is refused.
  EXPECT_FALSE(client.onQueue([&] { return second.migrateToLocalAddress(TestGateway::kSecondClientAddress); }));
  // The first engine still carries traffic after all of this.
  EXPECT_EQ(client.resolve("203.0.113.53", 3), gateway->options().dnsAnswer);
}

// Packets the tunnel must not carry are dropped before encryption.
TEST_F(EngineGatewayTest, WritePacketEncryptsOnlyIpv4Packets) {
  auto gateway = makeGateway();
  EngineUnderTest client(*gateway, TestGateway::kClientAddress);
  const auto& user = gateway->options().users.front();
  ASSERT_TRUE(client.start(*gateway, user.name, user.password));
  ASSERT_TRUE(client.events.waitFor(20s, [&] { return client.events.configuredCount > 0; }));
  std::string address;
  {
    std::lock_guard<std::mutex> guard(client.events.lock);
    address = *client.events.address;
  }
  // A valid UDP packet with 8 bytes of payload; each bad case is derived from it or built from
  // scratch.
  const std::vector<std::uint8_t> payload(8, 0x11);
  const auto valid = testing::packets::udp4(address, 5000, "203.0.113.53", 9, payload);
  auto ipv6 = valid;
  // 0x60 sets the version nibble to 6.
  ipv6[0] = 0x60;
  // Nineteen bytes, one short of a minimal IPv4 header.
  const std::vector<std::uint8_t> tooShort(valid.begin(), valid.begin() + 19);
  // 65536 bytes starting with 0x45 look like IPv4 with a 20-byte header, but are one byte more
  // than the 16-bit total length can state.
  const std::vector<std::uint8_t> tooLong(65536, 0x45);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> packet;
    bool sent;
  } cases[] = {{"ipv6", ipv6, false},     {"19 bytes", tooShort, false}, {"65536 bytes", tooLong, false},
               {"empty", {}, false},       {"ipv4 udp", valid, true}};
  // Incremented before each query, so the first case waits for the answer with id 0x4b61 and every
  // case waits for its own.
  std::uint16_t id = 0x4b60;
  for (const auto& c : cases) {
    int before;
    {
      std::lock_guard<std::mutex> guard(client.events.lock);
      before = client.events.espSent;
    }
    client.onQueue([&] { client.engine().writePacket(c.packet); });
    // Encryption and sending keep the order of writes: once the answer to a
    // query written after the case has come back, the case's own packet
    // has left before it, or never will.
    ++id;
    const auto query = testing::packets::udp4(address, 40000, "203.0.113.53", 53,
                                              testing::packets::dnsQuery(id, "probe.kelvora.example"));
    client.onQueue([&] { client.engine().writePacket(query); });
    ASSERT_TRUE(client.events.waitFor(10s, [&] {
      for (const auto& p : client.events.packets) {
        if (testing::packets::dnsAnswer(p, id)) return true;
      }
      return false;
    })) << c.name;
    std::lock_guard<std::mutex> guard(client.events.lock);
    // espSent counts port-4500 datagrams that lack the marker and are longer than one byte. The
    // query always adds one, so a case that left adds two. Example: with espSent at 7 before the
    // ipv6 case, it must read 8 after.
    EXPECT_EQ(client.events.espSent - before, c.sent ? 2 : 1) << c.name;
  }
}

TEST_F(EngineGatewayTest, WritePacketsEncryptsABatchInOrderAndDropsWhatWritePacketDrops) {
  auto gateway = makeGateway();
  EngineUnderTest client(*gateway, TestGateway::kClientAddress);
  const auto& user = gateway->options().users.front();
  ASSERT_TRUE(client.start(*gateway, user.name, user.password));
  ASSERT_TRUE(client.events.waitFor(20s, [&] { return client.events.configuredCount > 0; }));
  std::string address;
  {
    std::lock_guard<std::mutex> guard(client.events.lock);
    address = *client.events.address;
  }
  auto query = [&](std::uint16_t id) {
    return testing::packets::udp4(address, 40000, "203.0.113.53", 53,
                                  testing::packets::dnsQuery(id, "batch.kelvora.example"));
  };
  auto ipv6 = query(0x4c00);
  ipv6[0] = 0x60;
  // Nineteen bytes of 0x45: too short for an IPv4 header.
  const std::vector<std::uint8_t> tooShort(19, 0x45);
  // One SA check-out serves the batch: the bad packets between the good
  // ones are dropped and the good ones still leave, each once, in order.
  const std::vector<std::vector<std::uint8_t>> batch{ipv6, query(0x4c01), tooShort, query(0x4c02), {}, query(0x4c03)};
  int before;
  {
    std::lock_guard<std::mutex> guard(client.events.lock);
    before = client.events.espSent;
  }
  // The views are built on the queue and point into batch, which outlives the call because onQueue
  // waits for it.
  client.onQueue([&] {
    std::vector<std::span<const std::uint8_t>> views(batch.begin(), batch.end());
    client.engine().writePackets(views);
  });
  // All three answers must arrive; if the test waited for only one, later ESP could still be
  // uncounted.
  ASSERT_TRUE(client.events.waitFor(10s, [&] {
    int answered = 0;
    for (std::uint16_t id : {0x4c01, 0x4c02, 0x4c03}) {
      for (const auto& p : client.events.packets) {
        if (testing::packets::dnsAnswer(p, id)) {
          ++answered;
          break;
        }
      }
    }
    return answered == 3;
  }));
  std::lock_guard<std::mutex> guard(client.events.lock);
  // Three good packets give three ESP datagrams; any bad packet that was encrypted would raise the
  // count.
  EXPECT_EQ(client.events.espSent - before, 3);
}

// Packets with room around them are sealed where they lie; those with too
// little room are sealed in a copy and left as they were; a packet that
// libipsec parses itself (bytes past its IP length) still leaves. All in
// order, each once, and what must not leave is dropped.
TEST_F(EngineGatewayTest, SealPacketsSealsInPlaceWhereTheRoomSuffices) {
  auto gateway = makeGateway();
  EngineUnderTest client(*gateway, TestGateway::kClientAddress);
  const auto& user = gateway->options().users.front();
  ASSERT_TRUE(client.start(*gateway, user.name, user.password));
  ASSERT_TRUE(client.events.waitFor(20s, [&] { return client.events.configuredCount > 0; }));
  std::string address;
  {
    std::lock_guard<std::mutex> guard(client.events.lock);
    address = *client.events.address;
  }
  auto query = [&](std::uint16_t id) {
    return testing::packets::udp4(address, 40000, "203.0.113.53", 53, testing::packets::dnsQuery(id, "seal.kelvora.example"));
  };
  // Four zero bytes appended past the IP total length.
  auto trailing = query(0x4d03);
  trailing.insert(trailing.end(), {0, 0, 0, 0});
  auto ipv6 = query(0x4d05);
  ipv6[0] = 0x60;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> packet;
    std::size_t headroom, tailroom;
    std::optional<std::uint16_t> answered;  // the query's id, when it must leave
    bool inPlace;
  } cases[] = {
      {"room", query(0x4d01), kESPHeadroom, kESPTailroom, 0x4d01, true},
      {"no room", query(0x4d02), 0, 0, 0x4d02, false},
      {"bytes past the IP length", trailing, kESPHeadroom, kESPTailroom, 0x4d03, false},
      {"too little tailroom", query(0x4d04), kESPHeadroom, 4, 0x4d04, false},
      {"ipv6", ipv6, kESPHeadroom, kESPTailroom, std::nullopt, false},
      {"room again", query(0x4d06), kESPHeadroom, kESPTailroom, 0x4d06, true},
  };
  std::vector<std::vector<std::uint8_t>> memory;
  std::vector<WritablePacket> packets;
  for (const auto& c : cases) {
    // Each buffer holds the packet with headroom before it and tailroom after it, padded with
    // 0xee; the packet sits at offset headroom.
    auto& bytes = memory.emplace_back(c.headroom + c.packet.size() + c.tailroom, 0xee);
    std::copy(c.packet.begin(), c.packet.end(), bytes.begin() + static_cast<std::ptrdiff_t>(c.headroom));
  }
  // Pointers are taken only once memory is complete; each entry points at its packet and states
  // the room around it.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    packets.push_back({memory[i].data() + cases[i].headroom, cases[i].packet.size(), cases[i].headroom, cases[i].tailroom});
  int before;
  {
    std::lock_guard<std::mutex> guard(client.events.lock);
    before = client.events.espSent;
  }
  client.onQueue([&] { client.engine().sealPackets(packets); });
  // The ipv6 case has no id and is skipped; the answer of every other case must arrive.
  ASSERT_TRUE(client.events.waitFor(10s, [&] {
    for (const auto& c : cases) {
      if (!c.answered) continue;
      bool found = false;
      for (const auto& p : client.events.packets) found = found || testing::packets::dnsAnswer(p, *c.answered);
      if (!found) return false;
    }
    return true;
  }));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // After the call, the bytes at each entry's data equal the plain packet unless it was sealed
    // in place, in which case sealing overwrote them.
    const bool untouched = std::equal(c.packet.begin(), c.packet.end(), packets[i].data);
    EXPECT_EQ(untouched, !c.inPlace) << c.name;
  }
  std::lock_guard<std::mutex> guard(client.events.lock);
  // Five of the six cases leave: all except ipv6.
  EXPECT_EQ(client.events.espSent - before, 5);
}

struct UnusableCase {
  const char* name;
  // Set as the gateway's local traffic selector.
  std::string trafficSelector;
  std::vector<std::string> dnsServers;
};

class UnusableConfiguration : public EngineGatewayTest, public ::testing::WithParamInterface<UnusableCase> {};

TEST_P(UnusableConfiguration, FailsInsteadOfConfigured) {
  GatewayOptions options;
  options.localTrafficSelector = GetParam().trafficSelector;
  options.dnsServers = GetParam().dnsServers;
  auto gateway = makeGateway(options);
  EngineUnderTest client(*gateway, TestGateway::kClientAddress);
  const auto& user = gateway->options().users.front();
  ASSERT_TRUE(client.start(*gateway, user.name, user.password));
  // Only a failure ends the wait; a configured engine would time out here.
  ASSERT_TRUE(client.events.waitFor(20s, [&] { return client.events.failedCount > 0; }));
  std::lock_guard<std::mutex> guard(client.events.lock);
  EXPECT_EQ(client.events.configuredCount, 0);
}

// Two cases: a selector of one /24 instead of all of IPv4, and a DNS list with IPv6 only. Each
// must make the engine fail.
INSTANTIATE_TEST_SUITE_P(Gateway, UnusableConfiguration,
                         ::testing::Values(UnusableCase{"NarrowRemoteSelector", "203.0.113.0/24", {"203.0.113.53"}},
                                           UnusableCase{"OnlyIpv6Dns", "0.0.0.0/0", {"2001:db8::53"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineGatewayTest, WrongPasswordFails) {
  auto gateway = makeGateway();
  EngineUnderTest client(*gateway, TestGateway::kClientAddress);
  // A known user with a wrong password.
  ASSERT_TRUE(client.start(*gateway, gateway->options().users.front().name, "not the password"));
  ASSERT_TRUE(client.events.waitFor(30s, [&] { return client.events.failedCount > 0; }));
  std::lock_guard<std::mutex> guard(client.events.lock);
  EXPECT_EQ(client.events.configuredCount, 0);
  // firstFailure keeps only the first reason, so a later failure cannot replace it.
  EXPECT_EQ(client.events.firstFailure, EngineFailure::authentication);
}

struct UntrustedCase {
  const char* name;
  bool otherHostName;  // certificate for another server
  bool otherAnchor;    // client trusts another CA only
};

class UntrustedGateway : public EngineGatewayTest, public ::testing::WithParamInterface<UntrustedCase> {};

TEST_P(UntrustedGateway, FailsWithoutAnsweringTheEapChallenge) {
  GatewayOptions options;
  if (GetParam().otherHostName) {
    // The certificate's host name is "2." followed by the VPN domain; the client still starts with
    // gateway->serverName().
    options.certificateHostName = std::string("2.") + KVR_VPN_DOMAIN;
  }
  auto gateway = makeGateway(options);
  // This has to follow makeGateway, which has just set the gateway's own CA as the anchor.
  if (GetParam().otherAnchor) {
    trust::setAnchorFile(gateway->otherCaFile());
  }
  EngineUnderTest client(*gateway, TestGateway::kClientAddress);
  const auto& user = gateway->options().users.front();
  ASSERT_TRUE(client.start(*gateway, user.name, user.password));
  ASSERT_TRUE(client.events.waitFor(20s, [&] { return client.events.failedCount > 0; }));
  // The stop waits for the library to finish the message in hand and to
  // send what it queued: a wrongly continuing exchange has shown itself.
  client.stop();
  std::lock_guard<std::mutex> guard(client.events.lock);
  EXPECT_EQ(client.events.configuredCount, 0);
  EXPECT_EQ(client.events.firstFailure, EngineFailure::certificate);
  // datagramsSent holds every datagram the engine sent, because keepTraffic is left at its
  // default.
  int firstAuth = 0;
  for (const auto& datagram : client.events.datagramsSent) {
    if (auto request = ikeRequest(datagram); request && request->exchange == kIkeAuth) {
      // The first IKE_AUTH request (message 1) carries the identity; any
      // later one would be an EAP response.
      EXPECT_EQ(request->messageId, 1u) << "an EAP response left the client";
      firstAuth += request->messageId == 1;
    }
  }
  // Without this check, a client that sent no IKE_AUTH request at all would pass.
  EXPECT_GT(firstAuth, 0);
}

INSTANTIATE_TEST_SUITE_P(Certificates, UntrustedGateway,
                         ::testing::Values(UntrustedCase{"OtherHostName", true, false},
                                           UntrustedCase{"UntrustedCa", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineGatewayTest, StopThenANewEngineConnectsAgainAndTheOldOneStaysSilent) {
  auto gateway = makeGateway();
  const auto& user = gateway->options().users.front();
  {
    // The scope ends the first engine: its destructor stops it, closes its flows and drains its
    // queue before the second engine starts from the same client address.
    EngineUnderTest first(*gateway, TestGateway::kClientAddress);
    ASSERT_TRUE(first.start(*gateway, user.name, user.password));
    ASSERT_TRUE(first.events.waitFor(20s, [&] { return first.events.configuredCount > 0; }));
    ASSERT_TRUE(first.resolve("203.0.113.53", 1));
    // The transport's receive count before the stop; a rise shows the gateway answered.
    const auto received = first.transport().received();
    first.stop();
    // A stopped engine no longer reports MOBIKE support.
    EXPECT_FALSE(first.engine().supportsMOBIKE());
    // The gateway still talks to the old flows: its answer to the farewell
    // DELETE arrives and goes to the stopped engine, where nothing may
    // reach the blocks.
    first.onQueue([&] { first.engine().writePacket(std::vector<std::uint8_t>(40, 0x45)); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls every 10 ms for up to 10 seconds.
    while (first.transport().received() == received && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_GT(first.transport().received(), received) << "the gateway never answered the DELETE";
    first.onQueue([] {});  // what arrived has been handed to the engine
    std::lock_guard<std::mutex> guard(first.events.lock);
    // Each block counts any call made while stopped, so zero means nothing reached the blocks
    // after the stop.
    EXPECT_EQ(first.events.callbacksAfterStop, 0);
  }
  EngineUnderTest second(*gateway, TestGateway::kClientAddress);
  ASSERT_TRUE(second.start(*gateway, user.name, user.password));
  ASSERT_TRUE(second.events.waitFor(20s, [&] { return second.events.configuredCount > 0; }));
  // A fresh engine connects to the same gateway and carries traffic.
  EXPECT_TRUE(second.resolve("203.0.113.53", 2));
}

TEST_F(EngineGatewayTest, MobikeMovesTheSameIkeSaToTheSecondAddress) {
  auto gateway = makeGateway();
  EngineUnderTest client(*gateway, TestGateway::kClientAddress);
  const auto& user = gateway->options().users.front();
  ASSERT_TRUE(client.start(*gateway, user.name, user.password));
  ASSERT_TRUE(client.events.waitFor(20s, [&] { return client.events.configuredCount > 0; }));
  ASSERT_TRUE(client.resolve("203.0.113.53", 10));
  // The gateway's own list of IKE SAs named kvr must show the first client address.
  const std::string before = gateway->swanctl({"--list-sas", "--ike", "kvr"});
  ASSERT_NE(before.find(TestGateway::kClientAddress), std::string::npos) << before;
  // The text from the first "#" up to the first ","; for a listing holding "kvr: #3, ..." it is
  // "#3", the SA's unique ID.
  const auto uniqueId = before.substr(before.find('#'), before.find(',') - before.find('#'));

  // The transport moves first, then the engine is told of the new address on its queue.
  client.transport().moveTo(TestGateway::kSecondClientAddress);
  ASSERT_TRUE(client.onQueue([&] { return client.engine().migrateToLocalAddress(TestGateway::kSecondClientAddress); }));

  // The gateway's answer to the address update is reported: it has moved.
  ASSERT_TRUE(client.events.waitFor(15s, [&] { return client.events.movedCount > 0; }));
  const std::string after = gateway->swanctl({"--list-sas", "--ike", "kvr"});
  // "@ " plus the second address and "[" finds the new client address in the listing; the unique
  // ID followed by "," shows it is the same IKE_SA and not a new one.
  ASSERT_NE(after.find(std::string("@ ") + TestGateway::kSecondClientAddress + "["), std::string::npos) << after;
  EXPECT_NE(after.find(uniqueId + ","), std::string::npos) << "a new IKE_SA: " << before << "\n" << after;
  // Traffic must resume from the new address; the longer timeout allows for the move.
  EXPECT_EQ(client.resolve("203.0.113.53", 11, 15s), gateway->options().dnsAnswer);
  std::lock_guard<std::mutex> guard(client.events.lock);
  // The move must not have been reported as a failure.
  EXPECT_EQ(client.events.failedCount, 0);
}

}  // namespace
}  // namespace kvr
