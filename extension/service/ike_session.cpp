/*
 * Adapts a charon IKEv2 session, reached through vici::SystemIkeSession, to the service's
 * SessionBackend. The factory turns a profile's IKEv2 settings into a SystemIkeProfile and builds
 * an IkeSession. Its start reports connecting, may install an IPv6 block table, then starts the
 * vici session with a handler that turns its status changes into reports. A disconnected status,
 * whether it comes through the handler or is found right after start, releases the block and
 * launches one background stop thread. One mutex guards the stored session, that thread and two
 * flags; the destructor closes off new stops, joins the thread, then frees the session and the
 * block.
 */
#include "extension/service/ike_session.h"

#include <mutex>
#include <thread>

#include "platform/ne/provider.h"
#include "platform/ne/route_enforcement.h"

namespace kvr::service {

namespace {

// Any value outside the four handled cases falls through to invalid.
nevpn::VPNStatus statusOf(vici::SessionStatus status) {
  switch (status) {
    case vici::SessionStatus::connecting: return nevpn::VPNStatus::connecting;
    case vici::SessionStatus::connected: return nevpn::VPNStatus::connected;
    case vici::SessionStatus::disconnecting: return nevpn::VPNStatus::disconnecting;
    case vici::SessionStatus::disconnected: return nevpn::VPNStatus::disconnected;
  }
  return nevpn::VPNStatus::invalid;
}

// Maps the profile's rate setting to seconds between dead-peer checks: 0 gives 0, 1 gives 120, 3
// gives 10, and every other value, 2 included, gives 30.
std::uint32_t deadPeerDetectionSeconds(int rate) {
  switch (rate) {
    case 0: return 0;
    case 1: return 120;
    case 3: return 10;
    default: return 30;
  }
}

class IkeSession final : public SessionBackend {
 public:
  IkeSession(vici::SessionOptions options, vici::SystemIkeProfile profile, std::string ipv6BlockTable)
      : options_(std::move(options)), profile_(std::move(profile)), ipv6BlockTable_(std::move(ipv6BlockTable)) {}

  // The order matters: closing_ keeps stopLocked from starting a thread, the stop thread is joined
  // while the session it points at still exists, and only then are the session freed and the IPv6
  // block removed.
  ~IkeSession() override {
    std::unique_ptr<vici::SystemIkeSession> session;
    {
      std::lock_guard lock(mutex_);
      closing_ = true;  // no stop starts from now on
      session = std::move(session_);
    }
    if (stopper_.joinable()) stopper_.join();
    session.reset();
    unblock();
  }

  void start(nlohmann::json options, SessionReport report) override {
    std::string password;
    if (auto it = options.find("password"); it != options.end() && it->is_string()) {
      // The password is moved into a local that is wiped on every path below once it is no longer
      // needed.
      password = std::move(it->get_ref<std::string&>());
    }
    auto handler = [this, report](vici::SessionStatus status, vici::DisconnectReason reason) {
      std::optional<nevpn::VPNError> error;
      if (status == vici::SessionStatus::disconnected) {
        // The IPv6 block ends with the session. A disconnect with reason none is reported without
        // an error; any other reason is reported as an error carrying its numeric code and text.
        unblock();
        if (reason != vici::DisconnectReason::none)
          error = nevpn::VPNError{nevpn::kVPNConnectionErrorDomain, static_cast<int>(reason), vici::toString(reason)};
      }
      report(statusOf(status), std::move(error));
      // A session that ended by itself ends its helper too, which waits for
      // its owner's word before it goes.
      if (status == vici::SessionStatus::disconnected) stop();
    };
    report(nevpn::VPNStatus::connecting, std::nullopt);
    // IPv6 is held while charon captures all of IPv4, from before the first
    // packet can take the tunnel.
    if (profile_.includeAllNetworks && !ipv6BlockTable_.empty()) {
      // A true result from installIPv6Block counts as failure: the session reports disconnected
      // without starting charon, and blocked_ stays false.
      if (platform::installIPv6Block(ipv6BlockTable_)) {
        platform::wipe(password);
        report(nevpn::VPNStatus::disconnected,
               nevpn::VPNError{nevpn::kVPNConnectionErrorDomain, nevpn::configurationFailed, "the session could not start"});
        return;
      }
      std::lock_guard lock(mutex_);
      blocked_ = true;
    }
    auto session = vici::SystemIkeSession::start(options_, profile_, password, handler);
    platform::wipe(password);
    // A failed start releases any block installed above before it reports disconnected.
    if (!session) {
      unblock();
      report(nevpn::VPNStatus::disconnected,
             nevpn::VPNError{nevpn::kVPNConnectionErrorDomain, nevpn::configurationFailed, "the session could not start"});
      return;
    }
    std::lock_guard lock(mutex_);
    session_ = std::move(session);
    // It may have ended before it was stored here.
    if (session_->status() == vici::SessionStatus::disconnected) stopLocked();
  }

