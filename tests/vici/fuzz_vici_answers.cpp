// Fuzzes the vici helper's reading of charon's answers and events. libvici
// reads messages only from a socket, so this target plays charon: a Unix
// socket in a folder of its own, one vici connection made once and kept,
// and each input sent down it framed as charon frames a message (4-byte
// big-endian length, the operation, an event's name, the message). What
// libvici makes of it goes through the helper's own reading.
//
// Input: one byte that says what the message is, then the message itself.
//   0: the answer to get-conns (the names in "conns" are read)
//   1: the answer to get-shared (the names in "keys")
//   2: an answer checked for success (load-conn, terminate, unload ...)
//   3: the answer to initiate (success, errmsg, and the failure's class)
//   4-7: the events ike-updown, child-updown, control-log, alert
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "extension/vici/vici_answers.h"

extern "C" void dbg_default_set_level(int level);

namespace {

namespace vici = kvr::vici;

constexpr std::uint8_t kResponse = 1;      // a command's answer
constexpr std::uint8_t kEventConfirm = 5;  // an event registration taken
constexpr std::uint8_t kEvent = 7;         // an event
constexpr const char* kName = "kelvora-1000";
constexpr const char* kEvents[] = {"ike-updown", "child-updown", "control-log", "alert"};

char* c(const char* text) { return const_cast<char*>(text); }

void writeAll(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

// One message as charon sends it: length, operation, the event's name, the body.
void send(int fd, std::uint8_t op, std::string_view event, const std::uint8_t* body, std::size_t size) {
  std::vector<std::uint8_t> frame;
  const std::size_t length = 1 + (event.empty() ? 0 : 1 + event.size()) + size;
  frame.reserve(4 + length);
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(length >> shift));
  frame.push_back(op);
  if (!event.empty()) {
    frame.push_back(static_cast<std::uint8_t>(event.size()));
    frame.insert(frame.end(), event.begin(), event.end());
  }
  frame.insert(frame.end(), body, body + size);
  writeAll(fd, frame.data(), frame.size());
}

// Reads away what the helper's side sent (its requests), without waiting.
void drain(int fd) {
  char buffer[4096];
  while (read(fd, buffer, sizeof buffer) > 0) {
  }
}

// charon's side and the helper's: set up once, kept for every input.
struct Conversation {
  std::string folder;
  std::string path;
  int listener = -1;
  int charon = -1;
  vici_conn_t* conn = nullptr;
  vici::Watch watch;

  Conversation() {
    setenv("STRONGSWAN_CONF", "/dev/null", 1);
    // libstrongswan's messages go nowhere (vici_init sets the level again).
    dbg_default_set_level(-1);
    vici_init();
    dbg_default_set_level(-1);
    char pattern[] = "/tmp/kvr-vici-fuzz.XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    folder = pattern;
    path = folder + "/charon.vici";
    listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0) {
      std::abort();
    }
    const std::string uri = "unix://" + path;
    conn = vici_connect(c(uri.c_str()));
    charon = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (!conn || charon < 0) std::abort();
    watch.name = kName;
    for (const char* event : kEvents) {
      send(charon, kEventConfirm, {}, nullptr, 0);
      const vici_event_cb_t handler = std::strcmp(event, "control-log") == 0 ? vici::onLog
                                      : std::strcmp(event, "alert") == 0     ? vici::onAlert
                                                                             : vici::onUpDown;
      if (vici_register(conn, c(event), handler, &watch) != 0) std::abort();
    }
    vici_on_close(conn, vici::onClose, &watch);
    // Requests are read away after each input; reads never wait.
    const int flags = fcntl(charon, F_GETFL);
    fcntl(charon, F_SETFL, flags | O_NONBLOCK);
    drain(charon);
    // The conversation works: an event of ours reaches the helper's handler.
    // {"up": "yes", "kelvora-1000": {}}, as charon announces an IKE_SA up.
    static const std::uint8_t up[] = {3,   2,   'u', 'p', 0,   3,   'y', 'e', 's', 1,   12, 'k',
                                      'e', 'l', 'v', 'o', 'r', 'a', '-', '1', '0', '0', '0', 2};
    send(charon, kEvent, "ike-updown", up, sizeof up);
    send(charon, kResponse, {}, nullptr, 0);
    if (vici_res_t* res = vici_submit(vici_begin(c("version")), conn)) vici_free_res(res);
    drain(charon);
    std::lock_guard guard(watch.lock);
    if (!watch.ikeUp) std::abort();
  }
  // Nothing is torn down but the folder: libvici's reader threads run until the end.
  ~Conversation() {
    unlink(path.c_str());
    rmdir(folder.c_str());
  }
};

Conversation& conversation() {
  static Conversation shared;
  return shared;
}

// A request whose answer is already on its way; nothing when libvici failed.
vici_res_t* ask(Conversation& talk, const char* command) { return vici_submit(vici_begin(c(command)), talk.conn); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 512 * 1024 - 300) return 0;
  Conversation& talk = conversation();
  const std::uint8_t kind = data[0] % 8;
  const std::uint8_t* body = data + 1;
  const std::size_t bodySize = size - 1;
  const std::string prefix = "kelvora-";
  switch (kind) {
    case 0:
    case 1: {
      send(talk.charon, kResponse, {}, body, bodySize);
      const auto names = vici::namesInList(ask(talk, kind == 0 ? "get-conns" : "get-shared"),
                                           kind == 0 ? "conns" : "keys", prefix);
      for (const auto& name : names) {
        if (name.compare(0, prefix.size(), prefix) != 0) std::abort();
      }
      break;
    }
    case 2:
      send(talk.charon, kResponse, {}, body, bodySize);
      vici::succeeded(ask(talk, "unload-conn"));
      break;
    case 3: {
      send(talk.charon, kResponse, {}, body, bodySize);
      std::string failure;
      vici::initiateAnswered(ask(talk, "initiate"), failure);
      // As the helper does once initiate has answered: the log is read, then dropped.
      std::lock_guard guard(talk.watch.lock);
      vici::classifyFailure(talk.watch.log + failure);
      talk.watch.log.clear();
      break;
    }
    default: {
      send(talk.charon, kEvent, kEvents[kind - 4], body, bodySize);
      // Messages are read in order: once this answer is back, the event has been handled.
      send(talk.charon, kResponse, {}, nullptr, 0);
      if (vici_res_t* res = ask(talk, "version")) vici_free_res(res);
      break;
    }
  }
  drain(talk.charon);
  std::lock_guard guard(talk.watch.lock);
  // The control log is kept to its bound (one message over it at most).
  if (talk.watch.log.size() > vici::kMaxLogText + 64 * 1024 + 1) std::abort();
  if (talk.watch.serviceGone) std::abort();  // every message here is well framed
  return 0;
}
