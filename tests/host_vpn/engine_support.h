// Answers of channel calls as a test sees them, and the connect map.
#pragma once

#include <kelvora/build_settings.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/toolkit/method_channel.h"
#include "platform/toolkit/standard_codec.h"

namespace kvr::host::testing {

// One call's answer, once it came.
struct Answer {
  // Gives tests a way to see channel answers. recorder builds a MethodResult whose binary
  // responder decodes the reply envelope into a shared Answer and, when given an order log,
  // appends its id, so a test can check which calls answered and in what sequence. Answer's
  // accessors turn the decoded response into strings for assertions, and connectMap builds the
  // five-key connect arguments around server().
  std::optional<toolkit::MethodResponse> response;
  bool answered() const { return response.has_value(); }
  // "ok", the error code, or "not_implemented".
  std::string code() const {
    if (!response) return "<none>";
    if (response->isSuccess()) return "ok";
    if (response->isError()) return response->error().code;
    return "not_implemented";
  }
  // Precondition: the call has been answered.
  const toolkit::EncodableValue& value() const { return response->value(); }
  std::string state() const {
    const auto* map = response && response->isSuccess() ? response->value().ifMap() : nullptr;
    const auto* state = map ? map->find("state") : nullptr;
    return state && state->ifString() ? *state->ifString() : "<none>";
  }
  std::string field(const char* key) const {
    const auto* map = response && response->isSuccess() ? response->value().ifMap() : nullptr;
    const auto* value = map ? map->find(key) : nullptr;
    return value && value->ifString() ? *value->ifString() : "<none>";
  }
};

// A result that records its answer (and the order of answers, when given a log).
inline toolkit::MethodResult recorder(std::shared_ptr<Answer> answer, std::shared_ptr<std::vector<int>> order = {},
                                      int id = 0) {
  return toolkit::MethodResult(toolkit::BinaryResponder([answer, order, id](toolkit::Bytes reply) {
    answer->response = toolkit::StandardMethodCodec::decodeEnvelope(reply);
    if (order) order->push_back(id);
  }));
}

// Puts the label 1 before the build's VPN domain, a form the server rule accepts.
inline std::string server() { return std::string("1.") + KVR_VPN_DOMAIN; }

// The defaults give a non-China connect that excludes no applications; callers pass their own
// password to follow it.
inline toolkit::EncodableMap connectMap(bool china = false, toolkit::EncodableList tokens = {},
                                        std::string password = "correct horse battery") {
  return toolkit::EncodableMap{{"server", server()},
                               {"username", "alice"},
                               {"password", password},
                               {"chinaBypass", china},
                               {"excludedApplications", tokens}};
}

}  // namespace kvr::host::testing
