/*
 * Ends a user's VPN sessions once logind shows none of their login sessions still live. start
 * opens a bus and an eventfd and hands the bus to a thread running run. That thread subscribes to
 * logind's session and user signals and calls look when a signal arrives or the recheck interval
 * passes; look asks liveLoginSessions about each owner. The destructor sets stopping_ and writes
 * to the eventfd to wake the thread's poll before joining it.
 */
#include "extension/service/login_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/bus/system_bus.h"

namespace kvr::service {
namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

// Only raises the flag. run reads it after draining the bus, so a burst of signals leads to a
// single look.
int onSignal(sd_bus_message*, void* userdata, sd_bus_error*) {
  *static_cast<bool*>(userdata) = true;
  return 0;
}

std::uint64_t nowMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Monotonic microseconds, the same clock and unit as sd_bus_get_timeout's absolute deadline, so
  // the two compare directly.
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

}  // namespace

std::optional<int> liveLoginSessions(void* opaque, uid_t uid) {
  auto* bus = static_cast<sd_bus*>(opaque);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // ListSessions answers an array of (id, uid, user name, seat, object path); only the paths of
  // uid's sessions are kept.
  const int called = sd_bus_call_method(bus, kLogin, kManagerPath, kManager, "ListSessions", &error, &reply, "");
  sd_bus_error_free(&error);
  if (called < 0) return std::nullopt;
  std::vector<std::string> paths;
  bool ok = sd_bus_message_enter_container(reply, 'a', "(susso)") >= 0;
  while (ok) {
    const char* id = nullptr;
    std::uint32_t owner = 0;
    const char* name = nullptr;
    const char* seat = nullptr;
    const char* path = nullptr;
    const int read = sd_bus_message_read(reply, "(susso)", &id, &owner, &name, &seat, &path);
    if (read < 0) ok = false;
    // A read of 0 marks the end of the array; a negative one makes the whole answer unusable.
    if (read <= 0) break;
    if (owner == uid) paths.emplace_back(path);
  }
  sd_bus_message_unref(reply);
  if (!ok) return std::nullopt;
  int live = 0;
  for (const auto& path : paths) {
    char* state = nullptr;
    sd_bus_error stateError = SD_BUS_ERROR_NULL;
    const int got = sd_bus_get_property_string(bus, kLogin, path.c_str(), "org.freedesktop.login1.Session", "State",
                                               &stateError, &state);
    sd_bus_error_free(&stateError);
    // A session gone between the two questions no longer counts.
    if (got < 0) continue;
    // Every state other than closing counts as live.
    if (std::string(state) != "closing") ++live;
    std::free(state);
  }
  return live;
}

LoginWatch::LoginWatch(LoginWatchOptions options) : options_(std::move(options)) {}

LoginWatch::~LoginWatch() {
  stopping_.store(true);
  if (wake_ >= 0) {
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (wake_ >= 0) ::close(wake_);
}

bool LoginWatch::start() {
  // Refuses a second start, and options without owners or endSessionsOf.
  if (thread_.joinable() || !options_.owners || !options_.endSessionsOf) return false;
  sd_bus* bus = platform::openBus(options_.busAddress);
  if (!bus) return false;
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    sd_bus_flush_close_unref(bus);
    return false;
  }
  // From here the thread owns the bus and closes it when run returns.
  thread_ = std::thread([this, bus] { run(bus); });
  return true;
}

void LoginWatch::look(void* bus) {
  for (uid_t uid : options_.owners()) {
    // Root is never ended. A user is ended only when logind answered with exactly zero; no answer
    // leaves their sessions alone.
    if (uid == 0) continue;
    const auto live = liveLoginSessions(bus, uid);
    if (live && *live == 0) options_.endSessionsOf(uid);
  }
  if (options_.looked) options_.looked();
}

void LoginWatch::run(void* opaque) {
  auto* bus = static_cast<sd_bus*>(opaque);
  bool signalled = false;
  for (const char* member : {"SessionNew", "SessionRemoved", "UserNew", "UserRemoved"}) {
    sd_bus_match_signal(bus, nullptr, kLogin, kManagerPath, kManager, member, onSignal, &signalled);
  }
  // recheck goes from milliseconds to microseconds: the default 30 s gives 30,000,000.
  const auto interval = static_cast<std::uint64_t>(options_.recheck.count()) * 1000;
  std::uint64_t next = nowMicroseconds() + interval;
  while (!stopping_.load()) {
    int processed;
    do {
      // The bus is drained until no message is left, so signal handlers have run before the flag
      // is tested.
      processed = sd_bus_process(bus, nullptr);
    } while (processed > 0);
    if (processed < 0) break;  // the bus went away
    const auto now = nowMicroseconds();
    if (signalled || now >= next) {
      signalled = false;
      look(bus);
      // The deadline restarts after the look, so a slow look does not set off another one at once.
      next = nowMicroseconds() + interval;
      continue;  // what arrived meanwhile is processed first
    }
    std::uint64_t busTimeout = UINT64_MAX;
    sd_bus_get_timeout(bus, &busTimeout);
    std::uint64_t until = next;
    if (busTimeout != UINT64_MAX && busTimeout < until) until = busTimeout;
    // The wait ends at the earlier of the recheck and the bus's own deadline, rounded up to whole
    // milliseconds. With 1,500 µs left it waits 2 ms; a deadline already past polls without
    // waiting.
    const auto waitMs = until > now ? static_cast<int>((until - now + 999) / 1000) : 0;
    // The eventfd lets the destructor end the poll at once instead of waiting out the interval.
    pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {wake_, POLLIN, 0}};
    ::poll(fds, 2, waitMs);
  }
  sd_bus_flush_close_unref(bus);
}

}  // namespace kvr::service
