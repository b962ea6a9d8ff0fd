// What the packet-tunnel provider needs of an IKEv2 engine. The real one is
// KVRIKEEngine (extension/engine); tests give the provider a fake. The four
// callbacks run on the engine's threads, the methods are called from the
// provider's work queue; sealPackets and writePacket from the packet flow's
// thread too, never at once with each other or with stop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "extension/engine/engine_failure.h"
#include "extension/engine/writable_packet.h"

namespace kvr {

class TunnelEngine {
 public:
  virtual ~TunnelEngine() = default;

  std::function<void(std::span<const std::uint8_t> datagram, std::uint16_t port)> sendDatagram;
  std::function<void(std::vector<std::uint8_t> packet)> receivePacket;
  std::function<void(std::string virtualAddress, std::vector<std::string> dnsServers)> configured;
  // The negotiation or the connection failed, and why (the first report
  // names the cause best).
  std::function<void(EngineFailure failure)> failed;
  // Optional: a MOBIKE move was answered by the gateway.
  std::function<void()> moved;

  // True when the IKE_SA initiation was accepted.
  virtual bool startServer(std::string_view server, std::string_view address, std::string_view localAddress,
                           std::string_view username, std::string_view password) = 0;
  // True when the move to the new local address was queued.
  virtual bool migrateToLocalAddress(std::string_view localAddress) = 0;
  virtual void receiveDatagram(std::span<const std::uint8_t> datagram, std::uint16_t port, std::string_view localAddress) = 0;
  virtual void writePacket(std::span<const std::uint8_t> packet) = 0;
  // Datagrams in writable memory, in order: on return each one's data and
  // size are the packet opened from it where it lay, or its size is 0. By
  // default every datagram goes to receiveDatagram and its packets come
  // through receivePacket; an engine may open ESP where it lies.
  virtual void openDatagrams(std::span<WritablePacket> datagrams, std::uint16_t port, std::string_view localAddress) {
    for (auto& datagram : datagrams) {
      receiveDatagram({datagram.data, datagram.size}, port, localAddress);
      datagram.size = 0;
    }
  }
  // Packets in writable memory with room around them, in order: by default
  // each goes to writePacket; an engine may seal each where it lies.
  virtual void sealPackets(std::span<WritablePacket> packets) {
    for (const auto& packet : packets) writePacket({packet.data, packet.size});
  }
  virtual void stop() = 0;
};

using EngineFactory = std::function<std::shared_ptr<TunnelEngine>()>;

// A new KVRIKEEngine behind the interface.
std::shared_ptr<TunnelEngine> makeIKEEngine();

}  // namespace kvr
