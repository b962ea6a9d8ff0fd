// kelvora-network-driver: a small driver for KelvoraNetwork's socket, for
// tests and by hand. The password is read from the first line of standard
// input (never from the command line); then one session is started and its
// status printed on each change; a line "stop" (or the end of standard
// input) stops it.
//   kelvora-network-driver [--socket PATH] --server NAME --user NAME [--china]
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "extension/service/service.h"

int main(int argc, char** argv) {
  std::string socket = kvr::service::kDefaultSocketPath, server, user;
  bool china = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--socket" && i + 1 < argc) socket = argv[++i];
    else if (arg == "--server" && i + 1 < argc) server = argv[++i];
    else if (arg == "--user" && i + 1 < argc) user = argv[++i];
    else if (arg == "--china") china = true;
    else return 2;
  }
  std::string password;
  if (!std::getline(std::cin, password)) return 2;
  kvr::service::ServiceClient client(socket);
  if (!client.connected()) return 3;
  nlohmann::json start = {{"op", "startTunnel"},
                          {"profile", {{"serverAddress", server}, {"username", user},
                                       {"providerConfiguration", {{"schema", 1}, {"chinaBypass", china}}}}},
                          {"options", {{"password", password}}}};
  kvr::platform::wipe(password);
  auto answer = client.call(std::move(start));
  if (!answer || !answer->value("ok", false)) return 3;
  std::string last;
  bool stopping = false;
  for (;;) {
    auto status = client.call({{"op", "status"}});
    if (!status) return 3;
    auto text = status->dump();
    if (text != last) {
      std::cout << text << std::endl;
      last = text;
    }
    if (status->value("status", "") == "disconnected") return stopping ? 0 : 1;
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (!stopping && poll(&input, 1, 250) > 0) {
      std::string line;
      if (!std::getline(std::cin, line) || line == "stop") {
        stopping = true;
        client.call({{"op", "stopTunnel"}});
      }
    }
  }
}
