// KelvoraNetwork: the network-extension service. Keeps the VPN profiles of
// the members of the group "kelvora", runs their sessions and serves them
// on its socket until SIGINT or SIGTERM, which stop every session cleanly
// first. At start it removes what an earlier instance left behind.
//   KelvoraNetwork [--socket PATH] [--state FOLDER] [--daemon]
//                  [--vici URI] [--vici-helper PATH] [--codesign-anchors FOLDER]
// --vici names the system IKEv2 service's (charon's) vici socket (default:
// the distribution's); --vici-helper the vici helper program (default: the
// one installed with this program, found from this program's own folder);
// --codesign-anchors the folder of the code-signing anchors that identify
// applications (default: the build's anchor folder).
// Under systemd the socket may be handed over (socket activation).
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "extension/service/app_proxy_session.h"
#include "extension/service/ike_session.h"
#include "extension/service/login_watch.h"
#include "extension/service/peer_authority.h"
#include "extension/service/service.h"
#include "extension/service/tunnel_session.h"
#include "platform/ne/route_enforcement.h"
#include "platform/codesign/static_code.h"

namespace {

// The vici helper that cmake --install put beside this installed program's
// bundle, or nothing (the session then looks in its usual places).
std::string installedViciHelper() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  auto helper = (self.parent_path() / KVR_VICI_HELPER_FROM_SERVICE).lexically_normal();
  return access(helper.c_str(), X_OK) == 0 ? helper.string() : std::string();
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
  // Fixed thresholds end glibc's adaptive ones, which after the first free of
  // a large block (a batch of datagrams, an nftables batch) serve such blocks
  // from the arenas for good: with every freed block wiped, their pages stay
  // resident in whichever thread's arena had them, long after a tunnel's
  // stop. Blocks from 64 KiB up are mapped and given back on free; an arena
  // returns its free top above 128 KiB. Each tunnel brings new threads, and
  // each new thread its own arena up to eight per core, every one keeping
  // its scraps; four arenas bound that and still spare the data path's
  // threads from waiting on one lock.
  mallopt(M_MMAP_THRESHOLD, 64 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  mallopt(M_ARENA_MAX, 4);
  kvr::service::ServiceOptions options;
  options.core.stateFolder = "/var/lib/kelvora";
  bool daemonize = false;
  kvr::vici::SessionOptions vici;
  vici.helperPath = installedViciHelper();
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--socket") == 0 && i + 1 < argc) {
      options.socketPath = argv[++i];
    } else if (std::strcmp(argv[i], "--state") == 0 && i + 1 < argc) {
      options.core.stateFolder = argv[++i];
    } else if (std::strcmp(argv[i], "--daemon") == 0) {
      daemonize = true;
    } else if (std::strcmp(argv[i], "--vici") == 0 && i + 1 < argc) {
      vici.viciUri = argv[++i];
    } else if (std::strcmp(argv[i], "--vici-helper") == 0 && i + 1 < argc) {
      vici.helperPath = argv[++i];
    } else if (std::strcmp(argv[i], "--codesign-anchors") == 0 && i + 1 < argc) {
      kvr::platform::codesign::setAnchorDirectory(argv[++i]);
    } else {
      return 2;
    }
  }
  if (daemonize && daemon(0, 0) != 0) return 1;
  umask(077);
  options.listenFd = activatedSocket();
  options.core.version = KVR_SERVICE_VERSION;
  // An ended tunnel's packets, freed in the middle of an arena, stay
  // resident until trimmed: their pages go back once its backend is gone.
  options.core.backendsReleased = [] { malloc_trim(0); };
  // Users outside the group: polkit decides (the active local session may).
  options.authorize = [](const kvr::service::PeerProcess& peer) {
    kvr::service::PolkitOptions polkit;
    polkit.actionId = KVR_NETWORK_POLKIT_ACTION;
    return kvr::service::polkitAuthorizes(polkit, peer);
  };
  kvr::service::TunnelSessionOptions tunnel;
  // The tunnel's DNS servers through resolved, or a resolv.conf put back at the end.
  kvr::platform::SystemDNSOptions dns;
  dns.backupPath = (options.core.stateFolder / "resolv.conf.backup").string();
  tunnel.tunnel.systemDNS = dns;
  kvr::service::AppProxySessionOptions appProxy;
  // IPv6 is held outside IPsec while a system IKEv2 connection captures all of IPv4.
  const std::string ikeIPv6Block = "kelvora_system_ike";
  options.cleanUpLeftovers = [settings = tunnel.tunnel, intercept = appProxy.intercept, vici, ikeIPv6Block] {
    kvr::platform::proxy::removeAppProxyLeftovers(intercept);
    kvr::platform::removeTunnelLeftovers(settings);
    kvr::platform::removeEnforcement(ikeIPv6Block);
    kvr::vici::removeLeftovers(vici);
  };
  options.core.factories[kvr::nevpn::ProfileKind::packetTunnel] = kvr::service::tunnelSessionFactory(tunnel);
  options.core.factories[kvr::nevpn::ProfileKind::ikev2] = kvr::service::ikeSessionFactory(vici, ikeIPv6Block);
  options.core.factories[kvr::nevpn::ProfileKind::appProxy] = kvr::service::appProxySessionFactory(appProxy);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  kvr::service::Service service(options);
  if (!service.listen()) return 1;
  // A user's sessions end with their last login (without logind nothing is watched).
  kvr::service::LoginWatchOptions logins;
  logins.owners = [&service] { return service.core().sessionOwners(); };
  logins.endSessionsOf = [&service](uid_t uid) { service.core().stopSessionsOf(uid); };
  kvr::service::LoginWatch loginWatch(logins);
  loginWatch.start();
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
