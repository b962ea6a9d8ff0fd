// The transparent app-proxy provider side of the system: the flows that the
// system hands to a provider (TCP and UDP, with their metadata and the source
// process's audit token), the proxy network settings, and the provider's
// start, stop and new-flow entries.
//
// There is no interception backend here: the system's side is an interface
// (ProxySystem) and the flows are interfaces, with test doubles in
// fake_app_proxy.h. Completions of flow operations run on threads of the
// system's choosing; a provider moves them onto its own queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/ne/provider.h"

namespace kvr::platform::proxy {

// An error handed to or from the system: a domain and a code.
struct Error {
  std::string domain;
  int code = 0;
  bool operator==(const Error&) const = default;
};
using OptionalError = std::optional<Error>;
using Completion = std::function<void(OptionalError)>;
using Bytes = std::vector<std::uint8_t>;

// A flow's endpoint: a host endpoint (host name or address text and port
// text, exactly as the system reports them), or another kind of endpoint.
struct FlowEndpoint {
  enum class Kind { host, other };
  Kind kind = Kind::host;
  std::string hostname;
  std::string port;
  bool operator==(const FlowEndpoint&) const = default;
};

// What the system knows about a flow's source.
struct FlowMetaData {
  // The source process's audit token (32 bytes), when the system has one.
  std::optional<Bytes> sourceAppAuditToken;
  // The signing identifier the system reports for the source; informative only.
  std::string sourceAppSigningIdentifier;
};

class AppProxyFlow {
 public:
  virtual ~AppProxyFlow() = default;
  virtual const FlowMetaData& metaData() const = 0;
  // Opens the flow for relaying; completion with nothing on success.
  virtual void open(std::optional<FlowEndpoint> localEndpoint, Completion completion) = 0;
  // Ends the application's reading side (what the provider writes) / writing
  // side (what the provider reads), with an optional error for the application.
  virtual void closeReadWithError(OptionalError error) = 0;
  virtual void closeWriteWithError(OptionalError error) = 0;
};

class AppProxyTCPFlow : public AppProxyFlow {
 public:
  using ReadCompletion = std::function<void(std::optional<Bytes> data, OptionalError error)>;
  // Where the application connects to.
  virtual FlowEndpoint remoteEndpoint() const = 0;
  // Reads what the application sent; empty data: the application finished sending.
  virtual void readData(ReadCompletion completion) = 0;
  // Writes data to the application.
  virtual void writeData(Bytes data, Completion completion) = 0;

  // Whether the system can move the flow's bytes to and from a connected
  // TCP socket itself (spliceWith), without the provider reading and writing.
  virtual bool canSplice() const { return false; }
  // Takes over socket (connected TCP, to the flow's destination) and moves the
  // bytes between it and the application both ways, without copying them
  // through the provider: the application's end of stream ends the socket's
  // sending side, the remote's data keeps flowing until the remote finishes.
  // ended runs once (any thread): with nothing when the remote has finished
  // and its last data was written to the application, with an error when
  // either side failed. Closing the flow ends the splice and closes socket;
  // after that ended may not run. Only when canSplice(); before any read or
  // write of the flow.
  virtual void spliceWith(int socket, Completion ended) {
    (void)socket;
    if (ended) ended(Error{"kvr.proxy.flow", 95 /* EOPNOTSUPP */});
  }
  // When bytes last moved through the splice (the epoch before any did).
  virtual std::chrono::steady_clock::time_point lastSpliced() const { return {}; }
};

class AppProxyUDPFlow : public AppProxyFlow {
 public:
  using ReadCompletion = std::function<void(std::optional<std::vector<Bytes>> datagrams,
                                            std::optional<std::vector<FlowEndpoint>> remoteEndpoints, OptionalError error)>;
  // Reads a batch of datagrams with their destinations; an empty batch: the
  // flow has ended.
  virtual void readDatagrams(ReadCompletion completion) = 0;
  // Writes datagrams to the application, each sent by the endpoint at its index.
  virtual void writeDatagrams(std::vector<Bytes> datagrams, std::vector<FlowEndpoint> sentBy, Completion completion) = 0;
};

// A rule of the flows the provider is offered.
struct NetworkRule {
  enum class Protocol { any, tcp, udp };
  enum class Direction { any, inbound, outbound };
  std::optional<std::string> remoteNetwork;  // nothing: every remote address
  int remotePrefix = 0;
  std::optional<std::string> localNetwork;  // nothing: every local address
  int localPrefix = 0;
  Protocol protocol = Protocol::any;
  Direction direction = Direction::any;
  bool operator==(const NetworkRule&) const = default;
};

struct TransparentProxyNetworkSettings {
  std::string tunnelRemoteAddress;
  std::vector<NetworkRule> includedNetworkRules;
  std::vector<NetworkRule> excludedNetworkRules;
  bool operator==(const TransparentProxyNetworkSettings&) const = default;
};

// What a provider asks of the system.
class ProxySystem {
 public:
  virtual ~ProxySystem() = default;
  // The configuration of the profile that started the provider (a
  // TunnelProviderProtocol for a profile of ours), or none. The same type as
  // a packet tunnel's (platform/ne/provider.h).
  virtual std::shared_ptr<const ProtocolConfiguration> protocolConfiguration() const = 0;
  // Applies the proxy's network settings; completion (any thread) with the
  // system's error, or nothing when they were applied.
  virtual void setTunnelNetworkSettings(TransparentProxyNetworkSettings settings, Completion completion) = 0;
};

// The provider's entries, which the system calls on threads of its own.
class TransparentProxyProvider {
 public:
  virtual ~TransparentProxyProvider() = default;
  // Completion exactly once: nothing when the proxy runs, an error otherwise.
  virtual void startProxy(const nlohmann::json& options, Completion completion) = 0;
  // True when the provider takes the flow over (relays or closes it).
  virtual bool handleNewFlow(std::shared_ptr<AppProxyFlow> flow) = 0;
  // Completion once, when the provider has stopped.
  virtual void stopProxy(int reason, std::function<void()> completion) = 0;
};

}  // namespace kvr::platform::proxy
