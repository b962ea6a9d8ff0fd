// Feeds arbitrary bytes to the three decoders. Whatever a decoder accepts must
// encode again and decode to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/toolkit/standard_codec.h"

using namespace kvr::toolkit;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);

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
      return 0;
  }
  if (!(StandardMethodCodec::decodeEnvelope(encoded) == response)) std::abort();
  return 0;
}
