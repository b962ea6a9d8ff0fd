/*
 * Implements the connection controller's operations as coroutines on the event loop. Each
 * operation holds a shared self pointer, sets its flag (busy_, selecting_, refreshing_ or
 * loadingServers_) and bumps a generation counter. After every await it re-checks disposed_ and
 * the generation before writing state. A self-rearming timer calls refreshState each poll
 * interval, while connect, disconnect and save use waitStopped to poll the host until the tunnel
 * reports "disconnected". Pause parks a coroutine in pauses_ so that dispose can cancel every
 * timer and resume every waiter at once. Failures become one notice in message_, and listeners
 * learn of every change through changed().
 */
#include "client/client_controller.h"

#include <exception>
#include <utility>

#include "client/client_errors.h"
#include "client/client_server.h"
#include "platform/text/wipe.h"

namespace kvr::client {
namespace {

// User notices written into message_; each is chosen by the operation or step that produced it.
constexpr const char* kSettingsUnreadable =
    "저장된 계정을 안전하게 읽을 수 없습니다. 기기 잠금을 해제한 뒤 다시 열어 주세요.";
constexpr const char* kEngineUnknown = "VPN 권한 또는 엔진을 확인할 수 없습니다.";
constexpr const char* kAuthenticationFailed = "VPN 인증에 실패했습니다. 아이디와 비밀번호를 확인해 주세요.";
constexpr const char* kRemoteDisconnected = "서버와의 연결이 종료되었습니다. 다시 연결할 수 있습니다.";
constexpr const char* kServersUnavailable = "서버 목록을 가져오지 못했습니다. 잠시 후 다시 시도해 주세요.";
constexpr const char* kNoServer = "서버를 먼저 선택해 주세요.";
constexpr const char* kPassUnsupported =
    "이 OS에서 지원하지 않는 VPN 패스가 저장되어 있습니다. 설정에서 해제해 주세요.";
constexpr const char* kConnectFailed = "VPN 연결을 완료하지 못했습니다. 계정·인터넷·VPN 권한을 확인해 주세요.";
constexpr const char* kStopUnconfirmed = "VPN 종료를 확인하지 못했습니다. 새 연결 전에 다시 해제해 주세요.";
constexpr const char* kSaveWhileBusy = "현재 작업이 끝난 뒤 다시 저장해 주세요.";
constexpr const char* kSaveUnreadable =
    "저장된 설정을 읽을 수 없어 변경 내용을 저장하지 않았습니다. 앱을 다시 열어 주세요.";
constexpr const char* kSaveNoAccount = "계정 설정에서 VPN 아이디와 비밀번호를 먼저 저장해 주세요.";
constexpr const char* kSaveInvalid = "서버 또는 VPN 패스 설정을 확인한 뒤 다시 저장해 주세요.";
constexpr const char* kSaving = "설정을 저장하는 중입니다…";
constexpr const char* kSavedReconnect = "설정을 저장했습니다. 다시 연결하면 적용됩니다.";
constexpr const char* kSaved = "설정을 저장했습니다.";
constexpr const char* kCleanupFailed = "이전 연결을 정리하지 못했습니다. 연결 해제 후 다시 저장해 주세요.";
constexpr const char* kStoreFailed =
    "보안 저장소에 저장하지 못했습니다. 저장 공간과 접근 권한을 확인한 뒤 다시 시도해 주세요.";

// The host's codes that get their own sentence after a failed connect, in
// the order they are compared.
constexpr std::pair<const char*, const char*> kConnectErrorSentences[] = {
    {"system_extension_approval_required",
     "시스템 설정에서 Kelvora 네트워크 확장을 허용한 뒤 다시 연결해 주세요. 재시동 안내가 있으면 재시동해 주세요."},
    {"vpn_consent_denied", "VPN 구성 추가 권한이 필요합니다. 연결을 다시 눌러 권한 요청을 허용해 주세요."},
    {"vpn_permission_required", "VPN 구성 추가 권한이 필요합니다. 연결을 다시 눌러 권한 요청을 허용해 주세요."},
    {"pass_engine_unavailable", "VPN 패스를 시작하지 못했습니다. 앱 설치와 네트워크 확장 승인을 확인해 주세요."},
    {"invalid_configuration", "계정과 VPN 패스를 확인해 주세요. 이동하거나 삭제한 패스 앱은 다시 선택해 주세요."},
    {"stop_incomplete",
     "이전 VPN 연결을 완전히 해제하지 못했습니다. 시스템 VPN 상태를 확인하고 다시 시도해 주세요."},
    {"vpn_in_use_by_another_user",
     "이 컴퓨터의 다른 사용자가 VPN에 연결되어 있습니다. 그 사용자의 연결이 끝난 뒤 다시 연결해 주세요."},
};

// The sentence for a failed connect. Only a coded error of the host is
// looked at, by its code; everything else gets the generic sentence.
std::string connectFailureSentence(const std::exception_ptr& failure) {
  try {
    // The exception is rethrown only to inspect its type. Anything other than a coded ChannelError
    // falls through to the generic sentence.
    std::rethrow_exception(failure);
  } catch (const ChannelError& e) {
    if (e.coded()) {
      // Scanned in table order, and the first equal code wins.
      for (const auto& [code, sentence] : kConnectErrorSentences) {
        if (e.code() == code) return sentence;
      }
    }
  } catch (...) {
  }
  return kConnectFailed;
}

}  // namespace

void ClientController::Pause::await_suspend(std::coroutine_handle<> waiting) {
  ClientController& owner = owner_;
  // Ids only grow, so a timer that fires after its entry was removed or moved out by dispose finds
  // nothing and returns.
  const std::uint64_t id = ++owner.nextPause_;
  // The waiting operation holds the controller, so it outlives this timer.
  TimerHandle timer = owner.clock_.after(delay_, [&owner, id] {
    const auto it = owner.pauses_.find(id);
    if (it == owner.pauses_.end()) return;
    const std::coroutine_handle<> resume = it->second.waiting;
    // The entry is erased before resuming, so the resumed coroutine never sees its own stale
    // pause.
    owner.pauses_.erase(it);
    resume.resume();
  });
  // The stored handle lets the destructor and dispose cancel the timer.
  owner.pauses_.emplace(id, PendingPause{waiting, std::move(timer)});
}

std::shared_ptr<ClientController> ClientController::create(std::shared_ptr<NativeVpn> native,
                                                           SecureSettingsStore store, Clock& clock,
                                                           ServerCatalog catalog,
                                                           AutomaticServerSelection selection) {
  // Plain new is used because the constructor is private. A shared_ptr owner is required because
  // every coroutine calls shared_from_this.
  return std::shared_ptr<ClientController>(
      new ClientController(std::move(native), std::move(store), clock, std::move(catalog), std::move(selection)));
}

ClientController::ClientController(std::shared_ptr<NativeVpn> native, SecureSettingsStore store, Clock& clock,
                                   ServerCatalog catalog, AutomaticServerSelection selection)
    : store_(std::move(store)),
      native_(std::move(native)),
      catalog_(std::move(catalog)),
      selection_(std::move(selection)),
      clock_(clock),
      settings_(std::make_shared<const ClientSettings>()),
      capabilities_{false, false, false, "이 플랫폼의 VPN 엔진을 확인할 수 없습니다."} {}

ClientController::~ClientController() {
  // Nothing can be waiting here (a waiting operation holds the controller);
  // only the poll's timer may still be armed.
  pollTimer_.cancel();
  for (auto& [id, pause] : pauses_) pause.timer.cancel();
}

int ClientController::addListener(Listener listener) {
  // Ids start at 1 and never repeat, and removing an unknown id erases nothing.
  const int id = ++nextListener_;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void ClientController::removeListener(int id) { listeners_.erase(id); }

void ClientController::changed() {
  if (disposed_) return;
  // A listener may add or remove listeners: call a copy.
  const std::map<int, Listener> listeners = listeners_;
  for (const auto& [id, listener] : listeners) {
    if (listener) listener();
  }
}

bool ClientController::canConnect() const {
  if (busy_ || settingsUnreadable_ || !settings_->hasAccount()) return false;
  // Automatic choice needs a fetched list, while manual choice needs a saved server.
  if (settings_->automaticServer() ? servers_.empty() : !settings_->server().has_value()) return false;
  if (!capabilities_.ikev2) return false;
  return state_.is(kStateDisconnected);
}

bool ClientController::connected() const { return state_.is(kStateConnected); }

bool ClientController::canCancelConnection() const {
  // While the server is being chosen, cancelling is allowed even though busy_ is set, because
  // disconnect accepts that case.
  if (selecting_) return true;
  if (busy_) return false;
  return state_.is(kStateConnecting);
}

QCoro::Task<void> ClientController::initialize() {
  // Keeps the controller alive across the awaits below.
  const std::shared_ptr<ClientController> self = shared_from_this();
  try {
    QCoro::Task<std::optional<ClientSettings>> read = store_.read();
    std::optional<ClientSettings> stored = co_await read;
    // No stored item yields default settings, unlike a read failure.
    settings_ = std::make_shared<const ClientSettings>(stored ? std::move(*stored) : ClientSettings());
    // Records only what was read at start; later saves never change it.
    startupSettingsValid_ = settings_->hasAccount() && settings_->server().has_value();
  } catch (...) {
    // A locked keyring or a damaged item is never read as "no settings":
    // nothing may be saved over it for the rest of the process.
    settingsUnreadable_ = true;
    message_ = kSettingsUnreadable;
  }

  try {
    QCoro::Task<Capabilities> capabilities = native_->capabilities();
    // On failure the constructor's all-false capabilities stay in place, so connecting stays off.
    capabilities_ = co_await capabilities;
    QCoro::Task<TunnelState> state = native_->state();
    state_ = co_await state;
  } catch (...) {
    message_ = kEngineUnknown;
  }

  if (disposed_) co_return;
  initializing_ = false;
  changed();
  // The poll starts before the fetch, so state updates do not wait on a slow catalog.
  armPoll();
  co_await refreshServers();
}

void ClientController::armPoll() {
  if (disposed_) return;
  // A weak pointer, so the pending timer never keeps a released controller alive.
  pollTimer_ = clock_.after(kPollInterval, [weak = weak_from_this()] {
    const std::shared_ptr<ClientController> self = weak.lock();
    if (!self || self->disposed_) return;
    // Re-armed before refreshing, so the cadence does not depend on how long the question takes.
    self->armPoll();
    // Not awaited: a tick that finds a poll still waiting does nothing, and
    // refreshState lets no error out.
    self->refreshState();
  });
}

QCoro::Task<void> ClientController::refreshState() {
  if (refreshing_ || disposed_) co_return;
  const std::shared_ptr<ClientController> self = shared_from_this();
  refreshing_ = true;
  // connect, disconnect, save and dispose bump the generation, so an answer arriving after any of
  // them is dropped.
  const std::uint64_t g = generation_;
  bool failed = false;
  try {
    QCoro::Task<TunnelState> ask = native_->state();
    TunnelState answer = co_await ask;
    // Also dropped while a server is being chosen, so the automatic placeholder state stays
    // visible.
    if (generation_ == g && !disposed_ && !selecting_) {
      // A notice is raised only when the disconnect error differs from the last known one, so the
      // same error is not announced on every poll.
      if (answer.is(kStateDisconnected) && answer.error && answer.error != state_.error) {
        message_ = *answer.error == kErrorAuthenticationFailed ? kAuthenticationFailed : kRemoteDisconnected;
      }
      state_ = std::move(answer);
    }
  } catch (...) {
    failed = true;
  }
  // A failed question blanks the state only if no newer operation has taken over.
  if (failed && generation_ == g) state_ = TunnelState::blank();
  refreshing_ = false;
  changed();
}

QCoro::Task<void> ClientController::refreshServers() {
  if (loadingServers_ || disposed_) co_return;
  const std::shared_ptr<ClientController> self = shared_from_this();
  loadingServers_ = true;
  // dispose also bumps this counter, so a fetch finishing afterwards returns without touching
  // servers_.
  const std::uint64_t s = ++serverGeneration_;
  changed();
  bool failed = false;
  try {
    QCoro::Task<std::vector<Server>> fetch = catalog_.fetch();
    std::vector<Server> list = co_await fetch;
    if (disposed_ || serverGeneration_ != s) co_return;
    servers_ = std::move(list);
    changed();
    const std::shared_ptr<const ClientSettings> settings = settings_;
    if (!settings->automaticServer() && !settings->server() && settings->hasAccount() && !busy_ && !disposed_ &&
        !servers_.empty()) {
      // Manual choice without a saved server: the lowest number becomes it.
      QCoro::Task<bool> save = this->save(settings->copyWith({.server = servers_.front().hostname}));
      co_await save;
    }
  } catch (...) {
    failed = true;
  }
  if (failed) message_ = kServersUnavailable;
  if (!disposed_ && serverGeneration_ == s) {
    loadingServers_ = false;
    changed();
  }
}

QCoro::Task<void> ClientController::connect(bool reconnect) {
  // These cases return silently, since the UI's canConnect already reflects them.
  if (busy_ || settingsUnreadable_ || !settings_->hasAccount() || !capabilities_.ikev2) co_return;
  const std::shared_ptr<ClientController> self = shared_from_this();
  const std::shared_ptr<const ClientSettings> settings = settings_;

  std::optional<std::string> server = settings->server();
  // A reconnect prefers the server the tunnel reports and never re-chooses automatically.
  if (reconnect && state_.server) server = state_.server;
  const bool automatic = settings->automaticServer() && !reconnect;
  // Only the manual path needs a valid server now; the automatic path gets one from the choice
  // below.
  if (!automatic && !(server && validServer(*server))) {
    message_ = kNoServer;
    changed();
    co_return;
  }
  // Refuses settings that need a bypass feature the host lacks.
  if ((settings->chinaBypass() && !capabilities_.chinaBypass) ||
      (!settings->excludedApplications().empty() && !capabilities_.applicationBypass)) {
    message_ = kPassUnsupported;
    changed();
    co_return;
  }

  busy_ = true;
  // This generation marks the operation as the owner of busy_ and selecting_. disconnect and
  // dispose bump it to cancel the operation.
  const std::uint64_t g = ++generation_;
  message_.reset();
  changed();

  std::exception_ptr failure;
  try {
    if (reconnect) {
      QCoro::Task<void> stop = native_->disconnect();
      co_await stop;
      QCoro::Task<void> stopped = waitStopped();
      co_await stopped;
    } else {
      QCoro::Task<TunnelState> ask = native_->state();
      state_ = co_await ask;
      // Thrown into the common failure path, which refreshes the state and sets the sentence.
      if (!state_.is(kStateDisconnected)) throw stateError("not_stopped");
    }
    bool exit = disposed_;
    if (!exit && automatic) {
      selecting_ = true;
      state_ = TunnelState::automaticPlaceholder();
      changed();
      QCoro::Task<Server> choose = selection_.choose(servers_);
      const Server chosen = co_await choose;
      exit = disposed_ || generation_ != g;  // cancelled: the choice is dropped
      if (!exit) {
        selecting_ = false;
        server = chosen.hostname;
        // The chosen server is stored before settings_ is replaced, so a failed write leaves the
        // old settings in force.
        auto updated = std::make_shared<const ClientSettings>(settings->copyWith({.server = server}));
        QCoro::Task<void> write = store_.write(*updated);
        co_await write;
        settings_ = std::move(updated);
      }
    }
    if (!exit && !disposed_) {
      state_ = TunnelState{kStateConnecting, server, std::nullopt, std::nullopt};
      changed();
      // Built from the settings snapshot taken at the start, carrying the chosen or reported
      // server.
      QCoro::Task<void> request = native_->connect(settings->copyWith({.server = server}));
      co_await request;
      if (!disposed_) {
        QCoro::Task<TunnelState> ask = native_->state();
        state_ = co_await ask;
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }

  // Only the current owner reports. The sentence is set after the refresh so that it replaces any
  // disconnect notice the refresh wrote.
  if (failure && !disposed_ && generation_ == g) {
    selecting_ = false;
    QCoro::Task<void> refresh = refreshState();
    co_await refresh;
    message_ = connectFailureSentence(failure);
  }
  // Released only by its owner: a newer operation that moved the generation
  // owns the flags now.
  if (generation_ == g) {
    selecting_ = false;
    busy_ = false;
    changed();
  }
}

QCoro::Task<void> ClientController::disconnect() {
  // Refused while busy, except to cancel a connect that is choosing its server.
  if (busy_ && !selecting_) co_return;
  const std::shared_ptr<ClientController> self = shared_from_this();
  selecting_ = false;
  busy_ = true;
  // Bumping the generation makes that connect drop its choice and leave busy_ to this operation.
  ++generation_;
  changed();
  bool failed = false;
  try {
    QCoro::Task<void> stop = native_->disconnect();
    co_await stop;
    QCoro::Task<void> stopped = waitStopped();
    co_await stopped;
    // A confirmed stop clears any earlier notice.
    message_.reset();
  } catch (...) {
    failed = true;
  }
  if (failed) {
    message_ = kStopUnconfirmed;
    QCoro::Task<void> refresh = refreshState();
    co_await refresh;
  }
  // Released unconditionally, because any connect that held it gave up ownership through the
  // generation bump above.
  busy_ = false;
  changed();
}

QCoro::Task<void> ClientController::waitStopped() {
  const std::shared_ptr<ClientController> self = shared_from_this();
  // The limit is one hundred steps' worth of time, after which the stop counts as incomplete.
  const Clock::TimePoint deadline = clock_.now() + kStopLimit;
  while (!disposed_) {
    QCoro::Task<TunnelState> ask = native_->state();
    state_ = co_await ask;
    if (!disposed_) changed();
    if (state_.is(kStateDisconnected)) co_return;
    // An unknown state ends the wait at once rather than polling until the deadline.
    if (state_.is(kStateUnknown) || clock_.now() > deadline) throw stateError("stop_incomplete");
    Pause pause(*this, kStopStep);
    co_await pause;
  }
  // Reached only after dispose, which wakes the pause and stops the loop.
  throw stateError("disposed");
}

QCoro::Task<bool> ClientController::save(ClientSettings newSettings) {
  if (disposed_) co_return false;
  const std::shared_ptr<ClientController> self = shared_from_this();
  const char* refusal = nullptr;
  // Refusals are checked in order: busy, unreadable store, no account, then invalid content.
  if (busy_) {
    refusal = kSaveWhileBusy;
  } else if (settingsUnreadable_) {
    refusal = kSaveUnreadable;
  } else if (!newSettings.hasAccount()) {
    refusal = kSaveNoAccount;
  } else {
    // The text holds the password: wiped however the check ends.
    std::string text;
    struct WipeText {
      std::string& text;
      // Wipes the text on every exit, including the rethrow below.
      ~WipeText() { wipe(text); }
    } wipeText{text};
    try {
      text = newSettings.toJsonText();
      // Serializing and parsing the result back validates the settings exactly as a later read
      // would.
      ClientSettings::parse(text);
    } catch (const ClientError& e) {
      // Only format errors become a refusal; anything else propagates to the caller.
      if (e.kind() != ClientError::Kind::format) throw;
      refusal = kSaveInvalid;
    }
  }
  if (refusal) {
    message_ = refusal;
    changed();
    co_return false;
  }

  busy_ = true;
  // A failed attempt may leave the host's engine holding the old account:
  // stop it before the new settings are written.
  const bool cleanup = state_.is(kStateFailed) || state_.error == kErrorAuthenticationFailed;
  message_ = kSaving;
  changed();

  const auto updated = std::make_shared<const ClientSettings>(std::move(newSettings));
  bool cleaned = false;
  bool written = false;
  try {
    if (cleanup) {
      // Bumping the generation makes a poll or connect still in flight drop its result.
      ++generation_;
      QCoro::Task<void> stop = native_->disconnect();
      co_await stop;
      QCoro::Task<void> stopped = waitStopped();
      co_await stopped;
    }
    // Reached after the cleanup or when none is needed; it tells which step failed for the notice
    // below.
    cleaned = true;
    QCoro::Task<void> write = store_.write(*updated);
    co_await write;
    written = true;
  } catch (...) {
  }
  if (!written) {
    message_ = cleaned ? kStoreFailed : kCleanupFailed;
    busy_ = false;
    changed();
    co_return false;
  }
  // Stored but not put in force, because nothing may change after dispose.
  if (disposed_) {
    busy_ = false;
    co_return false;
  }
  // A new object, so pointer comparisons such as the one in connectAtStartup see the change.
  settings_ = updated;
  message_ = state_.is(kStateConnected) ? kSavedReconnect : kSaved;
  busy_ = false;
  changed();
  co_return true;
}

QCoro::Task<void> ClientController::connectAtStartup(Confirm confirm) {
  // Runs at most once per controller, even if the conditions below fail.
  if (startupAttempted_ || disposed_) co_return;
  startupAttempted_ = true;
  if (!startupSettingsValid_ || settingsUnreadable_ || !settings_->hasAccount() || !settings_->server()) co_return;
  const std::shared_ptr<ClientController> self = shared_from_this();
  // Any save or automatic choice replaces settings_, and the pointer comparison below then cancels
  // this connection.
  const std::shared_ptr<const ClientSettings> remembered = settings_;
  const Clock::TimePoint deadline = clock_.now() + kStartupLimit;

  // Waits while the host's state is unknown without detail, until the start-up limit runs out.
  while (!disposed_ && state_.is(kStateUnknown) && !state_.detail && clock_.now() < deadline) {
    QCoro::Task<void> refresh = refreshState();
    co_await refresh;
    if (!state_.is(kStateUnknown)) break;
    Pause pause(*this, kStartupStep);
    co_await pause;
  }

  // Checked both before and after confirm, because confirm may wait on the user.
  const auto stillWanted = [this, &remembered] { return !disposed_ && settings_ == remembered && canConnect(); };
  if (!stillWanted()) co_return;
  QCoro::Task<bool> asked = confirm();
  const bool confirmed = co_await asked;
  if (!confirmed || !stillWanted()) co_return;
  QCoro::Task<void> run = connect(false);
  co_await run;
}

void ClientController::dispose() {
  if (disposed_) return;
  disposed_ = true;
  // Bumping both counters makes every pending operation and fetch drop its result.
  ++generation_;
  ++serverGeneration_;
  pollTimer_.cancel();
  // changed() also checks disposed_, so no listener runs after this point.
  listeners_.clear();
  // Wake every pause now: each waiting operation sees `disposed_` and ends
  // without changing anything visible.
  std::map<std::uint64_t, PendingPause> pauses = std::move(pauses_);
  // A moved-from map is only valid but unspecified, so it is emptied explicitly.
  pauses_.clear();
  for (auto& [id, pause] : pauses) {
    pause.timer.cancel();
    // A Pause created after this point never suspends, because await_ready sees disposed_.
    pause.waiting.resume();
  }
}

}  // namespace kvr::client
