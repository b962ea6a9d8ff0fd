// kelvora-network-driver: a small driver for KelvoraNetwork's socket, for
// tests and by hand. Saves (or reuses) the caller's packet-tunnel profile
// (or, with --ikev2, a profile for the system's IKEv2 client, charon),
// reads the password from the first line of standard input (never from the
// command line), starts the session and prints each status; a line "stop"
// (or the end of standard input) stops it. Exits 0 after a stop, 1 when
// the session ended by itself, 4 when the service closed the connection.
//   kelvora-network-driver [--socket PATH] --server NAME --user NAME [--china | --ikev2]
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <string>

#include "extension/service/service.h"
#include "platform/ne/provider.h"

int main(int argc, char** argv) {
  std::string socket = kvr::service::kDefaultSocketPath, server, user;
  bool china = false, ikev2 = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--socket" && i + 1 < argc) socket = argv[++i];
    else if (arg == "--server" && i + 1 < argc) server = argv[++i];
    else if (arg == "--user" && i + 1 < argc) user = argv[++i];
    else if (arg == "--china") china = true;
    else if (arg == "--ikev2") ikev2 = true;
    else return 2;
  }
  // Read byte by byte from the descriptor: no stdio buffer keeps a copy.
  std::string password;
  password.reserve(1024);
  for (char c; password.size() < 1024;) {
    ssize_t got = read(STDIN_FILENO, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || c == '\n') break;
    password.push_back(c);
  }
  if (password.empty()) return 2;
  kvr::service::ServiceClient client(socket);
  if (!client.connected()) return 3;
  kvr::nevpn::Profile profile;
  profile.enabled = true;
  if (ikev2) {
    profile.kind = kvr::nevpn::ProfileKind::ikev2;
    profile.localizedDescription = "Kelvora IKEv2";
    kvr::nevpn::IKEv2Protocol protocol;
    protocol.serverAddress = protocol.remoteIdentifier = server;
    protocol.useExtendedAuthentication = true;
    protocol.username = user;
    protocol.includeAllNetworks = true;
    profile.protocolConfiguration = protocol;
  } else {
    profile.kind = kvr::nevpn::ProfileKind::packetTunnel;
    profile.localizedDescription = "Kelvora Packet IKEv2";
    kvr::nevpn::TunnelProviderProtocol protocol;
    protocol.serverAddress = server;
    protocol.username = user;
    protocol.providerConfiguration = {{"schema", 1}, {"chinaBypass", china}};
    protocol.enforceRoutes = true;
    profile.protocolConfiguration = protocol;
  }
  auto saved = client.call({{"op", "save"}, {"profile", kvr::nevpn::profileToJson(profile)}});
  if (!saved || !saved->value("ok", false)) return 3;
  std::string identifier = (*saved)["profile"]["identifier"];
  if (!client.call({{"op", "subscribe"}})) return 3;
  // Built by assignment: an initializer list would leave copies behind.
  nlohmann::json start = {{"op", "start"}, {"identifier", identifier}};
  start["options"]["password"] = password;
  kvr::platform::wipe(password);
  auto answer = client.call(std::move(start));
  if (!answer || !answer->value("ok", false)) {
    if (answer) std::cout << answer->dump() << std::endl;
    return 3;
  }
  bool stopping = false;
  std::cout << "connecting" << std::endl;
  for (;;) {
    if (!client.connected()) {
      std::cout << "the service closed the connection" << std::endl;
      return 4;
    }
    if (auto push = client.nextPush(std::chrono::milliseconds(250))) {
      std::string status = push->value("status", "");
      std::cout << status << std::endl;
      if (status == "disconnected") {
        auto last = client.call({{"op", "status"}, {"identifier", identifier}});
        if (last) std::cout << last->dump() << std::endl;
        return stopping ? 0 : 1;
      }
    }
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (!stopping && poll(&input, 1, 0) > 0) {
      std::string line;
      if (!std::getline(std::cin, line) || line == "stop") {
        stopping = true;
        client.call({{"op", "stop"}, {"identifier", identifier}});
      }
    }
  }
}
