// Fuzzes the checks of the host's answers: a message of the standard codec
// read as a tunnel state, as capabilities and as an application entry.
// Accepted values must hold the checks' promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "client/client_errors.h"
#include "client/client_server.h"
#include "client/client_tunnel.h"
#include "platform/toolkit/standard_codec.h"

using namespace kvr::client;
using kvr::toolkit::StandardMessageCodec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto value = StandardMessageCodec::decodeMessage(std::span<const std::uint8_t>(data, size));
  if (!value) return 0;
  if (const auto* map = value->ifMap()) {
    try {
      const TunnelState state = TunnelState::parse(*map);
      if (state.server && !validServer(*state.server)) std::abort();
      if (state.error && *state.error != kErrorRemoteDisconnected && *state.error != kErrorAuthenticationFailed) {
        std::abort();
      }
    } catch (const ClientError& e) {
      if (e.code() != "invalid_state") std::abort();
    }
    Capabilities::parse(*map);
  }
  try {
    const ApplicationEntry entry = ApplicationEntry::parse(*value);
    if (entry.icon && entry.icon->size() % 4 != 0) std::abort();
  } catch (const ClientError& e) {
    if (e.code() != "invalid_apps") std::abort();
  }
  return 0;
}
