// The Windows update service against a local HTTPS server whose certificate
// comes from a CA made when the test starts, the time-outs on a manual clock,
// the hand-over to a host double on the real channel layer, and the user flow
// on a screen double.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <kelvora/build_settings.h>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/client_errors.h"
#include "client/windows_update.h"
#include "platform/clock/manual_clock.h"
#include "platform/toolkit/binary_messenger.h"
#include "platform/toolkit/method_channel.h"
#include "tests/client/test_https_server.h"

namespace kvr::client {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::TestHttpsServer;

const testing::TlsTestPki& pki() {
  // Made on first use and shared by the whole run, so every server and every ServiceAccess here
  // agree on one CA. The certificate names both localhost and 127.0.0.1.
  static const testing::TlsTestPki made = testing::makeTlsTestPki({QStringLiteral("localhost")}, {"127.0.0.1"});
  return made;
}

// The third member is given a list holding only the test CA.
ServiceAccess access(quint16 port) { return ServiceAccess{QStringLiteral("127.0.0.1"), port, {pki().ca}}; }

// Runs the event loop until ready() holds; false when it does not within a
// generous bound (a hang, not a measurement).
bool spinUntil(const std::function<bool()>& ready) {
  // Elapsed time is wall time, not the test clock. Each pass runs a nested event loop for 2 ms so
  // that sockets, timers and coroutines make progress, then checks ready again.
  QElapsedTimer waited;
  waited.start();
  while (!ready()) {
    if (waited.elapsed() > 30000) {
      return false;
    }
    QEventLoop loop;
    QTimer::singleShot(2, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

// Lets the peers exchange what is in flight.
void settle() {
  // Used before counting requests or calls, so that late closes and retries have time to reach the
  // server.
  QEventLoop loop;
  QTimer::singleShot(30, &loop, &QEventLoop::quit);
  loop.exec();
}

// A manual clock that remembers the delay of every timer armed on it.
class RecordingClock final : public Clock {
 public:
  // Time comes from the inner manual clock, so it only moves when a test calls inner.advance.
  TimePoint now() const override { return inner.now(); }
  TimerHandle after(Duration delay, std::function<void()> fn) override {
    // The delay is recorded before the timer is armed. armedCount counts exact matches, so 30 s
    // and 29 s are separate entries.
    armed.push_back(delay);
    return inner.after(delay, std::move(fn));
  }
  int armedCount(Duration delay) const { return static_cast<int>(std::count(armed.begin(), armed.end(), delay)); }

  // Public so tests can advance it directly.
  ManualClock inner;
  std::vector<Duration> armed;
};

template <class T>
struct Result {
  // Set last, after value or error, so a spin on done sees the final state.
  bool done = false;
  std::optional<T> value;
  std::string error;  // the code of a ClientError
};

// QCoro::waitFor never returns when the task throws: catch inside.
template <class T>
QCoro::Task<void> capture(QCoro::Task<T> task, std::shared_ptr<Result<T>> out) {
  try {
    out->value = co_await std::move(task);
  } catch (const ClientError& e) {
    out->error = e.code();
  } catch (...) {
    out->error = "unexpected exception";
  }
  out->done = true;
}

// Starts task; the caller spins until the result is done.
template <class T>
std::shared_ptr<Result<T>> start(QCoro::Task<T> task, std::vector<QCoro::Task<void>>& keep) {
  auto out = std::make_shared<Result<T>>();
  // keep holds the capture task while the caller spins. The result lives in a shared_ptr that both
  // the task and the caller hold.
  keep.push_back(capture(std::move(task), out));
  return out;
}

template <class T>
Result<T> finish(QCoro::Task<T> task) {
  std::vector<QCoro::Task<void>> keep;
  auto out = start(std::move(task), keep);
  // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
  // After a hang, the result comes back with done still false.
  EXPECT_TRUE(spinUntil([&] { return out->done; }));
  return *out;
}

// The path that installerAddress gives for version 0.1.4, the version releaseDocument defaults to.
const char* const kInstallerPath = "/downloads/releases/windows/0.1.4/Kelvora-Windows-0.1.4-x64-Setup.exe";

// An installer larger than one read, with a pattern that shows any shift.
QByteArray installerBytes() {
  QByteArray bytes(200000, '\0');
  for (qsizetype i = 0; i < bytes.size(); ++i) {
    // Mixing in i / 256 keeps a block moved by 256 bytes from matching. For example, offset 0
    // holds 0 but offset 256 holds (33536 + 1) & 0xff = 1.
    bytes[i] = static_cast<char>((i * 131 + i / 256) & 0xff);
  }
  return bytes;
}

std::string digestOf(const QByteArray& bytes) {
  // Hex SHA-256, in the form a release document carries.
  return sha256Hex(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

// Describes installer against the given service's own origin, so parsing with that service accepts
// it. bytes and sha256 are taken from installer itself. The default version and build are newer
// than the running 0.1.3 build 7.
QByteArray releaseDocument(const WindowsUpdateService& service, const QByteArray& installer,
                           const std::string& version = "0.1.4", int build = 8) {
  Json doc = Json::object();
  doc["schema_version"] = 1;
  doc["platform"] = "windows";
  doc["architecture"] = "x64";
  doc["version"] = version;
  doc["build"] = build;
  doc["bytes"] = installer.size();
  doc["sha256"] = digestOf(installer);
  doc["download_url"] = WindowsRelease::installerAddress(service.origin(), version);
  return QByteArray::fromStdString(doc.dump());
}

WindowsRelease releaseFor(const WindowsUpdateService& service, const QByteArray& installer) {
  // Goes through the same parse step as a served document, so the result can be compared with what
  // latest() produces.
  return WindowsRelease::parse(decodeJson(releaseDocument(service, installer).toStdString()), service.origin());
}

// ---- the release document -------------------------------------------------

TEST(WindowsUpdateService, EndpointAndLimits) {
  // A default service targets the web host, while an access gives the origin as https with the
  // host and port. kMaxReleaseBytes caps the release document's body, and the next table probes
  // both sides of it.
  EXPECT_EQ(WindowsUpdateService().latestEndpoint().toString(),
            QStringLiteral("https://" KVR_WEB_HOST "/api/v1/apps/windows/latest/"));
  EXPECT_EQ(WindowsUpdateService().origin(), "https://" KVR_WEB_HOST);
  EXPECT_EQ(WindowsUpdateService(access(4443)).origin(), "https://127.0.0.1:4443");
  EXPECT_EQ(WindowsUpdateService::kMaxReleaseBytes, 16384);
}

// Each case serves one raw answer to the latest request and expects a code, or success with or
// without a release. A 404 means nothing is published: it is a success holding an empty optional,
// not an error.
TEST(WindowsUpdateService, LatestAnswersTable) {
  ManualClock clock;
  const QByteArray installer = installerBytes();
  struct Case {
    const char* what;
    std::function<QByteArray(const WindowsUpdateService&)> raw;
    const char* error;  // "" for success
    bool release;       // a release expected on success
  } cases[] = {
      {"a release", [&](auto& s) { return testing::plainAnswer(200, releaseDocument(s, installer)); }, "", true},
      {"nothing published", [](auto&) { return testing::plainAnswer(404, "{}"); }, "", false},
      {"exactly 16384 bytes",
       [&](auto& s) {
         const QByteArray doc = releaseDocument(s, installer);
         // Space padding keeps the JSON valid while bringing the body to exactly 16384 bytes, the
         // cap; the 16385 cases add one more.
         return testing::chunkedAnswer(doc + QByteArray(16384 - doc.size(), ' '), 1000);
       },
       "", true},
      {"16385 bytes, streamed",
       [&](auto& s) {
         const QByteArray doc = releaseDocument(s, installer);
         // Over the cap with no declared length, the body is cut off while being read and reported
         // as download_too_large, whether it is chunked or ends at close.
         return testing::chunkedAnswer(doc + QByteArray(16385 - doc.size(), ' '), 1000);
       },
       "download_too_large", false},
      {"16385 bytes, until close",
       [&](auto& s) {
         const QByteArray doc = releaseDocument(s, installer);
         return testing::closeDelimitedAnswer(doc + QByteArray(16385 - doc.size(), ' '));
       },
       "download_too_large", false},
      {"16385 bytes, declared",
       [&](auto& s) {
         const QByteArray doc = releaseDocument(s, installer);
         // A declared Content-Length over the cap is refused as download_rejected instead.
         return testing::plainAnswer(200, doc + QByteArray(16385 - doc.size(), ' '));
       },
       "download_rejected", false},
      {"status 500", [](auto&) { return testing::plainAnswer(500, "{}"); }, "download_rejected", false},
      {"status 403", [](auto&) { return testing::plainAnswer(403, "{}"); }, "download_rejected", false},
      {"redirect",
       [](auto&) { return testing::plainAnswer(302, "{}", "Location: /api/v1/apps/windows/other/\r\n"); },
       "download_rejected", false},
      {"not JSON", [](auto&) { return testing::plainAnswer(200, "<html>"); }, kInvalidJson, false},
      {"byte-order mark",
       [&](auto& s) { return testing::plainAnswer(200, "\xEF\xBB\xBF" + releaseDocument(s, installer)); },
       kInvalidJson, false},
      {"malformed UTF-8", [](auto&) { return testing::plainAnswer(200, "{\"x\":\"\xC3\x28\"}"); }, kInvalidUtf8, false},
      {"the installer on the web host, not the service asked",
       [&](auto&) { return testing::plainAnswer(200, releaseDocument(WindowsUpdateService(), installer)); },
       "invalid_release", false},
      {"bad version",
       [&](auto& s) { return testing::plainAnswer(200, releaseDocument(s, installer, "0.1.04")); }, "invalid_version",
       false},
      {"not HTTP", [](auto&) { return QByteArray("garbage\r\n\r\n"); }, "network", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Optional because the handler captures service by reference before the server's port is
    // known; it is emplaced once the server listens.
    std::optional<WindowsUpdateService> service;
    TestHttpsServer server(pki(), [&](const QByteArray& head) {
      // Only a followed redirect reaches this path. It answers with a good release, so following
      // would succeed, and only the request count below catches it.
      if (head.startsWith("GET /api/v1/apps/windows/other/")) {
        return Answer{testing::plainAnswer(200, releaseDocument(*service, installer))};
      }
      return Answer{c.raw(*service)};
    });
    service.emplace(access(server.port()), clock);
    const Result<std::optional<WindowsRelease>> result = finish(service->latest());
    EXPECT_EQ(result.error, c.error);
    // An empty expected code means success.
    if (!*c.error) {
      ASSERT_TRUE(result.value);
      ASSERT_EQ(result.value->has_value(), c.release);
      if (c.release) {
        EXPECT_EQ(**result.value, releaseFor(*service, installer));
      }
    }
    settle();
    if (std::string(c.error) != "network") {  // Qt retries a GET when the peer breaks off
      // Exactly one request, for the latest endpoint, shows that nothing else was fetched.
      ASSERT_EQ(server.requests.size(), 1) << "a redirect must not be followed";
      EXPECT_TRUE(server.requests.front().startsWith("GET /api/v1/apps/windows/latest/ HTTP/1.1\r\n"));
    }
  }
}

// ---- the installer download -----------------------------------------------

TEST(WindowsUpdateService, DownloadAnswersTable) {
  ManualClock clock;
  const QByteArray installer = installerBytes();
  // flipped differs from the installer in one bit at its middle, so only the digest can catch it.
  // shorter and longer differ by one byte at the end.
  QByteArray flipped = installer;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 1);
  const QByteArray shorter = installer.left(installer.size() - 1);
  const QByteArray longer = installer + "x";
  struct Case {
    const char* what;
    QByteArray raw;
    const char* error;  // "" for success
  } cases[] = {
      {"good, declared", testing::plainAnswer(200, installer), ""},
      {"good, streamed", testing::chunkedAnswer(installer, 7000), ""},
      {"good, until close", testing::closeDelimitedAnswer(installer), ""},
      {"one byte short, declared", testing::plainAnswer(200, shorter), "download_verification_failed"},
      {"one byte short, streamed", testing::chunkedAnswer(shorter, 7000), "download_verification_failed"},
      {"one byte short of what it declares", testing::plainAnswer(200, shorter).replace(
                                                 "Content-Length: " + QByteArray::number(shorter.size()),
                                                 "Content-Length: " + QByteArray::number(installer.size())),
       "network"},
      {"one byte long, declared", testing::plainAnswer(200, longer), "download_rejected"},
      {"one byte long, streamed", testing::chunkedAnswer(longer, 7000), "download_too_large"},
      {"one byte long, until close", testing::closeDelimitedAnswer(longer), "download_too_large"},
      {"wrong digest, right size", testing::plainAnswer(200, flipped), "download_verification_failed"},
      {"redirect to the installer",
       testing::plainAnswer(301, "", "Location: /downloads/other/Kelvora-Windows-0.1.4-x64-Setup.exe\r\n"),
       "download_rejected"},
      {"temporary redirect", testing::plainAnswer(307, "", "Location: /downloads/other/x.exe\r\n"),
       "download_rejected"},
      {"missing", testing::plainAnswer(404, ""), "download_rejected"},
      {"status 206", testing::plainAnswer(206, installer), "download_rejected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestHttpsServer server(pki(), [&](const QByteArray& head) {
      // Redirect targets are answered with the good installer, so only the request count could
      // reveal a followed redirect.
      if (head.startsWith("GET /downloads/other/")) {
        return Answer{testing::plainAnswer(200, installer)};
      }
      return Answer{c.raw};
    });
    const WindowsUpdateService service(access(server.port()), clock);
    // Codes depend on how the body is framed. A complete but short body fails verification. A
    // Content-Length larger than what is sent ends as network when the connection closes early. An
    // oversized declared length is rejected up front, and an oversized body without a declared
    // length is cut off as too large.
    const Result<QByteArray> result = finish(service.download(releaseFor(service, installer)));
    EXPECT_EQ(result.error, c.error);
    if (!*c.error) {
      ASSERT_TRUE(result.value);
      EXPECT_EQ(*result.value, installer);
    }
    settle();
    if (std::string(c.error) != "network") {
      ASSERT_EQ(server.requests.size(), 1) << "a redirect must not be followed";
      EXPECT_TRUE(server.requests.front().startsWith(QByteArray("GET ") + kInstallerPath + " HTTP/1.1\r\n"));
    }
  }
}

TEST(WindowsUpdateService, DeclaredOversizeIsRefusedBeforeTheBody) {
  // The server declares one byte more than the release and then holds the
  // connection: the refusal cannot have waited for any body byte.
  ManualClock clock;
  const QByteArray installer = installerBytes();
  TestHttpsServer server(pki(), [&](const QByteArray&) {
    // The manual clock is never advanced, so no time-out can end the download; only the length
    // check against release.bytes can.
    return Answer{"HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(installer.size() + 1) + "\r\n\r\n", true};
  });
  const WindowsUpdateService service(access(server.port()), clock);
  EXPECT_EQ(finish(service.download(releaseFor(service, installer))).error, "download_rejected");
}

// ---- time-outs, on the manual clock ---------------------------------------

struct Slow {
  const char* what;
  std::function<Answer(const QByteArray&)> answer;  // nullptr: a peer that never starts TLS
  // Until when the test waits before moving time: the number of timers of
  // this length armed so far.
  std::chrono::milliseconds armedDelay;
  int armedCount;
  std::chrono::milliseconds limit;  // the time-out expected to end the download
};

// Each case waits until the service has armed the expected timer, then moves the clock to 1 ms
// short of the limit and checks that the download still runs. It then moves the last millisecond
// and expects timeout. The limits are 15 s when the peer never starts TLS, 30 s for the answer
// head, and 30 s of silence within the body.
TEST(WindowsUpdateService, TimeOutsOfTheDownload) {
  const QByteArray installer = installerBytes();
  const Slow cases[] = {
      {"no TLS", nullptr, 15s, 1, 15s},
      {"no answer head", [](const QByteArray&) { return Answer{{}, true}; }, 30s, 1, 30s},
      {"the body stops",
       [&](const QByteArray&) {
         return Answer{"HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(installer.size()) + "\r\n\r\n" +
                           installer.left(1000),
                       true};
       },
       30s, 2, 30s},  // head wait, idle wait armed by the head and the first bytes
  };
  for (const Slow& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingClock clock;
    // Exactly one of the two servers is made, depending on whether the case has an answer.
    std::optional<testing::SilentServer> silent;
    std::optional<TestHttpsServer> server;
    quint16 port = 0;
    if (c.answer) {
      server.emplace(pki(), c.answer);
      port = server->port();
    } else {
      silent.emplace();
      port = silent->port();
    }
    const WindowsUpdateService service(access(port), clock);
    std::vector<QCoro::Task<void>> keep;
    auto result = start(service.download(releaseFor(service, installer)), keep);
    // Timers are armed as network events arrive, so the test waits on wall time until the service
    // has reached the expected state.
    ASSERT_TRUE(spinUntil([&] { return clock.armedCount(c.armedDelay) >= c.armedCount; }));
    settle();
    // For a 30 s case this is 29.999 s, so no timer of that length may fire yet.
    clock.inner.advance(c.limit - 1ms);
    settle();
    EXPECT_FALSE(result->done) << result->error;
    clock.inner.advance(1ms);
    ASSERT_TRUE(spinUntil([&] { return result->done; }));
    EXPECT_EQ(result->error, "timeout");
  }
}

TEST(WindowsUpdateService, ATrickleIsEndedByTheOverallLimit) {
  // One byte every 25 s keeps every silence under 30 s; the whole transfer
  // still ends at 180 s.
  const QByteArray installer = installerBytes();
  RecordingClock clock;
  TestHttpsServer server(pki(), [&](const QByteArray&) {
    return Answer{"HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(installer.size()) + "\r\n\r\n", true};
  });
  const WindowsUpdateService service(access(server.port()), clock);
  std::vector<QCoro::Task<void>> keep;
  auto result = start(service.download(releaseFor(service, installer)), keep);
  ASSERT_TRUE(spinUntil([&] { return clock.armedCount(30s) >= 2; }));  // head wait and first idle wait
  // Runs at 25, 50, …, 175 s and writes seven bytes. Each byte arrives after 25 s of silence and
  // arms a fresh 30 s idle timer, shown by the count rising, so the idle limit never fires; the
  // final 5 s then reaches the overall 180 s.
  for (int second = 25; second < 180; second += 25) {
    clock.inner.advance(25s);
    const int before = clock.armedCount(30s);
    // held.front() is the connection the handler left open after the head.
    ASSERT_FALSE(server.held.isEmpty());
    // Writes the bytes at indexes 0 to 6 in order, so the body stays a true prefix of the
    // installer.
    server.held.front()->write(installer.mid(second / 25 - 1, 1));
    ASSERT_TRUE(spinUntil([&] { return clock.armedCount(30s) > before; })) << second;
    ASSERT_FALSE(result->done) << second << " s: " << result->error;
  }
  clock.inner.advance(5s);  // 180 s in all
  ASSERT_TRUE(spinUntil([&] { return result->done; }));
  EXPECT_EQ(result->error, "timeout");
  settle();
  // closedByPeer counts the client closing a held connection. A count of 1 shows the time-out
  // closed the socket rather than leaving it open.
  EXPECT_EQ(server.closedByPeer, 1) << "the connection must be dropped";
}

// ---- the hand-over to the host --------------------------------------------

QCoro::Task<bool> sendInstall(const toolkit::MethodChannel* channel, WindowsRelease release, QByteArray installer) {
  co_await installWindowsUpdate(channel, std::move(release), std::move(installer));
  co_return true;
}

// The host's end of the channel: records "installWindowsUpdate" and answers
// as told, on a later turn as the real engine does.
class HostDouble {
 public:
  // success answers success and codedError answers with the install_failed code. none removes the
  // handler, which the tests see as not_implemented.
  enum class Reply { success, codedError, none };

  // Two LocalMessenger ends are linked, and a channel of the same name sits on each, so a call on
  // clientChannel arrives at hostChannel's handler. The messengers are declared before the
  // channels, so they are built first.
  HostDouble() : clientChannel(client, "kelvora/vpn"), hostChannel(host, "kelvora/vpn") {
    toolkit::LocalMessenger::link(client, host);
    install(Reply::success);
  }

  void install(Reply reply) {
    if (reply == Reply::none) {
      hostChannel.setMethodCallHandler({});
      return;
    }
    // The handler captures this, so calls must not outlive the double. Each call is recorded
    // before it is answered.
    hostChannel.setMethodCallHandler([this, reply](toolkit::MethodCall call, toolkit::MethodResult result) {
      calls.push_back(call);
      if (reply == Reply::success) {
        result.success();
      } else {
        result.error("install_failed");
      }
    });
  }

  toolkit::LocalMessenger client;
  toolkit::LocalMessenger host;
  toolkit::MethodChannel clientChannel;
  toolkit::MethodChannel hostChannel;
  std::vector<toolkit::MethodCall> calls;
};

TEST(WindowsInstall, SendsTheExactRequestAndPassesTheHostsAnswer) {
  const QByteArray installer = installerBytes();
  const WindowsRelease release = releaseFor(WindowsUpdateService(), installer);
  HostDouble host;
  Result<bool> sent = finish(sendInstall(&host.clientChannel, release, installer));
  EXPECT_EQ(sent.error, "");
  ASSERT_EQ(host.calls.size(), 1u);
  EXPECT_EQ(host.calls[0].method, "installWindowsUpdate");
  const toolkit::EncodableMap* map = host.calls[0].arguments.ifMap();
  ASSERT_NE(map, nullptr);
  // Exactly four entries, with version first, so the key order is part of the request.
  ASSERT_EQ(map->size(), 4u);
  EXPECT_EQ(map->keyAt(0), toolkit::EncodableValue("version"));
  EXPECT_EQ(*map->find("version"), toolkit::EncodableValue("0.1.4"));
  EXPECT_EQ(*map->find("build"), toolkit::EncodableValue(8));
  EXPECT_EQ(*map->find("sha256"), toolkit::EncodableValue(digestOf(installer)));
  EXPECT_EQ(*map->find("data"), toolkit::EncodableValue(toolkit::Bytes(installer.begin(), installer.end())));

  // The same double is reconfigured: a coded error passes its code through, and a missing handler
  // surfaces as not_implemented.
  for (const auto& [reply, code] : {std::pair{HostDouble::Reply::codedError, "install_failed"},
                                    std::pair{HostDouble::Reply::none, "not_implemented"}}) {
    host.install(reply);
    Result<bool> refused = finish(sendInstall(&host.clientChannel, release, installer));
    EXPECT_EQ(refused.error, code);
  }
}

// Installers of any size a release may declare reach the host whole.
TEST(WindowsInstall, InstallersUpToTheLargestReleaseReachTheHost) {
  // 17 MiB, then kMaxWindowsInstallerBytes.
  const qsizetype sizes[] = {17 * 1024 * 1024, static_cast<qsizetype>(kMaxWindowsInstallerBytes)};
  HostDouble host;
  for (const qsizetype size : sizes) {
    SCOPED_TRACE(size);
    QByteArray installer(size, '\0');
    // Every 4096th byte holds its block index, truncated to char, and the rest are zero, so a
    // dropped or moved block changes the digest; for example, offset 8192 holds 2.
    for (qsizetype i = 0; i < size; i += 4096) installer[i] = static_cast<char>(i / 4096);
    const WindowsRelease release = releaseFor(WindowsUpdateService(), installer);
    // Taken before the installer is moved into the call.
    const std::string digest = digestOf(installer);
    host.calls.clear();
    Result<bool> sent = finish(sendInstall(&host.clientChannel, release, std::move(installer)));
    EXPECT_EQ(sent.error, "");
    ASSERT_EQ(host.calls.size(), 1u);
    const toolkit::EncodableValue* data = host.calls[0].arguments.ifMap()->find("data");
    ASSERT_TRUE(data && data->ifBytes());
    EXPECT_EQ(data->ifBytes()->size(), static_cast<std::size_t>(size));
    EXPECT_EQ(sha256Hex(std::string_view(reinterpret_cast<const char*>(data->ifBytes()->data()), data->ifBytes()->size())),
              digest);
  }
  // Drops the recorded copy of the largest payload.
  host.calls.clear();
}

// installWindowsUpdate checks the release and the bytes itself. A release that is not newer than
// the running one, a length other than release.bytes, or a digest mismatch each throw
// invalid_update, and the host must record no call at all.
TEST(WindowsInstall, RefusedBeforeAnyCall) {
  const QByteArray installer = installerBytes();
  const WindowsRelease release = releaseFor(WindowsUpdateService(), installer);
  WindowsRelease current = release;
  current.version = "0.1.3";
  current.build = 7;
  QByteArray flipped = installer;
  flipped[0] = static_cast<char>(flipped[0] ^ 1);
  struct Case {
    const char* what;
    WindowsRelease release;
    QByteArray installer;
  } cases[] = {
      {"the running version", current, installer},
      {"one byte short", release, installer.left(installer.size() - 1)},
      {"one byte long", release, installer + "x"},
      {"another digest", release, flipped},
  };
  HostDouble host;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<bool> refused = finish(sendInstall(&host.clientChannel, c.release, c.installer));
    EXPECT_EQ(refused.error, "invalid_update");
  }
  // Gives any stray call time to arrive before the host's record is checked.
  settle();
  EXPECT_TRUE(host.calls.empty());
}

// ---- the user flow ---------------------------------------------------------

class ScreenDouble final : public WindowsUpdateScreen {
 public:
  // Plain fields stand for the screen's state and are set per case. The setters append every
  // change in order, and the table compares these records whole.
  explicit ScreenDouble(HostDouble& host) : host_(host) {}

  bool hasWindows() const override { return windows; }
  bool windowsUpdating() const override { return updating; }
  void setWindowsUpdating(bool value) override { updating = value; }
  void setDesktopMessage(const QString& message) override { messages.push_back(message); }
  bool controllerBusy() const override { return busy; }
  void setControllerBusy(bool value) override {
    busy = value;
    busyChanges.push_back(value);
  }
  // Records the title and text and answers at once with accept.
  QCoro::Task<bool> confirmWindowsUpdate(QString title, QString text) override {
    dialogs.push_back(title + "|" + text);
    co_return accept;
  }
  QCoro::Task<void> installWindowsUpdate(WindowsRelease release, QByteArray installer) override {
    // Forwards to the real install over the host double's channel, so the hand-over runs the same
    // code as the WindowsInstall tests.
    return kvr::client::installWindowsUpdate(&host_.clientChannel, std::move(release), std::move(installer));
  }

  bool windows = true;
  bool updating = false;
  bool busy = false;
  bool accept = true;
  std::vector<QString> messages;
  std::vector<bool> busyChanges;
  std::vector<QString> dialogs;

 private:
  HostDouble& host_;
};

// Each case sets up the screen, a release answer and a served installer. It then compares the
// whole message list, whether the installer was fetched and handed over, the busy flag changes,
// and updating afterwards. The cases with no Windows settings, an update already running, or a
// busy controller end with no message and no request.
TEST(WindowsUpdateFlow, Table) {
  namespace text = windows_update_text;
  const QByteArray installer = installerBytes();
  QByteArray flipped = installer;
  // A single bit is changed, so the size still matches and only the digest check refuses the
  // download.
  flipped[7] = static_cast<char>(flipped[7] ^ 1);
  enum class During { nothing, connectStarts, screenCloses };
  struct Case {
    const char* what;
    std::function<void(ScreenDouble&)> setUp;
    const char* release;  // "new", "current", "none" (404) or "broken" (status 500)
    QByteArray served;    // the installer the server sends
    During duringDownload;
    HostDouble::Reply hostReply;
    std::vector<QString> messages;
    bool downloaded;
    bool handedOver;
    std::vector<bool> busyChanges;
    bool updatingAfter;
  } cases[] = {
      {"no Windows settings", [](ScreenDouble& s) { s.windows = false; }, "new", installer, During::nothing,
       HostDouble::Reply::success, {}, false, false, {}, false},
      {"already running", [](ScreenDouble& s) { s.updating = true; }, "new", installer, During::nothing,
       HostDouble::Reply::success, {}, false, false, {}, true},
      {"controller busy", [](ScreenDouble& s) { s.busy = true; }, "new", installer, During::nothing,
       HostDouble::Reply::success, {}, false, false, {}, false},
      {"nothing published", {}, "none", installer, During::nothing, HostDouble::Reply::success,
       {text::kChecking, text::kUpToDate}, false, false, {}, false},
      {"the running version", {}, "current", installer, During::nothing, HostDouble::Reply::success,
       {text::kChecking, text::kUpToDate}, false, false, {}, false},
      {"the check fails", {}, "broken", installer, During::nothing, HostDouble::Reply::success,
       {text::kChecking, text::kFailed}, false, false, {}, false},
      {"the user declines", [](ScreenDouble& s) { s.accept = false; }, "new", installer, During::nothing,
       HostDouble::Reply::success, {text::kChecking, text::kCancelled}, false, false, {}, false},
      {"installed", {}, "new", installer, During::nothing, HostDouble::Reply::success,
       {text::kChecking, text::kDownloading, text::kInstalling}, true, true, {true, false}, false},
      {"a damaged download", {}, "new", flipped, During::nothing, HostDouble::Reply::success,
       {text::kChecking, text::kDownloading, text::kFailed}, true, false, {}, false},
      {"a connect starts meanwhile", {}, "new", installer, During::connectStarts, HostDouble::Reply::success,
       {text::kChecking, text::kDownloading, text::kBusy}, true, false, {}, false},
      {"the host refuses", {}, "new", installer, During::nothing, HostDouble::Reply::codedError,
       {text::kChecking, text::kDownloading, text::kInstalling, text::kFailed}, true, true, {true, false}, false},
      {"a host without the method", {}, "new", installer, During::nothing, HostDouble::Reply::none,
       {text::kChecking, text::kDownloading, text::kInstalling, text::kFailed}, true, false, {true, false}, false},
      {"the screen closes meanwhile", {}, "new", installer, During::screenCloses, HostDouble::Reply::success,
       {text::kChecking, text::kDownloading}, true, false, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ManualClock clock;
    HostDouble host;
    host.install(c.hostReply);
    ScreenDouble screen(host);
    // Stands for the screen being alive; the flow receives it as a QPointer. When the screenCloses
    // case deletes it mid-download, the table expects no further message, no hand-over, and
    // updating still true.
    QPointer<QObject> shown(new QObject);
    if (c.setUp) {
      c.setUp(screen);
    }
    std::optional<WindowsUpdateService> service;
    int downloads = 0;
    TestHttpsServer server(pki(), [&](const QByteArray& head) {
      if (head.startsWith(QByteArray("GET ") + kInstallerPath + " ")) {
        ++downloads;
        // These events happen inside the server's handler, after the installer request arrives but
        // before the answer is sent, so the flow meets them when it resumes after the download.
        // Busy there ends with kBusy and no hand-over.
        if (c.duringDownload == During::connectStarts) {
          screen.busy = true;
        } else if (c.duringDownload == During::screenCloses) {
          delete shown.data();
        }
        return Answer{testing::plainAnswer(200, c.served)};
      }
      const std::string release = c.release;
      if (release == "none") {
        return Answer{testing::plainAnswer(404, "")};
      }
      if (release == "broken") {
        return Answer{testing::plainAnswer(500, "")};
      }
      return Answer{testing::plainAnswer(
          200, release == "current" ? releaseDocument(*service, installer, "0.1.3", 7) : releaseDocument(*service, installer))};
    });
    // Used only to build documents with the right origin; the flow gets its own access and clock.
    service.emplace(access(server.port()), clock);

    bool done = false;
    // Everything reaches the coroutine as a parameter, so it is copied into the coroutine frame
    // rather than held by the lambda object.
    auto flow = [](WindowsUpdateScreen* s, QPointer<QObject> alive, ServiceAccess a, Clock* k,
                   bool* finished) -> QCoro::Task<void> {
      co_await checkWindowsUpdate(s, alive, std::move(a), k);
      *finished = true;
    };
    // running holds the task until done is set.
    QCoro::Task<void> running = flow(&screen, shown, access(server.port()), &clock, &done);
    ASSERT_TRUE(spinUntil([&] { return done; }));
    settle();

    EXPECT_EQ(screen.messages, c.messages);
    EXPECT_EQ(downloads, c.downloaded ? 1 : 0);
    EXPECT_EQ(host.calls.size(), c.handedOver ? 1u : 0u);
    EXPECT_EQ(screen.busyChanges, c.busyChanges);
    EXPECT_EQ(screen.updating, c.updatingAfter);
    // A dialog appears only once a newer release is found, so every case that ends other than up
    // to date or failed must have shown exactly one, titled with the version.
    if (!c.messages.empty() && c.messages.back() != text::kUpToDate && c.messages.back() != text::kFailed) {
      ASSERT_EQ(screen.dialogs.size(), 1u);
      EXPECT_EQ(screen.dialogs[0], QStringLiteral("0.1.4 업데이트|") + text::kDialogText);
    }
    // If the screenCloses case already deleted the object, the QPointer is null and this delete
    // does nothing.
    delete shown.data();
  }
}

}  // namespace
}  // namespace kvr::client

int main(int argc, char** argv) {
  // The application object is made before any test, so the event loops, sockets and timers above
  // have one to run on. InitGoogleTest then removes its own flags from argv.
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
