// The catalog fetch and the automatic choice against a local HTTPS server
// whose certificate comes from a CA made when the test starts.
#include <gtest/gtest.h>
#include <zlib.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <kelvora/build_settings.h>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

#include "client/client.h"
#include "platform/clock/manual_clock.h"
#include "tests/client/test_https_server.h"

namespace kvr::client {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::TestHttpsServer;

// Built once on first use for localhost and 127.0.0.1. Every server made with pki() and every
// client from access() share this one CA.
const testing::TlsTestPki& pki() {
  static const testing::TlsTestPki made = testing::makeTlsTestPki({QStringLiteral("localhost")}, {"127.0.0.1"});
  return made;
}

// Trusts only the test CA, so a server using any other PKI fails the handshake.
ServiceAccess access(quint16 port) { return ServiceAccess{QStringLiteral("127.0.0.1"), port, {pki().ca}}; }

// Runs the event loop for a while (lets a server see what was sent).
void settle(int ms = 50) {
  // The Qt loop runs for real milliseconds so that socket events are handled, which a plain sleep
  // would not do.
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

QByteArray serverJson(int number) {
  return "{\"number\":" + QByteArray::number(number) + ",\"name\":\"서버 " + QByteArray::number(number) +
         "\",\"hostname\":\"" + QByteArray::number(number) + "." KVR_VPN_DOMAIN "\"}";
}

// Entries keep the given order. The tests pass 30, 2, 17 so that the fetch's sorting is visible.
QByteArray catalogJson(std::initializer_list<int> numbers) {
  QByteArray list;
  for (int n : numbers) {
    list += (list.isEmpty() ? "" : ",") + serverJson(n);
  }
  return "{\"version\":1,\"servers\":[" + list + "]}";
}

// A valid catalog padded with trailing white space to exactly size bytes.
QByteArray catalogOfSize(qsizetype size) {
  QByteArray doc = catalogJson({30, 2, 17});
  // Trailing spaces are still valid JSON, so only the size changes. For a document of N bytes, the
  // padding is size minus N spaces.
  return doc + QByteArray(size - doc.size(), ' ');
}

// On success error stays empty; on a failure servers stays empty.
struct FetchResult {
  std::optional<std::vector<Server>> servers;
  std::string error;
};

// QCoro::waitFor never returns when the task throws: catch inside.
QCoro::Task<FetchResult> runFetch(ServerCatalog catalog) {
  FetchResult result;
  try {
    // A ClientError is reduced to its code. Any other exception becomes a fixed text, so the test
    // fails by comparison rather than hanging.
    result.servers = co_await catalog.fetch();
  } catch (const ClientError& e) {
    result.error = e.code();
  } catch (...) {
    result.error = "unexpected exception";
  }
  co_return result;
}

// runFetch takes the catalog by value, so the coroutine owns its own copy and a temporary passed
// here may end first.
FetchResult fetch(const ServerCatalog& catalog) { return QCoro::waitFor(runFetch(catalog)); }

// Runs the event loop until done() holds; false after five seconds.
bool waitUntil(const std::function<bool()>& done) {
  // Measures real time, independent of any ManualClock the exchange uses.
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > 5000) return false;
    // Waits for events for up to 20 ms per pass, so the loop does not spin.
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

// Moves the clock to just before limit, where the running exchange must
// still wait, and then to limit, where it must end.
void expectEndsAt(ManualClock& clock, Clock::Duration limit, const std::function<bool()>& done) {
  // If the exchange armed its limits on the real clock instead, advancing this clock would do
  // nothing and the test could not prove the limit.
  EXPECT_GT(clock.pendingTimers(), 0u) << "the exchange's limits are not on this clock";
  // For a limit of 5 s this moves to 4999 ms. The short settle gives a wrongly early end the
  // chance to appear.
  clock.advance(limit - 1ms);
  settle(20);
  EXPECT_FALSE(done()) << "ended before " << limit.count() << " ms";
  // This fires the last millisecond; waitUntil then allows up to five real seconds for the
  // time-out to reach the result.
  clock.advance(1ms);
  EXPECT_TRUE(waitUntil(done)) << "still running at " << limit.count() << " ms";
}

// Started without waiting, so the test can move the clock or cancel while the fetch is in flight,
// which the blocking waitFor would not allow. out must outlive the coroutine.
QCoro::Task<> storeFetch(ServerCatalog catalog, std::optional<FetchResult>* out) {
  *out = co_await runFetch(std::move(catalog));
}

// Used to compare order: the tests expect the numbers sorted ascending.
std::vector<int> numbersOf(const std::vector<Server>& servers) {
  std::vector<int> out;
  for (const Server& s : servers) {
    out.push_back(s.number);
  }
  return out;
}

// ---- catalog ---------------------------------------------------------------

// An answer whose body is text compressed with gzip.
QByteArray gzipAnswer(const QByteArray& text) {
  // Zero-initialising leaves zalloc, zfree and opaque null, which makes zlib use its default
  // allocator.
  z_stream stream{};
  // Adding 16 to the window bits selects the gzip wrapper rather than the zlib one.
  EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the worst-case output size, so a single Z_FINISH call must end the stream.
  QByteArray out(static_cast<qsizetype>(deflateBound(&stream, static_cast<uLong>(text.size()))), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.constData()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  // Trims the buffer to the bytes actually written.
  out.resize(static_cast<qsizetype>(stream.total_out));
  deflateEnd(&stream);
  return testing::plainAnswer(200, out, "Content-Encoding: gzip\r\n");
}

TEST(ServerCatalogFetch, EndpointAndRequest) {
  // These constants are checked only as values. The fetches below go to the loopback server chosen
  // by access().
  EXPECT_EQ(ServerCatalog().endpoint().toString(), QStringLiteral("https://" KVR_WEB_HOST "/api/v1/vpn/servers/"));
  EXPECT_EQ(ServerCatalog::kTimeouts.connect, 5s);
  EXPECT_EQ(ServerCatalog::kTimeouts.total, 8s);

  TestHttpsServer server(pki(), [](const QByteArray&) { return Answer{testing::plainAnswer(200, catalogJson({30, 2, 17}))}; });
  const FetchResult result = fetch(ServerCatalog(access(server.port())));
  ASSERT_TRUE(result.servers) << result.error;
  // The server sends 30, 2, 17, so this order shows that the fetch sorts by number.
  EXPECT_EQ(numbersOf(*result.servers), (std::vector<int>{2, 17, 30}));
  ASSERT_EQ(server.requests.size(), 1);
  const QByteArray head = server.requests.front();
  EXPECT_TRUE(head.startsWith("GET /api/v1/vpn/servers/ HTTP/1.1\r\n")) << head.toStdString();
  EXPECT_TRUE(head.contains("\r\naccept: application/json")) << head.toStdString();
  // Lowercasing the head makes the header checks independent of case.
  EXPECT_FALSE(head.toLower().contains("authorization")) << head.toStdString();
  EXPECT_FALSE(head.toLower().contains("cookie")) << head.toStdString();
}

TEST(ServerCatalogFetch, AnswersTable) {
  // At the limit the fetch must succeed with every body framing; one byte more must fail.
  const QByteArray atLimit = catalogOfSize(kMaxCatalogBytes);
  const QByteArray overLimit = catalogOfSize(kMaxCatalogBytes + 1);
  struct Case {
    const char* what;
    QByteArray raw;
    // An empty expected error marks a success case. Such cases must yield 2, 17, 30, which is why
    // every success row pads the 30, 2, 17 document.
    const char* error;  // "" for success
  } cases[] = {
      {"exactly the limit, declared", testing::plainAnswer(200, atLimit), ""},
      {"exactly the limit, chunked", testing::chunkedAnswer(atLimit, 7000), ""},
      {"exactly the limit, until close", testing::closeDelimitedAnswer(atLimit), ""},
      {"one byte more, declared", testing::plainAnswer(200, overLimit), "catalog_unavailable"},
      {"one byte more, chunked", testing::chunkedAnswer(overLimit, 7000), "catalog_too_large"},
      {"one byte more, until close", testing::closeDelimitedAnswer(overLimit), "catalog_too_large"},
      {"redirect", testing::plainAnswer(301, catalogJson({1}), "Location: /api/v1/vpn/other/\r\n"),
       "catalog_unavailable"},
      {"temporary redirect", testing::plainAnswer(307, catalogJson({1}), "Location: /api/v1/vpn/other/\r\n"),
       "catalog_unavailable"},
      {"status 500", testing::plainAnswer(500, catalogJson({1})), "catalog_unavailable"},
      {"status 204", testing::plainAnswer(204, ""), "catalog_unavailable"},
      {"status 404", testing::plainAnswer(404, "{}"), "catalog_unavailable"},
      {"malformed UTF-8", testing::plainAnswer(200, "{\"version\":1,\"servers\":[],\"x\":\"\xC3\x28\"}"),
       kInvalidUtf8},
      {"byte-order mark", testing::plainAnswer(200, "\xEF\xBB\xBF" + catalogJson({1})), kInvalidJson},
      {"not JSON", testing::plainAnswer(200, "<html>"), kInvalidJson},
      {"broken catalog", testing::plainAnswer(200, "{\"version\":2,\"servers\":[]}"), "invalid_catalog"},
      {"duplicate", testing::plainAnswer(200, catalogJson({7, 7})), "duplicate_server"},
      {"not HTTP", "garbage\r\n\r\n", "network"},
      // Bodies come unencoded: a compressed one fails at its head, also a
      // small answer that would decode far past the limit.
      {"gzip body", gzipAnswer(catalogJson({2, 17, 30})), "network"},
      {"gzip bomb", gzipAnswer(QByteArray(64 * 1024 * 1024, ' ')), "network"},
      {"deflate body", testing::plainAnswer(200, catalogJson({1}), "Content-Encoding: deflate\r\n"), "network"},
  };
  // With a declared length, an oversized answer is expected as catalog_unavailable. Chunked and
  // close-delimited bodies, whose size shows only while reading, give catalog_too_large.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestHttpsServer server(pki(), [&](const QByteArray& head) {
      // The redirect target answers with a valid catalog. A client that followed Location would
      // then succeed with server 1 and send a second request, failing both checks.
      if (head.startsWith("GET /api/v1/vpn/other/")) {
        return Answer{testing::plainAnswer(200, catalogJson({1}))};
      }
      return Answer{c.raw};
    });
    const FetchResult result = fetch(ServerCatalog(access(server.port())));
    EXPECT_EQ(result.error, c.error);
    if (!*c.error) {
      ASSERT_TRUE(result.servers);
      EXPECT_EQ(numbersOf(*result.servers), (std::vector<int>{2, 17, 30}));
    }
    // Gives any late second request time to arrive before the count.
    settle(20);
    EXPECT_EQ(server.requests.size(), 1) << "a redirect must not be followed, nor a broken answer asked again";
  }
}

