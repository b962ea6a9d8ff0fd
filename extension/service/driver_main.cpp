// kelvora-network-driver: a small driver for KelvoraNetwork's socket, for
// tests and by hand.
//
// Starting: keeps one packet-tunnel profile of the caller's (with --ikev2,
// one for the system's IKEv2 client, charon), named kProfileName (found by
// that name and kind; saved when there is none or its settings differ from
// this run's), reads the password from the first line of standard input (never
// from the command line), starts the session and prints each status; a line
// "stop" (or the end of standard input) stops it.
//   kelvora-network-driver [--socket PATH] --server NAME --user NAME [--china | --ikev2]
// With --exclude, the same for one app-proxy profile that excludes the
// sealed bundle at BUNDLE from the tunnel (identified against the anchors in
// FOLDER, by default the build's); it asks for no password.
//   kelvora-network-driver [--socket PATH] --exclude BUNDLE [--anchors FOLDER]
// Stopping: stops the running session of that profile (one whose driver
// was killed, say) and waits until it has ended.
//   kelvora-network-driver [--socket PATH] --stop [--ikev2 | --app-proxy]
//
// Why a run fails goes to standard error. Exit codes: 0 stopped as asked
// (or nothing ran), 1 the session ended by itself, 2 usage, 3 the service
// cannot be reached or refused a request, 4 the service went away.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "extension/service/service_client.h"
#include "platform/nevpn/profile.h"
#include "platform/nevpn/wire.h"
#include "platform/text/wipe.h"

extern char** environ;

