// The socket, kernel-net and kernel-ipsec pieces and the datagram frame
// path of receiveDatagram, with the engine's state set up by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "extension/engine/engine_core.h"
#include "tests/engine/pieces_probe.h"

namespace kvr {
namespace {

// Gateway and local addresses given to setup; frames and packets are checked against them.
constexpr const char* kGateway = "198.51.100.1";
constexpr const char* kLocal = "198.51.100.2";

// Each test gets freshly built engine state without libipsec, torn down afterwards.
class PiecesTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(kvr_probe_setup(kGateway, kLocal, false)); }
  void TearDown() override { kvr_probe_teardown(); }

  // 70000 bytes exceeds the largest accepted datagram (65535) plus the 6-byte header, so no frame
  // is cut; nothing pending yields an empty vector.
  std::vector<std::uint8_t> frame() {
    std::vector<std::uint8_t> buffer(70000);
    const long n = kvr_probe_read_frame(buffer.data(), buffer.size());
    buffer.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return buffer;
  }
  // The context defaults to the running engine's; passing another pointer acts as a different
  // engine.
  void receive(const std::vector<std::uint8_t>& datagram, std::uint16_t port, const char* local,
               const void* context = &kvr_probe_context) {
    kvr_engine_receive_datagram(context, datagram.data(), datagram.size(), port, local);
  }
};

// One row of the datagram table: framed is the expected outcome, and fill is the byte used for the
// content.
struct DatagramCase {
  const char* name;
  std::size_t size;
  std::uint16_t port;
  const char* local;
  bool stopping = false;
  bool otherEngine = false;
  bool framed;
  // IKE on port 4500 starts with four zero bytes; without them it is ESP,
  // which goes to libipsec and never through the frame path.
  bool marker = true;
  std::uint8_t fill = 0xAB;
};

// A size-byte datagram of fill bytes whose first min(4, size) bytes are zeroed when marker is set;
// size 1 with a marker gives one zero byte.
std::vector<std::uint8_t> contentOf(const DatagramCase& c) {
  std::vector<std::uint8_t> content(c.size, c.fill);
  if (c.marker) std::fill_n(content.begin(), std::min<std::size_t>(4, c.size), 0);
  return content;
}

class DatagramChecks : public PiecesTest, public testing::WithParamInterface<DatagramCase> {};

TEST_P(DatagramChecks, FramedOnlyWhenUsable) {
  const DatagramCase& c = GetParam();
  kvr_probe_set_stopping(c.stopping);
  // Static so its address stays valid and is never equal to &kvr_probe_context.
  static const int other = 0;
  receive(contentOf(c), c.port, c.local, c.otherEngine ? &other : &kvr_probe_context);
  const auto got = frame();
  if (!c.framed) {
    EXPECT_TRUE(got.empty());
    return;
  }
  // A frame is a 2-byte big-endian port, the 4-byte IPv4 local address, then the datagram
  // unchanged, so a 100-byte datagram yields 106 bytes.
  ASSERT_EQ(got.size(), c.size + 6);
  EXPECT_EQ(got[0] << 8 | got[1], c.port);
  char address[16];
  snprintf(address, sizeof(address), "%u.%u.%u.%u", got[2], got[3], got[4], got[5]);
  EXPECT_STREQ(address, c.local);
  EXPECT_EQ(std::vector<std::uint8_t>(got.begin() + 6, got.end()), contentOf(c));
}

INSTANTIATE_TEST_SUITE_P(
    Table, DatagramChecks,
    testing::Values(DatagramCase{"IKEOn4500", 100, 4500, kLocal, false, false, true},
                    DatagramCase{"KeepaliveOn4500", 1, 4500, kLocal, false, false, true, false, 0xff},
                    DatagramCase{"ESPOn4500", 100, 4500, kLocal, false, false, false, false},
                    DatagramCase{"ShortESPOn4500", 1, 4500, kLocal, false, false, false, false},
                    DatagramCase{"UnmarkedOn500", 100, 500, kLocal, false, false, true, false},
                    DatagramCase{"LargestOn500", 65535, 500, kLocal, false, false, true},
                    DatagramCase{"OtherLocalAddressKept", 100, 4500, "198.51.100.3", false, false, true},
                    DatagramCase{"Empty", 0, 4500, kLocal, false, false, false},
                    DatagramCase{"TooLarge", 65536, 4500, kLocal, false, false, false},
                    DatagramCase{"Port53", 100, 53, kLocal, false, false, false},
                    DatagramCase{"Port0", 100, 0, kLocal, false, false, false},
                    DatagramCase{"LocalHostName", 100, 4500, "localhost", false, false, false},
                    DatagramCase{"LocalIPv6", 100, 4500, "2001:db8::2", false, false, false},
                    DatagramCase{"Stopping", 100, 4500, kLocal, true, false, false},
                    DatagramCase{"NotTheRunningEngine", 100, 4500, kLocal, false, true, false}),
    [](const testing::TestParamInfo<DatagramCase>& info) { return std::string(info.param.name); });

