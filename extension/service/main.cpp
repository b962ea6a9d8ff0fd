// KelvoraNetwork: serves packet-tunnel sessions to the local driver until
// SIGINT or SIGTERM. The only argument is the socket's path
// ("--socket PATH"); profiles and passwords arrive on the socket alone.
#include <csignal>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "extension/service/service.h"

extern char** environ;

namespace {

// Hands the tunnel's DNS servers to systemd-resolved when the machine has it.
std::error_code applyDNS(const std::string& interfaceName, const kvr::platform::DNSSettings& dns) {
  const char* tool = "/usr/bin/resolvectl";
  if (access(tool, X_OK) != 0) return {};
  auto run = [&](std::vector<std::string> args) -> std::error_code {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (int error = posix_spawn(&pid, tool, nullptr, nullptr, argv.data(), environ)) return {error, std::system_category()};
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? std::error_code() : std::make_error_code(std::errc::io_error);
  };
  std::vector<std::string> servers{"resolvectl", "dns", interfaceName};
  servers.insert(servers.end(), dns.servers.begin(), dns.servers.end());
  if (auto error = run(servers)) return error;
  // An empty match domain routes every name through the tunnel's servers.
  return run({"resolvectl", "domain", interfaceName, "~."});
}

}  // namespace

int main(int argc, char** argv) {
  kvr::service::ServiceOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--socket") == 0 && i + 1 < argc) {
      options.socketPath = argv[++i];
    } else {
      return 2;
    }
  }
  options.tunnel.applyDNS = applyDNS;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  kvr::service::Service service(options);
  if (!service.listen()) return 1;
  std::thread waiter([&] {
    for (;;) {
      int signal = 0;
      if (sigwait(&signals, &signal) == 0 && signal != SIGPIPE) break;
    }
    service.stop();
  });
  service.run();
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  return 0;
}
