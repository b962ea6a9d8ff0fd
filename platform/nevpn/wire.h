// The messages between the host's manager types and KelvoraNetwork.
//
// A SOCK_SEQPACKET Unix socket; one JSON object per message, at most
// kMaxMessage bytes. Every request carries "op" and may carry "id" (an
// unsigned integer, echoed in its answer). Answers:
//   {"id":..,"ok":true, ...fields}  or  {"id":..,"ok":false,"error":{"domain","code","message"}}
// Requests:
//   "hello"                                 -> "version", "uid"
//   "loadAll"  "kind"                       -> "profiles": [{"profile":{..},"status":name}]
//   "save"     "profile"                    -> "profile" (as saved, with its identifier)
//   "status"   "identifier"                 -> "status", "lastDisconnectError" (null or error)
//   "start"    "identifier", "options":{..} -> nothing more (the start was accepted)
//   "stop"     "identifier"                 -> nothing more (the stop was asked for)
//   "subscribe"                             -> nothing more; from then on pushes
// Pushes (no "id"): {"event":"status","identifier":..,"status":name} for
// every status change of the peer's own profiles. Each user id sees only
// its own profiles.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/nevpn/profile.h"
#include "platform/text/wipe.h"

namespace kvr::nevpn::wire {

inline constexpr std::size_t kMaxMessage = 64 * 1024;
inline constexpr const char* kDefaultSocketPath = "/run/kelvora/network.sock";

// How deep arrays and objects may nest in a message. Values are copied,
// written and destroyed recursively: a message nested thousands deep would
// overflow a thread's stack long before its size limit.
inline constexpr std::size_t kMaxDepth = 64;

// True when no array or object in text nests deeper than limit (texts
// skipped). A quick scan ahead of the parser; malformed input is the
// parser's to refuse.
inline bool nestsWithin(std::string_view text, std::size_t limit = kMaxDepth) {
  std::size_t depth = 0;
  bool inText = false, escaped = false;
  for (char c : text) {
    if (inText) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inText = false;
      }
    } else if (c == '"') {
      inText = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

// A message (or stored document) read as JSON: discarded when it is not
// JSON or nests deeper than kMaxDepth. Never throws on bad input.
inline nlohmann::json parse(std::string_view text) {
  if (!nestsWithin(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, false);
}

// Overwrites and empties every text of a JSON value in place (start options
// carry a password).
inline void wipeTexts(nlohmann::json& value) {
  if (value.is_string()) {
    auto& text = value.get_ref<std::string&>();
    kvr::wipe(text);
    text.clear();
  } else if (value.is_structured()) {
    for (auto& child : value) wipeTexts(child);
  }
}

inline nlohmann::json errorToJson(const VPNError& error) {
  return {{"domain", error.domain}, {"code", error.code}, {"message", error.message}};
}

// The error of an answer or a status, read strictly; nothing when malformed.
inline std::optional<VPNError> errorFromJson(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto domain = value.find("domain");
  auto code = value.find("code");
  auto message = value.find("message");
  if (domain == value.end() || !domain->is_string() || code == value.end() || !code->is_number_integer()) {
    return std::nullopt;
  }
  VPNError error{domain->get<std::string>(), static_cast<int>(code->get<std::int64_t>()), ""};
  if (message != value.end() && message->is_string()) error.message = message->get<std::string>();
  return error;
}

// True when an answer says it succeeded: "ok" is the boolean true. "ok" of
// another kind is a no, never an exception.
inline bool answeredOk(const nlohmann::json& message) {
  auto ok = message.find("ok");
  return ok != message.end() && ok->is_boolean() && ok->get<bool>();
}

// The service's answer to "hello": its version, or that the caller may not use it.
struct HelloAnswer {
  bool answered = false;      // an "ok" answer with a text "version"
  std::string version;
  bool accessDenied = false;  // refused with accessDenied
};

// Reads the bytes of a hello answer; anything malformed reads as no answer.
inline HelloAnswer readHelloAnswer(std::string_view bytes) {
  HelloAnswer hello;
  const auto answer = nlohmann::json::parse(bytes, nullptr, false);
  if (!answer.is_object()) return hello;
  const auto version = answer.find("version");
  if (answeredOk(answer) && version != answer.end() && version->is_string()) {
    hello.answered = true;
    hello.version = version->get<std::string>();
  } else if (auto error = answer.find("error"); error != answer.end()) {
    const auto refusal = errorFromJson(*error);
    hello.accessDenied = refusal && refusal->code == accessDenied;
  }
  return hello;
}

}  // namespace kvr::nevpn::wire
