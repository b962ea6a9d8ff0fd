// A one-shot HTTPS GET on Qt Network.
//
// Every call uses a fresh QNetworkAccessManager and drops it (with any open
// connection) when the call ends. Redirects are never followed. The status
// must be 200; a declared Content-Length or a body over the byte limit ends
// the transfer at once. The connection time-out runs until the TLS handshake
// is done, the overall time-out over the whole exchange; both are precise
// timers on the monotonic clock.
#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QUrl>
#include <chrono>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

namespace kvr::https {

struct Timeouts {
  std::chrono::milliseconds connect;  // until the TLS handshake is done
  std::chrono::milliseconds total;    // the whole exchange
};

struct Request {
  QUrl url;                                                  // an https URL
  std::vector<std::pair<QByteArray, QByteArray>> headers;    // added request headers
  Timeouts timeouts{std::chrono::seconds(5), std::chrono::seconds(8)};
  qint64 maxBodyBytes = 0;                                   // largest accepted body
  QList<QSslCertificate> trustAnchors;                       // empty: the system's trust store
};

enum class Outcome {
  ok,                // status 200 and the whole body within the limit
  unexpectedStatus,  // any other status (redirects included)
  declaredTooLarge,  // Content-Length over the limit
  bodyTooLarge,      // more body bytes than the limit
  connectTimeout,    // no TLS session within the connection time-out
  timeout,           // the overall time-out expired
  networkError,      // connection, TLS or transfer failure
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
