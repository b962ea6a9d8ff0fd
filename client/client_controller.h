// The client app's connection state machine: the one owner of the settings
// in force, the host's capabilities, the last known tunnel state, the server
// list and the one notice sentence shown to the user.
//
// Everything runs on the Qt event loop; no locks. Re-entrancy is kept in
// order by the busy, selecting and refreshing flags, staleness by two
// generation counters tested after every wait. Every operation holds the
// controller alive while it waits; dispose() makes each of them end at its
// next resume point without changing anything visible, ends the poll and
// wakes the pending pauses at once.
#pragma once

#include <coroutine>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "client/client_catalog.h"
#include "client/client_native.h"
#include "client/client_settings.h"
#include "client/client_store.h"
#include "client/client_tunnel.h"
#include "platform/clock/clock.h"

namespace kvr::client {

class ClientController : public std::enable_shared_from_this<ClientController> {
 public:
  using Listener = std::function<void()>;
  // Asked right before the automatic connection at start; only true lets it run.
  using Confirm = std::function<QCoro::Task<bool>()>;

  // How often the tunnel state is polled; the stop wait's limit and step;
  // the start-up connection's wait for a known state and its step.
  static constexpr Clock::Duration kPollInterval{1000};
  static constexpr Clock::Duration kStopLimit{15000};
  static constexpr Clock::Duration kStopStep{150};
  static constexpr Clock::Duration kStartupLimit{20000};
  static constexpr Clock::Duration kStartupStep{250};

  // Nothing starts before initialize().
  static std::shared_ptr<ClientController> create(std::shared_ptr<NativeVpn> native, SecureSettingsStore store,
                                                  Clock& clock = systemClock(), ServerCatalog catalog = ServerCatalog(),
                                                  AutomaticServerSelection selection = AutomaticServerSelection());
  ~ClientController();
  ClientController(const ClientController&) = delete;
  ClientController& operator=(const ClientController&) = delete;

  // Listeners run on every change until dispose(); the id removes one again.
  int addListener(Listener listener);
  void removeListener(int id);
  // Notifies the listeners (nothing after dispose).
  void changed();

  NativeVpn& native() const { return *native_; }
  const SecureSettingsStore& store() const { return store_; }
  // The settings in force. The object stays the same until a save or an
  // automatic choice replaces it, so callers may compare pointers.
  const std::shared_ptr<const ClientSettings>& settings() const { return settings_; }
  const Capabilities& capabilities() const { return capabilities_; }
  const TunnelState& state() const { return state_; }
  const std::vector<Server>& servers() const { return servers_; }
  bool initializing() const { return initializing_; }
  bool busy() const { return busy_; }
  bool loadingServers() const { return loadingServers_; }
  bool settingsUnreadable() const { return settingsUnreadable_; }
  bool disposed() const { return disposed_; }
  bool selecting() const { return selecting_; }
  bool startupSettingsValid() const { return startupSettingsValid_; }
  const std::optional<std::string>& message() const { return message_; }
  std::uint64_t generation() const { return generation_; }

  // The screens write the notice (a closed banner clears it) and, for their
  // own long operations, the busy flag; they call changed() afterwards.
  void setMessage(std::optional<std::string> message) { message_ = std::move(message); }
  void setBusy(bool busy) { busy_ = busy; }

  // A connection may start: not busy, settings readable with an account, a
  // server to use, IKEv2 on the host, and the tunnel "disconnected".
  bool canConnect() const;
  // The tunnel is "connected".
  bool connected() const;
  // A connection under way may be cancelled.
  bool canCancelConnection() const;

  // Reads the settings, asks the host for its capabilities and state, starts
  // the one-second poll and fetches the server list. Once.
  QCoro::Task<void> initialize();
  // Asks the host for the tunnel state; at most one such question at a time.
  QCoro::Task<void> refreshState();
  // Fetches the server list; at most one fetch at a time.
  QCoro::Task<void> refreshServers();
  // Connects with the saved settings; with reconnect, stops the tunnel first
  // and keeps its server.
  QCoro::Task<void> connect(bool reconnect = false);
  // Stops the tunnel, or cancels a connect that is choosing its server.
  QCoro::Task<void> disconnect();
  // Validates and stores new settings; true when they are in force. Throws
  // only what the validation raises other than a format error.
  QCoro::Task<bool> save(ClientSettings settings);
  // The one automatic connection after a login-item launch. Throws what
  // confirm, the state question or connect throws.
  QCoro::Task<void> connectAtStartup(Confirm confirm);
  // Ends everything: no notification, no poll, every wait drops its result.
  void dispose();

 private:
  ClientController(std::shared_ptr<NativeVpn> native, SecureSettingsStore store, Clock& clock,
                   ServerCatalog catalog, AutomaticServerSelection selection);

  // Waits for the tunnel to report "disconnected"; throws "stop_incomplete"
  // or "disposed".
  QCoro::Task<void> waitStopped();
  void armPoll();

  // A wait on the clock that dispose() ends early.
  class Pause {
   public:
    Pause(ClientController& owner, Clock::Duration delay) : owner_(owner), delay_(delay) {}
    bool await_ready() const noexcept { return owner_.disposed_; }
    void await_suspend(std::coroutine_handle<> waiting);
    void await_resume() const noexcept {}

   private:
    ClientController& owner_;
    Clock::Duration delay_;
  };
  struct PendingPause {
    std::coroutine_handle<> waiting;
    TimerHandle timer;
  };

  SecureSettingsStore store_;
  std::shared_ptr<NativeVpn> native_;
  ServerCatalog catalog_;
  AutomaticServerSelection selection_;
  Clock& clock_;

  std::shared_ptr<const ClientSettings> settings_;
  Capabilities capabilities_;
  TunnelState state_;
  std::vector<Server> servers_;
  bool initializing_ = true;
  bool busy_ = false;
  bool loadingServers_ = false;
  bool settingsUnreadable_ = false;
  bool disposed_ = false;
  std::optional<std::string> message_;
  std::uint64_t generation_ = 0;
  std::uint64_t serverGeneration_ = 0;
  TimerHandle pollTimer_;
  bool refreshing_ = false;
  bool selecting_ = false;
  bool startupAttempted_ = false;
  bool startupSettingsValid_ = false;

  std::map<int, Listener> listeners_;
  int nextListener_ = 0;
  std::map<std::uint64_t, PendingPause> pauses_;
  std::uint64_t nextPause_ = 0;
};

}  // namespace kvr::client