TEST(ServerCatalogFetch, UntrustedOrMismatchedCertificateFails) {
  // A second CA for the same names, which the client does not trust.
  const testing::TlsTestPki other = testing::makeTlsTestPki({QStringLiteral("localhost")}, {"127.0.0.1"});
  const testing::TlsTestPki nameOnly = testing::makeTlsTestPki({QStringLiteral("localhost")}, {});
  const auto answer = [](const QByteArray&) { return Answer{testing::plainAnswer(200, catalogJson({1}))}; };
  {
    TestHttpsServer server(other, answer);  // signed by a CA the client does not trust
    EXPECT_EQ(fetch(ServerCatalog(access(server.port()))).error, "network");
    // The handshake fails before any request head is sent.
    EXPECT_TRUE(server.requests.isEmpty());
  }
  {
    TestHttpsServer server(nameOnly, answer);  // trusted, but not for 127.0.0.1
    ServiceAccess service = access(server.port());
    service.trustAnchors = {nameOnly.ca};
    EXPECT_EQ(fetch(ServerCatalog(service)).error, "network");
    EXPECT_TRUE(server.requests.isEmpty());
  }
  {
    TestHttpsServer server(pki(), answer);  // the system store does not know the test CA
    ServiceAccess service = access(server.port());
    service.trustAnchors.clear();
    EXPECT_EQ(fetch(ServerCatalog(service)).error, "network");
  }
}

