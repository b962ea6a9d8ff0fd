// An incremental reader of one HTTP/1.1 answer to a GET, with a bound on
// everything it keeps.
//
// Bytes are fed as they arrive, in pieces of any size; body bytes go to the
// sink as they are read, so the reader itself keeps only the line it is in.
// The status line, every header line, chunk-size line and trailer line have a
// length bound; the head (interim 1xx heads included) has a bound on its size
// and on its number of header lines, and so do the trailers. Passing any
// bound fails the reading at that byte, without waiting for the line's end.
//
// Only a 200 answer has its body read: any other final status ends the
// reading at its head (done, with that status). A 200's body is delimited by
// "Transfer-Encoding: chunked", by Content-Length, or by the end of the
// connection; a Content-Length above the body bound fails at the head, and
// more body bytes than the bound fail at the first byte past it. A
// Content-Encoding other than identity, any transfer coding other than
// chunked, or Content-Length beside Transfer-Encoding fail at the head.
// Bytes after the end of the answer are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kvr::https {

struct ReaderLimits {
  std::size_t lineBytes = 8 * 1024;   // a status, header, chunk-size or trailer line, its line end included
  std::size_t headBytes = 64 * 1024;  // all heads up to the body; also the trailer section
  std::size_t headerLines = 100;      // header lines of all heads; also trailer lines
  std::uint64_t bodyBytes = 0;        // the largest body accepted
};

enum class ReadError {
  none,
  malformed,         // not a well-formed HTTP/1.x answer
  lineTooLong,       // a line over ReaderLimits::lineBytes
  headTooLarge,      // the head or the trailers over ReaderLimits::headBytes
  tooManyHeaders,    // more header or trailer lines than ReaderLimits::headerLines
  encoded,           // a content or transfer coding that is not taken
  declaredTooLarge,  // Content-Length over the body bound
  bodyTooLarge,      // more body bytes (or a chunk announcing more) than the body bound
  truncated,         // the connection ended before the answer did
};

class ResponseReader {
 public:
  using BodySink = std::function<void(std::string_view)>;
  enum class Phase { head, body, done, failed };

  ResponseReader(ReaderLimits limits, BodySink sink);

  // Reads the next bytes of the answer; returns the phase reached. Once done
  // or failed, further bytes are ignored.
  Phase feed(std::string_view bytes);
  // The connection ended: a body delimited by the end is complete, anything
  // else still open is truncated.
  Phase end();

  Phase phase() const { return phase_; }
  // The final status, 0 until the final head is read.
  int status() const { return status_; }
  ReadError error() const { return error_; }
  // Body bytes given to the sink so far.
  std::uint64_t bodyRead() const { return bodyRead_; }

 private:
  enum class Step {
    statusLine,
    headerLine,
    fixedBody,
    bodyToEnd,
    chunkSize,
    chunkData,
    chunkDataEnd,
    trailerLine,
    done,
    failed,
  };

  // Takes bytes of the current line from bytes; true with line_ holding the
  // line (without its end) once the line is whole.
  bool takeLine(std::string_view& bytes, std::size_t& sectionUsed, std::size_t sectionLimit);
  void statusLine(std::string_view line);
  void headerLine(std::string_view line);
  void commitHeader();
  void headDone();
  void chunkSizeLine(std::string_view line);
  void trailerLine(std::string_view line);
  // Gives up to `left` bytes from the front of bytes to the sink, counting them off `left`.
  void takeBody(std::string_view& bytes, std::uint64_t& left);
  void fail(ReadError error);
  void finish();

  ReaderLimits limits_;
  BodySink sink_;
  Phase phase_ = Phase::head;
  Step step_ = Step::statusLine;
  ReadError error_ = ReadError::none;
  int status_ = 0;
  bool http10_ = false;
  bool interim_ = false;  // reading the head of a 1xx answer
  bool sawCR_ = false;    // the CR of a chunk's closing line end

  std::string line_;            // the line being read, up to the line bound
  std::size_t headUsed_ = 0;    // bytes of heads so far, lines being read included
  std::size_t headerLines_ = 0;
  std::size_t trailerUsed_ = 0;
  std::size_t trailerLines_ = 0;

  // The header being read (a folded line may still continue it).
  std::string headerName_;
  std::string headerValue_;
  bool headerOpen_ = false;

  // What the final head says about the body.
  bool transferEncoding_ = false;  // a Transfer-Encoding header came
  bool chunked_ = false;           // its last coding is chunked
  bool hasLength_ = false;
  bool badFraming_ = false;
  bool encodedBody_ = false;
  std::uint64_t length_ = 0;

  std::uint64_t remaining_ = 0;  // bytes left of the fixed body or of the chunk
  std::uint64_t bodyRead_ = 0;
};

}  // namespace kvr::https
