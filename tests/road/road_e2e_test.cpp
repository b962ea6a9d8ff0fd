// The whole road on one machine: a road stand-in (real gateway, Debian's
// charon as the system IKEv2 service, the HTTPS API with a test CA, the
// network service), and Kelvora's window with the real client app and
// dispatcher (kvr-road-host) in the client namespace, driven through the
// client's widgets. While it holds the connection the test looks at the
// namespaces from outside: which IKEv2 client holds the SA, and from which
// address a server on the gateway's side sees a program's flow (the
// tunnel's, or the physical one for an excluded sealed bundle); afterwards
// nothing may be left behind.
// Run under tests/keychain/run_with_keyring.sh (the engines' Secret Service).
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/proxy/support/who_server.h"
#include "tests/road/road_standin.h"
#include "tests/support/shell/shell.h"

namespace kvr::testing {
namespace {

using namespace std::chrono_literals;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

constexpr const char* kServer = "192.0.2.80";            // on the gateway's side
constexpr const char* kVirtualAddress = "203.0.113.100";  // the pool's first lease
constexpr const char* kPhysicalAddress = "198.51.100.2";  // the client's side of the link

struct Road {
  const char* name;
  bool china;
  // Which IKEv2 client must hold the SA while connected.
  bool systemEngine;
  // One sealed bundle excluded on the pass page.
  bool excludeBundle;
  // The catalog's server chosen on the servers page (its number), or 0 for
  // the automatic choice, which the stand-in answers with server 1.
  int server = 0;
};

std::ostream& operator<<(std::ostream& out, const Road& road) { return out << road.name; }

// The client namespace's routing and filtering, as text to compare (IPv6
// link-local routes come and go with the kernel's address configuration).
std::string networkState(const std::string& ns) {
  return shellOutput("{ ip -n " + ns + " rule show; ip -n " + ns + " -6 rule show; ip -n " + ns +
                     " route show table all; ip -n " + ns + " -6 route show table all; ip netns exec " + ns +
                     " nft list tables; ip -n " + ns + " -o link show type tun; } | grep -v -e fe80 -e ff00::");
}

class RoadTest : public ::testing::TestWithParam<Road> {
 protected:
  void SetUp() override {
    const char* mode = std::getenv("KVR_KEYRING_MODE");
    if (!mode || std::string(mode) != "unlocked") GTEST_SKIP() << "needs a keyring (run_with_keyring.sh unlocked)";
    if (auto reason = RoadStandIn::unavailableReason()) GTEST_SKIP() << "real gateway unavailable: " << *reason;
    folder_ = std::filesystem::temp_directory_path() / ("kvr-road-" + std::to_string(getpid()));
    // A sealed bundle of the flow probe, and the anchors that identify it.
    bundles_ = std::filesystem::temp_directory_path() / ("kvr-road-bundles-" + std::to_string(getpid()));
    std::istringstream made(shellOutput(std::string(KVR_ROAD_BUNDLE) + " " + bundles_.string() + " " + KVR_FLOW_PROBE));
    std::getline(made, anchors_);
    std::getline(made, excluded_);
    ASSERT_FALSE(excluded_.empty()) << "no sealed bundle";
    RoadOptions options;
    options.codesignAnchors = anchors_;
    options.password = "Road-e2e-4417";
    options.serviceProgram = KVR_SERVICE_PROGRAM;
    options.viciHelper = KVR_VICI_HELPER;
    options.folder = folder_.string();
    options.socketPath = (folder_ / "run" / "network.sock").string();
    road_ = std::make_unique<RoadStandIn>(options);
    // A server on the gateway's side, and the physical network's default
    // route, which a tunnel overrides for everything but the bypass.
    shellOutput("ip -n " + road_->gateway().gatewayNamespace() + " addr add " + kServer + "/32 dev lo");
    shellOutput("ip -n " + road_->clientNamespace() + " route add default via " + TestGateway::kGatewayAddress +
                " dev veth0");
    who_ = std::make_unique<WhoServer>(road_->gateway().gatewayNamespace(), kServer);
    ASSERT_TRUE(who_->ok());
  }

  void TearDown() override {
    if (host_.state() != QProcess::NotRunning) {
      host_.kill();
      host_.waitForFinished(10000);
    }
    who_.reset();
    road_.reset();
    if (!bundles_.empty()) std::filesystem::remove_all(bundles_);
  }

  // The address the server sees for program's TCP flow from the client
  // namespace, and "ok" when the echo came back whole.
  std::string flowFrom(const std::string& program) {
    std::string seen = shellOutput("ip netns exec " + road_->clientNamespace() + " " + program + " tcp " + kServer +
                                   " " + std::to_string(WhoServer::kPort) + " 20000");
    while (!seen.empty() && seen.back() == '\n') seen.pop_back();
    return seen;
  }

  // Starts kvr-road-host in the client namespace; it holds once connected.
  void startHost(const Road& road) {
    QStringList args{"netns",
                     "exec",
                     QString::fromStdString(road_->clientNamespace()),
                     "env",
                     "QT_QPA_PLATFORM=offscreen",
                     KVR_ROAD_HOST,
                     "--app",
                     KVR_CLIENT_APP,
                     "--socket",
                     QString::fromStdString(road_->options().socketPath),
                     "--user",
                     QString::fromStdString(road_->options().username),
                     "--hold"};
    if (road.china) args << "--china";
    if (road.server != 0) args << "--server" << QString::fromStdString(chosenServer(road).hostname);
    if (road.excludeBundle) {
      args << "--exclude" << QString::fromStdString(excluded_) << "--anchors" << QString::fromStdString(anchors_);
    }
    host_.setProcessChannelMode(QProcess::SeparateChannels);
    QObject::connect(&host_, &QProcess::readyReadStandardOutput,
                     [this] { output_ += host_.readAllStandardOutput().toStdString(); });
    host_.start(QStringLiteral("ip"), args);
    ASSERT_TRUE(host_.waitForStarted(10000));
    host_.write(QByteArray::fromStdString(road_->options().password + "\n"));
    host_.closeWriteChannel();
  }

