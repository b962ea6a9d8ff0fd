// Feeds arbitrary bytes to the three decoders. Whatever a decoder accepts must
// encode again and decode to the same value; none may throw. Every input is
// also tried stretched to a size it names (up to 1 MiB, padded with nulls),
// so that large claimed counts meet long inputs without libFuzzer growing
// them byte by byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/toolkit/standard_codec.h"

using namespace kvr::toolkit;

namespace {

void check(std::span<const std::uint8_t> input);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check(std::span<const std::uint8_t>(data, size));
  if (size >= 4) {
    // The first three bytes: the stretched size; the rest: its start.
    const std::size_t target = (std::size_t{data[0]} | std::size_t{data[1]} << 8 | std::size_t{data[2]} << 16) % (1u << 20);
    std::vector<std::uint8_t> stretched(data + 3, data + size);
    if (stretched.size() < target) stretched.resize(target, 0x00);
    check(stretched);
  }
  return 0;
}

namespace {

void check(std::span<const std::uint8_t> input) {
  if (auto value = StandardMessageCodec::decodeMessage(input)) {
    auto again = StandardMessageCodec::decodeMessage(StandardMessageCodec::encodeMessage(*value));
    if (!again || !(*again == *value)) std::abort();
  }

  if (auto call = StandardMethodCodec::decodeMethodCall(input)) {
    auto again = StandardMethodCodec::decodeMethodCall(StandardMethodCodec::encodeMethodCall(*call));
    if (!again || !(*again == *call)) std::abort();
  }

  const MethodResponse response = StandardMethodCodec::decodeEnvelope(input);
  Bytes encoded;
  switch (response.kind()) {
    case MethodResponse::Kind::Success:
      encoded = StandardMethodCodec::encodeSuccessEnvelope(response.value());
      break;
    case MethodResponse::Kind::Error:
      encoded = StandardMethodCodec::encodeErrorEnvelope(response.error());
      break;
    case MethodResponse::Kind::NotImplemented:
    case MethodResponse::Kind::Invalid:
      return;
  }
  if (!(StandardMethodCodec::decodeEnvelope(encoded) == response)) std::abort();
}

}  // namespace