TEST(ServerCatalogFetch, TimeOutsOfTheCatalog) {
  // Connection time-out: the peer accepts TCP and never starts TLS.
  {
    // Accepts TCP and never answers, so only the connect limit on the manual clock can end the
    // fetch.
    testing::SilentServer silent;
    ManualClock clock;
    std::optional<FetchResult> result;
    storeFetch(ServerCatalog(access(silent.port()), ServerCatalog::kTimeouts, clock), &result);
    // Lets the connection start and the limits be armed before expectEndsAt looks for pending
    // timers.
    settle();
    expectEndsAt(clock, 5s, [&] { return result.has_value(); });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->error, "timeout");
  }
  // Overall time-out: TLS is up, the answer never comes.
  {
    TestHttpsServer hanging(pki(), [](const QByteArray&) { return Answer{{}, true}; });
    ManualClock clock;
    std::optional<FetchResult> result;
    storeFetch(ServerCatalog(access(hanging.port()), ServerCatalog::kTimeouts, clock), &result);
    // Waiting for the request proves TLS is up, so the connect limit cannot be what ends the
    // fetch.
    ASSERT_TRUE(waitUntil([&] { return hanging.requests.size() == 1; }));
    expectEndsAt(clock, 8s, [&] { return result.has_value(); });
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->error, "timeout");
  }
}

