/*
 * Reads a process's start time from /proc and asks polkit over the system bus whether that process
 * may perform an action. polkitAuthorizes builds a CheckAuthorization call whose subject is the
 * peer's pid, start time and uid. It sends the call with the configured time-out and returns only
 * the first boolean of the reply; each failure along the way returns false.
 */
#include "extension/service/peer_authority.h"

#include <systemd/sd-bus.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/bus/system_bus.h"

namespace kvr::service {

std::optional<std::uint64_t> processStartTime(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!file || !std::getline(file, text)) return std::nullopt;
  // The command name (field 2) may hold spaces and parentheses: fields are
  // counted from its last closing parenthesis.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  std::string field;
  // The first token after the parenthesis is field 3, so index counts fields as /proc numbers
  // them. Field 22 is returned only if its whole token is a number, and a stat line with fewer
  // than 22 fields gives none.
  for (int index = 3; rest >> field; ++index) {
    if (index == 22) {
      try {
        std::size_t used = 0;
        const auto value = std::stoull(field, &used);
        if (used == field.size()) return value;
      } catch (...) {
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

namespace {

// These let the bus and the messages be released on every early return.
struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};

// The flags argument of CheckAuthorization; this bit lets polkit ask the user to authenticate.
constexpr std::uint32_t kAllowUserInteraction = 1;

}  // namespace

bool polkitAuthorizes(const PolkitOptions& options, const PeerProcess& peer) {
  if (options.actionId.empty() || peer.pid <= 0) return false;
  std::unique_ptr<sd_bus, BusDeleter> bus(platform::openBus(options.busAddress));
  if (!bus) return false;
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus.get(), &raw, "org.freedesktop.PolicyKit1",
                                     "/org/freedesktop/PolicyKit1/Authority", "org.freedesktop.PolicyKit1.Authority",
                                     "CheckAuthorization") < 0) {
    return false;
  }
  std::unique_ptr<sd_bus_message, MessageDeleter> call(raw);
  // Arguments in order: the unix-process subject with three details, the action id, an empty
  // details dictionary, the flags and an empty cancellation id.
  if (sd_bus_message_append(call.get(), "(sa{sv})", "unix-process", 3, "pid", "u", static_cast<std::uint32_t>(peer.pid),
                            "start-time", "t", peer.startTime, "uid", "i", static_cast<std::int32_t>(peer.uid)) < 0 ||
      sd_bus_message_append(call.get(), "s", options.actionId.c_str()) < 0 ||
      sd_bus_message_append(call.get(), "a{ss}", 0) < 0 ||
      sd_bus_message_append(call.get(), "us", kAllowUserInteraction, "") < 0) {
    return false;
  }
  // Interactive authorization is allowed for the call itself as well.
  sd_bus_message_set_allow_interactive_authorization(call.get(), 1);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* answer = nullptr;
  // Milliseconds become the microseconds sd_bus_call takes: the default five minutes gives
  // 300,000,000.
  const auto timeout = static_cast<std::uint64_t>(options.timeout.count()) * 1000;
  const int called = sd_bus_call(bus.get(), call.get(), timeout, &error, &answer);
  sd_bus_error_free(&error);
  if (called < 0) return false;
  std::unique_ptr<sd_bus_message, MessageDeleter> reply(answer);
  int authorized = 0;
  int challenge = 0;
  // The reply is (authorized, challenge, details); a challenge alone does not authorize.
  if (sd_bus_message_enter_container(reply.get(), 'r', "bba{ss}") < 0 ||
      sd_bus_message_read(reply.get(), "bb", &authorized, &challenge) < 0) {
    return false;
  }
  return authorized != 0;
}

}  // namespace kvr::service
