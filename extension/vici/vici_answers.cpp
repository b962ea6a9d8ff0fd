/*
 * Reads libvici's parsed answers and events for the helper. The event handlers run on libvici's
 * reader thread and record what they find in the shared Watch under its lock. The up/down and
 * close handlers also notify changed, so waiters recheck. onLog and onAlert collect text and a
 * reason for the current command. namesInList, succeeded and initiateAnswered free the answer they
 * get, so the caller must not touch it afterwards.
 */
#include "extension/vici/vici_answers.h"

#include <cstring>
#include <string_view>

namespace kvr::vici {
namespace {

// libvici's parameters are char*, not const char*; this passes literals to them.
char* c(const char* text) { return const_cast<char*>(text); }

}  // namespace

EventSummary summarize(vici_res_t* res) {
  EventSummary summary;
  // Only section names and keys at depth 0, the event's top level, are taken; an "up" inside a
  // nested section is ignored.
  int depth = 0;
  for (;;) {
    switch (vici_parse(res)) {
      case VICI_PARSE_BEGIN_SECTION:
        if (depth == 0) summary.sections.emplace_back(vici_parse_name(res));
        ++depth;
        break;
      case VICI_PARSE_END_SECTION:
        --depth;
        break;
      case VICI_PARSE_KEY_VALUE:
        if (depth == 0 && vici_parse_name_eq(res, c("up"))) {
          char* value = vici_parse_value_str(res);
          // A missing or non-"yes" value leaves up false.
          summary.up = value && std::strcmp(value, "yes") == 0;
        }
        break;
      case VICI_PARSE_BEGIN_LIST:
      case VICI_PARSE_LIST_ITEM:
      case VICI_PARSE_END_LIST:
        break;
      case VICI_PARSE_END:
      case VICI_PARSE_ERROR:
      // On a parse error the summary holds what was read up to that point.
      default:
        return summary;
    }
  }
}

void onUpDown(void* user, char* name, vici_res_t* res) {
  auto* watch = static_cast<Watch*>(user);
  auto summary = summarize(res);
  bool ours = false;
  // An event is ours when any top-level section bears the watched name.
  for (const auto& section : summary.sections) ours = ours || section == watch->name;
  if (!ours) return;
  std::lock_guard guard(watch->lock);
  // Only ike-updown with up yes marks the IKE_SA up; child-updown with up yes changes nothing,
  // while any down event of ours sets ikeDown.
  if (std::strcmp(name, "ike-updown") == 0 && summary.up) {
    watch->ikeUp = true;
  } else if (!summary.up) {
    watch->ikeDown = true;
  }
  watch->changed.notify_all();
}

void onLog(void* user, char*, vici_res_t* res) {
  auto* watch = static_cast<Watch*>(user);
  char* ikeName = vici_find_str(res, c(""), c("ikesa-name"));
  // Lines with no or an empty ikesa-name are kept; only lines naming another IKE_SA are skipped.
  if (ikeName && *ikeName && watch->name != ikeName) return;
  char* message = vici_find_str(res, c(""), c("msg"));
  std::lock_guard guard(watch->lock);
  // Once kMaxLogText is reached, further lines are dropped; the line that crosses it is kept
  // whole.
  if (watch->log.size() < kMaxLogText) {
    watch->log += message ? message : "";
    watch->log += '\n';
  }
}

// charon 6 names failures as alerts; older ones only log them. An alert
// names its IKE_SA as the section under "ike-sa".
void onAlert(void* user, char*, vici_res_t* res) {
  auto* watch = static_cast<Watch*>(user);
  std::string type;
  bool ours = false;
  int depth = 0;
  bool inSa = false;
  for (bool more = true; more;) {
    switch (vici_parse(res)) {
      case VICI_PARSE_BEGIN_SECTION:
        // Sections one level inside "ike-sa" name IKE_SAs; one matching the watched name makes the
        // alert ours.
        if (depth == 0) inSa = vici_parse_name_eq(res, c("ike-sa"));
        if (depth == 1 && inSa) ours = ours || watch->name == vici_parse_name(res);
        ++depth;
        break;
      case VICI_PARSE_END_SECTION:
        --depth;
        break;
      case VICI_PARSE_KEY_VALUE:
        if (depth == 0 && vici_parse_name_eq(res, c("type"))) {
          char* value = vici_parse_value_str(res);
          type = value ? value : "";
        }
        break;
      case VICI_PARSE_BEGIN_LIST:
      case VICI_PARSE_LIST_ITEM:
      case VICI_PARSE_END_LIST:
        break;
      default:
        more = false;
    }
  }
  if (!ours) return;
  auto reason = alertReason(type);
  if (!reason) return;
  std::lock_guard guard(watch->lock);
  // A failed CHILD_SA install names the failure, whatever came before it.
  if (!watch->alert || *reason == DisconnectReason::negotiationFailed) watch->alert = reason;
}

// charon went away (stopped or restarted): the session is over.
void onClose(void* user) {
  auto* watch = static_cast<Watch*>(user);
  std::lock_guard guard(watch->lock);
  watch->serviceGone = true;
  // ikeDown is set too, so waiters that only check ikeDown also wake and end.
  watch->ikeDown = true;
  watch->changed.notify_all();
}

std::vector<std::string> namesInList(vici_res_t* res, const char* list, const std::string& prefix) {
  std::vector<std::string> names;
  if (!res) return names;
  bool inList = false;
  for (bool more = true; more;) {
    switch (vici_parse(res)) {
      case VICI_PARSE_BEGIN_LIST:
        inList = vici_parse_name_eq(res, c(list));
        break;
      case VICI_PARSE_END_LIST:
        inList = false;
        break;
      case VICI_PARSE_LIST_ITEM:
        if (inList) {
          char* item = vici_parse_value_str(res);
          // Every item is kept when prefix is empty.
          if (item && std::string_view(item).substr(0, prefix.size()) == prefix) names.emplace_back(item);
        }
        break;
      case VICI_PARSE_BEGIN_SECTION:
      case VICI_PARSE_END_SECTION:
      case VICI_PARSE_KEY_VALUE:
        break;
      default:
        more = false;
    }
  }
  vici_free_res(res);
  return names;
}

bool succeeded(vici_res_t* res) {
  if (!res) return false;
  // A missing "success" reads as "no", so it counts as failure.
  char* value = vici_find_str(res, c("no"), c("success"));
  bool ok = value && std::strcmp(value, "yes") == 0;
  vici_free_res(res);
  return ok;
}

bool initiateAnswered(vici_res_t* res, std::string& failure) {
  if (res) {
    // The message is appended with no separator; a null answer leaves failure unchanged and
    // returns false.
    if (char* message = vici_find_str(res, nullptr, c("errmsg"))) failure += message;
  }
  return succeeded(res);
}

}  // namespace kvr::vici