namespace {

using kvr::service::ServiceClient;
using namespace std::chrono_literals;

constexpr const char* kProgram = "kelvora-network-driver";
constexpr const char* kProfileName = "Kelvora Network Driver";
// The program beside the driver that reads a bundle's code identity: only
// --exclude needs OpenSSL and ICU, and only it pays for mapping them.
constexpr const char* kTokenProgram = "kelvora-bundle-token";
// A token is at most 1024 characters; more output is not a token.
constexpr std::size_t kMaxTokenOutput = 1026;
// How long a stop may take before the driver gives up waiting.
constexpr auto kStopWait = 60s;

enum Exit { stopped = 0, endedByItself = 1, usage = 2, refused = 3, serviceGone = 4 };

int complain(int code, const std::string& why) {
  std::cerr << kProgram << ": " << why << std::endl;
  return code;
}

// The text of a refusal or of a disconnect reason (domain, code, message).
std::string describe(const nlohmann::json& error) {
  auto parsed = kvr::nevpn::wire::errorFromJson(error);
  if (!parsed) return "no reason given";
  std::string text = parsed->message.empty() ? "" : parsed->message + " ";
  return text + "(" + parsed->domain + " " + std::to_string(parsed->code) + ")";
}

// Why a session ended, for people.
std::string endReason(const nlohmann::json& error) {
  auto parsed = kvr::nevpn::wire::errorFromJson(error);
  if (!parsed) return "the session ended";
  std::string why = "the session ended";
  if (parsed->domain == kvr::nevpn::kVPNConnectionErrorDomain) {
    switch (parsed->code) {
      case kvr::nevpn::authenticationFailed: why = "the gateway refused the user name or the password"; break;
      case kvr::nevpn::serverCertificateInvalid: why = "the gateway's certificate is not trusted for the server"; break;
      case kvr::nevpn::serverNotResponding: why = "the gateway does not answer"; break;
      case kvr::nevpn::serverAddressResolutionFailed: why = "the server's name does not resolve"; break;
      case kvr::nevpn::serverDead: why = "nothing answers IKE at the gateway's address"; break;
      case kvr::nevpn::configurationFailed: why = "the profile or the password is not valid"; break;
      case kvr::nevpn::negotiationFailed: why = "the negotiation with the gateway failed"; break;
      default: break;
    }
  }
  return why + ": " + describe(error);
}

// A failed call: the service went away, or it refused (with its reason).
int callFailed(const ServiceClient& client, const std::optional<nlohmann::json>& answer, const std::string& what) {
  if (!answer) {
    return client.connected() ? complain(refused, what + ": no answer from the service")
                              : complain(serviceGone, what + ": the service went away");
  }
  return complain(refused, what + " refused: " + describe((*answer)["error"]));
}

bool succeeded(const std::optional<nlohmann::json>& answer) {
  return answer && answer->value("ok", false);
}

// The driver's profile as stored, if there is one.
struct Found {
  kvr::nevpn::Profile profile;
  std::string status;
};
nlohmann::json loadRequest(kvr::nevpn::ProfileKind kind) {
  return {{"op", "loadAll"}, {"kind", kvr::nevpn::kindName(kind)}};
}
std::optional<nlohmann::json> loadProfiles(ServiceClient& client, kvr::nevpn::ProfileKind kind) {
  return client.call(loadRequest(kind));
}
std::optional<Found> findProfile(const nlohmann::json& loaded, kvr::nevpn::ProfileKind kind) {
  auto list = loaded.find("profiles");
  if (list == loaded.end() || !list->is_array()) return std::nullopt;
  for (const auto& entry : *list) {
    if (!entry.is_object() || !entry.contains("profile")) continue;
    auto profile = kvr::nevpn::profileFromJson(entry["profile"]);
    if (!profile || profile->localizedDescription != kProfileName || profile->kind != kind) continue;
    auto status = entry.find("status");
    return Found{std::move(*profile), status != entry.end() && status->is_string() ? status->get<std::string>() : ""};
  }
  return std::nullopt;
}

int unreachable(const std::string& socket) {
  const int error = errno;
  return complain(refused, "cannot reach the service at " + socket + ": " + std::strerror(error));
}

// Waits for the end of the session of identifier, printing each status;
// exit code for a stop asked for (stopping) or not.
int follow(ServiceClient& client, const std::string& identifier, bool stopping, bool readInput) {
  auto lastStatus = [&] {
    auto last = client.call({{"op", "status"}, {"identifier", identifier}});
    if (last) std::cout << last->dump() << std::endl;
    return last;
  };
  auto deadline = std::chrono::steady_clock::now() + kStopWait;
  for (;;) {
    if (auto push = client.nextPush(250ms)) {
      if (push->value("identifier", "") != identifier) continue;
      std::string status = push->value("status", "");
      std::cout << status << std::endl;
      if (status != "disconnected") continue;
      auto last = lastStatus();
      if (stopping) return stopped;
      if (last && last->contains("lastDisconnectError") && !(*last)["lastDisconnectError"].is_null()) {
        complain(endedByItself, endReason((*last)["lastDisconnectError"]));
      } else {
        complain(endedByItself, "the session was stopped by another client");
      }
      return endedByItself;
    }
    // Nothing came: either the wait ran out or the service has gone.
    if (!client.connected()) return complain(serviceGone, "the service went away");
    if (stopping && std::chrono::steady_clock::now() > deadline) {
      return complain(refused, "the session did not end within " + std::to_string(kStopWait.count()) + " s");
    }
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (readInput && !stopping && poll(&input, 1, 0) > 0) {
      std::string line;
      if (!std::getline(std::cin, line) || line == "stop") {
        stopping = true;
        deadline = std::chrono::steady_clock::now() + kStopWait;
        auto answer = client.call({{"op", "stop"}, {"identifier", identifier}});
        if (!succeeded(answer)) return callFailed(client, answer, "the stop");
      }
    }
  }
}

int stopRunning(const std::string& socket, kvr::nevpn::ProfileKind kind) {
  ServiceClient client(socket);
  if (!client.connected()) return unreachable(socket);
  auto loaded = loadProfiles(client, kind);
  if (!succeeded(loaded)) return callFailed(client, loaded, "loading the profiles");
  auto found = findProfile(*loaded, kind);
  if (!found || found->status == "disconnected" || found->status == "invalid") {
    std::cout << "disconnected" << std::endl;
    return stopped;
  }
  auto subscribed = client.call({{"op", "subscribe"}});
  if (!succeeded(subscribed)) return callFailed(client, subscribed, "the subscription");
  auto answer = client.call({{"op", "stop"}, {"identifier", found->profile.identifier}});
  if (!succeeded(answer)) return callFailed(client, answer, "the stop");
  // It may have ended between the load and the subscription.
  auto now = client.call({{"op", "status"}, {"identifier", found->profile.identifier}});
  if (now && now->value("status", "") == "disconnected") {
    std::cout << "disconnected" << std::endl;
    return stopped;
  }
  return follow(client, found->profile.identifier, true, false);
}

// The password from the first line of standard input, read byte by byte
// from the descriptor: no stdio buffer keeps a copy.
std::string readPassword() {
  std::string password;
  password.reserve(1024);
  for (char c; password.size() < 1024;) {
    ssize_t got = read(STDIN_FILENO, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || c == '\n') break;
    password.push_back(c);
  }
  return password;
}

// Saves the driver's profile of kind with the protocol (the one found by its
// name, or a new one), starts it (with the password, when there is one,
// which is wiped, never moved: a moved short string keeps its bytes) and
// follows it.
int startSession(const std::string& socket, kvr::nevpn::ProfileKind kind,
                 kvr::nevpn::ProtocolConfiguration protocol, std::string& password) {
  ServiceClient client(socket);
  if (!client.connected()) {
    kvr::platform::wipe(password);
    return unreachable(socket);
  }
  // The subscription travels with the load: one round trip for both, and
  // no status of the session can come before the subscription.
  const auto loadId = client.send(loadRequest(kind));
  const auto subscribeId = client.send({{"op", "subscribe"}});
  auto loaded = loadId ? client.answer(*loadId) : std::nullopt;
  if (!succeeded(loaded)) {
    kvr::platform::wipe(password);
    return callFailed(client, loaded, "loading the profiles");
  }
  auto subscribed = subscribeId ? client.answer(*subscribeId) : std::nullopt;
  if (!succeeded(subscribed)) {
    kvr::platform::wipe(password);
    return callFailed(client, subscribed, "the subscription");
  }
  // The same profile every run: found by its name, its settings replaced.
  kvr::nevpn::Profile profile;
  std::optional<kvr::nevpn::Profile> stored;
  if (auto found = findProfile(*loaded, kind)) profile = *(stored = std::move(found->profile));
  profile.kind = kind;
  profile.localizedDescription = kProfileName;
  profile.enabled = true;
  profile.protocolConfiguration = std::move(protocol);
  // Saved only when it changed: a save writes the user's profiles to disk
  // and waits for them to be there, on the way to every start.
  std::string identifier;
  if (stored && *stored == profile) {
    identifier = profile.identifier;
  } else {
    auto saved = client.call({{"op", "save"}, {"profile", kvr::nevpn::profileToJson(profile)}});
    if (!succeeded(saved)) {
      kvr::platform::wipe(password);
      return callFailed(client, saved, "saving the profile");
    }
    identifier = (*saved)["profile"]["identifier"];
  }
  // Built by assignment: an initializer list would leave copies behind.
  nlohmann::json start = {{"op", "start"}, {"identifier", identifier}, {"options", nlohmann::json::object()}};
  if (!password.empty()) start["options"]["password"] = password;
  kvr::platform::wipe(password);
  auto answer = client.call(std::move(start));
  if (!succeeded(answer)) return callFailed(client, answer, "the start");
  return follow(client, identifier, false, true);
}

int startTunnel(const std::string& socket, const std::string& server, const std::string& user, bool china,
                kvr::nevpn::ProfileKind kind) {
  std::string password = readPassword();
  if (password.empty()) {
    return complain(usage, "no password on the first line of standard input");
  }
  kvr::nevpn::ProtocolConfiguration configuration;
  if (kind == kvr::nevpn::ProfileKind::ikev2) {
    kvr::nevpn::IKEv2Protocol protocol;
    protocol.serverAddress = protocol.remoteIdentifier = server;
    protocol.useExtendedAuthentication = true;
    protocol.username = user;
    protocol.includeAllNetworks = true;
    configuration = protocol;
  } else {
    kvr::nevpn::TunnelProviderProtocol protocol;
    protocol.serverAddress = server;
    protocol.username = user;
    protocol.providerConfiguration = {{"schema", 1}, {"chinaBypass", china}};
    protocol.enforceRoutes = true;
    configuration = protocol;
  }
  return startSession(socket, kind, std::move(configuration), password);
}

// The folder of the running program.
std::optional<std::string> ownFolder() {
  std::string path(4096, '\0');
  ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) return std::nullopt;
  path.resize(static_cast<std::size_t>(length));
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return path.substr(0, slash);
}

