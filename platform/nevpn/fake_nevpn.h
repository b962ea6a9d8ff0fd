// The test double of the network-extension preferences, with a control
// surface: profiles kept in memory, statuses set by the test, loads, saves
// and starts that fail or wait until released. It follows the service's
// rules (a start of an unsaved or disabled profile is refused) and answers
// on a later turn of the event loop, as the real one does.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/nevpn/later.h"
#include "platform/nevpn/nevpn.h"

namespace kvr::nevpn {

class FakeVPNConnection;

class FakeVPNPreferences final : public VPNPreferences, public std::enable_shared_from_this<FakeVPNPreferences> {
 public:
  // What a start does by itself after it was accepted.
  enum class StartBehaviour {
    connect,        // connecting, then connected on the next turn
    stayConnecting, // connecting until the test sets another status
  };
  // What a stop does by itself.
  enum class StopBehaviour {
    disconnect,        // disconnecting, then disconnected on the next turn
    stayDisconnecting, // disconnecting until the test sets another status
    ignore,            // nothing changes (a tunnel that will not go down)
  };

  static std::shared_ptr<FakeVPNPreferences> create();

  QCoro::Task<LoadResult> loadAllFromPreferences(ProfileKind kind) override;
  QCoro::Task<SaveResult> saveToPreferences(Profile profile) override;
  std::shared_ptr<VPNConnection> connection(const std::string& identifier) override;

  // --- control surface ---
  // The saved profiles by identifier.
  std::map<std::string, Profile> profiles;
  // The next call of that kind fails with this error (then the field clears).
  std::optional<VPNError> failNextLoad, failNextSave, failNextStart;
  // The next call of that kind waits until releaseHeld() (then the flag clears).
  bool holdNextLoad = false, holdNextSave = false, holdNextStart = false;
  // The save (or load) with this number, counted as in saves (loads), is
  // carried out but its answer is lost: the caller reads lostAnswerError().
  int loseAnswerOfSave = 0, loseAnswerOfLoad = 0;
  static VPNError lostAnswerError() { return {kVPNErrorDomain, configurationReadWriteFailed, "the answer was lost"}; }
  // While set the service cannot be reached: loads, saves and starts answer
  // serviceUnavailable, stops and last-error reads change nothing.
  bool unreachable = false;
  StartBehaviour startBehaviour = StartBehaviour::connect;
  StopBehaviour stopBehaviour = StopBehaviour::disconnect;
  // Answers every held call (each on a later turn), in the order they arrived.
  void releaseHeld();
  // Number of held calls not yet released.
  std::size_t heldCount() const { return held_.size(); }
  // Sets the status of a profile's session; observers hear it on a later turn.
  void setStatus(const std::string& identifier, VPNStatus status);
  // Ends a profile's session: disconnected, with error as its last disconnect error.
  void endSession(const std::string& identifier, std::optional<VPNError> error);
  // The current status of a profile's session.
  VPNStatus status(const std::string& identifier) const;
  // Counts of calls, and the options of the last accepted start.
  int loads = 0, saves = 0, starts = 0, stops = 0;
  std::optional<StartOptions> lastStartOptions;

 private:
  friend class FakeVPNConnection;
  FakeVPNPreferences() = default;
  struct Session {
    VPNStatus status = VPNStatus::disconnected;
    std::optional<VPNError> lastDisconnectError;
  };
  std::optional<VPNError> startSession(const std::string& identifier, StartOptions options);
  void stopSession(const std::string& identifier);
  std::shared_ptr<FakeVPNConnection> connectionFor(const std::string& identifier);

  std::map<std::string, Session> sessions_;
  std::map<std::string, std::shared_ptr<FakeVPNConnection>> connections_;
  std::vector<std::function<void()>> held_;
  int nextIdentifier_ = 1;
};

}  // namespace kvr::nevpn
