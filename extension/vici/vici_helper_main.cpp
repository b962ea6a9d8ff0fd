// kelvora-vici: runs one system IKEv2 connection through charon's vici socket
// on behalf of SystemIkeSession (system_ike_session.h), in a process of its
// own so that libvici's libstrongswan instance never meets another one.
//
// stdin:  one JSON line {"uri", "name", "server", "username", "password",
//         "mobike", "dpd", "includeAllNetworks"}; later the line "stop", or
//         end of input (the owner went away), ends the connection.
// stdout: one JSON line per status change, {"status": "connecting" |
//         "connected" | "disconnecting" | "disconnected", "reason": name}.
//         "disconnected" is the last line; the exit status is 0 once the
//         connection and the shared key are unloaded again.
// Or, as the service's start-up clean-up, stdin {"uri", "cleanup": prefix}:
// every connection and shared key whose name starts with prefix (what a
// killed service left in charon) is terminated and unloaded; exit status 0.
#include <libvici.h>
#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "extension/vici/system_ike_session.h"
#include "extension/vici/vici_answers.h"
#include "extension/vici/vici_wipe.h"

namespace kvr::vici {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kMaxRequest = 16 * 1024;

// Lines go out whole and in order, and nothing after the last one.
std::mutex& emitLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
bool finalLineSent = false;

void emit(SessionStatus status, DisconnectReason reason = DisconnectReason::none) {
  std::lock_guard guard(emitLock());
  if (finalLineSent) return;
  finalLineSent = status == SessionStatus::disconnected;
  Json line{{"status", toString(status)}, {"reason", toString(reason)}};
  std::string text = line.dump() + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Every exchange with charon is bounded: libvici waits for ever for an
// answer, and a charon that accepts and never answers would keep the
// session "connecting" (and this process, with the password) for ever.
// An exchange that outlives its limit ends the session here, as charon
// not responding (or as the owner's stop, when one came), and the process
// with it: its end closes the vici connection.
class Bounds {
 public:
  using Clock = std::chrono::steady_clock;
  static Bounds& shared() {
    static auto* bounds = new Bounds;  // never destroyed: its thread may outlive main
    return *bounds;
  }
  std::chrono::milliseconds exchangeLimit{10000};
  std::chrono::milliseconds initiateLimit{45000};
  std::atomic<bool> stopRequested{false};

  std::uint64_t begin(std::chrono::milliseconds limit) {
    std::lock_guard guard(lock_);
    if (!watching_) {
      watching_ = true;
      std::thread([this] { watch(); }).detach();
    }
    auto id = next_++;
    pending_.emplace(id, Clock::now() + limit);
    changed_.notify_all();
    return id;
  }
  void end(std::uint64_t id) {
    std::lock_guard guard(lock_);
    pending_.erase(id);
  }

 private:
  void watch() {
    std::unique_lock guard(lock_);
    for (;;) {
      if (pending_.empty()) {
        changed_.wait(guard);
        continue;
      }
      auto earliest = pending_.begin()->second;
      for (const auto& [id, due] : pending_) earliest = std::min(earliest, due);
      if (Clock::now() >= earliest) {
        emit(SessionStatus::disconnected,
             stopRequested.load() ? DisconnectReason::none : DisconnectReason::serverNotResponding);
        _exit(4);
      }
      changed_.wait_until(guard, earliest);
    }
  }
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::uint64_t, Clock::time_point> pending_;
  std::uint64_t next_ = 0;
  bool watching_ = false;
};

// One bounded exchange, for as long as it lives.
class Exchange {
 public:
  explicit Exchange(std::chrono::milliseconds limit) : id_(Bounds::shared().begin(limit)) {}
  Exchange() : Exchange(Bounds::shared().exchangeLimit) {}
  ~Exchange() { Bounds::shared().end(id_); }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

 private:
  std::uint64_t id_;
};

vici_conn_t* connectBounded(const std::string& uri) {
  Exchange exchange;
  return vici_connect(const_cast<char*>(uri.c_str()));
}

vici_res_t* submitBounded(vici_req_t* request, vici_conn_t* conn,
                          std::chrono::milliseconds limit = Bounds::shared().exchangeLimit) {
  Exchange exchange(limit);
  return vici_submit(request, conn);
}

// One line from stdin (without its line feed); nothing at end of input.
std::optional<std::string> readLine(std::string& pending) {
  for (;;) {
    auto end = pending.find('\n');
    if (end != std::string::npos) {
      std::string line = pending.substr(0, end);
      wipeString(pending, 0, end + 1);
      pending.erase(0, end + 1);
      return line;
    }
    if (pending.size() > kMaxRequest) return std::nullopt;
    char buffer[4096];
    ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      wipeBytes(buffer, sizeof buffer);
      return std::nullopt;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    wipeBytes(buffer, sizeof buffer);
  }
}

std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Identities are given with an explicit type, so that nothing in a user name
// ('@', '=', a leading '%') changes how charon reads it.
std::string userIdentity(std::string_view username) { return "keyid:#" + hex(username); }
std::string serverIdentity(std::string_view server) { return "fqdn:" + std::string(server); }

char* c(const std::string& text) { return const_cast<char*>(text.c_str()); }
char* c(const char* text) { return const_cast<char*>(text); }

void keyValue(vici_req_t* request, const char* key, std::string_view value) {
  vici_add_key_value(request, c(key), const_cast<char*>(value.data()), static_cast<int>(value.size()));
}

void listOfOne(vici_req_t* request, const char* key, std::string_view value) {
  vici_begin_list(request, c(key));
  vici_add_list_item(request, const_cast<char*>(value.data()), static_cast<int>(value.size()));
  vici_end_list(request);
}

// True while charon answers on a fresh vici connection and still holds our
// connection. libvici does not always notice the end of charon's socket (at
// end of input it may keep reading a stale EWOULDBLOCK), so the session
// also asks charon itself, on a connection of its own.
bool serviceHolds(const std::string& uri, const std::string& name) {
  vici_conn_t* probe = connectBounded(uri);
  if (!probe) return false;
  const auto names = namesInList(submitBounded(vici_begin(c("get-conns")), probe), "conns", name);
  vici_disconnect(probe);
  return std::find(names.begin(), names.end(), name) != names.end();
}

struct Connection {
  Json request;
  std::string password;
};

bool loadConnection(vici_conn_t* conn, const Connection& config) {
  const std::string name = config.request.at("name");
  const std::string server = config.request.at("server");
  const std::string username = config.request.at("username");
  const bool mobike = config.request.at("mobike");
  const std::uint32_t dpd = config.request.at("dpd");
  const bool all = config.request.at("includeAllNetworks");

  vici_req_t* request = vici_begin(c("load-conn"));
  vici_begin_section(request, c(name));
  keyValue(request, "version", "2");
  listOfOne(request, "remote_addrs", server);
  listOfOne(request, "vips", "0.0.0.0");
  keyValue(request, "mobike", mobike ? "yes" : "no");
  keyValue(request, "dpd_delay", std::to_string(dpd) + "s");
  keyValue(request, "unique", "never");
  vici_begin_section(request, c("local"));
  keyValue(request, "auth", "eap-mschapv2");
  keyValue(request, "eap_id", userIdentity(username));
  vici_end_section(request);
  vici_begin_section(request, c("remote"));
  keyValue(request, "auth", "pubkey");
  keyValue(request, "id", serverIdentity(server));
  vici_end_section(request);
  vici_begin_section(request, c("children"));
  vici_begin_section(request, c(name));
  listOfOne(request, "remote_ts", all ? "0.0.0.0/0" : "dynamic");
  vici_end_section(request);
  vici_end_section(request);
  vici_end_section(request);
  return succeeded(submitBounded(request, conn));
}

bool loadSharedKey(vici_conn_t* conn, const Connection& config) {
  const std::string name = config.request.at("name");
  const std::string username = config.request.at("username");
  vici_req_t* request = vici_begin(c("load-shared"));
  keyValue(request, "id", name);
  keyValue(request, "type", "EAP");
  listOfOne(request, "owners", userIdentity(username));
  // The key last: libvici's request buffer grows by reallocation, which
  // frees the old buffer unwiped; nothing is added after the key, so no
  // copy of it is left behind. The finished message is wiped when freed.
  keyValue(request, "data", config.password);
  return succeeded(submitBounded(request, conn));
}

// Asks charon to bring the connection up, waiting up to the initiate limit
// (charon gives up first, with failed; its message is added to failure).
bool initiate(vici_conn_t* conn, const std::string& name, std::string& failure) {
  const auto limit = Bounds::shared().initiateLimit;
  vici_req_t* request = vici_begin(c("initiate"));
  keyValue(request, "ike", name);
  keyValue(request, "child", name);
  keyValue(request, "timeout", std::to_string(limit.count()));
  keyValue(request, "loglevel", "1");
  return initiateAnswered(submitBounded(request, conn, limit + Bounds::shared().exchangeLimit), failure);
}

bool terminate(vici_conn_t* conn, const std::string& name, bool force) {
  vici_req_t* request = vici_begin(c("terminate"));
  keyValue(request, "ike", name);
  keyValue(request, "timeout", "5000");
  if (force) keyValue(request, "force", "yes");
  keyValue(request, "loglevel", "0");
  return succeeded(submitBounded(request, conn));
}

void unload(vici_conn_t* conn, const std::string& name) {
  vici_req_t* shared = vici_begin(c("unload-shared"));
  keyValue(shared, "id", name);
  succeeded(submitBounded(shared, conn));
  vici_req_t* connection = vici_begin(c("unload-conn"));
  keyValue(connection, "name", name);
  succeeded(submitBounded(connection, conn));
}

std::optional<Connection> parseRequest(std::string& line) {
  Connection config;
  try {
    config.request = Json::parse(line);
  } catch (...) {
    wipeString(line, 0, line.size());
    return std::nullopt;
  }
  wipeString(line, 0, line.size());
  auto& r = config.request;
  auto text = [&](const char* key) { return r.contains(key) && r[key].is_string(); };
  auto flag = [&](const char* key) { return r.contains(key) && r[key].is_boolean(); };
  if (!r.is_object() || !text("uri") || !text("name") || !text("server") || !text("username") || !text("password") ||
      !flag("mobike") || !flag("includeAllNetworks") || !r.contains("dpd") || !r["dpd"].is_number_unsigned()) {
    if (r.is_object() && text("password")) wipeString(r["password"].get_ref<std::string&>(), 0, SIZE_MAX);
    return std::nullopt;
  }
  auto& secret = r["password"].get_ref<std::string&>();
  config.password = secret;
  wipeString(secret, 0, secret.size());
  r.erase("password");
  for (auto [key, limit] : {std::pair{"exchangeLimit", &Bounds::shared().exchangeLimit},
                            std::pair{"initiateLimit", &Bounds::shared().initiateLimit}}) {
    auto it = r.find(key);
    if (it == r.end()) continue;
    if (!it->is_number_unsigned() || *it == 0 || *it > 600000) {
      wipeString(config.password, 0, config.password.size());
      return std::nullopt;
    }
    *limit = std::chrono::milliseconds(it->get<std::uint64_t>());
  }
  if (!validConnectionName(r["name"].get<std::string>()) || r["server"].get<std::string>().empty() ||
      r["username"].get<std::string>().empty() || config.password.empty() || r["dpd"].get<std::uint64_t>() > 86400) {
    wipeString(config.password, 0, config.password.size());
    return std::nullopt;
  }
  return config;
}

// The names of a list (e.g. "conns" of get-conns, "keys" of get-shared)
// that start with prefix.
std::vector<std::string> namesListed(vici_conn_t* conn, const char* command, const char* list, const std::string& prefix) {
  return namesInList(vici_submit(vici_begin(c(command)), conn), list, prefix);
}

int cleanUp(const std::string& uri, const std::string& prefix) {
  if (prefix.empty() || !validConnectionName(prefix)) return 2;
  vici_init();
  vici_conn_t* conn = vici_connect(c(uri));
  if (!conn) {
    vici_deinit();
    return 1;  // no charon: nothing of ours can be loaded there
  }
  auto names = namesListed(conn, "get-conns", "conns", prefix);
  for (auto& key : namesListed(conn, "get-shared", "keys", prefix))
    if (std::find(names.begin(), names.end(), key) == names.end()) names.push_back(key);
  for (const auto& name : names) {
    terminate(conn, name, true);
    unload(conn, name);
  }
  vici_disconnect(conn);
  vici_deinit();
  return 0;
}

int run() {
  std::signal(SIGPIPE, SIG_IGN);
  // libstrongswan reads a settings file at start; none is wanted here.
  setenv("STRONGSWAN_CONF", "/dev/null", 1);

  std::string pending;
  auto line = readLine(pending);
  if (!line) {
    emit(SessionStatus::disconnected, DisconnectReason::configurationInvalid);
    return 2;
  }
  {
    auto request = Json::parse(*line, nullptr, false);
    if (request.is_object() && request.contains("cleanup")) {
      if (!request["cleanup"].is_string() || !request.contains("uri") || !request["uri"].is_string()) return 2;
      return cleanUp(request["uri"].get<std::string>(), request["cleanup"].get<std::string>());
    }
  }
  auto config = parseRequest(*line);
  if (!config) {
    emit(SessionStatus::disconnected, DisconnectReason::configurationInvalid);
    return 2;
  }
  const std::string name = config->request.at("name");
  const std::string uri = config->request.at("uri");

  Watch watch;
  watch.name = name;
  emit(SessionStatus::connecting);

  vici_init();
  vici_conn_t* conn = connectBounded(uri);
  if (!conn) {
    wipeString(config->password, 0, config->password.size());
    vici_deinit();
    emit(SessionStatus::disconnected, DisconnectReason::serverNotResponding);
    return 1;
  }
  {
    // Each registration is an exchange with charon.
    Exchange exchange;
    vici_register(conn, c("ike-updown"), onUpDown, &watch);
    vici_register(conn, c("child-updown"), onUpDown, &watch);
    vici_register(conn, c("control-log"), onLog, &watch);
    vici_register(conn, c("alert"), onAlert, &watch);  // refused by charon 5: fine
  }
  vici_on_close(conn, onClose, &watch);

  auto finish = [&](DisconnectReason reason) {
    unload(conn, name);
    vici_disconnect(conn);
    vici_deinit();
    emit(SessionStatus::disconnected, reason);
    return 0;
  };

  bool loaded = loadConnection(conn, *config) && loadSharedKey(conn, *config);
  wipeString(config->password, 0, config->password.size());
  if (!loaded) return finish(DisconnectReason::configurationInvalid);

  // The owner's stop (or its end) arrives on stdin while charon works.
  std::atomic<bool> initiating{true};
  std::thread input([&] {
    for (;;) {
      auto command = readLine(pending);
      if (!command || *command == "stop") break;
    }
    {
      std::lock_guard guard(watch.lock);
      watch.stopRequested = true;
      Bounds::shared().stopRequested = true;
      watch.changed.notify_all();
    }
    // An initiate in progress holds the main connection: end the attempt
    // through a second one, so that the initiate returns.
    if (initiating.load()) {
      if (vici_conn_t* second = connectBounded(uri)) {
        terminate(second, name, true);
        vici_disconnect(second);
      }
    }
  });

  {
    std::lock_guard guard(watch.lock);
    watch.ikeDown = false;
  }
  std::string failure;
  bool up = initiate(conn, name, failure);
  initiating = false;
  DisconnectReason reason = DisconnectReason::none;
  {
    std::unique_lock guard(watch.lock);
    if (!up && !watch.stopRequested) {
      reason = watch.alert.value_or(classifyFailure(watch.log + failure));
    }
    up = up && !watch.stopRequested;
    watch.log.clear();
  }
  std::thread watchdog;
  if (up) {
    emit(SessionStatus::connected);
    watchdog = std::thread([&] {
      std::unique_lock guard(watch.lock);
      for (;;) {
        if (watch.changed.wait_for(guard, std::chrono::seconds(2),
                                   [&] { return watch.stopRequested || watch.ikeDown || watch.serviceGone; })) {
          return;
        }
        guard.unlock();
        const bool holds = serviceHolds(uri, name);
        guard.lock();
        if (!holds) {
          watch.serviceGone = true;
          watch.changed.notify_all();
          return;
        }
      }
    });
    // A down event or the end of charon's socket that came since the
    // initiate answered counts too: nothing is reset here.
    std::unique_lock guard(watch.lock);
    watch.changed.wait(guard, [&] { return watch.stopRequested || watch.ikeDown || watch.serviceGone; });
    if (!watch.stopRequested) {
      reason = watch.serviceGone ? DisconnectReason::serverNotResponding : DisconnectReason::serverDisconnected;
    }
  }
  if (watchdog.joinable()) watchdog.join();
  emit(SessionStatus::disconnecting, reason);
  if (!terminate(conn, name, false)) terminate(conn, name, true);
  {
    // Wait for the owner's stop (or its end) before unloading, so that a
    // connection that failed by itself is unloaded too and its status stays
    // readable until the owner has seen it.
    std::unique_lock guard(watch.lock);
    if (!watch.stopRequested) {
      guard.unlock();
      unload(conn, name);
      emit(SessionStatus::disconnected, reason);
      guard.lock();
      watch.changed.wait(guard, [&] { return watch.stopRequested; });
      guard.unlock();
      input.join();
      vici_disconnect(conn);
      vici_deinit();
      return 0;
    }
  }
  input.join();
  return finish(reason);
}

}  // namespace
}  // namespace kvr::vici

int main() {
  try {
    return kvr::vici::run();
  } catch (...) {
    kvr::vici::emit(kvr::vici::SessionStatus::disconnected, kvr::vici::DisconnectReason::negotiationFailed);
    return 3;
  }
}
