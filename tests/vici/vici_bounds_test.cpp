// The system IKEv2 session against an IKEv2 service that accepts its vici
// connections and never answers: every exchange is bounded, and a stop by
// the owner is reported as a stop. No gateway needed: the "service" is a
// Unix socket of the test's own.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "extension/vici/system_ike_session.h"

namespace kvr::vici {
namespace {

using namespace std::chrono_literals;

// Accepts every connection and reads what comes, never answering.
class SilentService {
 public:
  SilentService() {
    folder_ = std::filesystem::temp_directory_path() / ("kvr-silent-vici-" + std::to_string(getpid()));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    path_ = (folder_ / "charon.vici").string();
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path_.c_str(), path_.size());
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    thread_ = std::thread([this] {
      for (;;) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard guard(lock_);
        accepted_.push_back(fd);
      }
    });
  }
  ~SilentService() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    for (int fd : accepted_) ::close(fd);
    std::filesystem::remove_all(folder_);
  }
  std::string uri() const { return "unix://" + path_; }
  std::size_t accepted() {
    std::lock_guard guard(lock_);
    return accepted_.size();
  }

 private:
  std::filesystem::path folder_;
  std::string path_;
  int listener_ = -1;
  std::thread thread_;
  std::mutex lock_;
  std::vector<int> accepted_;
};

TEST(SystemIkeSessionBounds, ASilentServiceEndsTheSessionAndAStopIsAStop) {
  struct Case {
    const char* what;
    bool stop;
    DisconnectReason reason;
  };
  const Case cases[] = {
      {"left alone", false, DisconnectReason::serverNotResponding},
      {"stopped by its owner", true, DisconnectReason::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SilentService service;
    SessionOptions options;
    options.helperPath = KVR_VICI_HELPER;
    options.viciUri = service.uri();
    options.exchangeLimit = 500ms;
    options.initiateLimit = 1s;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<SessionStatus, DisconnectReason>> seen;
    auto session = SystemIkeSession::start(options, {"kelvora-test", "1.vpn.example", "alice", true, 30, true},
                                           "correct horse battery", [&](SessionStatus status, DisconnectReason reason) {
                                             std::lock_guard guard(lock);
                                             seen.emplace_back(status, reason);
                                             changed.notify_all();
                                           });
    ASSERT_NE(session, nullptr);
    // The helper reached the service, which holds it.
    for (int i = 0; i < 1000 && service.accepted() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(service.accepted(), 0u);
    if (c.stop) session->stop();
    {
      // The bound only keeps a broken session from hanging the test.
      std::unique_lock guard(lock);
      ASSERT_TRUE(changed.wait_for(guard, 60s, [&] {
        return !seen.empty() && seen.back().first == SessionStatus::disconnected;
      }));
      EXPECT_EQ(seen.back().second, c.reason);
      for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
        EXPECT_NE(seen[i].first, SessionStatus::disconnected) << "a report after the end";
      }
    }
    EXPECT_EQ(session->reason(), c.reason);
    session->stop();
    EXPECT_EQ(session->status(), SessionStatus::disconnected);
  }
}

}  // namespace
}  // namespace kvr::vici
