/*
 * Parses an HTTP/1.x response incrementally, however its bytes are split across feed() calls. A
 * step machine reads the status line and header lines, then the body in one of three framings: a
 * fixed Content-Length, everything up to the peer's close, or chunked (size line, data, CRLF,
 * trailers). Head lines are bounded per line and per section. A header's value, including folded
 * lines, is committed once the next header or the blank line arrives, and headDone() then picks
 * the framing. Body bytes go straight to the sink. fail() and finish() are terminal, and whichever
 * runs first wins.
 */
#include "platform/https/response_reader.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace kvr::https {
namespace {

// A count that would overflow stays at this value instead of wrapping, so a huge length is still
// compared as huge.
constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

bool isTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Visible characters, space, tab and bytes above 0x7F; no other control.
bool isFieldChar(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

bool allFieldChars(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return isFieldChar(static_cast<unsigned char>(c)); });
}

bool isSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Calls fn with each trimmed, non-empty element of a comma-separated list.
template <typename Fn>
void forEachElement(std::string_view list, Fn fn) {
  // Example: "5, ,5" calls fn twice with "5". An empty or all-blank list calls it never.
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view element = trimmed(list.substr(0, comma));
    if (!element.empty()) fn(element);
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

// A decimal count; saturates instead of overflowing. Nothing when not all digits.
bool parseDecimal(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Saturates when value*10+digit would exceed the maximum; "18446744073709551616" gives
    // kSaturated.
    value = value > (kSaturated - digit) / 10 ? kSaturated : value * 10 + digit;
  }
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

ResponseReader::ResponseReader(ReaderLimits limits, BodySink sink) : limits_(limits), sink_(std::move(sink)) {}

ResponseReader::Phase ResponseReader::feed(std::string_view bytes) {
  while (!bytes.empty() && (phase_ == Phase::head || phase_ == Phase::body)) {
    switch (step_) {
      case Step::statusLine:
      case Step::headerLine:
        // headUsed_ is shared by the status line and every header line, interim answers included,
        // so the whole head stays within headBytes.
        if (takeLine(bytes, headUsed_, limits_.headBytes)) {
          if (step_ == Step::statusLine) {
            statusLine(line_);
          } else {
            headerLine(line_);
          }
          line_.clear();
        }
        break;
      case Step::fixedBody:
        takeBody(bytes, remaining_);
        if (remaining_ == 0) finish();
        break;
      case Step::bodyToEnd:
        // bodyRead_ never exceeds bodyBytes, so the subtraction cannot wrap. The check runs before
        // takeBody, so an over-limit slice never reaches the sink.
        if (bytes.size() > limits_.bodyBytes - bodyRead_) {
          fail(ReadError::bodyTooLarge);
          break;
        }
        {
          // A limit equal to the slice size makes takeBody take all of it.
          std::uint64_t all = bytes.size();
          takeBody(bytes, all);
        }
        break;
      case Step::chunkSize: {
        // A fresh counter for each chunk-size line: only the per-line bound applies, and nothing
        // accrues across chunks.
        std::size_t unbounded = 0;
        if (takeLine(bytes, unbounded, std::numeric_limits<std::size_t>::max())) {
          chunkSizeLine(line_);
          line_.clear();
        }
        break;
      }
      case Step::chunkData:
        takeBody(bytes, remaining_);
        if (remaining_ == 0) {
          step_ = Step::chunkDataEnd;
          sawCR_ = false;
        }
        break;
      case Step::chunkDataEnd: {
        // Accepts CRLF or a bare LF after chunk data; a second CR or any other byte fails.
        const char c = bytes.front();
        bytes.remove_prefix(1);
        if (c == '\r' && !sawCR_) {
          sawCR_ = true;
        } else if (c == '\n') {
          step_ = Step::chunkSize;
        } else {
          fail(ReadError::malformed);
        }
        break;
      }
      case Step::trailerLine:
        // Trailers get the head's byte limit, counted on their own.
        if (takeLine(bytes, trailerUsed_, limits_.headBytes)) {
          trailerLine(line_);
          line_.clear();
        }
        break;
      case Step::done:
      case Step::failed:
        return phase_;
    }
  }
  return phase_;
}

ResponseReader::Phase ResponseReader::end() {
  // Only a body read until close ends well at the peer's close; a close anywhere else is
  // truncation, and after done or failed nothing changes.
  if (step_ == Step::bodyToEnd) {
    finish();
  } else {
    fail(ReadError::truncated);
  }
  return phase_;
}

bool ResponseReader::takeLine(std::string_view& bytes, std::size_t& sectionUsed, std::size_t sectionLimit) {
  const std::size_t lf = bytes.find('\n');
  const std::size_t take = lf == std::string_view::npos ? bytes.size() : lf + 1;
  // Fails with the bound that the first byte too many passes first.
  const std::size_t lineRoom = limits_.lineBytes - line_.size();
  const std::size_t sectionRoom = sectionLimit - sectionUsed;
  if (take > lineRoom || take > sectionRoom) {
    fail(lineRoom <= sectionRoom ? ReadError::lineTooLong : ReadError::headTooLarge);
    return false;
  }
  // A partial line waits in line_ across feeds; false is returned until its LF arrives.
  line_.append(bytes.substr(0, take));
  sectionUsed += take;
  bytes.remove_prefix(take);
  if (lf == std::string_view::npos) return false;
  line_.pop_back();
  // The LF and then an optional CR are stripped, so bare-LF lines are accepted.
  if (!line_.empty() && line_.back() == '\r') line_.pop_back();
  return true;
}

void ResponseReader::statusLine(std::string_view line) {
  // HTTP/1.x SP 3DIGIT [SP reason]
  constexpr std::string_view kVersion = "HTTP/1.";
  // The shortest form, "HTTP/1.x 200", is 7 + 5 characters.
  if (line.size() < kVersion.size() + 5 || line.substr(0, kVersion.size()) != kVersion) {
    return fail(ReadError::malformed);
  }
  const char minor = line[kVersion.size()];
  if (minor < '0' || minor > '9' || line[kVersion.size() + 1] != ' ') return fail(ReadError::malformed);
  const std::string_view rest = line.substr(kVersion.size() + 2);
  if (rest.size() < 3) return fail(ReadError::malformed);
  int status = 0;
  for (char c : rest.substr(0, 3)) {
    if (c < '0' || c > '9') return fail(ReadError::malformed);
    status = status * 10 + (c - '0');
  }
  // Three digits below 100, such as "099", are rejected.
  if (status < 100) return fail(ReadError::malformed);
  // The reason phrase is optional; when present it must follow a single space and hold only field
  // characters.
  if (rest.size() > 3 && (rest[3] != ' ' || !allFieldChars(rest.substr(4)))) return fail(ReadError::malformed);
  http10_ = minor == '0';
  // Interim answers (except a switch of protocols) are read and passed over.
  interim_ = status >= 100 && status < 200 && status != 101;
  if (!interim_) status_ = status;
  step_ = Step::headerLine;
}

void ResponseReader::headerLine(std::string_view line) {
  if (line.empty()) {
    commitHeader();
    if (phase_ != Phase::head) return;
    if (interim_) {
      interim_ = false;
      step_ = Step::statusLine;
    } else {
      headDone();
    }
    return;
  }
  // The count spans interim answers and folded lines alike.
  if (++headerLines_ > limits_.headerLines) return fail(ReadError::tooManyHeaders);
  if (!allFieldChars(line)) return fail(ReadError::malformed);
  if (isSpace(line.front())) {
    // A folded line continues the header before it, joined by a space.
    if (!headerOpen_) return fail(ReadError::malformed);
    headerValue_ += ' ';
    headerValue_ += trimmed(line);
    return;
  }
  // The previous header is committed first, so its folded value is complete.
  commitHeader();
  if (phase_ != Phase::head) return;
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return fail(ReadError::malformed);
  const std::string_view name = line.substr(0, colon);
  if (!std::all_of(name.begin(), name.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); })) {
    return fail(ReadError::malformed);
  }
  // Names are lowered so the comparisons in commitHeader ignore case.
  headerName_ = lowered(name);
  headerValue_ = trimmed(line.substr(colon + 1));
  headerOpen_ = true;
}

