// A local stand-in of the whole service for one machine: the real test
// gateway (strongSwan in network namespaces), Debian's charon as the client
// namespace's system IKEv2 service, the service's HTTPS API (server catalog
// and automatic choice) on the client namespace's loopback port 443 with a
// test CA, and the network service KelvoraNetwork running in the client
// namespace. Names and trust hold only inside the client namespace, through
// the files `ip netns exec` puts over /etc there (/etc/netns/<ns>/hosts,
// resolv.conf and ssl/); nothing of the machine's own resolver or trust
// store is touched. Everything is removed again by the destructor.
//
// The HTTPS API answers on the thread that made the stand-in: it needs a
// running Qt event loop there.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/client/test_https_server.h"
#include "tests/client/test_pki.h"
#include "tests/support/client_charon/client_charon.h"
#include "tests/support/gateway/test_gateway.h"

namespace kvr::testing {

struct RoadOptions {
  std::string username = "alice";
  std::string password = "road-test-password";
  std::string serviceProgram;  // KelvoraNetwork
  std::string viciHelper;      // the service's vici helper
  std::string codesignAnchors; // the service's code-signing anchor folder (empty: the build's)
  std::string socketPath;      // the service's socket (a path the host reaches)
  std::string folder;          // the service's state and the stand-in's files (created, removed at the end)
};

// A server of the stand-in's catalog; each is the gateway under a name of
// its own, resolvable in the client namespace.
struct RoadServer {
  int number = 0;
  std::string name;      // as the catalog lists it
  std::string hostname;  // as the catalog lists it
};

class RoadStandIn {
 public:
  // Brings everything up; throws std::runtime_error when a piece fails
  // (what was already up is taken down again).
  explicit RoadStandIn(RoadOptions options);
  ~RoadStandIn();
  RoadStandIn(const RoadStandIn&) = delete;
  RoadStandIn& operator=(const RoadStandIn&) = delete;

  // Why a stand-in cannot run here (not root, no namespaces or TUN, packages missing).
  static std::optional<std::string> unavailableReason() { return TestGateway::unavailableReason(); }

  TestGateway& gateway() { return *gateway_; }
  ClientCharon& charon() { return *charon_; }
  const std::string& clientNamespace() const { return gateway_->clientNamespace(); }
  const RoadOptions& options() const { return options_; }
  // The service's process (in the client namespace).
  pid_t servicePid() const { return service_; }
  // The servers the catalog lists, in its order.
  const std::vector<RoadServer>& servers() const { return servers_; }
  // Requests the HTTPS API answered: catalog and automatic choice.
  int catalogRequests() const { return catalogRequests_; }
  int choiceRequests() const { return choiceRequests_; }

  // Stops the network service (SIGTERM, waited for); the destructor does it too.
  void stopService();

 private:
  void writeNamespaceFiles();
  void startHttps();
  void startService();
  void takeDown();

  RoadOptions options_;
  std::vector<RoadServer> servers_;
  std::unique_ptr<TestGateway> gateway_;
  std::unique_ptr<ClientCharon> charon_;
  TlsTestPki pki_;
  std::unique_ptr<TestHttpsServer> https_;
  std::string etcFolder_;
  pid_t service_ = -1;
  int catalogRequests_ = 0;
  int choiceRequests_ = 0;
};

}  // namespace kvr::testing
