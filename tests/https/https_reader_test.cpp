// The reader of answers, fed whole and a byte at a time.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/https/response_reader.h"

namespace kvr::https {
namespace {

using Phase = ResponseReader::Phase;

// Body bound given to every reader here. The cases probe both sides of it: 1000 passes and 1001
// fails. In chunk sizes, 3e8 is 1000 and 3e9 is 1001, and 1f4 plus 1f5 is 500 plus 501, which is
// 1001.
constexpr std::uint64_t kBodyLimit = 1000;

// Only the body bound is set. The line bound (8 KiB), head bound (64 KiB) and header count (100)
// that the tests expect must therefore be the values ReaderLimits starts with.
ReaderLimits limits() {
  ReaderLimits made;
  made.bodyBytes = kBodyLimit;
  return made;
}

// What a reader reports once its input is used up, together with the body bytes it delivered.
struct Read {
  Phase phase;
  int status;
  ReadError error;
  std::string body;
};

// Feeds raw in pieces of at most step bytes, then (when closed) the end of the connection.
Read readAll(const std::string& raw, std::size_t step, bool closed) {
  // Collects every body piece the reader hands to its callback, so the test can compare the joined
  // body afterwards.
  std::string body;
  ResponseReader reader(limits(), [&](std::string_view piece) { body.append(piece); });
  // step must be at least 1 or the loop never advances. A step larger than raw gives one piece,
  // because substr clamps to the end. Empty raw feeds nothing.
  for (std::size_t at = 0; at < raw.size(); at += step) {
    reader.feed(std::string_view(raw).substr(at, step));
  }
  // end() is called only for closed cases, so answers framed by the end of the connection stay in
  // Phase::body when the connection is still open.
  if (closed) reader.end();
  // Checked in every case, failed ones included: the reader's own count of body bytes must equal
  // what the callback received.
  EXPECT_EQ(reader.bodyRead(), body.size());
  return Read{reader.phase(), reader.status(), reader.error(), body};
}

// Builds a status line, the given header lines (each ending in its own CRLF) and the blank line.
// head("") is "HTTP/1.1 200 OK\r\n\r\n", an answer with no framing header.
std::string head(const std::string& headers, const std::string& status = "200 OK") {
  return "HTTP/1.1 " + status + "\r\n" + headers + "\r\n";
}

// unit joined times times; zero times gives an empty string.
std::string repeated(const std::string& unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// prefix, then unit over and over, cut to total bytes.
std::string filled(const std::string& prefix, const std::string& unit, std::size_t total) {
  // Appends whole units past total, then cuts back. For example, filled("ab", "xyz", 6) grows to
  // "abxyzxyz" and is cut to "abxyzx". A prefix longer than total is cut as well.
  std::string out = prefix;
  while (out.size() < total) out += unit;
  out.resize(total);
  return out;
}

// Each case is fed whole, a byte at a time, and in pieces of 7, so the outcome must not depend on
// where the input is split.
TEST(ResponseReader, AnswersTable) {
  // Exactly kBodyLimit bytes, the largest body that must still be accepted.
  const std::string limitBody(kBodyLimit, 'b');
  // A header line of exactly the line bound, its CRLF included.
  const std::string longest = "X: " + std::string(8 * 1024 - 5, 'v') + "\r\n";
  // One input and the outcome expected from it.
  struct Case {
    const char* what;
    std::string raw;
    bool closed;  // the connection ends after raw
    // Phase after raw is fed and, when closed, after end().
    Phase phase;
    // 0 where the reader fails before it has read a status line.
    int status;
    ReadError error;
    // Compared only for cases that do not fail; the body listed for failed cases is not checked.
    std::string body;
  } cases[] = {
      // Well-formed answers.
      {"declared length", head("Content-Length: 5\r\n") + "hello", false, Phase::done, 200, ReadError::none, "hello"},
      {"declared length at the limit", head("Content-Length: 1000\r\n") + limitBody, false, Phase::done, 200,
       ReadError::none, limitBody},
      {"empty body", head("Content-Length: 0\r\n"), false, Phase::done, 200, ReadError::none, ""},
      {"bytes after the body are left", head("Content-Length: 2\r\n") + "abXYZ", false, Phase::done, 200,
       ReadError::none, "ab"},
      {"same length twice", head("Content-Length: 3\r\nContent-Length: 3, 3\r\n") + "abc", false, Phase::done, 200,
       ReadError::none, "abc"},
      {"chunked with extension and trailers",
       head("Transfer-Encoding: chunked\r\n") + "3;name=\"x\"\r\nabc\r\nA \r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n", false,
       Phase::done, 200, ReadError::none, "abc0123456789"},
      {"chunked, mixed case and leading zeros", head("transfer-encoding: Chunked\r\n") + "0002\r\nab\r\n000\r\n\r\n",
       false, Phase::done, 200, ReadError::none, "ab"},
      {"chunked at the limit", head("Transfer-Encoding: chunked\r\n") + "3e8\r\n" + limitBody + "\r\n0\r\n\r\n", false,
       Phase::done, 200, ReadError::none, limitBody},
      {"until the end", head("") + "abc", true, Phase::done, 200, ReadError::none, "abc"},
      {"until the end at the limit", head("") + limitBody, true, Phase::done, 200, ReadError::none, limitBody},
      {"until the end, still open", head("") + "abc", false, Phase::body, 200, ReadError::none, "abc"},
      {"interim answers first", head("", "100 Continue") + head("X: y\r\n", "103 Early Hints") +
       head("Content-Length: 1\r\n") + "z", false, Phase::done, 200, ReadError::none, "z"},
      {"bare LF line ends", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", false, Phase::done, 200, ReadError::none,
       "ok"},
      {"HTTP/1.0 without reason", "HTTP/1.0 200\r\n\r\nold", true, Phase::done, 200, ReadError::none, "old"},
      {"folded header", head("Content-Length:\r\n  4\r\n") + "abcd", false, Phase::done, 200, ReadError::none, "abcd"},
      {"identity coding", head("Content-Encoding: identity\r\nContent-Length: 1\r\n") + "i", false, Phase::done, 200,
       ReadError::none, "i"},
      {"line at the bound", head(longest + "Content-Length: 1\r\n") + "l", false, Phase::done, 200, ReadError::none,
       "l"},
      {"100 headers", head(repeated("A: b\r\n", 99) + "Content-Length: 1\r\n") + "h", false, Phase::done, 200,
       ReadError::none, "h"},
      // Other statuses end at their head, whatever follows.
      {"not found", head("Content-Length: 99999\r\n", "404 Not Found") + "never read", false, Phase::done, 404,
       ReadError::none, ""},
      {"redirect", head("Location: /x\r\n", "301 Moved") + "x", false, Phase::done, 301, ReadError::none, ""},
      {"switching protocols", head("", "101 Switching"), false, Phase::done, 101, ReadError::none, ""},
      {"encoded error answer", head("Content-Encoding: gzip\r\n", "500 Oops"), false, Phase::done, 500,
       ReadError::none, ""},
      // Codings and framing.
      {"gzip", head("Content-Encoding: gzip\r\nContent-Length: 1\r\n") + "g", false, Phase::failed, 200,
       ReadError::encoded, ""},
      {"identity then br", head("Content-Encoding: identity, br\r\n"), false, Phase::failed, 200, ReadError::encoded,
       ""},
      {"gzip transfer coding", head("Transfer-Encoding: gzip, chunked\r\n"), false, Phase::failed, 200,
       ReadError::encoded, ""},
      {"chunked not last", head("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"), false, Phase::failed,
       200, ReadError::malformed, ""},
      {"length beside chunked", head("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n"), false, Phase::failed, 200,
       ReadError::malformed, ""},
      {"chunked in HTTP/1.0", "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false, Phase::failed, 200,
       ReadError::malformed, ""},
      {"two lengths", head("Content-Length: 3\r\nContent-Length: 4\r\n"), false, Phase::failed, 200,
       ReadError::malformed, ""},
      {"signed length", head("Content-Length: +3\r\n"), false, Phase::failed, 200, ReadError::malformed, ""},
      {"negative length", head("Content-Length: -1\r\n"), false, Phase::failed, 200, ReadError::malformed, ""},
      {"empty length", head("Content-Length: \r\n"), false, Phase::failed, 200, ReadError::malformed, ""},
      {"length over the limit", head("Content-Length: 1001\r\n"), false, Phase::failed, 200,
       ReadError::declaredTooLarge, ""},
      {"length past 64 bits", head("Content-Length: 99999999999999999999999999\r\n"), false, Phase::failed, 200,
       ReadError::declaredTooLarge, ""},
      // Malformed heads.
      {"not HTTP", "garbage\r\n\r\n", false, Phase::failed, 0, ReadError::malformed, ""},
      {"HTTP/2", "HTTP/2 200\r\n\r\n", false, Phase::failed, 0, ReadError::malformed, ""},
      {"lower-case version", "http/1.1 200 OK\r\n\r\n", false, Phase::failed, 0, ReadError::malformed, ""},
      {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", false, Phase::failed, 0, ReadError::malformed, ""},
      {"four-digit status", "HTTP/1.1 2000 OK\r\n\r\n", false, Phase::failed, 0, ReadError::malformed, ""},
      {"status below 100", "HTTP/1.1 099 OK\r\n\r\n", false, Phase::failed, 0, ReadError::malformed, ""},
      {"blank line first", "\r\nHTTP/1.1 200 OK\r\n\r\n", false, Phase::failed, 0, ReadError::malformed, ""},
      {"header without colon", head("Content-Length 3\r\n"), false, Phase::failed, 200, ReadError::malformed, ""},
      {"space before the colon", head("Content-Length : 3\r\n"), false, Phase::failed, 200, ReadError::malformed, ""},
      {"NUL in a value", head(std::string("X: a\0b\r\n", 8)), false, Phase::failed, 200, ReadError::malformed, ""},
      {"bare CR in a value", head("X: a\rContent-Length: 1\r\n"), false, Phase::failed, 200, ReadError::malformed, ""},
      {"fold after the status line", head(" X: y\r\n"), false, Phase::failed, 200, ReadError::malformed, ""},
      // Chunk sizes and chunk ends.
      {"chunk size not hex", head("Transfer-Encoding: chunked\r\n") + "zz\r\n", false, Phase::failed, 200,
       ReadError::malformed, ""},
      {"negative chunk size", head("Transfer-Encoding: chunked\r\n") + "-1\r\n", false, Phase::failed, 200,
       ReadError::malformed, ""},
      {"chunk size with 0x", head("Transfer-Encoding: chunked\r\n") + "0x10\r\n", false, Phase::failed, 200,
       ReadError::malformed, ""},
      {"empty chunk size", head("Transfer-Encoding: chunked\r\n") + "\r\n", false, Phase::failed, 200,
       ReadError::malformed, ""},
      {"space before a chunk size", head("Transfer-Encoding: chunked\r\n") + " 5\r\n", false, Phase::failed, 200,
       ReadError::malformed, ""},
      {"chunk over the limit", head("Transfer-Encoding: chunked\r\n") + "3e9\r\n", false, Phase::failed, 200,
       ReadError::bodyTooLarge, ""},
      {"chunk size past 64 bits", head("Transfer-Encoding: chunked\r\n") + "fffffffffffffffffffffffff\r\n", false,
       Phase::failed, 200, ReadError::bodyTooLarge, ""},
      {"chunks adding up past the limit",
       head("Transfer-Encoding: chunked\r\n") + "1f4\r\n" + std::string(500, 'a') + "\r\n1f5\r\n", false,
       Phase::failed, 200, ReadError::bodyTooLarge, std::string(500, 'a')},
      {"chunk longer than its size", head("Transfer-Encoding: chunked\r\n") + "2\r\nabc\r\n", false, Phase::failed,
       200, ReadError::malformed, "ab"},
      {"until the end past the limit", head("") + limitBody + "x", true, Phase::failed, 200, ReadError::bodyTooLarge,
       ""},
      // Cut short.
      {"nothing", "", true, Phase::failed, 0, ReadError::truncated, ""},
      {"inside the head", "HTTP/1.1 200 OK\r\nContent-Le", true, Phase::failed, 200, ReadError::truncated, ""},
      {"fewer bytes than declared", head("Content-Length: 10\r\n") + "short", true, Phase::failed, 200,
       ReadError::truncated, "short"},
      {"inside a chunk", head("Transfer-Encoding: chunked\r\n") + "5\r\nab", true, Phase::failed, 200,
       ReadError::truncated, "ab"},
      {"before the last chunk", head("Transfer-Encoding: chunked\r\n") + "2\r\nab\r\n", true, Phase::failed, 200,
       ReadError::truncated, "ab"},
      {"inside the trailers", head("Transfer-Encoding: chunked\r\n") + "0\r\nX: y\r\n", true, Phase::failed, 200,
       ReadError::truncated, ""},
  };
  for (const Case& c : cases) {
    // raw.size() + 1 feeds all of raw in one piece. 1 splits every CRLF and token, and 7 puts the
    // splits at other places.
    for (std::size_t step : {c.raw.size() + 1, std::size_t{1}, std::size_t{7}}) {
      // Names the case and the piece size in any failure, since one case runs three times.
      SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(step));
      const Read read = readAll(c.raw, step, c.closed);
      EXPECT_EQ(read.phase, c.phase);
      EXPECT_EQ(read.status, c.status);
      EXPECT_EQ(read.error, c.error);
      // After a failure only phase, status and error are compared.
      if (c.phase != Phase::failed) {
        EXPECT_EQ(read.body, c.body);
      }
    }
  }
}

// Each bound fails at the first byte past it, not at the end of a line or
// of the answer; the bytes up to the bound are read without failing.
TEST(ResponseReader, BoundsFailAtTheFirstBytePastThem) {
  // Head of a chunked answer, the start of every chunk and trailer case.
  const std::string chunked = head("Transfer-Encoding: chunked\r\n");
  // Status line alone; the cases add their own header lines after it.
  const std::string status = "HTTP/1.1 200 OK\r\n";
  // An input built so that its last byte is the first one past a bound, with the error that byte
  // must cause.
  struct Case {
    const char* what;
    std::string raw;  // its last byte is the first one past the bound
    ReadError error;
  } cases[] = {
      {"endless status line", "HTTP/1.1 200 " + std::string(8 * 1024 - 13, 'r') + "r", ReadError::lineTooLong},
      {"endless header line", status + "X: " + std::string(8 * 1024 - 3, 'v') + "v", ReadError::lineTooLong},
      {"head flood", filled(status, "X: " + std::string(1021, 'v') + "\r\n", 64 * 1024 + 1), ReadError::headTooLarge},
      {"header count", status + repeated("A: b\r\n", 101), ReadError::tooManyHeaders},
      {"interim flood", filled("", "HTTP/1.1 100 Continue\r\n\r\n", 64 * 1024 + 1), ReadError::headTooLarge},
      {"endless chunk size", chunked + std::string(8 * 1024, '0') + "1", ReadError::lineTooLong},
      {"endless chunk extension", chunked + "1;" + std::string(8 * 1024 - 2, 'e') + "e", ReadError::lineTooLong},
      {"trailer count", chunked + "0\r\n" + repeated("T: u\r\n", 101), ReadError::tooManyHeaders},
      {"trailer flood",
       filled(chunked + "0\r\n", "T: " + std::string(1021, 'u') + "\r\n", chunked.size() + 3 + 64 * 1024 + 1),
       ReadError::headTooLarge},
      {"chunked body flood", chunked + repeated("1\r\na\r\n", 1000) + "1\r\n", ReadError::bodyTooLarge},
      {"body until the end", head("") + std::string(kBodyLimit, 'b') + "b", ReadError::bodyTooLarge},
  };
  // A fresh reader per case, with a callback that drops the body, since only where the failure
  // happens matters here.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResponseReader reader(limits(), [](std::string_view) {});
    const std::string_view raw(c.raw);
    // Feeds every byte but the last, one at a time. For "endless status line", 13 bytes of
    // "HTTP/1.1 200 " plus 8179 'r' make 8192, all of which must pass, and byte 8193 must fail.
    // raw must not be empty, since raw.size() - 1 is taken below.
    for (std::size_t at = 0; at + 1 < raw.size(); ++at) {
      if (reader.feed(raw.substr(at, 1)) == Phase::failed) {
        // Stops at the first early failure so one bad case reports once rather than once per
        // remaining byte.
        ADD_FAILURE() << "failed at byte " << at << " of " << raw.size();
        break;
      }
    }
    // The held-back last byte must be the one that turns the reader to failed.
    EXPECT_EQ(reader.feed(raw.substr(raw.size() - 1)), Phase::failed);
    // The error tells which bound was crossed. A single byte can cross more than one bound, for
    // instance a header line that also pushes the head past 64 KiB, so this pins which one is
    // reported.
    EXPECT_EQ(reader.error(), c.error);
  }
}

// Both final phases are sticky: neither feed nor end changes a reader that is done or failed.
TEST(ResponseReader, NothingIsReadAfterTheEnd) {
  std::string body;
  ResponseReader reader(limits(), [&](std::string_view piece) { body.append(piece); });
  // One piece holds the whole answer, so done is reached within this single feed.
  EXPECT_EQ(reader.feed(head("Content-Length: 1\r\n") + "a"), Phase::done);
  // A second complete answer after done is not read; status stays 200 and no body arrives.
  EXPECT_EQ(reader.feed("HTTP/1.1 500 X\r\n\r\n"), Phase::done);
  EXPECT_EQ(reader.end(), Phase::done);
  EXPECT_EQ(reader.status(), 200);
  EXPECT_EQ(body, "a");

  // Its callback records a test failure if any body byte is ever delivered.
  ResponseReader failed(limits(), [](std::string_view) { ADD_FAILURE() << "body after a failure"; });
  // "nonsense" cannot begin a status line, so the reader fails on its first line.
  EXPECT_EQ(failed.feed("nonsense\r\n"), Phase::failed);
  // A valid answer after the failure is not read and must not reach the callback.
  EXPECT_EQ(failed.feed(head("Content-Length: 1\r\n") + "a"), Phase::failed);
  EXPECT_EQ(failed.end(), Phase::failed);
  // The first error is kept through the later feed and end.
  EXPECT_EQ(failed.error(), ReadError::malformed);
}

}  // namespace
}  // namespace kvr::https
