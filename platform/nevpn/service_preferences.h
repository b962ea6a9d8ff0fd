// The network-extension preferences of the calling user, kept by the
// KelvoraNetwork service and reached over its socket (messages as in
// wire.h). Answers and status pushes are read on the Qt event loop of the
// thread that made the object; the connection is opened on first use,
// subscribes to status pushes, and is opened again after the service went
// away (every call waiting then answers serviceUnavailable). Nothing blocks
// the event loop: the socket is non-blocking, a request the socket cannot take
// at once fails, and every answer is awaited for at most kAnswerLimit.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/clock/clock.h"
#include "platform/nevpn/later.h"
#include "platform/nevpn/nevpn.h"
#include "platform/nevpn/wire.h"

class QSocketNotifier;

namespace kvr::nevpn {

class ServiceVPNConnection;

class ServiceVPNPreferences final : public VPNPreferences,
                                    public std::enable_shared_from_this<ServiceVPNPreferences> {
 public:
  // How long an answer is awaited before the call fails as serviceUnavailable.
  static constexpr Clock::Duration kAnswerLimit{20'000};

  static std::shared_ptr<ServiceVPNPreferences> create(std::string socketPath = wire::kDefaultSocketPath,
                                                       Clock& clock = systemClock());
  ~ServiceVPNPreferences() override;

  QCoro::Task<LoadResult> loadAllFromPreferences(ProfileKind kind) override;
  QCoro::Task<SaveResult> saveToPreferences(Profile profile) override;
  std::shared_ptr<VPNConnection> connection(const std::string& identifier) override;

  // The answer to one request: the answer object, or the error (also when
  // the service cannot be reached). request's texts are wiped once sent.
  struct Reply {
    std::optional<VPNError> error;
    nlohmann::json answer;
  };
  QCoro::Task<Reply> call(nlohmann::json request);
  // Sends a request whose answer nobody waits for.
  void send(nlohmann::json request);

 private:
  friend class ServiceVPNConnection;
  ServiceVPNPreferences(std::string socketPath, Clock& clock);
  bool ensureConnected();
  bool sendRequest(nlohmann::json& request, std::uint64_t id);
  void readable();
  // Closes the connection and fails what waits for an answer; serviceGone:
  // the service ended it, and every session still shown up is down.
  void disconnect(bool serviceGone = false);
  std::shared_ptr<ServiceVPNConnection> connectionFor(const std::string& identifier);

  const std::string socketPath_;
  int fd_ = -1;
  QSocketNotifier* notifier_ = nullptr;
  std::uint64_t nextId_ = 1;
  struct Waiting {
    Answer<Reply> answer;
    TimerHandle limit;
  };
  // Answers the call id with reply, if it still waits.
  void answer(std::uint64_t id, Reply reply);
  void answerAll(const Reply& reply);

  Clock& clock_;
  std::map<std::uint64_t, Waiting> pending_;
  std::map<std::string, std::shared_ptr<ServiceVPNConnection>> connections_;
};

}  // namespace kvr::nevpn
