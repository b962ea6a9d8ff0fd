// One claimed application flow (TCP or UDP) relayed over connections bound to
// the physical interface, so that the application's traffic bypasses the
// tunnel. IPv4 destinations only.
//
// All of a relay's work runs on its queue (the provider's work queue): the
// connections are started there and every flow completion moves there first.
// The relay closes itself on any error, at the end of the exchange, or after
// 120 seconds without traffic; once closed, late completions do nothing.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/connection/connection.h"
#include "platform/dispatch/queue.h"
#include "platform/pathmonitor/path_monitor.h"
#include "platform/proxy/app_proxy.h"

namespace kvr {

class DirectRelay : public std::enable_shared_from_this<DirectRelay> {
 public:
  static constexpr auto kIdleTimeout = std::chrono::seconds(120);
  static constexpr std::size_t kMaxReceive = 65536;
  static constexpr std::size_t kMaxBatch = 64;
  static constexpr std::size_t kMaxDatagram = 65507;
  static constexpr std::size_t kMaxDestinations = 32;

  // The relay in its initial state; finished runs once, when it closes.
  static std::shared_ptr<DirectRelay> create(std::shared_ptr<platform::proxy::AppProxyFlow> flow,
                                             platform::NetworkInterface interface,
                                             std::shared_ptr<platform::SerialQueue> queue, std::function<void()> finished,
                                             std::shared_ptr<platform::ConnectionFactory> connections);

  // Arms the idle time-out and opens the flow. On the queue.
  void start();
  // Ends the relay: cancels the connections, closes the flow both ways without
  // an error and calls finished. A second call does nothing. On the queue.
  void close();
  bool isClosed() const { return closed_; }
  // Number of outgoing connections (for tests).
  std::size_t connectionCount() const { return connections_.size(); }

 private:
  DirectRelay(std::shared_ptr<platform::proxy::AppProxyFlow> flow, platform::NetworkInterface interface,
              std::shared_ptr<platform::SerialQueue> queue, std::function<void()> finished,
              std::shared_ptr<platform::ConnectionFactory> connections);

  using Bytes = platform::proxy::Bytes;
  using FlowEndpoint = platform::proxy::FlowEndpoint;

  void armIdle();
  void armIdle(platform::Duration delay);
  // The idle time has run out: closes the relay unless spliced bytes moved.
  void idleExpired();
  // Runs work on the queue with the relay held; an exception closes the relay.
  void onQueue(std::function<void(DirectRelay&)> work);
  void guarded(const std::function<void()>& work);
  void opened(platform::proxy::OptionalError error);
  // Closes the relay when the connection ends up waiting or failed; calls
  // ready (if any) when it is ready.
  void watchState(const std::shared_ptr<platform::Connection>& connection, std::function<void(DirectRelay&)> ready);
  std::shared_ptr<platform::Connection> makeConnection(const FlowEndpoint& endpoint, platform::TransportProtocol transport);

  // TCP
  void startTcp(const std::shared_ptr<platform::proxy::AppProxyTCPFlow>& flow);
  // Hands the bytes to the system (flow and connection spliced); false when
  // it cannot, and the relay moves them itself.
  bool spliceTcp();
  void readFromTcpFlow();
  void receiveFromTcpConnection();

  // UDP
  void readBatch();
  void sendDatagram(std::shared_ptr<std::vector<Bytes>> datagrams, std::shared_ptr<std::vector<FlowEndpoint>> endpoints,
                    std::size_t index);
  void receiveFromUdpConnection(std::shared_ptr<platform::Connection> connection, FlowEndpoint endpoint);

  const std::shared_ptr<platform::proxy::AppProxyFlow> flow_;
  const platform::NetworkInterface interface_;
  const std::shared_ptr<platform::SerialQueue> queue_;
  std::function<void()> finished_;
  const std::shared_ptr<platform::ConnectionFactory> factory_;
  std::map<std::string, std::shared_ptr<platform::Connection>> connections_;
  bool closed_ = false;
  std::shared_ptr<platform::WorkItem> idle_;
  bool tcpRelaying_ = false;
  bool spliced_ = false;
};

// The decimal port of a host endpoint: digits only, fits 16 bits, not 0.
std::optional<std::uint16_t> parsePort(const std::string& text);

}  // namespace kvr