TEST(ServerCatalogFetch, OverallTimeOutCoversASlowBody) {
  // The head arrives at once, the body never ends: only the overall limit stops it.
  TestHttpsServer dribbling(pki(), [](const QByteArray&) {
    // Content-Length promises 100 bytes but only 10 are sent, and the connection stays open.
    return Answer{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"version\"", true};
  });
  ManualClock clock;
  std::optional<FetchResult> result;
  storeFetch(ServerCatalog(access(dribbling.port()), ServerCatalog::kTimeouts, clock), &result);
  ASSERT_TRUE(waitUntil([&] { return dribbling.requests.size() == 1; }));
  settle();
  expectEndsAt(clock, 8s, [&] { return result.has_value(); });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->error, "timeout");
}

TEST(ServerCatalogFetch, EachFetchUsesItsOwnConnectionAndDropsIt) {
  TestHttpsServer server(pki(), [](const QByteArray&) {
    // The head invites reuse through keep-alive, but the 7-byte body never reaches the declared
    // 10.
    return Answer{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: keep-alive\r\n\r\n{\"versi", true};
  });
  // The body never completes: the overall limit ends the fetch, and the
  // client must drop the connection rather than leave it open.
  ManualClock clock;
  for (int i = 1; i <= 2; ++i) {
    std::optional<FetchResult> result;
    storeFetch(ServerCatalog(access(server.port()), ServerCatalog::kTimeouts, clock), &result);
    ASSERT_TRUE(waitUntil([&] { return server.requests.size() == i; }));
    // One step of the whole overall limit fires every limit still pending.
    clock.advance(ServerCatalog::kTimeouts.total);
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    EXPECT_EQ(result->error, "timeout");
    // closedByPeer counts closes made by the client. Round i must close its own connection.
    EXPECT_TRUE(waitUntil([&] { return server.closedByPeer == i; })) << server.closedByPeer;
    // A second handshake in round 2 shows the fetch did not reuse round 1's connection.
    EXPECT_EQ(server.handshakes, i);
  }
}

TEST(ServerCatalogFetch, CancellationEndsTheFetchAtOnceAndDropsItsConnection) {
  TestHttpsServer hanging(pki(), [](const QByteArray&) { return Answer{{}, true}; });
  https::Cancellation cancellation;
  ServiceAccess service = access(hanging.port());
  service.cancellation = &cancellation;

  std::optional<FetchResult> first;
  storeFetch(ServerCatalog(service), &first);
  ASSERT_TRUE(waitUntil([&] { return hanging.requests.size() == 1; }));
  EXPECT_FALSE(first.has_value());
  cancellation.cancel();
  // Checked without running the event loop, so the fetch must finish synchronously inside
  // cancel().
  ASSERT_TRUE(first.has_value());  // ended inside cancel()
  EXPECT_EQ(first->error, "cancelled");
  EXPECT_TRUE(waitUntil([&] { return hanging.closedByPeer == 1; }));

  // Started after the cancellation: ends before it connects.
  std::optional<FetchResult> second;
  // The cancellation stays cancelled, so this fetch ends inside storeFetch. The handshake count
  // then stays at 1.
  storeFetch(ServerCatalog(service), &second);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->error, "cancelled");
  EXPECT_EQ(hanging.handshakes, 1);
}

