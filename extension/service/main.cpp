// KelvoraNetwork: the network-extension service. Keeps the VPN profiles of
// the members of the group "kelvora", runs their sessions and serves them
// on its socket until SIGINT or SIGTERM, which stop every session cleanly
// first. At start it removes what an earlier instance left behind.
//   KelvoraNetwork [--socket PATH] [--state FOLDER] [--daemon]
// Under systemd the socket may be handed over (socket activation).
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "extension/service/ike_session.h"
#include "extension/service/service.h"
#include "extension/service/tunnel_session.h"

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

// The listening socket systemd handed over, or -1.
int activatedSocket() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  if (!pid || !fds || std::strtol(pid, nullptr, 10) != getpid() || std::strtol(fds, nullptr, 10) < 1) return -1;
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  fcntl(3, F_SETFD, FD_CLOEXEC);
  return 3;
}

}  // namespace

int main(int argc, char** argv) {
  kvr::service::ServiceOptions options;
  options.core.stateFolder = "/var/lib/kelvora";
  bool daemonize = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--socket") == 0 && i + 1 < argc) {
      options.socketPath = argv[++i];
    } else if (std::strcmp(argv[i], "--state") == 0 && i + 1 < argc) {
      options.core.stateFolder = argv[++i];
    } else if (std::strcmp(argv[i], "--daemon") == 0) {
      daemonize = true;
    } else {
      return 2;
    }
  }
  if (daemonize && daemon(0, 0) != 0) return 1;
  umask(077);
  options.listenFd = activatedSocket();
  options.core.version = KVR_SERVICE_VERSION;
  kvr::service::TunnelSessionOptions tunnel;
  tunnel.tunnel.applyDNS = applyDNS;
  options.core.factories[kvr::nevpn::ProfileKind::packetTunnel] = kvr::service::tunnelSessionFactory(tunnel);
  options.core.factories[kvr::nevpn::ProfileKind::ikev2] = kvr::service::ikeSessionFactory({});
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
