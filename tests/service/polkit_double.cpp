// A stand-in for polkitd on a private bus: owns org.freedesktop.PolicyKit1
// and answers CheckAuthorization of org.freedesktop.PolicyKit1.Authority
// with polkit's own signature, granting the uids it was given. Each request
// is written to the log as "kind pid start-time uid action flags".
//   kvr-polkit-double ADDRESS LOG [UID...]
// It prints "ready" once the name is owned.
#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace {

// Uids whose CheckAuthorization requests are answered as authorized; main fills the set from its
// arguments before the bus loop starts, and the handler only reads it.
std::set<std::int64_t> granted;
// Opened for appending by main before any request can arrive; each handled request adds one line
// to it.
FILE* logFile = nullptr;

// Reads polkit's arguments in order (the subject struct, the action id, a details dict, flags and
// a cancellation id), logs one line, and sends its own reply. Returning 1 tells sd-bus the call
// was handled, so no second reply is made.
int checkAuthorization(sd_bus_message* message, void*, sd_bus_error*) {
  const char* kind = nullptr;
  std::uint32_t pid = 0;
  std::uint64_t start = 0;
  // Starts at -1, so a subject with no uid entry logs -1 and is granted only if "-1" was among the
  // arguments.
  std::int64_t uid = -1;
  // If the subject struct or its details dict cannot be entered, -EINVAL makes sd-bus answer the
  // call with an error reply instead.
  if (sd_bus_message_enter_container(message, 'r', "sa{sv}") < 0 || sd_bus_message_read(message, "s", &kind) < 0 ||
      sd_bus_message_enter_container(message, 'a', "{sv}") < 0) {
    return -EINVAL;
  }
  // Each dict entry is entered, its key read, and only pid, start-time and uid are read with their
  // inner types; any other key's variant is skipped, so the order of the entries does not matter.
  while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
    const char* key = nullptr;
    sd_bus_message_read(message, "s", &key);
    if (std::strcmp(key, "pid") == 0) {
      sd_bus_message_read(message, "v", "u", &pid);
    } else if (std::strcmp(key, "start-time") == 0) {
      sd_bus_message_read(message, "v", "t", &start);
    } else if (std::strcmp(key, "uid") == 0) {
      // The uid is read as a signed 32-bit value and then widened, so it compares with the 64-bit
      // values in the granted set.
      std::int32_t value = -1;
      sd_bus_message_read(message, "v", "i", &value);
      uid = value;
    } else {
      sd_bus_message_skip(message, "v");
    }
    sd_bus_message_exit_container(message);
  }
  // Leaves the dict and then the subject struct, so the next read is the action id.
  sd_bus_message_exit_container(message);
  sd_bus_message_exit_container(message);
  const char* action = nullptr;
  sd_bus_message_read(message, "s", &action);
  sd_bus_message_skip(message, "a{ss}");
  std::uint32_t flags = 0;
  const char* cancellation = nullptr;
  sd_bus_message_read(message, "us", &flags, &cancellation);
  // For pid 4242, start-time 99, uid 1000 and flags 1 the line reads "unix-process 4242 99 1000
  // <action> 1"; a missing action is written as an empty field.
  std::fprintf(logFile, "%s %u %llu %lld %s %u\n", kind, pid, static_cast<unsigned long long>(start),
               static_cast<long long>(uid), action ? action : "", flags);
  // Flushed at once so a test can read the log while the double keeps running.
  std::fflush(logFile);
  const bool yes = granted.count(uid) > 0;
  sd_bus_message* reply = nullptr;
  sd_bus_message_new_method_return(message, &reply);
  sd_bus_message_open_container(reply, 'r', "bba{ss}");
  // is_challenge is always the opposite of is_authorized, so a uid that is not granted gets
  // (false, true).
  sd_bus_message_append(reply, "bb", yes, !yes);
  sd_bus_message_append(reply, "a{ss}", 0);
  sd_bus_message_close_container(reply);
  // A null bus sends the reply on the bus its request came from.
  const int sent = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return sent < 0 ? sent : 1;
}

const sd_bus_vtable kAuthority[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("CheckAuthorization", "(sa{sv})sa{ss}us", "(bba{ss})", checkAuthorization,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
  // Exit codes: 2 for missing arguments or a log that cannot be opened, 3 if the bus connection
  // fails, 4 if the object or the name cannot be registered.
  if (argc < 3) return 2;
  logFile = std::fopen(argv[2], "a");
  if (!logFile) return 2;
  // Each argument from the third on is parsed in base 10, so "1000 1001" grants those two uids.
  for (int i = 3; i < argc; ++i) granted.insert(std::strtoll(argv[i], nullptr, 10));
  sd_bus* bus = nullptr;
  // Marking the connection as a bus client makes sd_bus_start register with the bus daemon, which
  // is needed before a well-known name can be requested.
  if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, argv[1]) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_start(bus) < 0) {
    return 3;
  }
  if (sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/PolicyKit1/Authority",
                               "org.freedesktop.PolicyKit1.Authority", kAuthority, nullptr) < 0 ||
      sd_bus_request_name(bus, "org.freedesktop.PolicyKit1", 0) < 0) {
    return 4;
  }
  // Printed only after the name is owned, so a test that waits for this line can call the service
  // at once.
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    // A positive result means a message was dispatched and more may be queued, so processing runs
    // again before waiting; zero means idle, and the wait has no timeout. Any error ends the
    // double with status 0.
    const int r = sd_bus_process(bus, nullptr);
    if (r < 0) return 0;
    if (r > 0) continue;
    if (sd_bus_wait(bus, UINT64_MAX) < 0) return 0;
  }
}
