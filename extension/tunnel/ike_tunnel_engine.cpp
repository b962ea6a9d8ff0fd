/*
 * Adapts KVRIKEEngine to the TunnelEngine interface. Each call is passed straight to the engine,
 * except that startServer first copies the interface's callbacks into the engine, so the engine
 * reports datagrams, packets, configuration, failure and moves through whatever this object holds
 * at that moment.
 */
#include "extension/engine/ike_engine.h"
#include "extension/tunnel/tunnel_engine.h"

namespace kvr {
namespace {

// Hands the interface's callbacks to the engine when it starts.
class IKETunnelEngine final : public TunnelEngine {
 public:
  bool startServer(std::string_view server, std::string_view address, std::string_view localAddress,
                   std::string_view username, std::string_view password) override {
    // The callbacks are copied at each start, so ones set on this object afterwards reach the
    // engine only at the next startServer.
    engine_.sendDatagram = sendDatagram;
    engine_.receivePacket = receivePacket;
    engine_.configured = configured;
    engine_.failed = failed;
    engine_.moved = moved;
    return engine_.startServer(server, address, localAddress, username, password);
  }
  bool migrateToLocalAddress(std::string_view localAddress) override { return engine_.migrateToLocalAddress(localAddress); }
  void receiveDatagram(std::span<const std::uint8_t> datagram, std::uint16_t port, std::string_view localAddress) override {
    engine_.receiveDatagram(datagram, port, localAddress);
  }
  void writePacket(std::span<const std::uint8_t> packet) override { engine_.writePacket(packet); }
  void sealPackets(std::span<WritablePacket> packets) override { engine_.sealPackets(packets); }
  void openDatagrams(std::span<WritablePacket> datagrams, std::uint16_t port, std::string_view localAddress) override {
    engine_.openDatagrams(datagrams, port, localAddress);
  }
  void stop() override { engine_.stop(); }

 private:
  KVRIKEEngine engine_;
};

}  // namespace

// Each call makes a new, separate engine.
std::shared_ptr<TunnelEngine> makeIKEEngine() { return std::make_shared<IKETunnelEngine>(); }

}  // namespace kvr
