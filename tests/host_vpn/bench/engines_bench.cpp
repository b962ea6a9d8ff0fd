// Connect time of the host's engines on the same real test gateway, as
// ratios in one run:
//   - the system IKEv2 engine (start -> state "connected"): the network
//     service drives Debian's charon, the client namespace's IKEv2 service,
//     over vici;
//   - the pass engine's packet tunnel (start -> state "connected"): the
//     network service runs our in-process IKE engine and its DNS probe;
//   - charon-cmd (start -> CHILD_SA established), the reference.
// Root and the test gateway's packages are needed; run under
// tests/keychain/run_with_keyring.sh unlocked for the real Secret Service
// (otherwise the password item is kept in memory).
//
//   engines_bench [rounds]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "extension/service/service.h"
#include "host/vpn/apple_pass_vpn.h"
#include "host/vpn/kelvora_vpn.h"
#include "platform/nevpn/service_preferences.h"
#include "platform/secretitem/secret_service_password_items.h"
#include "platform/sysext/fake_system_extension.h"
#include "tests/host_vpn/engine_support.h"
#include "tests/support/client_charon/client_charon.h"
#include "tests/support/gateway/test_gateway.h"

// Declared for posix_spawnp, so each spawned child gets the bench's own environment, including any
// keyring variables the run wrapper set.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kvr::testing::ClientCharon;
using kvr::testing::GatewayOptions;
using kvr::testing::TestGateway;

// One password serves the gateway's only user and every connect of all three engines, so each
// engine authenticates against the same account.
constexpr const char* kPassword = "Bench-engines-2207";

// Converts a steady-clock span to fractional milliseconds, e.g. 1500 µs gives 1.5.
double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

template <typename Done>
bool turnUntil(Done done, Clock::duration limit = 90s) {
  const auto end = Clock::now() + limit;
  while (!done() && Clock::now() < end) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  // done() is checked once more after the loop, so a condition that turns true right at the
  // deadline still counts as success.
  return done();
}

// Takes a copy so the caller's order is kept. For an even count it picks the upper middle: {3, 1,
// 2, 4} sorts to {1, 2, 3, 4} and index 2 gives 3. Failed rounds (-1) sort first and so pull the
// median down; an empty list gives -1.
double median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

