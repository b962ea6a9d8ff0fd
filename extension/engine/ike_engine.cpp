/*
 * Wraps the C engine core for C++ callers. KVRIKEEngine checks its arguments, copies texts into
 * NUL-terminated strings and passes itself as the hooks' context, so the core recognises the
 * running engine by this object's address. The hooks turn each C callback into a call of the
 * matching callback member, copying buffers and strings into C++ types and catching every
 * exception so that none crosses into C. Certificate trust is decided through the platform trust
 * layer. Batches of packets reach the core either in slices of up to 64 or, for sealing and
 * opening, as the caller's own WritablePacket array.
 */
#include "extension/engine/ike_engine.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <string>

#include "extension/engine/engine_core.h"
#include "platform/text/utf8.h"
#include "platform/trust/trust.h"

namespace kvr {
namespace {

// The limit is counted in UTF-16 code units, not bytes; the core leaves length limits on the user
// name and password to its caller.
constexpr std::size_t kMaxCredentialUnits = 256;

bool validCredential(std::string_view text) {
  // Text gets no length value, a length of 0, or a length above 256 and is refused; e.g. a
  // 300-character ASCII password fails here, before the core sees it.
  const auto units = text::utf16Length(text);
  return units && *units >= 1 && *units <= kMaxCredentialUnits;
}

// A text for the C side: refused when it holds a NUL, which would cut it short.
bool toCString(std::string_view text, std::string& out) {
  if (text.find('\0') != std::string_view::npos) {
    return false;
  }
  out.assign(text);
  return true;
}

// The context is the KVRIKEEngine that startServer gave the core, so the cast recovers it.
KVRIKEEngine* engineOf(void* context) { return static_cast<KVRIKEEngine*>(context); }

// The hooks below run on the library's threads: nothing may throw into C.
void sendDatagramHook(void* context, const std::uint8_t* data, std::size_t len, std::uint16_t port) noexcept {
  try {
    auto& block = engineOf(context)->sendDatagram;
    // A hook whose callback member is empty does nothing.
    if (block) {
      block(std::span<const std::uint8_t>(data, len), port);
    }
  } catch (...) {
  }
}

void receivePacketHook(void* context, const std::uint8_t* data, std::size_t len) noexcept {
  try {
    auto& block = engineOf(context)->receivePacket;
    if (block) {
      // Counts the copy into the vector below, for the data-path counters.
      KVR_COUNT(copies_in, 1);
      block(std::vector<std::uint8_t>(data, data + len));
    }
  } catch (...) {
  }
}

void configuredHook(void* context, const char* address, const char* const* dns, std::size_t count) noexcept {
  try {
    auto& block = engineOf(context)->configured;
    if (block) {
      // The callback receives owned copies of the address and of each of the count DNS strings.
      block(std::string(address), std::vector<std::string>(dns, dns + count));
    }
  } catch (...) {
  }
}

// failedHook casts the C number straight to EngineFailure, which is only correct while both enums
// keep the same numbers; this check holds them equal at compile time.
static_assert(static_cast<int>(EngineFailure::negotiation) == KVR_FAILURE_NEGOTIATION &&
              static_cast<int>(EngineFailure::authentication) == KVR_FAILURE_AUTHENTICATION &&
              static_cast<int>(EngineFailure::certificate) == KVR_FAILURE_CERTIFICATE &&
              static_cast<int>(EngineFailure::unanswered) == KVR_FAILURE_UNANSWERED);

void failedHook(void* context, kvr_failure_t failure) noexcept {
  try {
    auto& block = engineOf(context)->failed;
    if (block) {
      block(static_cast<EngineFailure>(failure));
    }
  } catch (...) {
  }
}

void movedHook(void* context) noexcept {
  try {
    auto& block = engineOf(context)->moved;
    if (block) {
      block();
    }
  } catch (...) {
  }
}

// Parses each DER blob and skips those that fail, remembering the index of the first that parsed.
// E.g. with [unreadable, leaf, intermediate], first is 1 and two certificates are evaluated. The
// limit of KVR_ENGINE_MAX_CHAIN applies to the parsed count, not to count. The context is not
// needed.
kvr_trust_result_t evaluateTrustHook(void*, const kvr_bytes_t* chain, std::size_t count, const char* host,
                                     std::size_t* leaf) noexcept {
  try {
    std::vector<trust::SecCertificate> certificates;
    std::optional<std::size_t> first;
    for (std::size_t i = 0; i < count; ++i) {
      auto certificate = trust::SecCertificate::createWithData({chain[i].data, chain[i].len});
      if (!certificate) {
        continue;
      }
      if (!first) {
        first = i;
      }
      certificates.push_back(std::move(*certificate));
    }
    if (!first) {
      return KVR_TRUST_NO_CERTIFICATE;
    }
    if (certificates.size() > KVR_ENGINE_MAX_CHAIN) {
      return KVR_TRUST_TOO_MANY;
    }
    auto evaluation = trust::SecTrust::createWithCertificates(std::move(certificates), trust::SecPolicy::ssl(true, host));
    if (!evaluation) {
      return KVR_TRUST_FAILED;
    }
    evaluation->setNetworkFetchAllowed(false);
    if (!evaluation->evaluate()) {
      return KVR_TRUST_FAILED;
    }
    *leaf = *first;
    return KVR_TRUST_PASSED;
  } catch (...) {
    // Any exception, allocation failures included, is reported as an untrusted chain instead of
    // crossing into C.
    return KVR_TRUST_FAILED;
  }
}

}  // namespace

// Stops the engine so that the core no longer calls hooks with this object as context; if this
// engine is not the running one, the core ignores the call.
KVRIKEEngine::~KVRIKEEngine() { stop(); }

bool KVRIKEEngine::startServer(std::string_view server, std::string_view address, std::string_view localAddress,
                               std::string_view username, std::string_view password) {
  // The four callbacks the engine cannot run without must be set; moved may stay empty, as the
  // core treats that hook as optional.
  if (!sendDatagram || !receivePacket || !configured || !failed) {
    return false;
  }
  if (!validCredential(username) || !validCredential(password)) {
    return false;
  }
  std::string serverText, addressText, localText, userText;
  if (!toCString(server, serverText) || !toCString(address, addressText) || !toCString(localAddress, localText) ||
      !toCString(username, userText)) {
    return false;
  }
  // `this` is the context by which the core tells this engine apart, and the one each hook casts
  // back.
  const kvr_engine_hooks_t hooks{
      .context = this,
      .send_datagram = sendDatagramHook,
      .receive_packet = receivePacketHook,
      .configured = configuredHook,
      .failed = failedHook,
      .evaluate_trust = evaluateTrustHook,
      .moved = movedHook,
  };
  // The password goes over as bytes with a length, so it needs no NUL check. A refused start and a
  // start that failed after the checks both yield false.
  return kvr_engine_start(&hooks, serverText.c_str(), addressText.c_str(), localText.c_str(), userText.c_str(),
                          reinterpret_cast<const std::uint8_t*>(password.data()), password.size()) ==
         KVR_START_ACCEPTED;
}

bool KVRIKEEngine::supportsMOBIKE() const { return kvr_engine_supports_mobike(this); }

bool KVRIKEEngine::migrateToLocalAddress(std::string_view localAddress) {
  std::string text;
  // A local address holding a NUL fails without calling the core.
  return toCString(localAddress, text) && kvr_engine_migrate(this, text.c_str());
}

void KVRIKEEngine::receiveDatagram(std::span<const std::uint8_t> datagram, std::uint16_t port,
                                   std::string_view localAddress) {
  std::string text;
  // A datagram whose local address holds a NUL is dropped without reaching the core.
  if (toCString(localAddress, text)) {
    kvr_engine_receive_datagram(this, datagram.data(), datagram.size(), port, text.c_str());
  }
}

void KVRIKEEngine::writePacket(std::span<const std::uint8_t> packet) {
  kvr_engine_write_packet(this, packet.data(), packet.size());
}

namespace {
// The C side's view of a batch; batches of up to kSlice at a time without
// an allocation.
constexpr std::size_t kSlice = 64;
// Copies only pointers and lengths into a stack array; e.g. 150 items go to `each` as slices of
// 64, 64 and 22, in order.
template <typename Each>
void inSlices(std::span<const std::span<const std::uint8_t>> items, Each each) {
  kvr_bytes_t slice[kSlice];
  for (std::size_t at = 0; at < items.size(); at += kSlice) {
    const std::size_t count = std::min(kSlice, items.size() - at);
    for (std::size_t i = 0; i < count; ++i) slice[i] = {items[at + i].data(), items[at + i].size()};
    each(slice, count);
  }
}
}  // namespace

void KVRIKEEngine::openDatagrams(std::span<WritablePacket> datagrams, std::uint16_t port, std::string_view localAddress) {
  std::string text;
  if (!toCString(localAddress, text)) {
    // Setting every size to 0 tells the caller that no datagram carried a packet to deliver, the
    // same result the core gives for undeliverable ones.
    for (auto& datagram : datagrams) datagram.size = 0;
    return;
  }
  kvr_engine_open_datagrams(this, reinterpret_cast<kvr_packet_buffer_t*>(datagrams.data()), datagrams.size(), port,
                            text.c_str());
}

void KVRIKEEngine::writePackets(std::span<const std::span<const std::uint8_t>> packets) {
  inSlices(packets, [&](const kvr_bytes_t* slice, std::size_t count) { kvr_engine_write_packets(this, slice, count); });
}

// openDatagrams and sealPackets reinterpret WritablePacket arrays as kvr_packet_buffer_t, which is
// only valid while the size and every field's offset match, as checked here.
static_assert(sizeof(WritablePacket) == sizeof(kvr_packet_buffer_t) && offsetof(WritablePacket, data) == offsetof(kvr_packet_buffer_t, data) &&
              offsetof(WritablePacket, size) == offsetof(kvr_packet_buffer_t, len) &&
              offsetof(WritablePacket, headroom) == offsetof(kvr_packet_buffer_t, headroom) &&
              offsetof(WritablePacket, tailroom) == offsetof(kvr_packet_buffer_t, tailroom));
// Callers that size their room from these constants get packets the core can seal where they lie,
// rather than in a copy.
static_assert(kESPHeadroom == KVR_ESP_HEADROOM && kESPTailroom == KVR_ESP_TAILROOM);

void KVRIKEEngine::sealPackets(std::span<WritablePacket> packets) {
  kvr_engine_seal_packets(this, reinterpret_cast<kvr_packet_buffer_t*>(packets.data()), packets.size());
}

void KVRIKEEngine::stop() { kvr_engine_stop(this); }

}  // namespace kvr
