// The HTTPS client against a local HTTPS server whose certificate comes from a
// CA made when the test starts: hostile answers end at once with little read,
// well-formed ones of every framing still arrive, the time-outs hold while
// an answer drips in.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

#include "platform/clock/manual_clock.h"
#include "platform/https/https_client.h"
#include "tests/client/test_https_server.h"

namespace kvr::https {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::TestHttpsServer;

// Built once per process, as a function-local static, and shared by every test; it certifies both
// localhost and 127.0.0.1.
const testing::TlsTestPki& pki() {
  static const testing::TlsTestPki made = testing::makeTlsTestPki({QStringLiteral("localhost")}, {"127.0.0.1"});
  return made;
}

// 128 KiB, 131072 bytes: the request's body bound, and the exact length of the atLimit bodies,
// which still pass.
constexpr qint64 kBodyLimit = 128 * 1024;

// Trusts only the test CA; the clock is virtual, so time-outs fire only when a test advances it.
// By the cases below, 8 s of the default {5s, 8s} end an answer that is still arriving.
Request request(quint16 port, Clock& clock, Timeouts timeouts = {5s, 8s}) {
  Request made;
  made.url = QUrl(QStringLiteral("https://127.0.0.1:%1/api/x?y=1").arg(port));
  made.timeouts = timeouts;
  made.maxBodyBytes = kBodyLimit;
  made.trustAnchors = {pki().ca};
  made.clock = &clock;
  return made;
}

// Runs the event loop for a while (lets the peers exchange what is pending).
void settle(int ms = 20) {
  // Runs the event loop for ms milliseconds of real time so that both ends can exchange pending
  // bytes.
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// Runs the event loop until done() holds; false after ten seconds.
bool waitUntil(const std::function<bool()>& done) {
  // The ten-second limit is real time, unrelated to the virtual clock passed to the requests.
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > 10000) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

// out must outlive the coroutine; every test keeps it on the stack and waits until it is set.
QCoro::Task<> store(Request made, std::optional<Response>* out) { *out = co_await get(std::move(made)); }

// Names the outcomes so that EXPECT_STREQ prints a readable mismatch; "?" is reached only for a
// value outside the listed ones.
const char* nameOf(Outcome outcome) {
  switch (outcome) {
    case Outcome::ok: return "ok";
    case Outcome::unexpectedStatus: return "unexpectedStatus";
    case Outcome::declaredTooLarge: return "declaredTooLarge";
    case Outcome::bodyTooLarge: return "bodyTooLarge";
    case Outcome::connectTimeout: return "connectTimeout";
    case Outcome::timeout: return "timeout";
    case Outcome::networkError: return "networkError";
    case Outcome::cancelled: return "cancelled";
  }
  return "?";
}

// An answer that starts with prefix and then repeats unit for as long as the
// client reads it. The virtual clock never moves: each one must end without
// a time-out, having taken little of the flood (the kernel's socket buffers
// on both sides hold a few MiB; the unbounded reading took hundreds).
TEST(HttpsClient, FloodsEndAtOnceAfterLittleIsRead) {
  // 256 MiB stops the writer, so a client that never stops reading ends the test instead of
  // hanging it.
  constexpr qint64 kFloodCap = 256LL * 1024 * 1024;  // a client still reading here has failed
  // 16 MiB sits above the few MiB the socket buffers on both sides can hold, so sending less than
  // it shows the client stopped early.
  constexpr qint64 kReadBound = 16LL * 1024 * 1024;
  const QByteArray chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* what;
    QByteArray prefix;
    QByteArray unit;
    Outcome outcome;
    int status;
    QByteArray body = {};  // when ok
  } cases[] = {
      {"header flood", "HTTP/1.1 200 OK\r\n", "X-Flood: " + QByteArray(200, 'f') + "\r\n", Outcome::networkError, 200},
      {"endless header line", "HTTP/1.1 200 OK\r\nX-Long: ", QByteArray(1024, 'l'), Outcome::networkError, 200},
      {"endless status line", "HTTP/1.1 200 ", QByteArray(1024, 's'), Outcome::networkError, 0},
      {"too many headers", "HTTP/1.1 200 OK\r\n", "A: b\r\n", Outcome::networkError, 200},
      {"interim answers without end", "", "HTTP/1.1 100 Continue\r\n\r\n", Outcome::networkError, 0},
      {"chunked flood", chunked, "1\r\nc\r\n", Outcome::bodyTooLarge, 200},
      {"endless chunk extension", chunked + "1;", QByteArray(1024, 'e'), Outcome::networkError, 200},
      {"endless chunk size", chunked, "0", Outcome::networkError, 200},
      {"trailer flood", chunked + "0\r\n", "T: " + QByteArray(100, 't') + "\r\n", Outcome::networkError, 200},
      {"body until the end", "HTTP/1.1 200 OK\r\n\r\n", QByteArray(1024, 'b'), Outcome::bodyTooLarge, 200},
      {"more body than declared", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", QByteArray(1024, 'm'), Outcome::ok,
       200, "mmmmm"},
      {"error answer with a flood", "HTTP/1.1 503 Busy\r\n\r\n", QByteArray(1024, 'x'), Outcome::unexpectedStatus,
       503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The second Answer field keeps the connection open in server.held so the test can keep
    // writing to it after the prefix.
    TestHttpsServer server(pki(), [&](const QByteArray&) { return Answer{c.prefix, true}; });
    ManualClock clock;
    std::optional<Response> response;
    store(request(server.port(), clock), &response);
    // A client may already end on the prefix alone, so waiting also ends when a response arrives.
    ASSERT_TRUE(waitUntil([&] { return response || !server.held.isEmpty(); }));

    QByteArray block;
    while (block.size() < 64 * 1024) block += c.unit;
    qint64 sent = 0;
    QElapsedTimer elapsed;
    elapsed.start();
    // QPointer turns null if the socket is deleted, which also ends the loop below.
    if (QPointer<QTcpSocket> socket = server.held.value(0)) {
      while (!response && socket && socket->state() == QAbstractSocket::ConnectedState && sent < kFloodCap &&
             elapsed.elapsed() < 20000) {
        // New data is written only while less than 256 KiB is still queued, so sent stays close to
        // what the client could have read.
        if (socket->bytesToWrite() < 256 * 1024) {
          socket->write(block);
          sent += block.size();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      }
    }
    ASSERT_TRUE(waitUntil([&] { return response.has_value(); })) << "still reading after " << sent << " bytes";
    EXPECT_STREQ(nameOf(response->outcome), nameOf(c.outcome));
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.body);
    EXPECT_LT(sent, kReadBound);
    // The client must close its side once it has given up on the flood.
    EXPECT_TRUE(waitUntil([&] { return server.closedByPeer == 1; })) << "the connection was left open";
    EXPECT_EQ(server.requests.size(), 1);
  }
}

// Whole answers the server sends and closes: each ends as soon as it has
// arrived, with the outcome that the callers map to their errors.
TEST(HttpsClient, AnswersTable) {
  // One byte more than atLimit makes each framing exceed the bound.
  const QByteArray atLimit(kBodyLimit, 'a');
  const QByteArray chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* what;
    QByteArray raw;
    Outcome outcome;
    QByteArray body = {};  // when ok
  } cases[] = {
      {"declared length", testing::plainAnswer(200, atLimit), Outcome::ok, atLimit},
      {"chunked", testing::chunkedAnswer(atLimit, 5000), Outcome::ok, atLimit},
      {"until close", testing::closeDelimitedAnswer(atLimit), Outcome::ok, atLimit},
      {"empty", testing::plainAnswer(200, ""), Outcome::ok, ""},
      {"chunk extensions and trailers", chunked + "2;a=b\r\nhi\r\n0\r\nX-Sum: 1\r\n\r\n", Outcome::ok, "hi"},
      {"after an interim answer", "HTTP/1.1 100 Continue\r\n\r\n" + testing::plainAnswer(200, "ok"), Outcome::ok,
       "ok"},
      {"bare LF line ends", "HTTP/1.1 200 OK\nContent-Length: 2\n\nlf", Outcome::ok, "lf"},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\n\r\nold", Outcome::ok, "old"},
      {"not found", testing::plainAnswer(404, "{}"), Outcome::unexpectedStatus},
      {"redirect", testing::plainAnswer(302, "{}", "Location: /api/other\r\n"), Outcome::unexpectedStatus},
      {"declared over the limit", testing::plainAnswer(200, atLimit + "a"), Outcome::declaredTooLarge},
      {"chunked over the limit", testing::chunkedAnswer(atLimit + "a", 5000), Outcome::bodyTooLarge},
      {"until close over the limit", testing::closeDelimitedAnswer(atLimit + "a"), Outcome::bodyTooLarge},
      {"one chunk announcing too much", chunked + "20001\r\n", Outcome::bodyTooLarge},
      {"chunk size past 64 bits", chunked + "fffffffffffffffffffff\r\n", Outcome::bodyTooLarge},
      {"chunk size not hex", chunked + "zz\r\nab\r\n0\r\n\r\n", Outcome::networkError},
      {"negative chunk size", chunked + "-2\r\nab\r\n0\r\n\r\n", Outcome::networkError},
      {"chunk size with 0x", chunked + "0x2\r\nab\r\n0\r\n\r\n", Outcome::networkError},
      {"empty chunk size", chunked + "\r\nab\r\n0\r\n\r\n", Outcome::networkError},
      {"chunk longer than its size", chunked + "2\r\nabc\r\n0\r\n\r\n", Outcome::networkError},
      {"declares more and closes", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort", Outcome::networkError},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", Outcome::networkError},
      {"length beside chunked", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       Outcome::networkError},
      {"gzip", testing::plainAnswer(200, "x", "Content-Encoding: gzip\r\n"), Outcome::networkError},
      {"compressed transfer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", Outcome::networkError},
      {"closed inside the head", "HTTP/1.1 200 OK\r\nContent-Le", Outcome::networkError},
      {"closed inside a chunk", chunked + "10\r\nab", Outcome::networkError},
      {"closed before the last chunk", chunked + "2\r\nab\r\n", Outcome::networkError},
      {"closed before answering", "", Outcome::networkError},
      {"not HTTP", "garbage\r\n\r\n", Outcome::networkError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without the hold flag the server sends the whole answer and closes.
    TestHttpsServer server(pki(), [&](const QByteArray&) { return Answer{c.raw}; });
    ManualClock clock;
    std::optional<Response> response;
    store(request(server.port(), clock), &response);
    ASSERT_TRUE(waitUntil([&] { return response.has_value(); }));
    EXPECT_STREQ(nameOf(response->outcome), nameOf(c.outcome));
    EXPECT_EQ(response->body, c.body);
    // The extra event-loop time lets any second request reach the server before the count is
    // checked.
    settle();
    EXPECT_EQ(server.requests.size(), 1) << "asked again";
  }
}

TEST(HttpsClient, SendsOneClosingRequestAndRefusesBrokenHeaders) {
  TestHttpsServer server(pki(), [](const QByteArray&) { return Answer{testing::plainAnswer(200, "ok")}; });
  ManualClock clock;
  Request made = request(server.port(), clock);
  made.headers = {{"accept", "application/json"}};
  std::optional<Response> response;
  store(made, &response);
  ASSERT_TRUE(waitUntil([&] { return response.has_value(); }));
  EXPECT_EQ(response->outcome, Outcome::ok);
  ASSERT_EQ(server.requests.size(), 1);
  // The exact request: the Host with its port, identity encoding, Connection: close, then the
  // caller's headers as given.
  const QByteArray expected = "GET /api/x?y=1 HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(server.port()) +
                              "\r\nAccept-Encoding: identity\r\nConnection: close\r\naccept: application/json";
  EXPECT_EQ(server.requests.front(), expected);

  // A header that would split the request is never sent.
  const std::vector<std::pair<QByteArray, QByteArray>> broken[] = {
      {{"accept", "a\r\nX-Injected: 1"}}, {{"bad name", "v"}}, {{"", "v"}}, {{"x", QByteArray("a\0b", 3)}}};
  for (const auto& headers : broken) {
    made.headers = headers;
    std::optional<Response> refused;
    store(made, &refused);
    ASSERT_TRUE(waitUntil([&] { return refused.has_value(); }));
    EXPECT_EQ(refused->outcome, Outcome::networkError);
  }
  settle();
  // One handshake in all: every broken request was refused without connecting.
  EXPECT_EQ(server.handshakes, 1);
}

// An answer that drips in a byte at a time never extends the overall or the
// head time-out; body bytes restart only the idle one. Virtual time moves in
// steps of `drip`, a byte sent at each.
TEST(HttpsClient, TimeOutsHoldWhileAnAnswerDrips) {
  // By the cases below, 30 s end an unfinished head, 180 s the whole answer, and 60 s of silence
  // in the body.
  const Timeouts download{15s, 180s, 30s, 60s};
  const QByteArray bodyHead = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
  struct Case {
    const char* what;
    Timeouts timeouts;
    QByteArray first;                  // sent at once
    std::optional<Clock::Duration> drip;  // a byte every drip; none: silence
    Clock::Duration endsAt;
  } cases[] = {
      {"head dripping, overall limit", {5s, 8s}, "HTTP/1.1 200", 1s, 8s},
      {"header flood dripping, overall limit", {5s, 8s}, "HTTP/1.1 200 OK\r\n", 500ms, 8s},
      {"body dripping, overall limit", {5s, 8s}, bodyHead, 1s, 8s},
      {"head dripping, head limit", download, "HTTP/1.1 200", 10s, 30s},
      {"body dripping within the idle limit", download, bodyHead, 50s, 180s},
      {"body silent", download, bodyHead + "abc", std::nullopt, 60s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestHttpsServer server(pki(), [&](const QByteArray&) { return Answer{c.first, true}; });
    ManualClock clock;
    std::optional<Response> response;
    store(request(server.port(), clock, c.timeouts), &response);
    ASSERT_TRUE(waitUntil([&] { return !server.held.isEmpty(); }));
    settle();
    // The socket is taken only after settling, so the head already sent has left it.
    QPointer<QTcpSocket> socket = server.held.front();
    // Each byte leaves at once, not held back until the last one is acknowledged.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // With no drip, the step is endsAt itself, so the loop never runs and the clock goes straight
    // to 1 ms before the end.
    const Clock::Duration step = c.drip.value_or(c.endsAt);
    Clock::Duration now{0};
    // The loop stops short of endsAt: with a 1 s drip and 8 s it reaches 7 s, then 999 ms more
    // gives 7999 ms; with 50 s and 180 s it stops at 150 s.
    while (now + step < c.endsAt) {
      clock.advance(step);
      now += step;
      if (c.drip && socket) socket->write("x");  // a header name's or the body's next byte
      settle(50);
      ASSERT_FALSE(response.has_value()) << "ended at " << now.count() << " ms: " << nameOf(response->outcome);
    }
    clock.advance(c.endsAt - now - 1ms);
    settle();
    EXPECT_FALSE(response.has_value()) << "ended before " << c.endsAt.count() << " ms";
    clock.advance(1ms);
    ASSERT_TRUE(waitUntil([&] { return response.has_value(); })) << "still running at " << c.endsAt.count() << " ms";
    EXPECT_EQ(response->outcome, Outcome::timeout);
    // A time-out must also close the connection.
    EXPECT_TRUE(waitUntil([&] { return server.closedByPeer == 1; }));
  }
}

TEST(HttpsClient, PeerMustBeTrustedAndNamed) {
  // other has its own CA; nameOnly has a certificate for localhost and no address.
  const testing::TlsTestPki other = testing::makeTlsTestPki({QStringLiteral("localhost")}, {"127.0.0.1"});
  const testing::TlsTestPki nameOnly = testing::makeTlsTestPki({QStringLiteral("localhost")}, {});
  const auto ok = [](const QByteArray&) { return Answer{testing::plainAnswer(200, "ok")}; };
  struct Case {
    const char* what;
    const testing::TlsTestPki* serverPki;
    QList<QSslCertificate> anchors;
    const char* host;
    Outcome outcome;
  } cases[] = {
      {"trusted, by address", &pki(), {pki().ca}, "127.0.0.1", Outcome::ok},
      {"trusted, by name", &nameOnly, {nameOnly.ca}, "localhost", Outcome::ok},
      {"another CA", &other, {pki().ca}, "127.0.0.1", Outcome::networkError},
      {"not for this address", &nameOnly, {nameOnly.ca}, "127.0.0.1", Outcome::networkError},
      {"system store", &pki(), {}, "127.0.0.1", Outcome::networkError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestHttpsServer server(*c.serverPki, ok);
    ManualClock clock;
    Request made = request(server.port(), clock);
    made.url.setHost(QString::fromLatin1(c.host));
    made.trustAnchors = c.anchors;
    std::optional<Response> response;
    store(made, &response);
    ASSERT_TRUE(waitUntil([&] { return response.has_value(); }));
    EXPECT_STREQ(nameOf(response->outcome), nameOf(c.outcome));
    // No request is sent to a peer that failed verification.
    EXPECT_EQ(server.requests.size(), c.outcome == Outcome::ok ? 1 : 0);
  }
}

}  // namespace
}  // namespace kvr::https

int main(int argc, char** argv) {
  // The QCoreApplication must exist before any test, since the sockets, timers and event loops
  // depend on it.
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