TEST(ServerCatalogFetch, DestroyingTheCancellationEndsItsFetches) {
  TestHttpsServer hanging(pki(), [](const QByteArray&) { return Answer{{}, true}; });
  // Declared outside the block so the results outlive the Cancellation they depend on.
  std::optional<FetchResult> results[2];
  {
    https::Cancellation cancellation;
    ServiceAccess service = access(hanging.port());
    service.cancellation = &cancellation;
    // Both fetches share one Cancellation. Leaving the block destroys it while both are waiting.
    for (auto& result : results) storeFetch(ServerCatalog(service), &result);
    ASSERT_TRUE(waitUntil([&] { return hanging.requests.size() == 2; }));
  }
  for (const auto& result : results) {
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->error, "cancelled");
  }
  EXPECT_TRUE(waitUntil([&] { return hanging.closedByPeer == 2; }));
}

TEST(ServerCatalogFetch, RefusedConnectionIsANetworkError) {
  quint16 port = 0;
  {
    // The port comes from a server destroyed at the end of this block, so the later connect is
    // expected to be refused.
    testing::SilentServer closed;
    port = closed.port();
  }
  EXPECT_EQ(fetch(ServerCatalog(access(port))).error, "network");
}

// ---- automatic choice ------------------------------------------------------

Server server(int number) { return Server{number, "s", serverHostname(number)}; }

// Keeps the list's order, so the first candidate is the list's first server.
AutomaticServerSelection inOrder(ServiceAccess service, Clock& clock = systemClock()) {
  // Uses the real kTimeouts (2 s and 4 s) while letting the tests supply the clock.
  return AutomaticServerSelection(std::move(service), AutomaticServerSelection::kTimeouts,
                                  [](std::size_t bound) { return bound; }, clock);
}

struct ChooseResult {
  std::optional<Server> server;
  std::string error;
};

// Mirrors runFetch, turning exceptions into codes so that waitFor cannot hang.
QCoro::Task<ChooseResult> runChoose(AutomaticServerSelection selection, std::vector<Server> servers) {
  ChooseResult result;
  try {
    result.server = co_await selection.choose(std::move(servers));
  } catch (const ClientError& e) {
    result.error = e.code();
  } catch (...) {
    result.error = "unexpected exception";
  }
  co_return result;
}

ChooseResult choose(const AutomaticServerSelection& selection, std::vector<Server> servers) {
  return QCoro::waitFor(runChoose(selection, std::move(servers)));
}

// The non-blocking form of choose, for tests that must advance the clock. out must outlive it.
QCoro::Task<> storeChoose(AutomaticServerSelection selection, std::vector<Server> servers,
                          std::optional<ChooseResult>* out) {
  *out = co_await runChoose(std::move(selection), std::move(servers));
}

TEST(AutomaticServerSelectionChoose, AsksWithTheExactQuery) {
  EXPECT_EQ(AutomaticServerSelection::kTimeouts.connect, 2s);
  EXPECT_EQ(AutomaticServerSelection::kTimeouts.total, 4s);
  EXPECT_EQ(AutomaticServerSelection().questionUrl(12, 3).toString(),
            QStringLiteral("https://" KVR_WEB_HOST "/api/v1/vpn/auto-select/?first=12&second=3"));

  TestHttpsServer service(pki(), [](const QByteArray&) {
    return Answer{testing::plainAnswer(200, "{\"version\":1,\"number\":3}")};
  });
  // With inOrder, the list 12, 3 gives first=12 and second=3, as the request head checked below
  // shows.
  const ChooseResult result = choose(inOrder(access(service.port())), {server(12), server(3)});
  ASSERT_TRUE(result.server) << result.error;
  EXPECT_EQ(result.server->number, 3);
  ASSERT_EQ(service.requests.size(), 1);
  const QByteArray head = service.requests.front();
  EXPECT_TRUE(head.startsWith("GET /api/v1/vpn/auto-select/?first=12&second=3 HTTP/1.1\r\n")) << head.toStdString();
  // Unlike the catalog request, the question must not carry the JSON accept header.
  EXPECT_FALSE(head.toLower().contains("\r\naccept: application/json")) << head.toStdString();
}