void ResponseReader::commitHeader() {
  if (!headerOpen_) return;
  headerOpen_ = false;
  const std::string name = std::exchange(headerName_, {});
  const std::string value = std::exchange(headerValue_, {});
  // Headers of interim answers are parsed and cleared but affect no framing.
  if (interim_) return;
  if (name == "content-length") {
    bool any = false;
    bool valid = true;
    forEachElement(value, [&](std::string_view element) {
      std::uint64_t length = 0;
      // "5, 5" gives length 5; "5, 6", "abc" or an empty value mark bad framing.
      if (!parseDecimal(element, length) || (hasLength_ && length != length_)) {
        valid = false;
        return;
      }
      any = true;
      hasLength_ = true;
      length_ = length;
    });
    if (!valid || !any) badFraming_ = true;
  } else if (name == "transfer-encoding") {
    transferEncoding_ = true;
    forEachElement(value, [&](std::string_view element) {
      // chunked is applied last, once; any other coding is refused.
      if (chunked_) badFraming_ = true;
      if (lowered(element) == "chunked") {
        chunked_ = true;
      } else {
        encodedBody_ = true;
      }
    });
  } else if (name == "content-encoding") {
    forEachElement(value, [&](std::string_view element) {
      if (lowered(element) != "identity") encodedBody_ = true;
    });
  }
}

