/*
 * Brings up a whole local service for the road tests and takes it down again. The constructor
 * builds in a fixed order: catalog servers, test gateway, client charon, TLS PKI, the client
 * namespace's /etc files, the HTTPS API bound inside that namespace, and finally the network
 * service started through `ip netns exec`, waited on until it answers "hello". If any step throws,
 * takeDown runs on the partly built state, and the destructor calls it too. takeDown undoes the
 * steps in reverse: service, HTTPS, charon, gateway, then files.
 */
#include "tests/road/road_standin.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <kelvora/build_settings.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "extension/service/service.h"
#include "tests/support/shell/shell.h"

// posix_spawnp below hands this process's own environment to `ip` and so to the service.
extern char** environ;

namespace kvr::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The catalog's servers: the gateway under each of its names, so the
// automatic choice asks the service which one to take and every one of them
// connects.
std::vector<RoadServer> catalogServers() {
  // Two servers, numbered 1 and 2, with hostnames "1.<domain>" and "2.<domain>". The constructor
  // gives the first hostname to the gateway as its serverName.
  const std::string domain = KVR_VPN_DOMAIN;
  return {{1, "서버 1", "1." + domain}, {2, "서버 2", "2." + domain}};
}

// Builds the JSON by hand. For two servers it gives {"version":1,"servers":[{...},{...}]}. An
// empty list gives "servers":[] and never calls front().
QByteArray catalog(const std::vector<RoadServer>& servers) {
  QByteArray text = "{\"version\":1,\"servers\":[";
  for (const auto& server : servers) {
    // Compares addresses rather than values, so the comma goes before every entry except the
    // first, even when two entries are equal.
    if (&server != &servers.front()) text += ",";
    text += "{\"number\":" + QByteArray::number(server.number) + ",\"name\":\"" +
            QByteArray::fromStdString(server.name) + "\",\"hostname\":\"" + QByteArray::fromStdString(server.hostname) +
            "\"}";
  }
  return text + "]}";
}

// Runs what on the calling thread inside the named network namespace.
template <typename What>
void inNamespace(const std::string& name, What what) {
  // Saves a handle to the calling thread's own namespace so it can come back. setns changes only
  // the calling thread, which is why thread-self is used.
  const int own = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int other = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (own < 0 || other < 0 || setns(other, CLONE_NEWNET) != 0) {
    if (own >= 0) close(own);
    if (other >= 0) close(other);
    throw std::runtime_error("cannot enter the network namespace " + name);
  }
  close(other);
  what();
  const bool back = setns(own, CLONE_NEWNET) == 0;
  close(own);
  if (!back) std::abort();  // a thread left in the test's namespace must not go on
}

}  // namespace

RoadStandIn::RoadStandIn(RoadOptions options) : options_(std::move(options)) {
  try {
    fs::create_directories(options_.folder);
    servers_ = catalogServers();
    GatewayOptions gatewayOptions;
    gatewayOptions.users = {{options_.username, options_.password}};
    gatewayOptions.serverName = servers_.front().hostname;
    // Every hostname after the first is given to the gateway as one of its other names.
    for (std::size_t i = 1; i < servers_.size(); ++i) gatewayOptions.moreServerNames.push_back(servers_[i].hostname);
    gateway_ = std::make_unique<TestGateway>(gatewayOptions);
    charon_ = std::make_unique<ClientCharon>(*gateway_);
    pki_ = makeTlsTestPki({QStringLiteral(KVR_WEB_HOST)}, {QStringLiteral("127.0.0.1")});
    writeNamespaceFiles();
    startHttps();
    startService();
  } catch (...) {
    // Safe on partial state: resetting an empty unique_ptr does nothing, a service_ of -1 is
    // skipped, and empty folder strings are skipped.
    takeDown();
    throw;
  }
}

RoadStandIn::~RoadStandIn() { takeDown(); }

