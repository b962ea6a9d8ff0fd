// The IKEv2 engine: a complete IKEv2 client with user-space ESP, running the
// strongSwan libraries inside this process for one connection at a time.
//
// The caller owns the network. It opens the UDP flows to the gateway, feeds
// every datagram it receives to receiveDatagram() and every IPv4 packet read
// from the tunnel interface to writePacket(); the engine answers through the
// four callbacks below. Calling order: create, set all four callbacks, call
// startServer(); while it runs, receiveDatagram()/writePacket(); on a change
// of local address, migrateToLocalAddress(); end with stop().
//
// At most one engine runs in the process at a time (the IKE library's state
// is process-wide); of two starts racing on two threads at most one wins. The methods are meant to be called from one thread (the
// provider's serial queue); the callbacks run on the library's own threads,
// concurrently with each other and with those calls.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "extension/engine/engine_failure.h"
#include "extension/engine/writable_packet.h"

namespace kvr {

class KVRIKEEngine {
 public:
  // One datagram for the gateway: the complete UDP payload (IKE messages on
  // port 4500 already carry their four-byte non-ESP marker) and the
  // gateway's port, 500 or 4500. Runs on the library's threads (its sender
  // for IKE, libipsec's outbound processor for ESP), possibly on two at
  // once; the bytes are only valid during the call. It may
  // also run while stop() is waiting for the library (the farewell DELETE),
  // so nothing on this path may wait for the thread that calls stop().
  std::function<void(std::span<const std::uint8_t> datagram, std::uint16_t port)> sendDatagram;
  // One decrypted IPv4 packet from the gateway (libipsec's inbound thread).
  std::function<void(std::vector<std::uint8_t> packet)> receivePacket;
  // The CHILD_SA is up: the virtual IPv4 address and the IPv4 DNS servers in
  // the order the gateway sent them (dotted texts).
  std::function<void(std::string virtualAddress, std::vector<std::string> dnsServers)> configured;
  // The negotiation or the established connection failed, and why. May run
  // several times for one connection (the first report names the cause
  // best), and after configured; the engine keeps running until stop().
  std::function<void(EngineFailure failure)> failed;
  // Optional: the gateway has taken the move that migrateToLocalAddress()
  // started, so its answers now go to the new local address (a packet sent
  // before may have been answered to the old one). Called when the gateway
  // answers the MOBIKE address update, and again whenever a CHILD_SA is
  // deleted (a gateway that cannot move its SAs replaces them after the
  // update, and sends on the old one until then). Runs on a library thread.
  std::function<void()> moved;

  KVRIKEEngine() = default;
  // Stops the engine if it is the running one.
  ~KVRIKEEngine();
  KVRIKEEngine(const KVRIKEEngine&) = delete;
  KVRIKEEngine& operator=(const KVRIKEEngine&) = delete;

  // Starts the connection to the gateway `address` (dotted IPv4) whose
  // certificate must be valid for host name `server`, from `localAddress`
  // (dotted IPv4), authenticating as `username` with EAP-MSCHAPv2. True when
  // the IKE_SA initiation was queued. False at once, changing nothing, when
  // an engine is running, a callback is unset, an address is not dotted IPv4
  // or the user name or password is empty or longer than 256 UTF-16 units;
  // false after a full stop() when the library could not be set up.
  // The engine keeps the password only inside the library's credential set,
  // which wipes it when the engine stops; the caller wipes its own copy.
  bool startServer(std::string_view server, std::string_view address, std::string_view localAddress,
                   std::string_view username, std::string_view password);
  // Whether the established IKE_SA negotiated MOBIKE (false unless running).
  bool supportsMOBIKE() const;
  // Moves the IKE_SA to a new local address (dotted IPv4) with a MOBIKE
  // address update. True when the move was queued; false when this engine
  // is not running, is stopping, MOBIKE was not negotiated or the address
  // is not dotted IPv4.
  bool migrateToLocalAddress(std::string_view localAddress);
  // One datagram received from the gateway's `port` (500 or 4500) on
  // `localAddress` (dotted IPv4). Never blocks; dropped when unusable or
  // when the library's queue is full.
  void receiveDatagram(std::span<const std::uint8_t> datagram, std::uint16_t port, std::string_view localAddress);
  // Datagrams from the same `port` and `localAddress`, in order, in
  // writable memory: the ESP among them (one check-out of their SA) is opened
  // where it lies, and on return each one's data and size are the IP
  // packet it carried (inside its bytes, which the opening overwrote), or
  // its size is 0: nothing to deliver (IKE, a drop). receivePacket is not
  // called for them.
  void openDatagrams(std::span<WritablePacket> datagrams, std::uint16_t port, std::string_view localAddress);
  // One IPv4 packet (20 to 65535 bytes) to encrypt and send; others are dropped.
  void writePacket(std::span<const std::uint8_t> packet);
  // Several packets, in order, as writePacket takes each; consecutive
  // packets for the same SA share one check-out of it.
  void writePackets(std::span<const std::span<const std::uint8_t>> packets);
  // The same for packets in writable memory: each is sealed into ESP where
  // it lies when its room suffices (kESPHeadroom, kESPTailroom), so that
  // the datagram given to sendDatagram lies within the packet's memory;
  // else it is sealed in a copy. The packets' bytes are overwritten.
  void sealPackets(std::span<WritablePacket> packets);
  // Stops the library and waits for its threads. No callback runs once it
  // returns. Does nothing unless this engine is the running one.
  void stop();
};

}  // namespace kvr