// The bundle's token from kTokenProgram beside the driver (its line on
// standard output, exit code 0); nothing when it does not identify the
// bundle or cannot run.
std::optional<std::string> bundleToken(const std::string& bundle, const std::string& anchors) {
  auto folder = ownFolder();
  if (!folder) return std::nullopt;
  const std::string program = *folder + "/" + kTokenProgram;
  std::vector<std::string> args = {program, bundle};
  if (!anchors.empty()) args.insert(args.end(), {"--anchors", anchors});
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t child = -1;
  const int spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string output;
  if (spawned == 0) {
    char chunk[512];
    for (;;) {
      ssize_t got = ::read(out[0], chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      // Read on to the end, so that the program is never left blocked.
      if (output.size() <= kMaxTokenOutput) output.append(chunk, static_cast<std::size_t>(got));
    }
  }
  ::close(out[0]);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  if (output.size() > kMaxTokenOutput || output.empty() || output.back() != '\n') return std::nullopt;
  output.pop_back();
  if (output.empty() || output.find_first_of("\r\n") != std::string::npos) return std::nullopt;
  return output;
}

// The app proxy that excludes the bundle: its token as the client app makes
// it, from the bundle's signature.
int startAppProxy(const std::string& socket, const std::string& bundle, const std::string& anchors) {
  auto token = bundleToken(bundle, anchors);
  if (!token) return complain(usage, bundle + " is not a sealed application bundle that the anchors identify");
  kvr::nevpn::TunnelProviderProtocol protocol;
  protocol.serverAddress = kProfileName;
  protocol.providerConfiguration = {{"schema", 1}, {"excludedApplications", nlohmann::json::array({*token})}};
  std::string noPassword;
  return startSession(socket, kvr::nevpn::ProfileKind::appProxy, std::move(protocol), noPassword);
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket = kvr::service::kDefaultSocketPath, server, user, exclude, anchors;
  bool china = false, stop = false, ikev2 = false, appProxy = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--socket" && i + 1 < argc) socket = argv[++i];
    else if (arg == "--server" && i + 1 < argc) server = argv[++i];
    else if (arg == "--user" && i + 1 < argc) user = argv[++i];
    else if (arg == "--exclude" && i + 1 < argc) exclude = argv[++i], appProxy = true;
    else if (arg == "--anchors" && i + 1 < argc) anchors = argv[++i];
    else if (arg == "--china") china = true;
    else if (arg == "--stop") stop = true;
    else if (arg == "--ikev2") ikev2 = true;
    else if (arg == "--app-proxy") appProxy = true;
    else return complain(usage, "unknown argument " + arg);
  }
  const auto kind = ikev2      ? kvr::nevpn::ProfileKind::ikev2
                    : appProxy ? kvr::nevpn::ProfileKind::appProxy
                               : kvr::nevpn::ProfileKind::packetTunnel;
  if (china && kind != kvr::nevpn::ProfileKind::packetTunnel) return complain(usage, "--china is for the packet tunnel only");
  if (ikev2 && appProxy) return complain(usage, "--ikev2 and the app proxy exclude each other");
  if (stop) return stopRunning(socket, kind);
  if (!exclude.empty()) return startAppProxy(socket, exclude, anchors);
  if (appProxy || server.empty() || user.empty()) {
    return complain(usage,
                    "usage: kelvora-network-driver [--socket PATH] --server NAME --user NAME [--china | --ikev2] "
                    "(password on standard input), --exclude BUNDLE [--anchors FOLDER], or --stop [--ikev2 | "
                    "--app-proxy]");
  }
  return startTunnel(socket, server, user, china, kind);
}
