// A real IKEv2 gateway for tests (Debian's strongSwan 5.9 charon with
// kernel-libipsec, EAP-MSCHAPv2 users, an address pool and a dnsmasq DNS
// responder) in a network namespace of its own, joined by a veth pair to a
// client namespace, and UDP flows from that client namespace to it.
// See README.md in this folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kvr::testing {

struct GatewayUser {
  std::string name;
  std::string password;
};

struct GatewayOptions {
  // The gateway's host name; the certificate carries it as its only
  // subjectAltName unless certificateHostName says otherwise.
  std::string serverName;  // default: "1." + the VPN server domain
  std::string certificateHostName;  // default: serverName
  // More names the same gateway answers to, as further servers of one
  // catalog: the certificate carries them too, and an initiator that asks
  // for one of them (IDr) is answered under that name.
  std::vector<std::string> moreServerNames;
  std::vector<GatewayUser> users{{"alice", "correct horse battery"}};
  // INTERNAL_IP4_DNS attributes, in this order; dnsmasq answers on each.
  std::vector<std::string> dnsServers{"203.0.113.53"};
  // The A record dnsmasq answers for every name.
  std::string dnsAnswer = "203.0.113.80";
  std::string pool = "203.0.113.100-203.0.113.150";
  // The gateway's traffic selector.
  std::string localTrafficSelector = "0.0.0.0/0";
  bool mobike = true;
  // When the gateway sends its certificate: "always", or "ifasked" (only
  // after a certificate request, strongSwan's default).
  std::string sendCert = "always";
};

class TestGateway {
 public:
  static constexpr const char* kGatewayAddress = "198.51.100.1";
  static constexpr const char* kClientAddress = "198.51.100.2";
  static constexpr const char* kSecondClientAddress = "198.51.100.3";

  // Why a gateway cannot run on this machine (not root, no network
  // namespaces, no TUN, packages missing), or nothing when it can.
  static std::optional<std::string> unavailableReason();

  // Makes the namespaces, the CA and certificates, and starts charon and
  // dnsmasq. Throws std::runtime_error (with the gateway's output) on failure.
  explicit TestGateway(GatewayOptions options = {});
  // Stops everything and removes the namespaces and files.
  ~TestGateway();
  TestGateway(const TestGateway&) = delete;
  TestGateway& operator=(const TestGateway&) = delete;

  const GatewayOptions& options() const { return options_; }
  const std::string& serverName() const { return options_.serverName; }
  const std::string& clientNamespace() const { return clientNs_; }
  const std::string& gatewayNamespace() const { return gatewayNs_; }
  // PEM file of the CA that issued the gateway's certificate.
  std::string caFile() const { return dir_ + "/ca.pem"; }
  // Writes the files `ip netns exec` lays over /etc in the client namespace
  // (/etc/netns/<client namespace>/): hosts naming the gateway, and a
  // resolv.conf of the namespace's own, so that a service run there manages
  // that file and never the machine's. Returns the folder; the caller removes it.
  std::filesystem::path writeClientEtc() const;
  // PEM file of a CA that issued nothing here.
  std::string otherCaFile() const { return dir_ + "/other-ca.pem"; }
  // The gateway's log (IKE at level 2).
  std::string logFile() const { return dir_ + "/charon.log"; }
  const std::string& directory() const { return dir_; }

  // Runs swanctl against this gateway (e.g. {"--list-sas"}); its output.
  std::string swanctl(const std::vector<std::string>& args) const;
  // Runs a command inside the client namespace; its exit status.
  int runInClient(const std::vector<std::string>& argv) const;
  // A UDP socket created in the client namespace, bound to localAddress
  // (port 0) and connected to the gateway's port. -1 on failure.
  int openClientUdp(const std::string& localAddress, std::uint16_t gatewayPort) const;
  enum class Side { client, gateway };
  // A UDP socket created in one of the namespaces, bound to address:port
  // and, when remote is given, connected to it. -1 on failure.
  // True when a DNS query with this id, sent from the client namespace (from
  // localAddress) to the gateway side's DNS server, is answered within five tries.
  bool dnsAnswered(std::uint16_t id, const std::string& localAddress = "0.0.0.0");
  int openUdp(Side side, const std::string& address, std::uint16_t port, const std::string& remote = "",
              std::uint16_t remotePort = 0) const;

 private:
  GatewayOptions options_;
  std::string dir_;
  std::string gatewayNs_;
  std::string clientNs_;
  bool up_ = false;
};

// UDP flows from the client namespace to the gateway's ports 500 and 4500,
// as a packet-tunnel provider holds them: each flow is connected, from an
// ephemeral port of the local address. A thread delivers what arrives.
class ClientTransport {
 public:
  using Receive = std::function<void(std::vector<std::uint8_t> datagram, std::uint16_t port, std::string localAddress)>;

  ClientTransport(const TestGateway& gateway, std::string localAddress, Receive receive);
  ~ClientTransport();
  ClientTransport(const ClientTransport&) = delete;
  ClientTransport& operator=(const ClientTransport&) = delete;

  // Sends one datagram on the flow of the gateway's port; false when it
  // could not. Safe from any thread; never waits for the receive thread.
  bool send(std::span<const std::uint8_t> datagram, std::uint16_t port);
  // Replaces both flows with new ones from another local address.
  void moveTo(const std::string& localAddress);
  std::string localAddress() const;
  // Datagrams sent and received so far.
  std::uint64_t sent() const { return sent_.load(); }
  std::uint64_t received() const { return received_.load(); }

 private:
  void openFlows(const std::string& localAddress);
  void receiveLoop();

  const TestGateway& gateway_;
  Receive receive_;
  mutable std::mutex lock_;
  std::string local_;
  std::map<std::uint16_t, int> flows_;
  std::vector<int> retired_;
  int wake_ = -1;
  std::atomic<bool> running_{true};
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::uint64_t> received_{0};
  std::thread thread_;
};

// Writes a strongswan.conf for Debian's charon-cmd (its own kernel-libipsec
// tunnel, EAP, the plugins Debian's build loads, AES-NI included; its log on
// standard output) into the gateway's folder, for the benchmarks that set
// our tunnel next to it; returns its path.
std::string writeCharonCmdConfig(const TestGateway& gateway);

// IPv4/UDP/DNS helpers for traffic through the tunnel.
namespace packets {
// An IPv4 UDP packet with a valid header checksum (UDP checksum 0).
std::vector<std::uint8_t> udp4(const std::string& source, std::uint16_t sourcePort, const std::string& destination,
                               std::uint16_t destinationPort, std::span<const std::uint8_t> payload);
// A DNS query for an A record of name with the given id.
std::vector<std::uint8_t> dnsQuery(std::uint16_t id, const std::string& name);
// If packet is an IPv4 UDP DNS answer with that id: the first A record's
// dotted address ("" when it has none).
std::optional<std::string> dnsAnswer(std::span<const std::uint8_t> packet, std::uint16_t id);
}  // namespace packets

}  // namespace kvr::testing
