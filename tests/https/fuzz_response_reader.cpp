// Fuzzes the reader of HTTPS answers. The first byte picks the size of the
// pieces the answer is fed in, the second the bounds (small ones reach every
// bound quickly) and whether the connection ends after the answer; the rest
// is the answer. Read in pieces it must end exactly as read whole, and never
// give more body bytes than its bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/https/response_reader.h"

using namespace kvr::https;

namespace {

struct Outcome {
  ResponseReader::Phase phase;
  int status;
  ReadError error;
  std::string body;
};

Outcome readIn(std::string_view answer, std::size_t piece, const ReaderLimits& limits, bool closed) {
  Outcome out{};
  ResponseReader reader(limits, [&](std::string_view bytes) {
    out.body.append(bytes);
    if (out.body.size() > limits.bodyBytes) std::abort();
  });
  for (std::size_t at = 0; at < answer.size(); at += piece) {
    reader.feed(answer.substr(at, piece));
  }
  if (closed) reader.end();
  out.phase = reader.phase();
  out.status = reader.status();
  out.error = reader.error();
  if (reader.bodyRead() != out.body.size()) std::abort();
  if ((out.phase == ResponseReader::Phase::failed) != (out.error != ReadError::none)) std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = std::size_t{data[0]} + 1;
  ReaderLimits limits;
  if (data[1] & 1) {
    limits.lineBytes = 8 + (data[1] >> 4);
    limits.headBytes = 64 + (data[1] >> 2);
    limits.headerLines = 1 + (data[1] >> 5);
    limits.bodyBytes = data[1] >> 3;
  } else {
    limits.bodyBytes = std::uint64_t{data[1]} * 64;
  }
  const bool closed = data[1] & 2;
  const std::string_view answer(reinterpret_cast<const char*>(data) + 2, size - 2);
  const Outcome whole = readIn(answer, answer.size() + 1, limits, closed);
  const Outcome pieces = readIn(answer, piece, limits, closed);
  // A failure may come after different body bytes: at the bound whole input
  // fails before taking any of them, pieces take what fits first.
  if (whole.phase != pieces.phase || whole.status != pieces.status || whole.error != pieces.error ||
      (whole.phase != ResponseReader::Phase::failed && whole.body != pieces.body)) {
    std::abort();
  }
  return 0;
}
