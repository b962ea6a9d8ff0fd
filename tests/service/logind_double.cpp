// A stand-in for logind on a private bus: owns org.freedesktop.login1 and
// answers ListSessions and the sessions' State as the test sets them on
// standard input, one command a line:
//   add ID UID      a new session (state "active"; SessionNew is sent)
//   state ID STATE  the session's state (no signal, as logind)
//   remove ID       the session ends (SessionRemoved is sent)
// Each command is acknowledged with "ok" on standard output; it prints
// "ready" once the name is owned.
//   kvr-logind-double ADDRESS
#include <poll.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

namespace {

// New sessions start "active" and, until set, have uid 0.
struct Session {
  std::uint32_t uid = 0;
  std::string state = "active";
};
// An ordered map, so ListSessions lists sessions sorted by id string.
std::map<std::string, Session> sessions;
constexpr const char* kSessionPrefix = "/org/freedesktop/login1/session";

// For example, id "2" gives "/org/freedesktop/login1/session/_2".
std::string pathOf(const std::string& id) { return std::string(kSessionPrefix) + "/_" + id; }

// Each entry carries the id, the uid, the fixed name "user", "seat0" and the session's object
// path. The handler sends the reply itself and returns 1 so sd-bus sends none of its own.
int listSessions(sd_bus_message* message, void*, sd_bus_error*) {
  sd_bus_message* reply = nullptr;
  sd_bus_message_new_method_return(message, &reply);
  sd_bus_message_open_container(reply, 'a', "(susso)");
  for (const auto& [id, session] : sessions) {
    sd_bus_message_append(reply, "(susso)", id.c_str(), session.uid, "user", "seat0", pathOf(id).c_str());
  }
  sd_bus_message_close_container(reply);
  const int sent = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return sent < 0 ? sent : 1;
}

// Object lookup for any path under the session prefix. It hands the matching Session to
// `stateProperty` as userdata and returns 0 for unknown paths, so those have no object. The
// pointer stays valid until `remove` erases that entry.
int findSession(sd_bus*, const char* path, const char*, void*, void** found, sd_bus_error*) {
  for (auto& [id, session] : sessions) {
    if (pathOf(id) == path) {
      *found = &session;
      return 1;
    }
  }
  return 0;
}

int stateProperty(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
  return sd_bus_message_append(reply, "s", static_cast<Session*>(userdata)->state.c_str());
}

const sd_bus_vtable kManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("ListSessions", "", "a(susso)", listSessions, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("SessionNew", "so", 0),
    SD_BUS_SIGNAL("SessionRemoved", "so", 0),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kSession[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("State", "s", stateProperty, 0, 0),
    SD_BUS_VTABLE_END,
};

// `operator[]` makes "state" on an unknown id create a session with uid 0. An "add" of an existing
// id changes only its uid.
void command(sd_bus* bus, const std::string& line) {
  std::istringstream words(line);
  std::string verb, id;
  words >> verb >> id;
  if (verb == "add") {
    words >> sessions[id].uid;
    sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "SessionNew", "so",
                       id.c_str(), pathOf(id).c_str());
  } else if (verb == "state") {
    words >> sessions[id].state;
  } else if (verb == "remove") {
    sessions.erase(id);
    sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "SessionRemoved", "so",
                       id.c_str(), pathOf(id).c_str());
  }
  // The flush sends any signal before "ok" is printed, so the test's `tell` returns only after the
  // signal is on the bus.
  sd_bus_flush(bus);
  std::printf("ok\n");
  std::fflush(stdout);
}

}  // namespace

// Exit codes: 2 for wrong arguments, 3 when the bus cannot be joined, 4 when the objects or the
// name cannot be registered.
int main(int argc, char** argv) {
  if (argc != 2) return 2;
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, argv[1]) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_start(bus) < 0) {
    return 3;
  }
  if (sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", kManager,
                               nullptr) < 0 ||
      sd_bus_add_fallback_vtable(bus, nullptr, kSessionPrefix, "org.freedesktop.login1.Session", kSession, findSession,
                                 nullptr) < 0 ||
      sd_bus_request_name(bus, "org.freedesktop.login1", 0) < 0) {
    return 4;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::string pending;
  for (;;) {
    int r;
    // Everything already queued is processed first. A negative result means the bus connection
    // broke, and the double then ends.
    while ((r = sd_bus_process(bus, nullptr)) > 0) {
    }
    if (r < 0) return 0;
    // Waits with no timeout on the bus descriptor and on standard input (fd 0).
    pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {0, POLLIN, 0}};
    ::poll(fds, 2, -1);
    if (fds[1].revents) {
      char chunk[256];
      const ssize_t got = ::read(0, chunk, sizeof chunk);
      // End of input or a read error ends the double.
      if (got <= 0) return 0;
      pending.append(chunk, static_cast<std::size_t>(got));
      // Only complete lines are run as commands; a partial line waits in `pending` for the next
      // read.
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        command(bus, pending.substr(0, end));
        pending.erase(0, end + 1);
      }
    }
  }
}