pid_t startService(const TestGateway& gateway, const std::string& socket, const std::string& state,
                   const std::string& vici) {
  // The service runs inside the client namespace through ip netns exec, with SSL_CERT_FILE
  // pointing at the gateway's CA file.
  std::vector<std::string> args{"ip", "netns", "exec", gateway.clientNamespace(), "env",
                                "SSL_CERT_FILE=" + gateway.caFile(), KVR_SERVICE_PROGRAM, "--socket", socket,
                                "--state", state, "--vici", vici, "--vici-helper", KVR_VICI_HELPER};
  std::vector<char*> argv;
  // The argv pointers point into args, which stays alive until the spawn has copied them.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // Returns -1 only when the spawn itself fails.
  if (posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  // Polls for up to 1000 × 10 ms, about 10 s, and makes a fresh client each time because the
  // socket may not exist yet. The pid comes back even if no hello was ever answered, so a service
  // that never came up shows later as failed rounds.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    kvr::service::ServiceClient client(socket);
    if (client.connected() && client.call({{"op", "hello"}})) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return pid;
}

std::shared_ptr<kvr::host::testing::Answer> call(kvr::host::KelvoraVpn& engine, std::string method,
                                                 kvr::toolkit::EncodableValue arguments = {}) {
  // The request goes through the engine's queue. Events are pumped for up to 60 s, and an answer
  // still unset after that is returned as it is.
  auto answer = std::make_shared<kvr::host::testing::Answer>();
  engine.enqueue({std::move(method), std::move(arguments)}, kvr::host::testing::recorder(answer));
  turnUntil([&] { return answer->answered(); }, 60s);
  return answer;
}

// One system-engine connect: start -> "connected"; then a disconnect.
double systemRound(kvr::host::KelvoraVpn& engine, const TestGateway& gateway) {
  // The clock starts before the connect request, so the time covers the request plus every state
  // poll until the tunnel is up.
  const auto begin = Clock::now();
  auto connect = call(engine, "connect",
                      kvr::toolkit::EncodableMap{{"server", gateway.serverName()},
                                                 {"username", "alice"},
                                                 {"password", kPassword},
                                                 {"chinaBypass", false},
                                                 {"excludedApplications", kvr::toolkit::EncodableList{}}});
  double elapsed = -1;
  // Each poll is a full "state" round trip through the engine, repeated until "connected" or the
  // 90 s default; a refused connect skips the wait.
  if (connect->code() == "ok" && turnUntil([&] { return call(engine, "state")->state() == "connected"; })) {
    elapsed = millis(Clock::now() - begin);
  }
  // The disconnect always runs, even after a failed round, so the next round starts with the
  // tunnel down; its answer is not checked.
  call(engine, "disconnect");
  return elapsed;
}

// done is set once the awaited task has finished either way; ok is set only when it returned
// without throwing.
struct Outcome {
  bool done = false;
  bool ok = false;
};
// Exceptions are swallowed on purpose: a failure shows up as done with ok false, which is what
// passRound tests. The shared_ptr keeps the outcome alive for whichever side finishes last.
QCoro::Task<void> await(QCoro::Task<void> task, std::shared_ptr<Outcome> out) {
  try {
    co_await task;
    out->ok = true;
  } catch (...) {
  }
  out->done = true;
}
// out stays empty until the reply arrives. It then gets the "state" text, "" when that key is
// absent or not text, or "failed" when the call throws.
QCoro::Task<void> stateOf(QCoro::Task<kvr::toolkit::EncodableMap> task, std::shared_ptr<std::string> out) {
  try {
    auto map = co_await task;
    const auto* state = map.find("state");
    *out = state && state->ifString() ? *state->ifString() : "";
  } catch (...) {
    *out = "failed";
  }
}

// One pass-engine connect: start -> "connected"; then a stop.
double passRound(kvr::host::ApplePassVpn& engine, kvr::sysext::FakeExtensionManager& manager,
                 const TestGateway& gateway) {
  const auto begin = Clock::now();
  // The count is taken first, so only an activation request submitted during this round gets
  // answered.
  const auto submitted = manager.submitted.size();
  auto connected = std::make_shared<Outcome>();
  auto connect = await(engine.connect(gateway.serverName(), "alice", kPassword, false, {}), connected);
  // The fake extension manager holds activation until its request is finished as completed. It
  // waits up to 20 s for one; if none appears, nothing is finished.
  turnUntil([&] { return manager.submitted.size() > submitted; }, 20s);
  if (manager.submitted.size() > submitted) manager.finish(manager.submitted.back(), kvr::sysext::RequestResult::completed);
  double elapsed = -1;
  // Success needs three things: the connect coroutine ended, it ended without an exception, and a
  // later state read says "connected". Each state read waits up to 20 s for its own reply.
  if (turnUntil([&] { return connected->done; }) && connected->ok &&
      turnUntil([&] {
        auto state = std::make_shared<std::string>();
        auto read = stateOf(engine.state(), state);
        turnUntil([&] { return !state->empty(); }, 20s);
        return *state == "connected";
      })) {
    elapsed = millis(Clock::now() - begin);
  }
  // The stop is awaited (up to 90 s) so the next round starts disconnected; its outcome is
  // ignored.
  auto stopped = std::make_shared<Outcome>();
  auto stop = await(engine.stop(), stopped);
  turnUntil([&] { return stopped->done; });
  return elapsed;
}

// charon-cmd in the client namespace: start -> CHILD_SA established.
double charonCmdRound(const TestGateway& gateway) {
  const std::string conf = kvr::testing::writeCharonCmdConfig(gateway);
  int in[2], out[2];
  // Close-on-exec keeps the pipe ends out of the child. The dup2 actions below make descriptors 0
  // to 2 without that flag, so only the standard streams reach charon-cmd.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // Standard error goes into the same pipe as standard output, so the search below sees
  // charon-cmd's log whichever stream it uses.
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts a new session whose process group id equals pid, so kill(-pid, …) reaches ip,
  // env, stdbuf and charon-cmd together.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  // stdbuf -oL line-buffers charon-cmd's output, so the established line reaches the pipe as it is
  // printed and not at exit.
  std::vector<std::string> argv{"ip", "netns", "exec", gateway.clientNamespace(), "env", "STRONGSWAN_CONF=" + conf,
                                "stdbuf", "-oL", "charon-cmd", "--host", TestGateway::kGatewayAddress, "--identity",
                                "alice", "--remote-identity", gateway.serverName(), "--cert", gateway.caFile(),
                                "--profile", "ikev2-eap"};
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  // As with the engines, the time includes process start-up and the password exchange.
  const auto begin = Clock::now();
  const int rc = posix_spawnp(&pid, "ip", &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent closes the child's ends, so read sees end of file once every writer has exited.
  close(in[0]);
  close(out[1]);
  double elapsed = -1;
  if (rc == 0) {
    const std::string line = std::string(kPassword) + "\n";  // its EAP prompt reads standard input
    (void)!write(in[1], line.data(), line.size());
    std::string text;
    char buffer[4096];
    pollfd p{out[0], POLLIN, 0};
    // The whole search is bounded to 30 s. A failed poll, end of file or a read error ends it with
    // elapsed still -1.
    while (Clock::now() - begin < 30s && poll(&p, 1, 1000) >= 0) {
      ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      // Both markers are searched in all the text gathered so far, so they may come from different
      // lines or reads.
      if (text.find("CHILD_SA") != std::string::npos && text.find("established with SPIs") != std::string::npos) {
        elapsed = millis(Clock::now() - begin);
        break;
      }
    }
    // charon-cmd's shutdown can hang: a bounded wait, then SIGKILL.
    kill(-pid, SIGTERM);
    // A 5 s grace period checked every 50 ms; after that the whole group is killed and reaped.
    const auto deadline = Clock::now() + 5s;
    while (waitpid(pid, nullptr, WNOHANG) == 0) {
      if (Clock::now() >= deadline) {
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  // These ends are closed on every path, including a failed spawn.
  close(in[1]);
  close(out[0]);
  std::this_thread::sleep_for(500ms);
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // Defaults to 5 rounds. A non-numeric or non-positive argument becomes 1, since atoi gives 0 for
  // text.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // Exits before any gateway is built when the host can't run one.
  if (auto reason = TestGateway::unavailableReason()) {
    std::fprintf(stderr, "engines_bench: %s\n", reason->c_str());
    return 77;
  }
  GatewayOptions options;
  options.users = {{"alice", kPassword}};
  TestGateway gateway(options);
  // The folder name includes the pid, so concurrent runs don't share a socket or state directory.
  const auto folder = std::filesystem::temp_directory_path() / ("kvr-engines-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const std::string socket = (folder / "run" / "network.sock").string();
  const char* mode = std::getenv("KVR_KEYRING_MODE");
  // The Secret Service is used only when KVR_KEYRING_MODE is exactly "unlocked"; otherwise the
  // password items live in memory.
  const bool keyring = mode && std::string(mode) == "unlocked";

  std::vector<double> system, pass, reference;
  {
    auto charon = std::make_unique<ClientCharon>(gateway);  // also the namespace's hosts entry
    // The first service drives the client charon through the vici URI it exposes.
    const pid_t service = startService(gateway, socket, (folder / "state").string(), charon->viciUri());
    auto preferences = kvr::nevpn::ServiceVPNPreferences::create(socket);
    std::shared_ptr<kvr::secretitem::PasswordItems> items;
    if (keyring) {
      items = kvr::secretitem::makeSecretServicePasswordItems();
    } else {
      items = std::make_shared<kvr::secretitem::MemoryPasswordItems>();
    }
    auto systemEngine = kvr::host::KelvoraVpn::create({preferences, items, nullptr});
    // All system rounds finish before the client charon is released.
    for (int i = 0; i < rounds; ++i) system.push_back(systemRound(*systemEngine, gateway));
    // charon holds the client's IKE ports: it goes before the others run.
    charon.reset();
    // ClientCharon removed the hosts entry: the service resolves the gateway's name through it.
    const auto hosts = gateway.writeClientEtc();
    // The service is stopped and reaped before a second one takes the same socket.
    kill(service, SIGTERM);
    waitpid(service, nullptr, 0);
    // A fresh state directory is used, and the vici URI points at no socket because the client
    // charon is gone.
    const pid_t again = startService(gateway, socket, (folder / "state2").string(), "unix:///nonexistent");
    auto manager = std::make_shared<kvr::sysext::FakeExtensionManager>();
    kvr::host::ApplePassVpn::Environment environment;
    environment.preferences = kvr::nevpn::ServiceVPNPreferences::create(socket);
    environment.activation = kvr::host::ExtensionActivation::create(manager);
    auto passEngine = kvr::host::ApplePassVpn::create(environment);
    // Each round answers the fake manager's activation request itself.
    for (int i = 0; i < rounds; ++i) pass.push_back(passRound(*passEngine, *manager, gateway));
    kill(again, SIGTERM);
    waitpid(again, nullptr, 0);
    // Runs only after the second service has been stopped.
    std::filesystem::remove_all(hosts);
  }
  // The reference rounds run after the block: both services are stopped and the client charon is
  // destroyed.
  for (int i = 0; i < rounds; ++i) reference.push_back(charonCmdRound(gateway));
  std::filesystem::remove_all(folder);

  // Prints each round in ms, then the median; a failed round prints as -1.0.
  auto print = [](const char* name, const std::vector<double>& values) {
    std::printf("%-36s", name);
    for (double v : values) std::printf(" %8.1f", v);
    std::printf("   median %8.1f ms\n", median(values));
  };
  std::printf("connect time, %d rounds (password item: %s)\n", rounds, keyring ? "Secret Service" : "memory");
  print("system engine (charon over vici)", system);
  print("pass engine (packet tunnel)", pass);
  print("charon-cmd (reference)", reference);
  // Ratios use the medians, e.g. a system median of 900 and a reference median of 600 give 1.50.
  const double s = median(system), p = median(pass), r = median(reference);
  std::printf("ratios: system/charon-cmd %.2f  pass/charon-cmd %.2f  system/pass %.2f\n", s / r, p / r, s / p);
  return 0;
}
