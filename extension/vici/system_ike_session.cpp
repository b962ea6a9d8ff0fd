/*
 * Runs one IKE session through a separate helper process. start checks the profile, spawns the
 * helper with a socket as its stdin and a pipe as its stdout, writes a single JSON request line
 * holding the credentials, and then wipes its own copies. A reader thread splits the helper's
 * stdout into JSON status lines and feeds each one through report, which keeps status and reason
 * under lock_ and calls the handler. stop sends "stop", closes stdin, reaps the helper within a
 * deadline, joins the reader and closes stdout. Free functions map charon log text and alert names
 * to disconnect reasons and end helpers a killed service left behind.
 */
#include "extension/vici/system_ike_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "extension/vici/vici_wipe.h"

#ifndef KVR_LIBEXEC_DIR
// Used by helperPath when neither the options nor the directory of the running executable supply a
// helper.
#define KVR_LIBEXEC_DIR "/usr/libexec/kelvora"
#endif

namespace kvr::vici {

// explicit_bzero is not dropped by the optimizer the way a plain memset on dead memory can be; a
// null pointer or a zero size does nothing.
void wipeBytes(void* data, std::size_t size) {
  if (data && size) explicit_bzero(data, size);
}

// Clamps the range to the string: for a size of 10, pos 8 and count 5, only bytes 8 and 9 are
// zeroed. A pos at or past the end wipes nothing. The size is never changed.
void wipeString(std::string& text, std::size_t pos, std::size_t count) {
  if (pos >= text.size()) return;
  count = std::min(count, text.size() - pos);
  wipeBytes(text.data() + pos, count);
}

// These are the names the helper's status lines use, and reasonNamed matches against them, so
// changing one breaks parsing. The return after the switch covers values outside the enumerators.
const char* toString(DisconnectReason reason) {
  switch (reason) {
    case DisconnectReason::none: return "none";
    case DisconnectReason::configurationInvalid: return "configuration_invalid";
    case DisconnectReason::serverNotResponding: return "server_not_responding";
    case DisconnectReason::authenticationFailed: return "authentication_failed";
    case DisconnectReason::negotiationFailed: return "negotiation_failed";
    case DisconnectReason::serverDisconnected: return "server_disconnected";
    case DisconnectReason::serverCertificateInvalid: return "server_certificate_invalid";
  }
  return "negotiation_failed";
}

const char* toString(SessionStatus status) {
  switch (status) {
    case SessionStatus::connecting: return "connecting";
    case SessionStatus::connected: return "connected";
    case SessionStatus::disconnecting: return "disconnecting";
    case SessionStatus::disconnected: return "disconnected";
  }
  return "disconnected";
}

namespace {

// Finds the name by trying all seven reasons through toString. An unknown name yields nullopt,
// which makes parseHelperLine drop the whole line.
std::optional<DisconnectReason> reasonNamed(std::string_view name) {
  for (auto reason : {DisconnectReason::none, DisconnectReason::configurationInvalid,
                      DisconnectReason::serverNotResponding, DisconnectReason::authenticationFailed,
                      DisconnectReason::negotiationFailed, DisconnectReason::serverDisconnected,
                      DisconnectReason::serverCertificateInvalid}) {
    if (name == toString(reason)) return reason;
  }
  return std::nullopt;
}

std::optional<SessionStatus> statusNamed(std::string_view name) {
  for (auto status : {SessionStatus::connecting, SessionStatus::connected, SessionStatus::disconnecting,
                      SessionStatus::disconnected}) {
    if (name == toString(status)) return status;
  }
  return std::nullopt;
}

// Tries three places in order: the explicit option, then kelvora-vici next to the running
// executable if it is executable, then the libexec directory. If /proc/self/exe cannot be read,
// the second step is skipped.
std::string helperPath(const SessionOptions& options) {
  if (!options.helperPath.empty()) return options.helperPath;
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    auto beside = self.parent_path() / "kelvora-vici";
    if (access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  return std::string(KVR_LIBEXEC_DIR) + "/kelvora-vici";
}

// MSG_NOSIGNAL applies only to sockets, which is why the helper's stdin is a socketpair. The loop
// retries on EINTR and continues after partial sends; a return of 0 or any other error gives
// false.
bool writeAll(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = send(fd, data + done, size - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Starts the helper with its stdin (toHelper) and stdout (fromHelper).
bool spawnHelper(const std::string& path, pid_t& pid, int& toHelper, int& fromHelper) {
  // The helper's stdin is a socket, so that writing to a helper that has
  // ended fails with EPIPE instead of raising SIGPIPE in the caller.
  int input[2] = {-1, -1};
  int output[2] = {-1, -1};
  // CLOEXEC keeps these descriptors out of other programs; the dup2 copies made in the child are
  // not close-on-exec, so only the helper's stdin and stdout survive the exec.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) return false;
  if (pipe2(output, O_CLOEXEC) != 0) {
    close(input[0]);
    close(input[1]);
    return false;
  }
  // In the child: stdin is the socket end, stdout is the pipe's write end, and stderr is
  // /dev/null.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The helper starts with an empty signal mask and the default action for SIGPIPE, SIGTERM and
  // SIGINT, whatever the caller blocked or ignored.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char* argv[] = {const_cast<char*>("kelvora-vici"), nullptr};
  // A fixed, minimal environment; nothing of the caller's environment reaches the helper.
  char* envp[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
  int spawned = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The parent drops the child's ends, so the read end of the pipe sees EOF once the helper closes
  // its stdout. If the spawn failed, the parent's ends are closed too and no descriptor is left
  // open.
  close(input[0]);
  close(output[1]);
  if (spawned != 0) {
    close(input[1]);
    close(output[0]);
    return false;
  }
  toHelper = input[1];
  fromHelper = output[0];
  return true;
}

// Waits for the helper to end, up to limit; then ends it.
void reapHelper(pid_t pid, int fromHelper, std::chrono::seconds limit) {
  using namespace std::chrono;
  // Polls waitpid without blocking. It returns once the child is reaped or waitpid fails for a
  // reason other than EINTR, for example ECHILD. Past the deadline it sends SIGKILL and waits for
  // the child to end.
  const auto deadline = steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return;
    if (steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return;
    }
    // Wait for the helper's output to end (it closes stdout when it exits).
    pollfd watch{fromHelper, POLLHUP, 0};
    // Each pass waits at most 50 ms for the hangup before waitpid is checked again.
    poll(&watch, 1, 50);
  }
}

// Ends helper processes (the program at path) whose parent is not a service
// like this one: what a killed service left behind.
void endOrphanedHelpers(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  const auto helper = fs::weakly_canonical(path, error);
  const auto self = fs::read_symlink("/proc/self/exe", error);
  const auto network = fs::read_symlink("/proc/self/ns/net", error);
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit entries in /proc are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ignored;
    // Skips any process whose exe link is not the canonical helper path, or whose link cannot be
    // read.
    if (fs::read_symlink(entry.path() / "exe", ignored) != helper || ignored) continue;
    // Only helpers of this network namespace: those of a service elsewhere are not ours.
    if (fs::read_symlink(entry.path() / "ns" / "net", ignored) != network || ignored) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // "pid (comm) state ppid ...": the name may hold anything, so read after its last ')'.
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    // Spares helpers whose parent is this process, or another process running this same
    // executable. Helpers reparented to pid 1, or with any other parent, are sent SIGKILL.
    if (parent == getpid()) continue;
    if (parent > 1 && fs::read_symlink("/proc/" + std::to_string(parent) + "/exe", ignored) == self && !ignored) continue;
    // The name is all digits here, so the conversion is a valid pid.
    kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
  }
}

}  // namespace

// Parsing with exceptions off yields a discarded value on bad JSON, which fails is_object. Both
// fields must be strings with known names:
// {"status":"disconnected","reason":"authentication_failed"} gives that pair, and any unknown name
// gives nullopt.
std::optional<std::pair<SessionStatus, DisconnectReason>> parseHelperLine(std::string_view line) {
  const auto json = nlohmann::json::parse(line, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto status = json.find("status");
  const auto reason = json.find("reason");
  if (status == json.end() || !status->is_string() || reason == json.end() || !reason->is_string()) {
    return std::nullopt;
  }
  const auto statusValue = statusNamed(status->get_ref<const std::string&>());
  const auto reasonValue = reasonNamed(reason->get_ref<const std::string&>());
  if (!statusValue || !reasonValue) return std::nullopt;
  return std::make_pair(*statusValue, *reasonValue);
}

// Allows 1 to 64 characters, each an ASCII letter, a digit, '-', '_' or '.'.
bool validConnectionName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char ch : name) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
              ch == '_' || ch == '.';
    if (!ok) return false;
  }
  return true;
}

DisconnectReason classifyFailure(std::string_view log) {
  // Checked in this order: a CHILD_SA that charon could not install comes
  // after both sides were authenticated, and the lines of the certificate
  // check before it (a status that is not available, an issuer tried in
  // vain) are no refusal of the server; the server's refusal of the user
  // comes after its certificate was accepted, so it names the failure best.
  static constexpr std::array<std::string_view, 3> child{
      "unable to install inbound and outbound IPsec SA (SAD) in kernel", "unable to install IPsec policies (SPD) in kernel",
      "failed to establish CHILD_SA"};
  static constexpr std::array<std::string_view, 5> authentication{
      "EAP-MS-CHAPv2 failed with error", "received EAP_FAILURE", "EAP method EAP_MSCHAPV2 failed",
      "received AUTHENTICATION_FAILED notify error", "EAP-MS-CHAPv2 verification failed"};
  static constexpr std::array<std::string_view, 6> certificate{
      "public key found for",       "constraint check failed", "no issuer certificate found",
      "certificate status is not available", "rejecting certificate", "signature validation failed"};
  static constexpr std::array<std::string_view, 4> timeout{"giving up after", "peer not responding",
                                                           "establishing IKE_SA failed, peer not responding",
                                                           "not established after"};
  // Plain substring search over the whole log; the first group with a hit decides the reason.
  auto any = [&](const auto& needles) {
    for (auto needle : needles) {
      if (log.find(needle) != std::string_view::npos) return true;
    }
    return false;
  };
  if (any(child)) return DisconnectReason::negotiationFailed;
  if (any(authentication)) return DisconnectReason::authenticationFailed;
  if (any(certificate)) return DisconnectReason::serverCertificateInvalid;
  if (any(timeout)) return DisconnectReason::serverNotResponding;
  // A log that matches no group counts as a negotiation failure.
  return DisconnectReason::negotiationFailed;
}

// Maps charon alert type names to reasons; any other type gives nullopt.
std::optional<DisconnectReason> alertReason(std::string_view type) {
  if (type == "ALERT_LOCAL_AUTH_FAILED") return DisconnectReason::authenticationFailed;
  if (type == "ALERT_PEER_AUTH_FAILED") return DisconnectReason::serverCertificateInvalid;
  if (type == "ALERT_RETRANSMIT_SEND_TIMEOUT" || type == "ALERT_PEER_INIT_UNREACHABLE")
    return DisconnectReason::serverNotResponding;
  // The kernel refused the CHILD_SA or its policies: the connection failed,
  // whatever the authentication before it said.
  if (type == "ALERT_INSTALL_CHILD_SA_FAILED" || type == "ALERT_INSTALL_CHILD_POLICY_FAILED")
    return DisconnectReason::negotiationFailed;
  return std::nullopt;
}

std::unique_ptr<SystemIkeSession> SystemIkeSession::start(SessionOptions options, SystemIkeProfile profile,
                                                          std::string_view password, StatusHandler handler) {
  // Returns nullptr without spawning anything for an invalid connection name, an empty server,
  // username or password, or a dead-peer-detection interval over 86400 seconds.
  if (!validConnectionName(profile.connectionName) || profile.serverAddress.empty() || profile.username.empty() ||
      password.empty() || profile.deadPeerDetectionSeconds > 86400) {
    return nullptr;
  }
  pid_t pid = -1;
  int toHelper = -1, fromHelper = -1;
  if (!spawnHelper(helperPath(options), pid, toHelper, fromHelper)) return nullptr;

  std::unique_ptr<SystemIkeSession> session(new SystemIkeSession());
  session->handler_ = std::move(handler);
  session->pid_ = pid;
  session->toHelper_ = toHelper;
  session->fromHelper_ = fromHelper;

  nlohmann::json request{{"uri", options.viciUri},
                         {"name", profile.connectionName},
                         {"server", profile.serverAddress},
                         {"username", profile.username},
                         {"password", std::string(password)},
                         {"mobike", profile.mobike},
                         {"dpd", profile.deadPeerDetectionSeconds},
                         {"includeAllNetworks", profile.includeAllNetworks},
                         {"exchangeLimit", static_cast<std::uint64_t>(options.exchangeLimit.count())},
                         {"initiateLimit", static_cast<std::uint64_t>(options.initiateLimit.count())}};
  std::string text;
  // nlohmann's dump throws on strings that are not valid UTF-8. The catch leaves text empty, so
  // nothing is sent and start fails.
  try {
    text = request.dump() + "\n";
  } catch (...) {
    // Not UTF-8: the helper could not read it either.
  }
  // Zeroes the password's copy inside the JSON request; the serialized line is wiped after
  // sending.
  wipeString(request["password"].get_ref<std::string&>(), 0, password.size());
  bool sent = !text.empty() && writeAll(session->toHelper_, text.data(), text.size());
  wipeString(text, 0, text.size());
  // The reader starts even when the send failed, so stop always has a thread to join. The raw
  // pointer stays valid because stop, which the destructor also runs, joins the thread first.
  session->reader_ = std::thread([raw = session.get()] { raw->readLoop(); });
  // stop closes both descriptors, reaps the helper and joins the reader before start returns
  // nullptr.
  if (!sent) {
    session->stop();
    return nullptr;
  }
  return session;
}

SystemIkeSession::~SystemIkeSession() { stop(); }

SessionStatus SystemIkeSession::status() const {
  std::lock_guard guard(lock_);
  return status_;
}

DisconnectReason SystemIkeSession::reason() const {
  std::lock_guard guard(lock_);
  return reason_;
}

// Rules: nothing is reported after a stored disconnected; after an owner's stop, disconnecting and
// disconnected carry reason none; an exact repeat of the stored state is dropped; a reason is
// stored only with disconnecting or disconnected. The handler runs outside lock_, and any
// exception it throws is swallowed.
void SystemIkeSession::report(SessionStatus status, DisconnectReason reason) {
  {
    std::lock_guard guard(lock_);
    // Nothing after the end; and an end the owner asked for is a stop,
    // whatever the helper (or its absence) says of it.
    if (reported_ && status_ == SessionStatus::disconnected) return;
    if (stoppedByOwner_ && (status == SessionStatus::disconnecting || status == SessionStatus::disconnected)) {
      reason = DisconnectReason::none;
    }
    if (reported_ && status_ == status && reason_ == reason) return;
    reported_ = true;
    status_ = status;
    reason_ = status == SessionStatus::disconnected || status == SessionStatus::disconnecting ? reason
                                                                                              : DisconnectReason::none;
  }
  if (handler_) {
    try {
      handler_(status, reason);
    } catch (...) {
    }
  }
}

// Reads in chunks and parses each complete line; lines that do not parse are ignored. The loop
// ends on EOF, on a read error, or when more than 64 KiB are buffered without a newline.
void SystemIkeSession::readLoop() {
  std::string pending;
  bool ended = false;
  char buffer[4096];
  while (!ended) {
    ssize_t n = read(fromHelper_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (auto said = parseHelperLine(line)) report(said->first, said->second);
    }
    if (pending.size() > 64 * 1024) break;
  }
  // The helper is gone (or talks nonsense): whatever it did not say, the
  // session is over.
  if (status() != SessionStatus::disconnected) {
    // A session that ends while connecting or connected, with no reason recorded, becomes
    // disconnected with negotiation_failed. After disconnecting, the stored reason is kept even if
    // it is none. After an owner's stop, report turns the reason into none.
    report(SessionStatus::disconnected, reason() == DisconnectReason::none && status() != SessionStatus::disconnecting
                                            ? DisconnectReason::negotiationFailed
                                            : reason());
  }
}

void SystemIkeSession::stop() {
  // stopLock_ serializes concurrent stops. A later call finds both descriptors at -1 and reaped_
  // set, so it only reaches the join check.
  std::lock_guard stopping(stopLock_);
  {
    std::lock_guard guard(lock_);
    // Marks the stop as the owner's only while the session is still live, so report does not
    // rewrite the reason of an end the helper already reported.
    if (status_ == SessionStatus::connecting || status_ == SessionStatus::connected) stoppedByOwner_ = true;
  }
  if (toHelper_ >= 0) {
    static const char command[] = "stop\n";
    // The write's result is ignored; closing the socket then gives the helper EOF on its stdin.
    writeAll(toHelper_, command, sizeof command - 1);
    close(toHelper_);
    toHelper_ = -1;
  }
  if (pid_ > 0 && !reaped_) {
    // The helper terminates the SA (up to 5 s, then forced) and unloads.
    reapHelper(pid_, fromHelper_, std::chrono::seconds(30));
    reaped_ = true;
  }
  // stop can run on the reader thread through the handler; that thread cannot join itself, so it
  // is left joinable.
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  if (fromHelper_ >= 0) {
    close(fromHelper_);
    fromHelper_ = -1;
  }
}

// Ends orphaned helpers, then runs one short-lived helper with a cleanup request for prefix.
// Closing its stdin ends the input, and the helper gets up to 15 s before it is killed.
void removeLeftovers(const SessionOptions& options, const std::string& prefix) {
  const std::string path = helperPath(options);
  endOrphanedHelpers(path);
  pid_t pid = -1;
  int toHelper = -1, fromHelper = -1;
  if (!spawnHelper(path, pid, toHelper, fromHelper)) return;
  std::string request;
  try {
    request = nlohmann::json{{"uri", options.viciUri}, {"cleanup", prefix}}.dump() + "\n";
  } catch (...) {
  }
  if (!request.empty()) writeAll(toHelper, request.data(), request.size());
  close(toHelper);
  reapHelper(pid, fromHelper, std::chrono::seconds(15));
  close(fromHelper);
}

}  // namespace kvr::vici
