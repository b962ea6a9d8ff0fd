/*
 * Carries the preferences calls to the network service as JSON requests over one Unix seqpacket
 * socket, and routes what comes back. call() opens the socket on demand, registers a waiting
 * Answer and a timer under a fresh id in pending_, and sends. readable() drains the socket on each
 * notifier wake: it hands answers to answer() by id and turns status pushes into deliver() on the
 * per-identifier ServiceVPNConnection kept in connections_. disconnect() fails every waiter with
 * serviceUnavailable. When the service ended the connection, it also marks each running session
 * disconnected with a reason that fetchLastDisconnectError() reports until the next start or
 * non-idle push.
 */
#include "platform/nevpn/service_preferences.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <QSocketNotifier>

#include "platform/text/wipe.h"

namespace kvr::nevpn {

namespace {

// Reported as a read/write failure when an answer arrived but lacks the fields the caller needs,
// as opposed to no answer at all.
VPNError malformedAnswer() {
  return {kVPNErrorDomain, configurationReadWriteFailed, "the service's answer is malformed"};
}

// The error of every unreachable, closed, refused-without-reason or timed-out exchange;
// isServiceUnavailable recognizes exactly this domain and code.
VPNError unavailable() { return {kServiceErrorDomain, serviceUnavailable, "the network service does not answer"}; }

}  // namespace

// One profile's session as seen through the service. Its status is only a cache: refresh() sets it
// from a load, deliver() from a push or an interruption, and status() never asks the service.
class ServiceVPNConnection final : public VPNConnection {
 public:
  ServiceVPNConnection(std::weak_ptr<ServiceVPNPreferences> preferences, std::string identifier)
      : preferences_(std::move(preferences)), identifier_(std::move(identifier)) {}

  const std::string& identifier() const override { return identifier_; }
  VPNStatus status() const override { return status_; }

  QCoro::Task<std::optional<VPNError>> fetchLastDisconnectError() override {
    // A session that ended with the service: the service that comes back
    // knows nothing of it.
    if (interrupted_) co_return interrupted_;
    // Without the preferences object there is no socket to ask, so the answer is the same error an
    // unreachable service gives.
    auto preferences = preferences_.lock();
    if (!preferences) co_return unavailable();
    nlohmann::json request{{"op", "status"}, {"identifier", identifier_}};
    auto task = preferences->call(std::move(request));
    auto reply = co_await task;
    if (reply.error) co_return reply.error;
    // An answer without the field, or with null, means no recorded reason; a malformed error
    // object also reads as none through errorFromJson.
    auto error = reply.answer.find("lastDisconnectError");
    if (error == reply.answer.end() || error->is_null()) co_return std::nullopt;
    std::optional<VPNError> last = wire::errorFromJson(*error);
    co_return last;
  }

  QCoro::Task<std::optional<VPNError>> startVPNTunnel(StartOptions options) override {
    // A new start forgets the earlier end of the service, so later queries reach the service
    // instead of reporting a stale interruption.
    interrupted_.reset();
    auto preferences = preferences_.lock();
    if (!preferences) {
      // The options may carry a password, so they are wiped even though nothing is sent.
      wire::wipeTexts(options);
      co_return unavailable();
    }
    // The options are moved into the request, and sendRequest wipes the request's texts after
    // serializing them.
    nlohmann::json request{{"op", "start"}, {"identifier", identifier_}, {"options", std::move(options)}};
    auto task = preferences->call(std::move(request));
    auto reply = co_await task;
    // Only the error comes back: an accepted start carries no status, which arrives later as a
    // push.
    co_return reply.error;
  }

  void stopVPNTunnel() override {
    // No waiter: a failing send only drops the connection, and with the preferences gone nothing
    // happens.
    if (auto preferences = preferences_.lock()) preferences->send({{"op", "stop"}, {"identifier", identifier_}});
  }

  int addStatusObserver(StatusObserver observer) override {
    // Tokens start at 1 and only grow, so a removed token is never handed out again by this
    // connection.
    observers_.emplace(++nextToken_, std::move(observer));
    return nextToken_;
  }
  void removeStatusObserver(int token) override { observers_.erase(token); }