  // The catalog's server the connection goes to.
  const RoadServer& chosenServer(const Road& road) const {
    const int number = road.server != 0 ? road.server : 1;
    for (const auto& server : road_->servers()) {
      if (server.number == number) return server;
    }
    ADD_FAILURE() << "the catalog has no server " << number;
    return road_->servers().front();
  }

  // Turns the event loop (the HTTPS API answers on it) until done() or the
  // host ended; the bound only keeps a broken peer from hanging the test.
  template <typename Done>
  bool turnUntil(Done done, std::chrono::seconds limit = 180s) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < std::chrono::milliseconds(limit).count()) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
      if (host_.state() == QProcess::NotRunning) {
        QCoreApplication::processEvents();
        break;
      }
    }
    return done();
  }

  std::filesystem::path folder_;
  std::filesystem::path bundles_;
  std::string anchors_, excluded_;
  std::unique_ptr<RoadStandIn> road_;
  std::unique_ptr<WhoServer> who_;
  QProcess host_;
  std::string output_;
};

TEST_P(RoadTest, ConnectsWithTheAutomaticChoiceCarriesDnsAndLeavesNothingBehind) {
  const Road road = GetParam();
  const std::string ns = road_->clientNamespace();
  const std::string before = networkState(ns);

  startHost(road);
  ASSERT_TRUE(turnUntil([&] { return contains(output_, "holding\n"); })) << output_ << host_.readAllStandardError().toStdString();
  EXPECT_TRUE(contains(output_, "step connected ok")) << output_;
  EXPECT_TRUE(contains(output_, "step dns ok")) << output_;
  // The automatic choice asked the service between the catalog's servers.
  EXPECT_GE(road_->catalogRequests(), 1);
  if (road.server == 0) {
    EXPECT_GE(road_->choiceRequests(), 1);
  }
  // The engine the option chose holds the SA: the system's charon, or the service's own tunnel.
  const std::string sas = road_->gateway().swanctl({"--list-sas"});
  EXPECT_TRUE(contains(sas, "ESTABLISHED")) << sas;
  // Under the chosen server's name, which resolved in the namespace and which
  // the gateway's certificate carries.
  EXPECT_TRUE(contains(sas, "'" + chosenServer(road).hostname + "'")) << sas;
  if (road.server != 0) {
    EXPECT_TRUE(contains(output_, "step server_chosen ok")) << output_;
  }
  EXPECT_EQ(contains(road_->charon().swanctl({"--list-sas"}), "ESTABLISHED"), road.systemEngine);
  EXPECT_EQ(contains(road_->charon().swanctl({"--list-conns"}), "kelvora-"), road.systemEngine);
  if (road.excludeBundle) {
    EXPECT_TRUE(contains(output_, "step app_added ok")) << output_;
  }
  // Programs take the tunnel; the excluded bundle leaves from the physical address.
  EXPECT_EQ(flowFrom(KVR_FLOW_PROBE), std::string(kVirtualAddress) + " ok");
  EXPECT_EQ(flowFrom(excluded_ + "/Contents/MacOS/Probe"),
            std::string(road.excludeBundle ? kPhysicalAddress : kVirtualAddress) + " ok");

  host_.terminate();  // the host disconnects, checks its password item and quits through the tray
  ASSERT_TRUE(turnUntil([&] { return host_.state() == QProcess::NotRunning; }));
  output_ += host_.readAllStandardOutput().toStdString();
  EXPECT_EQ(host_.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(host_.exitCode(), 0) << output_;
  for (const char* passed : {"step disconnected ok", "step password_item_gone ok", "step quit ok"}) {
    EXPECT_TRUE(contains(output_, passed)) << passed << "\n" << output_;
  }
  EXPECT_FALSE(contains(output_, "failed")) << output_;

  // Nothing left behind: the SA, charon's connection and the namespace's
  // rules, routes, nftables tables and TUN devices as they were.
  EXPECT_FALSE(contains(road_->gateway().swanctl({"--list-sas"}), "ESTABLISHED"));
  EXPECT_FALSE(contains(road_->charon().swanctl({"--list-conns"}), "kelvora-"));
  road_->stopService();
  EXPECT_EQ(networkState(ns), before);
  const std::string gatewayNs = road_->gateway().gatewayNamespace();
  road_.reset();
  const std::string namespaces = shellOutput("ip netns list");
  EXPECT_FALSE(contains(namespaces, ns)) << namespaces;
  EXPECT_FALSE(contains(namespaces, gatewayNs)) << namespaces;
  EXPECT_FALSE(std::filesystem::exists("/etc/netns/" + ns));
  EXPECT_FALSE(std::filesystem::exists(folder_));
}

INSTANTIATE_TEST_SUITE_P(Engines, RoadTest,
                         ::testing::Values(Road{"plain", false, true, false}, Road{"china", true, false, false},
                                           Road{"china_excluded_bundle", true, false, true},
                                           Road{"second_server", true, false, false, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kvr::testing