void ResponseReader::headDone() {
  // A status other than 200 ends the reader at its head, with the status kept and no body read.
  if (status_ != 200) return finish();
  // A coding is reported before framing faults, so an encoded answer fails as encoded.
  if (encodedBody_) return fail(ReadError::encoded);
  // A Transfer-Encoding is accepted only as chunked, without a Content-Length, and never on
  // HTTP/1.0.
  if (badFraming_ || (transferEncoding_ && (!chunked_ || hasLength_ || http10_))) return fail(ReadError::malformed);
  phase_ = Phase::body;
  if (chunked_) {
    step_ = Step::chunkSize;
  } else if (hasLength_) {
    if (length_ > limits_.bodyBytes) return fail(ReadError::declaredTooLarge);
    remaining_ = length_;
    step_ = Step::fixedBody;
    // Content-Length 0 completes at once, so an empty body needs no further feed.
    if (remaining_ == 0) finish();
  } else {
    step_ = Step::bodyToEnd;
  }
}

void ResponseReader::chunkSizeLine(std::string_view line) {
  // 1*HEXDIG [BWS ";" extensions]
  std::uint64_t size = 0;
  std::size_t at = 0;
  for (; at < line.size() && hexDigit(line[at]) >= 0; ++at) {
    // Saturates once another hex digit would overflow, the same way parseDecimal does.
    size = size > (kSaturated >> 4) ? kSaturated : (size << 4) | static_cast<std::uint64_t>(hexDigit(line[at]));
  }
  if (at == 0) return fail(ReadError::malformed);
  std::string_view rest = line.substr(at);
  while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
  // Chunk extensions after ';' are checked for field characters only and are otherwise ignored.
  if (!rest.empty() && (rest.front() != ';' || !allFieldChars(rest))) return fail(ReadError::malformed);
  // The zero-size chunk is the last one; the trailers follow.
  if (size == 0) {
    step_ = Step::trailerLine;
    return;
  }
  // A chunk is refused by its declared size, before any of its bytes are read.
  if (size > limits_.bodyBytes - bodyRead_) return fail(ReadError::bodyTooLarge);
  remaining_ = size;
  step_ = Step::chunkData;
}

void ResponseReader::trailerLine(std::string_view line) {
  // The blank line ends the message.
  if (line.empty()) return finish();
  if (++trailerLines_ > limits_.headerLines) return fail(ReadError::tooManyHeaders);
  if (!allFieldChars(line)) return fail(ReadError::malformed);
  if (isSpace(line.front())) {
    // A folded trailer line is passed over unless there is no trailer before it to continue.
    if (trailerLines_ == 1) fail(ReadError::malformed);
    return;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon),
                   [](char c) { return isTokenChar(static_cast<unsigned char>(c)); })) {
    fail(ReadError::malformed);
  }
}

void ResponseReader::takeBody(std::string_view& bytes, std::uint64_t& left) {
  // Takes at most left bytes, so data past a chunk or fixed body stays in bytes for the next step.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, bytes.size()));
  if (n == 0) return;
  sink_(bytes.substr(0, n));
  bodyRead_ += n;
  left -= n;
  bytes.remove_prefix(n);
}

void ResponseReader::fail(ReadError error) {
  // The first terminal state wins; later fail or finish calls change nothing.
  if (phase_ == Phase::done || phase_ == Phase::failed) return;
  error_ = error;
  phase_ = Phase::failed;
  step_ = Step::failed;
  // Swapping with an empty string releases the pending line's memory, not just its contents.
  std::string().swap(line_);
}

void ResponseReader::finish() {
  if (phase_ == Phase::done || phase_ == Phase::failed) return;
  phase_ = Phase::done;
  step_ = Step::done;
  std::string().swap(line_);
}

}  // namespace kvr::https