  // The vici stop waits for charon; it runs on a thread of its own so that
  // the service's request is answered at once.
  void stop() override {
    std::lock_guard lock(mutex_);
    stopLocked();
  }

 private:
  void stopLocked() {
    // Returns early with no session, while closing, or once a stop thread exists, so at most one
    // stop thread is ever started per object; only the destructor joins it.
    if (!session_ || closing_ || stopper_.joinable()) return;
    auto* session = session_.get();
    // The thread holds a raw pointer, and the destructor keeps the session alive until the thread
    // is joined. Exceptions from stop are swallowed so they cannot end the process.
    stopper_ = std::thread([session] {
      try {
        session->stop();
      } catch (...) {
      }
    });
  }

  // Idempotent: the flag is cleared under the lock so only one caller removes the table, and the
  // removal itself runs outside the lock.
  void unblock() {
    {
      std::lock_guard lock(mutex_);
      if (!blocked_) return;
      blocked_ = false;
    }
    platform::removeEnforcement(ipv6BlockTable_);
  }

  const vici::SessionOptions options_;
  const vici::SystemIkeProfile profile_;
  const std::string ipv6BlockTable_;
  std::mutex mutex_;
  std::unique_ptr<vici::SystemIkeSession> session_;
  std::thread stopper_;
  // closing_ is set only by the destructor; blocked_ is true while this object's IPv6 table is
  // installed.
  bool closing_ = false;
  bool blocked_ = false;
};

}  // namespace

// Keeps only ASCII letters, digits and '-' from the identifier and stops appending once the name
// reaches 64 characters. For identifier "ab_c-1" the appended part is "abc-1".
std::string ikeConnectionName(uid_t uid, const std::string& identifier) {
  std::string name = "kelvora-" + std::to_string(uid) + "-";
  for (char c : identifier) {
    if (name.size() >= 64) break;
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (ok) name.push_back(c);
  }
  return name;
}

SessionFactory ikeSessionFactory(vici::SessionOptions options, std::string ipv6BlockTable) {
  return [options, ipv6BlockTable](const nevpn::Profile& profile, uid_t uid) -> std::unique_ptr<SessionBackend> {
    const auto* ikev2 = profile.ikev2();
    // Profiles without IKEv2 settings get no backend from this factory.
    if (!ikev2) return nullptr;
    vici::SystemIkeProfile ike;
    ike.connectionName = ikeConnectionName(uid, profile.identifier);
    ike.serverAddress = ikev2->serverAddress;
    ike.username = ikev2->username;
    // MOBIKE stays on unless the profile disables it.
    ike.mobike = !ikev2->disableMOBIKE;
    ike.deadPeerDetectionSeconds = deadPeerDetectionSeconds(ikev2->deadPeerDetectionRate);
    ike.includeAllNetworks = ikev2->includeAllNetworks;
    return std::make_unique<IkeSession>(options, std::move(ike), ipv6BlockTable);
  };
}

}  // namespace kvr::service