  void refresh(VPNStatus status) { status_ = status; }
  void deliver(VPNStatus status) {
    // Any non-idle status, e.g. connecting after the service came back, clears the recorded
    // interruption; disconnected keeps it.
    if (!isIdle(status)) interrupted_.reset();
    status_ = status;
    // Observers run from a copy, so one may add or remove observers during the call; the count
    // check skips any removed earlier in the same round.
    auto observers = observers_;
    for (auto& [token, observer] : observers) {
      if (observers_.count(token)) observer(status);
    }
  }

  // The service went away while the session was not down: it is down now,
  // and its reason is the service's end.
  void interrupt() {
    // Observers hear disconnected first; the reason is set afterwards and stays, because an idle
    // status does not clear it.
    deliver(VPNStatus::disconnected);
    interrupted_ = VPNError{kVPNConnectionErrorDomain, pluginFailed, "the network service stopped"};
  }

 private:
  // Set only by interrupt(); while set, fetchLastDisconnectError() answers with it without asking
  // the service.
  std::optional<VPNError> interrupted_;
  // Weak, so a connection handed out does not keep the preferences and their socket alive.
  std::weak_ptr<ServiceVPNPreferences> preferences_;
  std::string identifier_;
  VPNStatus status_ = VPNStatus::invalid;
  std::map<int, StatusObserver> observers_;
  int nextToken_ = 0;
};

// Made only inside a shared_ptr, because ensureConnected, call and readable use weak_from_this and
// shared_from_this.
std::shared_ptr<ServiceVPNPreferences> ServiceVPNPreferences::create(std::string socketPath, Clock& clock) {
  return std::shared_ptr<ServiceVPNPreferences>(new ServiceVPNPreferences(std::move(socketPath), clock));
}

ServiceVPNPreferences::ServiceVPNPreferences(std::string socketPath, Clock& clock)
    : socketPath_(std::move(socketPath)), clock_(clock) {}

ServiceVPNPreferences::~ServiceVPNPreferences() {
  // The timers are cancelled so none of them fires after the object is gone.
  for (auto& [id, waiting] : pending_) waiting.limit.cancel();
  // The notifier is deleted before the descriptor it watches is closed.
  delete notifier_;
  if (fd_ >= 0) ::close(fd_);
}

// Reached from a read answer, the timer or a failed send; whichever comes first wins, and later
// ones find no entry and return.
void ServiceVPNPreferences::answer(std::uint64_t id, Reply reply) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  // The entry is moved out and erased before set(), so nothing that runs from set() can reach it
  // again.
  auto waiting = std::move(it->second);
  pending_.erase(it);
  waiting.limit.cancel();
  waiting.answer.set(std::move(reply));
}

void ServiceVPNPreferences::answerAll(const Reply& reply) {
  // pending_ is swapped out first, so calls made by the resumed waiters register in the fresh map,
  // not in the one being walked.
  auto pending = std::exchange(pending_, {});
  for (auto& [id, waiting] : pending) {
    waiting.limit.cancel();
    waiting.answer.set(reply);
  }
}

