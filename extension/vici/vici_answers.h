// What the vici helper reads from charon's answers and events: the walks
// over libvici's parsed messages, apart from the conversation that asks for
// them, so that they can be driven with any message.
#pragma once

#include <libvici.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "extension/vici/system_ike_session.h"

namespace kvr::vici {

// What the events tell, shared with libvici's reader thread.
struct Watch {
  std::string name;
  std::mutex lock;
  std::condition_variable changed;
  bool ikeUp = false;
  bool ikeDown = false;   // our IKE_SA (or its child) went down
  bool stopRequested = false;
  bool serviceGone = false;  // charon closed the vici connection
  std::string log;        // control-log lines of the current command
  std::optional<DisconnectReason> alert;
};

// The control-log text kept per command at most (further lines are dropped).
inline constexpr std::size_t kMaxLogText = 256 * 1024;

// The top-level section names of an event and its "up" flag.
struct EventSummary {
  std::vector<std::string> sections;
  bool up = false;
};
EventSummary summarize(vici_res_t* res);

// Event handlers (user is the Watch): ike-updown and child-updown, the
// control log, charon's alerts; and the end of charon's socket.
void onUpDown(void* user, char* name, vici_res_t* res);
void onLog(void* user, char* name, vici_res_t* res);
void onAlert(void* user, char* name, vici_res_t* res);
void onClose(void* user);

// The names in an answer's list (e.g. "conns" of get-conns, "keys" of
// get-shared) that start with prefix; the answer is freed.
std::vector<std::string> namesInList(vici_res_t* res, const char* list, const std::string& prefix);

// True for an answer with "success" "yes"; the answer is freed.
bool succeeded(vici_res_t* res);

// The answer to "initiate": true on success; charon's "errmsg", if any, is
// added to failure. The answer is freed.
bool initiateAnswered(vici_res_t* res, std::string& failure);

}  // namespace kvr::vici
