// A one-shot HTTPS GET: HTTP/1.1 over a TLS socket of its own.
//
// Every call opens a fresh connection (asking the server to close it) and
// drops it when the call ends. The peer is checked against the trust anchors
// (or the system's store) and must carry the URL's host name, which is also
// sent as SNI. Redirects are never followed. The status must be 200; a
// declared Content-Length or a body over the byte limit ends the transfer at
// once. The answer is read with bounds on its head (each line, the whole
// head, the number of headers) and on chunk-size and trailer lines, and a
// bound passed ends the exchange as a network error at that byte (see
// response_reader.h). The body is asked for and taken unencoded: an answer
// with a Content-Encoding (a compressed body could decode to far more than
// the limit) fails as a network error at its head. The connection time-out
// runs until the TLS handshake is done, the overall time-out over the whole
// exchange; the optional head time-out from the handshake to the answer's
// head, and the optional idle time-out over every silence while the body
// arrives. All run on the given clock (the monotonic system clock by
// default).
//
// A Cancellation ends the exchanges started with it at once: code that must
// not run again (a client library about to be unloaded) cancels its own
// exchanges before it goes.
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QUrl>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "platform/clock/clock.h"

namespace kvr::https {

// Ends the exchanges of the requests that name it. Use it on the thread that
// runs the exchanges.
class Cancellation {
 public:
  Cancellation();
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;
  // Cancels.
  ~Cancellation();

  // Ends every running exchange started with this cancellation: each one
  // drops its connection and finishes with Outcome::cancelled, and its
  // awaiting coroutine resumes inside this call. Exchanges started later
  // with it end the same way before they connect.
  void cancel();
  // True once cancel() was called.
  bool isCancelled() const { return cancelled_; }

 private:
  friend class Exchange;
  void add(QObject* exchange);
  struct Running;  // the exchanges started with it (kept out of this header: g++ 12 fails on it in coroutines)
  std::unique_ptr<Running> running_;
  bool cancelled_ = false;
};

struct Timeouts {
  std::chrono::milliseconds connect;  // until the TLS handshake is done
  std::chrono::milliseconds total;    // the whole exchange
  std::optional<std::chrono::milliseconds> head = std::nullopt;  // handshake done until the answer's head
  std::optional<std::chrono::milliseconds> idle = std::nullopt;  // longest wait for more body bytes
};

struct Request {
  QUrl url;                                                  // an https URL
  std::vector<std::pair<QByteArray, QByteArray>> headers;    // added request headers
  Timeouts timeouts{std::chrono::seconds(5), std::chrono::seconds(8)};
  qint64 maxBodyBytes = 0;                                   // largest accepted body
  QList<QSslCertificate> trustAnchors;                       // empty: the system's trust store
  Clock* clock = nullptr;                                    // null: systemClock()
  Cancellation* cancellation = nullptr;                      // ends the exchange early; none: runs to its end
};

enum class Outcome {
  ok,                // status 200 and the whole body within the limit
  unexpectedStatus,  // any other status (redirects included)
  declaredTooLarge,  // Content-Length over the limit
  bodyTooLarge,      // more body bytes than the limit
  connectTimeout,    // no TLS session within the connection time-out
  timeout,           // the overall, head or idle time-out expired
  networkError,      // connection, TLS or transfer failure
  cancelled,         // ended by the request's Cancellation
};

struct Response {
  Outcome outcome = Outcome::networkError;
  int status = 0;   // the HTTP status, 0 when none arrived
  QByteArray body;  // the whole body when outcome is ok
};

// Runs one GET. Never throws for network conditions: the outcome says what
// happened.
QCoro::Task<Response> get(Request request);

}  // namespace kvr::https
