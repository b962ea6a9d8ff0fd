// Debian's charon as the system IKEv2 service of a test gateway's client
// namespace: its own configuration folder, vici socket and log, the test CA
// as its trust, kernel-libipsec for ESP. See client_charon.sh.
#pragma once

#include <string>
#include <vector>

#include "tests/support/gateway/test_gateway.h"

namespace kvr::testing {

class ClientCharon {
 public:
  // Starts charon in the gateway's client namespace, trusting caFile
  // (default: the gateway's CA). Throws std::runtime_error on failure.
  explicit ClientCharon(const TestGateway& gateway, std::string caFile = {});
  // Stops charon and removes its folder (kept with KVR_KEEP_GATEWAY=1).
  ~ClientCharon();
  ClientCharon(const ClientCharon&) = delete;
  ClientCharon& operator=(const ClientCharon&) = delete;

  // The vici URI of this charon.
  std::string viciUri() const { return "unix://" + dir_ + "/charon.vici"; }
  // The file its resolve plugin writes the DNS servers to.
  std::string resolvFile() const { return dir_ + "/resolv.conf"; }
  std::string logFile() const { return dir_ + "/charon.log"; }
  // Ends charon at once (SIGKILL), as a crash would: no SA is deleted.
  void crash() const;
  // Runs swanctl against this charon; its output.
  std::string swanctl(const std::vector<std::string>& args) const;

 private:
  const TestGateway& gateway_;
  std::string dir_;
};

}  // namespace kvr::testing
