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

#include "extension/vici/vici_wipe.h"

#ifndef KVR_LIBEXEC_DIR
#define KVR_LIBEXEC_DIR "/usr/libexec/kelvora"
#endif

namespace kvr::vici {

void wipeBytes(void* data, std::size_t size) {
  if (data && size) explicit_bzero(data, size);
}

void wipeString(std::string& text, std::size_t pos, std::size_t count) {
  if (pos >= text.size()) return;
  count = std::min(count, text.size() - pos);
  wipeBytes(text.data() + pos, count);
}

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

}  // namespace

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
  static constexpr std::array<std::string_view, 3> timeout{"giving up after", "peer not responding",
                                                           "establishing IKE_SA failed, peer not responding"};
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
  return DisconnectReason::negotiationFailed;
}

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
  if (!validConnectionName(profile.connectionName) || profile.serverAddress.empty() || profile.username.empty() ||
      password.empty() || profile.deadPeerDetectionSeconds > 86400) {
    return nullptr;
  }
  // The helper's stdin is a socket, so that writing to a helper that has
  // ended fails with EPIPE instead of raising SIGPIPE in the caller.
  int input[2] = {-1, -1};
  int output[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) return nullptr;
  if (pipe2(output, O_CLOEXEC) != 0) {
    close(input[0]);
    close(input[1]);
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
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

  const std::string path = helperPath(options);
  char* argv[] = {const_cast<char*>("kelvora-vici"), nullptr};
  char* envp[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(input[0]);
  close(output[1]);
  if (spawned != 0) {
    close(input[1]);
    close(output[0]);
    return nullptr;
  }

  std::unique_ptr<SystemIkeSession> session(new SystemIkeSession());
  session->handler_ = std::move(handler);
  session->pid_ = pid;
  session->toHelper_ = input[1];
  session->fromHelper_ = output[0];

  nlohmann::json request{{"uri", options.viciUri},
                         {"name", profile.connectionName},
                         {"server", profile.serverAddress},
                         {"username", profile.username},
                         {"password", std::string(password)},
                         {"mobike", profile.mobike},
                         {"dpd", profile.deadPeerDetectionSeconds},
                         {"includeAllNetworks", profile.includeAllNetworks}};
  std::string text;
  try {
    text = request.dump() + "\n";
  } catch (...) {
    // Not UTF-8: the helper could not read it either.
  }
  wipeString(request["password"].get_ref<std::string&>(), 0, password.size());
  bool sent = !text.empty() && writeAll(session->toHelper_, text.data(), text.size());
  wipeString(text, 0, text.size());
  session->reader_ = std::thread([raw = session.get()] { raw->readLoop(); });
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

void SystemIkeSession::report(SessionStatus status, DisconnectReason reason) {
  {
    std::lock_guard guard(lock_);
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
      try {
        auto json = nlohmann::json::parse(line);
        auto status = statusNamed(json.at("status").get<std::string>());
        auto reason = reasonNamed(json.at("reason").get<std::string>());
        if (status && reason) report(*status, *reason);
      } catch (...) {
      }
    }
    if (pending.size() > 64 * 1024) break;
  }
  // The helper is gone (or talks nonsense): whatever it did not say, the
  // session is over.
  if (status() != SessionStatus::disconnected) {
    report(SessionStatus::disconnected, reason() == DisconnectReason::none && status() != SessionStatus::disconnecting
                                            ? DisconnectReason::negotiationFailed
                                            : reason());
  }
}

void SystemIkeSession::stop() {
  std::lock_guard stopping(stopLock_);
  if (toHelper_ >= 0) {
    static const char command[] = "stop\n";
    writeAll(toHelper_, command, sizeof command - 1);
    close(toHelper_);
    toHelper_ = -1;
  }
  if (pid_ > 0 && !reaped_) {
    // The helper terminates the SA (up to 5 s, then forced) and unloads.
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + seconds(30);
    int status = 0;
    for (;;) {
      pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_ || (done < 0 && errno != EINTR)) break;
      if (steady_clock::now() >= deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      // Wait for the helper's output to end (it closes stdout when it exits).
      pollfd watch{fromHelper_, POLLHUP, 0};
      poll(&watch, 1, 50);
    }
    reaped_ = true;
  }
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  if (fromHelper_ >= 0) {
    close(fromHelper_);
    fromHelper_ = -1;
  }
}

}  // namespace kvr::vici
