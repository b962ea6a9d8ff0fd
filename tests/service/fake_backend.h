// A session backend for the service's tests: records starts and stops and
// reports what the test tells it to. The test keeps every backend it made
// (started), also after the service has let go of it (released counts
// those).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "extension/service/session.h"

namespace kvr::service::testing {

struct FakeSessions {
  struct Backend {
    FakeSessions* owner = nullptr;
    nevpn::Profile profile;
    uid_t uid = 0;
    SessionReport report;
    nlohmann::json options;
    bool stopped = false;
    void start(nlohmann::json startOptions, SessionReport sessionReport) {
      options = std::move(startOptions);
      report = std::move(sessionReport);
      if (owner->whileStarting) owner->whileStarting();
      report(nevpn::VPNStatus::connecting, std::nullopt);
      if (owner->connectAtOnce) report(nevpn::VPNStatus::connected, std::nullopt);
    }
    void stop() {
      stopped = true;
      ++owner->stops;
      report(nevpn::VPNStatus::disconnecting, std::nullopt);
      if (owner->endOnStop) report(nevpn::VPNStatus::disconnected, std::nullopt);
    }
  };
  // What the service holds; counts itself released when it lets go.
  struct Handle final : SessionBackend {
    std::shared_ptr<Backend> backend;
    ~Handle() override { ++backend->owner->released; }
    void start(nlohmann::json options, SessionReport report) override {
      backend->start(std::move(options), std::move(report));
    }
    void stop() override { backend->stop(); }
  };

  // Runs inside every start, on the starting thread (a slow start).
  std::function<void()> whileStarting;
  // Runs in the factory before a backend is made; false: none is made.
  std::function<bool()> beforeMaking;
  bool connectAtOnce = true;
  bool endOnStop = true;
  // Stops asked for, and backends the service let go of.
  std::atomic<int> stops{0};
  std::atomic<int> released{0};
  std::mutex mutex;
  std::vector<std::shared_ptr<Backend>> started;

  // The factory keeps the sessions; backends point back without owning.
  static SessionFactory factory(const std::shared_ptr<FakeSessions>& sessions) {
    return [sessions](const nevpn::Profile& profile, uid_t uid) -> std::unique_ptr<SessionBackend> {
      FakeSessions* owner = sessions.get();
      if (owner->beforeMaking && !owner->beforeMaking()) return nullptr;
      auto backend = std::make_shared<Backend>();
      backend->owner = owner;
      backend->profile = profile;
      backend->uid = uid;
      std::lock_guard lock(owner->mutex);
      owner->started.push_back(backend);
      auto handle = std::make_unique<Handle>();
      handle->backend = std::move(backend);
      return handle;
    };
  }
};

}  // namespace kvr::service::testing