TEST(AutomaticServerSelectionChoose, NoRequestWithOneServerAndErrorWithNone) {
  TestHttpsServer service(pki(), [](const QByteArray&) { return Answer{testing::plainAnswer(200, "{}")}; });
  // Two entries with the same number count as one server, so the answer comes without asking the
  // service.
  ChooseResult result = choose(inOrder(access(service.port())), {server(8), server(8)});
  ASSERT_TRUE(result.server);
  EXPECT_EQ(result.server->number, 8);
  // An empty list throws no_server rather than falling back.
  result = choose(inOrder(access(service.port())), {});
  EXPECT_EQ(result.error, "no_server");
  // Gives a stray connection time to show up before the counts are checked.
  settle();
  EXPECT_EQ(service.handshakes, 0);
  EXPECT_TRUE(service.requests.isEmpty());
}

// Every row that is not accepted expects 12, the first candidate. Rows that pick 3 show the rules:
// version 1, an integral number among the two, at most 4096 bytes, and no byte-order mark.
TEST(AutomaticServerSelectionChoose, AnswersTable) {
  const QByteArray pick3 = "{\"version\":1,\"number\":3}";
  struct Case {
    const char* what;
    Answer answer;
    int chosen;
  } cases[] = {
      {"the second candidate", {testing::plainAnswer(200, pick3)}, 3},
      {"the first candidate", {testing::plainAnswer(200, "{\"version\":1,\"number\":12}")}, 12},
      {"number as 3.0", {testing::plainAnswer(200, "{\"version\":1.0,\"number\":3.0}")}, 3},
      {"extra keys", {testing::plainAnswer(200, "{\"number\":3,\"why\":\"load\",\"version\":1}")}, 3},
      {"exactly 4096 bytes", {testing::plainAnswer(200, pick3 + QByteArray(4096 - pick3.size(), ' '))}, 3},
      {"exactly 4096 bytes chunked", {testing::chunkedAnswer(pick3 + QByteArray(4096 - pick3.size(), ' '), 1000)}, 3},
      {"4097 bytes", {testing::plainAnswer(200, pick3 + QByteArray(4097 - pick3.size(), ' '))}, 12},
      {"4097 bytes chunked", {testing::chunkedAnswer(pick3 + QByteArray(4097 - pick3.size(), ' '), 1000)}, 12},
      {"4097 bytes until close", {testing::closeDelimitedAnswer(pick3 + QByteArray(4097 - pick3.size(), ' '))}, 12},
      {"a server not among the two", {testing::plainAnswer(200, "{\"version\":1,\"number\":99}")}, 12},
      {"version 2", {testing::plainAnswer(200, "{\"version\":2,\"number\":3}")}, 12},
      {"no version", {testing::plainAnswer(200, "{\"number\":3}")}, 12},
      {"number as text", {testing::plainAnswer(200, "{\"version\":1,\"number\":\"3\"}")}, 12},
      {"number 3.5", {testing::plainAnswer(200, "{\"version\":1,\"number\":3.5}")}, 12},
      {"array", {testing::plainAnswer(200, "[3]")}, 12},
      {"not JSON", {testing::plainAnswer(200, "3")}, 12},
      {"byte-order mark", {testing::plainAnswer(200, "\xEF\xBB\xBF" + pick3)}, 12},
      {"malformed UTF-8", {testing::plainAnswer(200, "{\"version\":1,\"number\":3,\"x\":\"\xFF\"}")}, 12},
      {"status 500", {testing::plainAnswer(500, pick3)}, 12},
      {"redirect", {testing::plainAnswer(301, pick3, "Location: /api/v1/vpn/other/\r\n")}, 12},
      {"no answer", {{}, true}, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestHttpsServer service(pki(), [&](const QByteArray& head) {
      if (head.startsWith("GET /api/v1/vpn/other/")) {
        return Answer{testing::plainAnswer(200, pick3)};
      }
      return c.answer;
    });
    ManualClock clock;
    std::optional<ChooseResult> result;
    storeChoose(inOrder(access(service.port()), clock), {server(12), server(3)}, &result);
    // Fast failures finish before or without the request, so either condition ends the wait.
    ASSERT_TRUE(waitUntil([&] { return result.has_value() || service.requests.size() == 1; }));
    // Hanging rows never answer. The test checks that the limits sit on the manual clock, then
    // fires the overall limit.
    if (c.answer.hang) {
      settle(20);
      EXPECT_FALSE(result.has_value());
      EXPECT_GT(clock.pendingTimers(), 0u) << "the question's limits are not on this clock";
      clock.advance(AutomaticServerSelection::kTimeouts.total);
    }
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    ASSERT_TRUE(result->server);
    EXPECT_EQ(result->server->number, c.chosen);
    settle(20);
    // Exactly one request in every row: a redirect must not be followed and a failure must not be
    // retried.
    EXPECT_EQ(service.requests.size(), 1);
  }
}

TEST(AutomaticServerSelectionChoose, CancelledQuestionFallsBackToTheFirstCandidateWithoutConnecting) {
  TestHttpsServer service(pki(), [](const QByteArray&) { return Answer{testing::plainAnswer(200, "{\"version\":1,\"number\":3}")}; });
  https::Cancellation cancellation;
  // Cancelled before choose starts, so it must fall back to 12 without a handshake.
  cancellation.cancel();
  ServiceAccess cancelled = access(service.port());
  cancelled.cancellation = &cancellation;
  EXPECT_EQ(choose(inOrder(cancelled), {server(12), server(3)}).server->number, 12);
  EXPECT_EQ(service.handshakes, 0);
}

TEST(AutomaticServerSelectionChoose, FailuresFallBackToTheFirstCandidate) {
  const auto pick3 = [](const QByteArray&) { return Answer{testing::plainAnswer(200, "{\"version\":1,\"number\":3}")}; };
  {
    const testing::TlsTestPki other = testing::makeTlsTestPki({}, {"127.0.0.1"});
    TestHttpsServer untrusted(other, pick3);
    EXPECT_EQ(choose(inOrder(access(untrusted.port())), {server(12), server(3)}).server->number, 12);
  }
  {
    quint16 port = 0;
    {
      testing::SilentServer closed;
      port = closed.port();
    }
    EXPECT_EQ(choose(inOrder(access(port)), {server(12), server(3)}).server->number, 12);
  }
  {
    // The real limits on a virtual clock: 2 s to set up TLS, 4 s for the whole question.
    testing::SilentServer silent;
    ManualClock clock;
    std::optional<ChooseResult> result;
    storeChoose(inOrder(access(silent.port()), clock), {server(12), server(3)}, &result);
    settle();
    // The connect limit of 2 s ends the question.
    expectEndsAt(clock, 2s, [&] { return result.has_value(); });
    ASSERT_TRUE(result.has_value() && result->server);
    EXPECT_EQ(result->server->number, 12);
  }
  {
    TestHttpsServer hanging(pki(), [](const QByteArray&) { return Answer{{}, true}; });
    ManualClock clock;
    std::optional<ChooseResult> result;
    storeChoose(inOrder(access(hanging.port()), clock), {server(12), server(3)}, &result);
    ASSERT_TRUE(waitUntil([&] { return hanging.requests.size() == 1; }));
    // TLS is up, so only the 4 s overall limit can end it.
    expectEndsAt(clock, 4s, [&] { return result.has_value(); });
    ASSERT_TRUE(result.has_value() && result->server);
    EXPECT_EQ(result->server->number, 12);
  }
}

}  // namespace
}  // namespace kvr::client

int main(int argc, char** argv) {
  // The fetches rely on Qt event loops and sockets, which need an application object before any
  // test runs.
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