TEST_F(PiecesTest, SocketTurnsAFrameIntoAPacketFromTheGatewayPort) {
  // A five-byte datagram carrying the four-byte marker.
  receive({0, 0, 0, 0, 0x42}, 4500, kLocal);
  char source[64], destination[64];
  std::uint8_t data[16];
  std::size_t len = sizeof(data);
  ASSERT_EQ(kvr_probe_socket_receive(source, destination, sizeof(source), data, &len), kvr_probe_status_success());
  // The source is the gateway with the datagram's port; the destination is the frame's local
  // address with the same port.
  EXPECT_STREQ(source, "198.51.100.1[4500]");
  EXPECT_STREQ(destination, "198.51.100.2[4500]");
  ASSERT_EQ(len, 5u);
  EXPECT_EQ(data[4], 0x42);

  // The address in the frame is taken as it is, also when it is not the
  // current local address.
  receive({1, 2, 3}, 500, "198.51.100.3");
  len = sizeof(data);
  ASSERT_EQ(kvr_probe_socket_receive(source, destination, sizeof(source), data, &len), kvr_probe_status_success());
  EXPECT_STREQ(source, "198.51.100.1[500]");
  EXPECT_STREQ(destination, "198.51.100.3[500]");
  EXPECT_EQ(len, 3u);
}

TEST_F(PiecesTest, SocketEndsItsReceiveJobWhenStopping) {
  // The frame is queued before stopping is set, so the receive ends with NOT_SUPPORTED although a
  // frame is pending.
  receive({0x42}, 500, kLocal);
  kvr_probe_set_stopping(true);
  char source[64], destination[64];
  std::uint8_t data[16];
  std::size_t len = sizeof(data);
  EXPECT_EQ(kvr_probe_socket_receive(source, destination, sizeof(source), data, &len), kvr_probe_status_not_supported());
}

TEST_F(PiecesTest, SocketSendsOnlyToTheGatewayPorts) {
  const std::uint8_t data[] = {0, 0, 0, 0, 9, 9};
  EXPECT_EQ(kvr_probe_socket_send(kGateway, 4500, data, sizeof(data)), kvr_probe_status_success());
  EXPECT_EQ(kvr_probe_socket_send(kGateway, 500, data, sizeof(data)), kvr_probe_status_success());
  // A wrong port or a host other than the gateway fails.
  EXPECT_EQ(kvr_probe_socket_send(kGateway, 4501, data, sizeof(data)), kvr_probe_status_failed());
  EXPECT_EQ(kvr_probe_socket_send("198.51.100.9", 4500, data, sizeof(data)), kvr_probe_status_failed());
  EXPECT_EQ(kvr_probe_socket_port(true), 4500);
  EXPECT_EQ(kvr_probe_socket_port(false), 500);
}

TEST_F(PiecesTest, KernelNetReportsTheOneLocalAddress) {
  char text[128];
  kvr_probe_net_source("203.0.113.1", text, sizeof(text));
  EXPECT_STREQ(text, kLocal);
  kvr_probe_net_source("2001:db8::1", text, sizeof(text));
  EXPECT_STREQ(text, "");

  // A name is written even when the answer is false.
  EXPECT_TRUE(kvr_probe_net_interface(kLocal, text, sizeof(text)));
  EXPECT_STREQ(text, "packet-tunnel");
  EXPECT_FALSE(kvr_probe_net_interface("2001:db8::1", text, sizeof(text)));
  EXPECT_STREQ(text, "packet-tunnel");

  // Virtual addresses were asked for; the local one is the only answer.
  kvr_probe_net_addresses(text, sizeof(text));
  EXPECT_STREQ(text, kLocal);
  kvr_probe_set_local("198.51.100.3");
  kvr_probe_net_addresses(text, sizeof(text));
  EXPECT_STREQ(text, "198.51.100.3");
  kvr_probe_net_source("203.0.113.1", text, sizeof(text));
  EXPECT_STREQ(text, "198.51.100.3");
  kvr_probe_set_local(nullptr);
  kvr_probe_net_addresses(text, sizeof(text));
  EXPECT_STREQ(text, "");
  kvr_probe_net_source("203.0.113.1", text, sizeof(text));
  EXPECT_STREQ(text, "");

  // Adding a route reports success.
  EXPECT_EQ(kvr_probe_net_add_route(), kvr_probe_status_success());
}

// Same setup as PiecesTest but with the openssl plugin and libipsec loaded.
class KernelIpsecTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(kvr_probe_setup(kGateway, kLocal, true)); }
  void TearDown() override { kvr_probe_teardown(); }
};

TEST_F(KernelIpsecTest, AcceptsOnlyUdpEncapsulatedSas) {
  EXPECT_EQ(kvr_probe_ipsec_features(), 0x25u);
  // An SA without UDP encapsulation is refused; the same SA with it is accepted.
  EXPECT_EQ(kvr_probe_ipsec_add_sa(false), kvr_probe_status_failed());
  EXPECT_EQ(kvr_probe_ipsec_add_sa(true), kvr_probe_status_success());
  // Turning encapsulation off on update is refused before anything is looked up.
  EXPECT_EQ(kvr_probe_ipsec_update_sa(false), kvr_probe_status_not_supported());
  // Forwarded to libipsec, which does not know that SA.
  const int forwarded = kvr_probe_ipsec_update_sa(true);
  EXPECT_NE(forwarded, kvr_probe_status_not_supported());
  EXPECT_NE(forwarded, kvr_probe_status_success());
}

}  // namespace
}  // namespace kvr