bool ServiceVPNPreferences::ensureConnected() {
  if (fd_ >= 0) return true;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An empty path, or one that leaves no room for the terminating zero in sun_path, is refused;
  // the zeroed address supplies that zero.
  if (socketPath_.empty() || socketPath_.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size());
  // Non-blocking: a service whose backlog is full refuses at once (EAGAIN)
  // instead of holding the event loop.
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  int connected;
  do {
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (connected != 0 && errno == EINTR);
  // Any connect failure, such as a missing socket file or a full backlog, leaves fd_ at -1 so the
  // next call tries again.
  if (connected != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read);
  std::weak_ptr<ServiceVPNPreferences> weak = weak_from_this();
  // The lambda holds a weak pointer, so a read event after the preferences are gone does nothing.
  QObject::connect(notifier_, &QSocketNotifier::activated, notifier_, [weak] {
    if (auto self = weak.lock()) self->readable();
  });
  // Status pushes from now on; the answer needs no waiter. When this send
  // fails, the caller's own request fails too and reads why.
  nlohmann::json subscribe{{"op", "subscribe"}};
  // The subscribe takes an id but no entry in pending_, so readable() drops its answer.
  sendRequest(subscribe, nextId_++);
  return true;
}

bool ServiceVPNPreferences::sendRequest(nlohmann::json& request, std::uint64_t id) {
  // The id is written into the request itself, and the answer echoes it.
  request["id"] = id;
  std::string text;
  try {
    // dump() can throw (e.g. on invalid UTF-8 in a text); the request is then wiped and the send
    // counts as failed.
    text = request.dump();
  } catch (...) {
    wire::wipeTexts(request);
    return false;
  }
  wire::wipeTexts(request);
  // A text over the message limit, e.g. 70,000 bytes against 65,536, is wiped and never sent.
  if (text.size() > wire::kMaxMessage) {
    kvr::wipe(text);
    return false;
  }
  ssize_t sent;
  do {
    // A service that does not read its socket makes the send fail, never wait.
    sent = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  kvr::wipe(text);
  // A short count also counts as failure; a seqpacket socket takes a message whole or not at all.
  return sent == static_cast<ssize_t>(text.size());
}

QCoro::Task<ServiceVPNPreferences::Reply> ServiceVPNPreferences::call(nlohmann::json request) {
  // Keeps the object alive across this coroutine's suspension.
  auto self = shared_from_this();
  Answer<Reply> reply;
  if (!ensureConnected()) {
    wire::wipeTexts(request);
    // The error is set on the Answer and awaited like any real reply.
    reply.set(Reply{unavailable(), nullptr});
    auto unanswered = co_await reply;
    co_return unanswered;
  }
  auto id = nextId_++;
  std::weak_ptr<ServiceVPNPreferences> weak = weak_from_this();
  // The timer answers serviceUnavailable after kAnswerLimit unless answer() cancels it first.
  pending_.emplace(id, Waiting{reply, clock_.after(kAnswerLimit, [weak, id] {
                                 if (auto preferences = weak.lock()) preferences->answer(id, Reply{unavailable(), nullptr});
                               })});
  if (!sendRequest(request, id)) {
    // The service may have turned this connection away: its refusal, still
    // waiting to be read, names the reason.
    readable();
    // When readable() found a refusal, answerAll has already answered this id, and this call then
    // finds nothing.
    answer(id, Reply{unavailable(), nullptr});
    // serviceGone stays false: the other waiters fail and the socket closes, but no session's
    // status changes.
    disconnect();
  }
  auto answered = co_await reply;
  co_return answered;
}

void ServiceVPNPreferences::send(nlohmann::json request) {
  if (!ensureConnected()) {
    wire::wipeTexts(request);
    return;
  }
  // A failed send here has no waiter of its own; disconnect fails the others.
  if (!sendRequest(request, nextId_++)) disconnect();
}

void ServiceVPNPreferences::readable() {
  // Keeps the object alive while waiters resumed during this loop run.
  auto self = shared_from_this();
  if (fd_ < 0) return;
  int reset = 0;
  // One byte over the limit, so an oversize message shows as got > kMaxMessage instead of passing
  // truncated.
  std::vector<char> buffer(wire::kMaxMessage + 1);
  for (;;) {
    ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    // A reset is reported once, ahead of what the service sent before it
    // closed (its refusal): read on.
    if (got < 0 && (errno == EINTR || (errno == ECONNRESET && !reset++))) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got <= 0 || static_cast<std::size_t>(got) > wire::kMaxMessage) {
      // got of 0 (the service closed) or an error means the service ended the connection; an
      // oversize message closes only this side.
      disconnect(got <= 0);
      return;
    }
    auto message = wire::parse(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    // Messages that are not JSON, nest too deep or are not objects are skipped without closing.
    if (!message.is_object()) continue;
    // A push with an unknown event, or a missing or unknown identifier or status, is ignored; a
    // valid one creates the connection entry for an identifier not seen before.
    if (auto event = message.find("event"); event != message.end()) {
      auto identifier = message.find("identifier");
      auto status = message.find("status");
      if (*event == "status" && identifier != message.end() && identifier->is_string() && status != message.end() &&
          status->is_string()) {
        if (auto value = statusFromName(status->get<std::string>())) {
          connectionFor(identifier->get<std::string>())->deliver(*value);
        }
      }
      continue;
    }
    auto id = message.find("id");
    if (id == message.end() || !id->is_number_unsigned()) {
      // The service refused the whole connection (no access, too many).
      if (auto error = message.find("error"); error != message.end()) {
        // Every waiter gets the refusal's error, or unavailable when it cannot be read.
        answerAll(Reply{wire::errorFromJson(*error).value_or(unavailable()), nullptr});
      }
      continue;
    }
    const auto key = id->get<std::uint64_t>();
    // Answers to requests nobody waits for, or to calls already timed out, have no entry and are
    // dropped.
    if (!pending_.count(key)) continue;
    if (wire::answeredOk(message)) {
      answer(key, Reply{std::nullopt, std::move(message)});
    } else {
      auto error = message.find("error");
      // A failure answer without a readable error object reads as unavailable.
      answer(key, Reply{error == message.end() ? unavailable() : wire::errorFromJson(*error).value_or(unavailable()),
                        nullptr});
    }
  }
}

void ServiceVPNPreferences::disconnect(bool serviceGone) {
  if (notifier_) {
    notifier_->setEnabled(false);
    notifier_->deleteLater();
    notifier_ = nullptr;
  }
  // The socket closes before answerAll, so a waiter that calls again there opens a new connection.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  answerAll(Reply{unavailable(), nullptr});
  // The service runs every session: when it ended the connection (it
  // stopped or died) none of them is up any more, even if it could not say
  // so. Nothing waits for a push that will never come.
  if (!serviceGone) return;
  // A copy, since interrupt() runs observers that may ask for new connections and so grow
  // connections_.
  auto connections = connections_;
  for (auto& [identifier, connection] : connections) {
    const auto status = connection->status();
    // Only sessions not already idle are interrupted; an idle one gets neither a push nor a
    // reason.
    if (status != VPNStatus::invalid && status != VPNStatus::disconnected) connection->interrupt();
  }
}

std::shared_ptr<ServiceVPNConnection> ServiceVPNPreferences::connectionFor(const std::string& identifier) {
  // operator[] inserts an empty pointer for a new identifier, which is filled at once; each
  // identifier keeps one connection for the life of the preferences.
  auto& connection = connections_[identifier];
  if (!connection) connection = std::make_shared<ServiceVPNConnection>(weak_from_this(), identifier);
  return connection;
}

std::shared_ptr<VPNConnection> ServiceVPNPreferences::connection(const std::string& identifier) {
  return connectionFor(identifier);
}

QCoro::Task<LoadResult> ServiceVPNPreferences::loadAllFromPreferences(ProfileKind kind) {
  auto self = shared_from_this();
  nlohmann::json request{{"op", "loadAll"}, {"kind", kindName(kind)}};
  auto task = call(std::move(request));
  auto reply = co_await task;
  LoadResult result;
  if (reply.error) {
    result.error = reply.error;
    co_return result;
  }
  auto profiles = reply.answer.find("profiles");
  if (profiles == reply.answer.end() || !profiles->is_array()) {
    result.error = malformedAnswer();
    co_return result;
  }
  for (const auto& item : *profiles) {
    // Each item needs to be an object with a profile that reads back strictly and a known status
    // name.
    auto profile = item.is_object() && item.contains("profile") ? profileFromJson(item["profile"]) : std::nullopt;
    auto status = item.is_object() && item.contains("status") && item["status"].is_string()
                      ? statusFromName(item["status"].get<std::string>())
                      : std::nullopt;
    // One bad item fails the whole load and drops the profiles read so far.
    if (!profile || !status) {
      result.error = malformedAnswer();
      result.profiles.clear();
      co_return result;
    }
    // The load also seeds each connection's cached status, so status() is current before any push.
    self->connectionFor(profile->identifier)->refresh(*status);
    result.profiles.push_back(std::move(*profile));
  }
  co_return result;
}

QCoro::Task<SaveResult> ServiceVPNPreferences::saveToPreferences(Profile profile) {
  auto self = shared_from_this();
  // The profile goes in its JSON form; an unsaved one has an empty identifier.
  nlohmann::json request{{"op", "save"}, {"profile", profileToJson(profile)}};
  auto task = call(std::move(request));
  auto reply = co_await task;
  SaveResult result;
  if (reply.error) {
    result.error = reply.error;
    co_return result;
  }
  // The caller gets the service's copy, which carries the identifier given on the first save.
  auto saved = reply.answer.contains("profile") ? profileFromJson(reply.answer["profile"]) : std::nullopt;
  if (!saved) {
    result.error = malformedAnswer();
    co_return result;
  }
  result.profile = std::move(*saved);
  co_return result;
}

}  // namespace kvr::nevpn
