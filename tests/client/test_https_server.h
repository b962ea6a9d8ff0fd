// A local HTTPS server for tests: QSslServer on 127.0.0.1 with a certificate
// from a test CA. Each request's head is recorded and answered with the raw
// bytes the test's handler gives (status line, headers and body as written),
// or left hanging.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <functional>

#include "tests/client/test_pki.h"

namespace kvr::testing {

struct Answer {
  QByteArray raw;     // written as is, then the connection is closed
  bool hang = false;  // write raw (often nothing) and keep the connection open
};

class TestHttpsServer : public QObject {
 public:
  using Handler = std::function<Answer(const QByteArray& requestHead)>;

  // Listens on 127.0.0.1:listenPort (0: a free port) of the calling thread's
  // network namespace.
  TestHttpsServer(const TlsTestPki& pki, Handler handler, quint16 listenPort = 0);
  quint16 port() const { return server_.serverPort(); }

  QList<QByteArray> requests;  // request heads, up to the blank line
  int handshakes = 0;          // TLS handshakes started
  int closedByPeer = 0;        // connections the client closed while the server held them open
  QList<QPointer<QTcpSocket>> held;  // connections held open, in order (a test may write more)

 private:
  QSslServer server_;
  Handler handler_;
};

// Accepts TCP connections and never answers (no TLS handshake).
class SilentServer : public QObject {
 public:
  SilentServer();
  quint16 port() const { return server_.serverPort(); }

 private:
  QTcpServer server_;
};

// A complete answer with a Content-Length.
QByteArray plainAnswer(int status, const QByteArray& body, const QByteArray& extraHeaders = {});
// A chunked answer cut into chunks of the given size.
QByteArray chunkedAnswer(const QByteArray& body, int chunkSize);
// A 200 answer whose body ends when the connection closes (no length).
QByteArray closeDelimitedAnswer(const QByteArray& body);

}  // namespace kvr::testing
