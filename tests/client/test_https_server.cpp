/*
 * A local HTTPS test server and the answers it sends. Each connection's bytes are buffered until
 * the blank line that ends the request head; the head is recorded and passed to the test's
 * handler, whose raw answer is written back before the socket closes, unless the answer asks to
 * hang, in which case the socket stays open and is kept in held. handshakes counts TLS handshakes
 * begun, and closedByPeer counts connections closed before any answer. A silent server accepts
 * connections and never answers, and three helpers build a plain, a chunked and a close-delimited
 * HTTP answer.
 */
#include "tests/client/test_https_server.h"

#include <QSslConfiguration>
#include <QSslSocket>

namespace kvr::testing {

TestHttpsServer::TestHttpsServer(const TlsTestPki& pki, Handler handler, quint16 listenPort)
    : handler_(std::move(handler)) {
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setLocalCertificate(pki.server);
  tls.setPrivateKey(pki.serverKey);
  // VerifyNone means clients are never asked for a certificate.
  tls.setPeerVerifyMode(QSslSocket::VerifyNone);
  server_.setSslConfiguration(tls);
  QObject::connect(&server_, &QSslServer::startedEncryptionHandshake, this, [this] { ++handshakes; });
  QObject::connect(&server_, &QTcpServer::pendingConnectionAvailable, this, [this] {
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
      socket->setParent(this);
      // Each socket gets its own buffer and answered flag, shared by its two lambdas.
      auto buffer = std::make_shared<QByteArray>();
      auto answered = std::make_shared<bool>(false);
      QObject::connect(socket, &QTcpSocket::disconnected, this, [this, answered] {
        if (!*answered) {
          // Only connections closed before an answer was sent are counted.
          ++closedByPeer;
        }
      });
      QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer, answered] {
        *buffer += socket->readAll();
        const qsizetype end = buffer->indexOf("\r\n\r\n");
        if (end < 0) {
          return;
        }
        const QByteArray head = buffer->left(end);
        // Only the head is used; any bytes after the blank line are dropped with the buffer.
        buffer->clear();
        requests << head;
        const Answer answer = handler_(head);
        if (answer.hang) {
          // A hanging answer is written but the socket is left open; QPointer turns null if the
          // socket is later deleted.
          held << QPointer<QTcpSocket>(socket);
          socket->write(answer.raw);
          return;
        }
        *answered = true;
        socket->write(answer.raw);
        socket->disconnectFromHost();
      });
    }
  });
  server_.listen(QHostAddress::LocalHost, listenPort);
}

SilentServer::SilentServer() {
  // Accepted sockets are only parented, never read or written, so a client waits without any
  // answer.
  QObject::connect(&server_, &QTcpServer::newConnection, this, [this] {
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
      socket->setParent(this);
    }
  });
  server_.listen(QHostAddress::LocalHost, 0);
}

QByteArray plainAnswer(int status, const QByteArray& body, const QByteArray& extraHeaders) {
  // The reason phrase is always "X", and Content-Length is the body's size; each extra header must
  // end with CRLF.
  return "HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         QByteArray::number(body.size()) + "\r\n" + extraHeaders + "Connection: close\r\n\r\n" + body;
}

QByteArray chunkedAnswer(const QByteArray& body, int chunkSize) {
  QByteArray out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
                   "Connection: close\r\n\r\n";
  // For example, a 10-byte body with chunkSize 4 gives chunks of 4, 4 and 2 bytes, each preceded
  // by its size in hex, and then the final zero chunk.
  for (qsizetype at = 0; at < body.size(); at += chunkSize) {
    const QByteArray chunk = body.mid(at, chunkSize);
    out += QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n";
  }
  return out + "0\r\n\r\n";
}

QByteArray closeDelimitedAnswer(const QByteArray& body) {
  // No length is given, so the body ends when the connection closes.
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace kvr::testing