void RoadStandIn::writeNamespaceFiles() {
  // The client charon wrote the hosts file with the gateway's first name;
  // its other names lead there too, and the web host is the client
  // namespace's loopback.
  etcFolder_ = "/etc/netns/" + clientNamespace();
  {
    // Opened in append mode so the line the charon already wrote for the gateway's first name
    // stays.
    std::ofstream hosts(etcFolder_ + "/hosts", std::ios::app);
    for (const auto& name : gateway_->options().moreServerNames) hosts << TestGateway::kGatewayAddress << " " << name << "\n";
    hosts << "127.0.0.1 " << KVR_WEB_HOST << "\n";
  }
  // No resolver of the machine: names come from the hosts file alone.
  std::ofstream(etcFolder_ + "/resolv.conf") << "nameserver 127.0.0.1\n";
  // The namespace's trust store: the gateway's CA and the web host's CA,
  // nothing else (ip netns exec puts this folder over /etc/ssl).
  const fs::path ssl = fs::path(etcFolder_) / "ssl";
  fs::create_directories(ssl / "certs");
  if (fs::exists("/etc/ssl/openssl.cnf")) fs::copy_file("/etc/ssl/openssl.cnf", ssl / "openssl.cnf");
  fs::copy_file(gateway_->caFile(), ssl / "certs" / "kelvora-gateway-ca.pem");
  std::ofstream(ssl / "certs" / "kelvora-web-ca.pem") << pki_.ca.toPem().toStdString();
  {
    std::ofstream bundle(ssl / "certs" / "ca-certificates.crt");
    std::ifstream gatewayCa(gateway_->caFile());
    // The bundle is the gateway CA file followed by the web CA's PEM, so a client reading only
    // ca-certificates.crt trusts both.
    bundle << gatewayCa.rdbuf() << pki_.ca.toPem().toStdString();
  }
  // `openssl rehash` adds the hash-named links that OpenSSL's directory lookup needs; its output
  // is discarded.
  shellOutput("openssl rehash " + (ssl / "certs").string() + " >/dev/null 2>&1");
}

void RoadStandIn::startHttps() {
  // The server is created inside the client namespace, so its listening socket stays bound to that
  // namespace's loopback after the thread switches back.
  inNamespace(clientNamespace(), [this] {
    https_ = std::make_unique<TestHttpsServer>(
        pki_,
        [this](const QByteArray& head) {
          // Only the request line is matched. "GET /api/v1/vpn/auto-select/?x=1 HTTP/1.1" takes
          // the choice branch, which always picks server 1. A catalog request with a query string
          // misses the trailing-space prefix and gets 404.
          const QByteArray line = head.left(head.indexOf("\r\n"));
          if (line.startsWith("GET /api/v1/vpn/servers/ ")) {
            ++catalogRequests_;
            return Answer{plainAnswer(200, catalog(servers_))};
          }
          if (line.startsWith("GET /api/v1/vpn/auto-select/?")) {
            ++choiceRequests_;
            return Answer{plainAnswer(200, "{\"version\":1,\"number\":1}")};
          }
          return Answer{plainAnswer(404, "{}")};
        },
        443);
  });
  // A port other than 443 throws, so the constructor's catch tears everything down.
  if (https_->port() != 443) throw std::runtime_error("the HTTPS API cannot listen on port 443");
}

void RoadStandIn::startService() {
  std::vector<std::string> args{"ip",
                                "netns",
                                "exec",
                                clientNamespace(),
                                options_.serviceProgram,
                                "--socket",
                                options_.socketPath,
                                "--state",
                                options_.folder + "/state",
                                "--vici",
                                charon_->viciUri(),
                                "--vici-helper",
                                options_.viciHelper};
  if (!options_.codesignAnchors.empty()) {
    args.push_back("--codesign-anchors");
    args.push_back(options_.codesignAnchors);
  }
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // service_ is set to -1 on failure so stopService skips it during takeDown.
  if (posix_spawnp(&service_, "ip", nullptr, nullptr, argv.data(), environ) != 0) {
    service_ = -1;
    throw std::runtime_error("cannot start the network service");
  }
  // Polls up to 1000 times with 10 ms pauses, about ten seconds in all, and returns on the first
  // successful hello. The non-blocking waitpid catches a service that exits early.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    service::ServiceClient client(options_.socketPath);
    if (client.connected() && client.call({{"op", "hello"}})) return;
    if (waitpid(service_, nullptr, WNOHANG) == service_) {
      service_ = -1;
      throw std::runtime_error("the network service ended at its start");
    }
    std::this_thread::sleep_for(10ms);
  }
  throw std::runtime_error("the network service never answered");
}

void RoadStandIn::stopService() {
  // Checking for values up to 0 keeps kill away from pid 0 and -1, which would signal the whole
  // process group or every process.
  if (service_ <= 0) return;
  kill(service_, SIGTERM);
  // Retries waitpid when a signal interrupts it, so the child is always reaped.
  while (waitpid(service_, nullptr, 0) < 0 && errno == EINTR) {
  }
  service_ = -1;
}

void RoadStandIn::takeDown() {
  // The service, which was given the charon's vici URI, is stopped before the charon is reset.
  stopService();
  https_.reset();
  // The client charon removes the namespace's /etc/netns folder.
  charon_.reset();
  gateway_.reset();
  // Both removals report errors through error_code, so takeDown cannot throw out of the
  // destructor.
  std::error_code ignored;
  if (!etcFolder_.empty()) fs::remove_all(etcFolder_, ignored);
  if (!options_.folder.empty()) fs::remove_all(options_.folder, ignored);
}

}  // namespace kvr::testing
