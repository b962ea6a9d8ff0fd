// A session backend for the service's tests: records starts and stops and
// reports what the test tells it to.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "extension/service/session.h"

namespace kvr::service::testing {

struct FakeSessions {
  struct Backend final : SessionBackend {
    std::shared_ptr<FakeSessions> owner;
    nevpn::Profile profile;
    uid_t uid = 0;
    SessionReport report;
    nlohmann::json options;
    bool stopped = false;
    bool endOnStop = true;
    void start(nlohmann::json startOptions, SessionReport sessionReport) override {
      options = std::move(startOptions);
      report = std::move(sessionReport);
      if (owner->whileStarting) owner->whileStarting();
      report(nevpn::VPNStatus::connecting, std::nullopt);
      if (owner->connectAtOnce) report(nevpn::VPNStatus::connected, std::nullopt);
    }
    void stop() override {
      stopped = true;
      ++owner->stops;
      report(nevpn::VPNStatus::disconnecting, std::nullopt);
      if (owner->endOnStop) report(nevpn::VPNStatus::disconnected, std::nullopt);
    }
  };

  // Runs inside every start, on the starting thread (a slow start).
  std::function<void()> whileStarting;
  bool connectAtOnce = true;
  bool endOnStop = true;
  // Stops asked for (the backends themselves may be gone by then).
  std::atomic<int> stops{0};
  std::mutex mutex;
  std::vector<Backend*> started;

  static SessionFactory factory(const std::shared_ptr<FakeSessions>& sessions) {
    return [sessions](const nevpn::Profile& profile, uid_t uid) -> std::unique_ptr<SessionBackend> {
      auto backend = std::make_unique<Backend>();
      backend->owner = sessions;
      backend->profile = profile;
      backend->uid = uid;
      std::lock_guard lock(sessions->mutex);
      sessions->started.push_back(backend.get());
      return backend;
    };
  }
};

}  // namespace kvr::service::testing
