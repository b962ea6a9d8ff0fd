// DirectRelay over real sockets to echo servers in a private network.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "extension/proxy/bypass_proxy_provider.h"
#include "extension/proxy/direct_relay.h"
#include "platform/pathmonitor/fake_path_monitor.h"
#include "platform/proxy/fake_app_proxy.h"
#include "tests/codesign/support/test_pki.h"
#include "tests/proxy/support/test_network.h"

namespace kvr {
namespace {
using platform::proxy::Bytes;
using platform::proxy::FakeTCPFlow;
using platform::proxy::FakeUDPFlow;
using platform::proxy::FlowEndpoint;
using platform::proxy::FlowMetaData;
using testing::TestNetwork;
using namespace std::chrono_literals;

// The real factory, counting the connections asked of it.
class CountingFactory final : public platform::ConnectionFactory {
 public:
  // Each call counts itself and records its parameters before handing off to the socket factory,
  // so a test can check how many connections a relay asked for and, from the last request, which
  // interface and transport it wanted.
  std::shared_ptr<platform::Connection> makeConnection(const platform::Endpoint& endpoint,
                                                       const platform::ConnectionParameters& parameters) override {
    ++made;
    lastParameters = parameters;
    return real.makeConnection(endpoint, parameters);
  }
  // Atomic because it is incremented on whichever thread the relay calls the factory from and read
  // on the test thread.
  std::atomic<int> made{0};
  // Overwritten by each call, so it holds only the most recent request's parameters.
  platform::ConnectionParameters lastParameters;
  platform::SocketConnectionFactory real;
};

// Copies the string's characters as bytes, with no terminator.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Byte i is (i*31 + seed) mod 256, so seed 2 gives 2, 33, 64, …; a different seed per chunk makes
// swapped or misordered chunks show up as a mismatch.
Bytes pattern(std::size_t n, unsigned seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 31 + seed) & 0xFF);
  return b;
}
// A host endpoint at the test network's server address, with the port carried as decimal text as
// flows carry it.
FlowEndpoint server(std::uint16_t port) { return {FlowEndpoint::Kind::host, TestNetwork::kServerAddress, std::to_string(port)}; }

class RelayNetTest : public ::testing::Test {
 protected:
  // The network is built once per suite; on failure the reason is kept on the heap so each test's
  // SetUp can skip with it. release() hands ownership to the raw static pointer that
  // TearDownTestSuite deletes.
  static void SetUpTestSuite() {
    std::string why;
    net_ = TestNetwork::create(&why).release();
    if (!net_) why_ = new std::string(why);
  }
  // Deleting a null pointer does nothing, so this holds whether creation succeeded or not.
  static void TearDownTestSuite() {
    delete net_;
    net_ = nullptr;
    delete why_;
  }
  // A fresh queue and counting factory per test, so counts such as made start at zero in each
  // test.
  void SetUp() override {
    if (!net_) GTEST_SKIP() << *why_;
    queue_ = std::make_shared<platform::ThreadQueue>("relay-test");
    factory_ = std::make_shared<CountingFactory>();
  }
  // Runs f on the relay queue and blocks until it has run, returning its value; relay state is
  // read only this way. An empty sync([]{}) waits for everything queued before it, which tests use
  // before reading finished_. Capturing by reference holds because get() does not return until the
  // task has set the promise.
  template <typename F>
  auto sync(F f) {
    std::promise<decltype(f())> done;
    auto future = done.get_future();
    queue_->async([&] {
      // Chosen at compile time, since a void promise's set_value takes no argument.
      if constexpr (std::is_void_v<decltype(f())>) {
        f();
        done.set_value();
      } else {
        done.set_value(f());
      }
    });
    return future.get();
  }

  // Relays are closed on their own queue before the queue is dropped.
  void TearDown() override {
    for (auto& relay : relays_) sync([&] { relay->close(); });
    relays_.clear();
    queue_.reset();
  }

  // Creates and starts a relay on the queue, over the client interface unless another is given,
  // with a completion callback that counts finished relays; relays_ keeps it alive until TearDown.
  std::shared_ptr<DirectRelay> relay(std::shared_ptr<platform::proxy::AppProxyFlow> flow,
                                     std::optional<platform::NetworkInterface> interface = std::nullopt) {
    auto r = sync([&] {
      auto created = DirectRelay::create(flow, interface.value_or(net_->clientInterface()), queue_,
                                         [this] { ++finished_; }, factory_);
      created->start();
      return created;
    });
    relays_.push_back(r);
    return r;
  }

  std::shared_ptr<FakeTCPFlow> tcpFlow(FlowEndpoint remote) {
    return std::make_shared<FakeTCPFlow>(FlowMetaData{}, std::move(remote));
  }

  // The same static variables serve both fixtures; each suite creates and destroys the network in
  // turn.
  static inline TestNetwork* net_ = nullptr;
  static inline std::string* why_ = nullptr;
  std::shared_ptr<platform::ThreadQueue> queue_;
  std::shared_ptr<CountingFactory> factory_;
  std::vector<std::shared_ptr<DirectRelay>> relays_;
  // Counts relay completion callbacks; atomic because they fire on the queue while the test thread
  // reads.
  std::atomic<int> finished_{0};
};

// Twenty chunks of 10000+i bytes, 200190 in all, must come back whole and in order, with neither
// side closed with an error and the relay reported finished once.
TEST_F(RelayNetTest, TcpApplicationFinishesFirst) {
  auto flow = tcpFlow(server(TestNetwork::kTcpEchoPort));
  auto r = relay(flow);
  // The checks that follow expect the factory to have been asked by the time reading starts: the
  // connection bound to the client interface's index and using TCP.
  ASSERT_TRUE(flow->waitUntil([&] { return flow->reading(); })) << "relay never read from the flow";
  EXPECT_TRUE(factory_->lastParameters.requiredInterface);
  EXPECT_EQ(factory_->lastParameters.requiredInterface->index, net_->clientInterface().index);
  EXPECT_EQ(factory_->lastParameters.transport, platform::TransportProtocol::tcp);

  Bytes all;
  for (unsigned i = 0; i < 20; ++i) {
    auto chunk = pattern(10000 + i, i);
    all.insert(all.end(), chunk.begin(), chunk.end());
    flow->appSend(chunk);
  }
  // The end of stream goes out at once; the replies keep coming after it.
  flow->appFinish();
  // On failure the message shows how much of the echo arrived.
  ASSERT_TRUE(flow->waitClosed()) << "received " << flow->receivedSize() << " of " << all.size();
  EXPECT_EQ(flow->received(), all);
  EXPECT_EQ(flow->readCloseError(), std::nullopt);
  EXPECT_EQ(flow->writeCloseError(), std::nullopt);
  EXPECT_TRUE(sync([&] { return r->isClosed(); }));
  EXPECT_EQ(finished_.load(), 1);
}

// The talker sends its greeting and ends the stream itself; the flow must close holding exactly
// that text, and the empty sync lets the completion run before finished_ is read.
TEST_F(RelayNetTest, TcpRemoteFinishesFirst) {
  auto flow = tcpFlow(server(TestNetwork::kTcpTalkerPort));
  relay(flow);
  ASSERT_TRUE(flow->waitClosed());
  EXPECT_EQ(flow->received(), text(TestNetwork::kGreeting));
  sync([] {});
  EXPECT_EQ(finished_.load(), 1);
}

// Each destination is refused before any connection is asked for: IPv6, IPv4-mapped IPv6, port 0,
// a port above 65535, a signed port, a leading space, an empty port and a non-host endpoint. Every
// relay still finishes, so finished_ ends at eight.
TEST_F(RelayNetTest, TcpDestinationsThatAreNotTried) {
  const FlowEndpoint cases[] = {
      {FlowEndpoint::Kind::host, "2001:db8::2", "7"},
      {FlowEndpoint::Kind::host, "::ffff:198.51.100.2", "7"},
      {FlowEndpoint::Kind::host, TestNetwork::kServerAddress, "0"},
      {FlowEndpoint::Kind::host, TestNetwork::kServerAddress, "65536"},
      {FlowEndpoint::Kind::host, TestNetwork::kServerAddress, "-7"},
      {FlowEndpoint::Kind::host, TestNetwork::kServerAddress, " 7"},
      {FlowEndpoint::Kind::host, TestNetwork::kServerAddress, ""},
      {FlowEndpoint::Kind::other, TestNetwork::kServerAddress, "7"},
  };
  for (const auto& endpoint : cases) {
    auto flow = tcpFlow(endpoint);
    relay(flow);
    EXPECT_TRUE(flow->waitClosed()) << endpoint.hostname << " " << endpoint.port;
  }
  sync([] {});
  EXPECT_EQ(factory_->made.load(), 0);
  EXPECT_EQ(finished_.load(), static_cast<int>(std::size(cases)));
}

// An interface that is not there: the connection cannot be made over it.
const platform::NetworkInterface kGoneInterface{"kvrgone0", 999999, platform::InterfaceType::wiredEthernet};

// Two failures: an interface index nothing has, and a port with no listener. Both flows close
// without ever being read, and each relay finishes once.
TEST_F(RelayNetTest, TcpConnectionThatCannotBeMadeClosesAtOnce) {
  auto gone = tcpFlow(server(TestNetwork::kTcpEchoPort));
  relay(gone, kGoneInterface);
  EXPECT_TRUE(gone->waitClosed());
  EXPECT_FALSE(gone->reading());
  auto refused = tcpFlow(server(8));  // nothing listens there
  relay(refused);
  EXPECT_TRUE(refused->waitClosed());
  EXPECT_FALSE(refused->reading());
  sync([] {});
  EXPECT_EQ(finished_.load(), 2);
}

// If the flow cannot open, the relay closes it without asking the factory.
TEST_F(RelayNetTest, FlowThatCannotOpenCloses) {
  auto flow = tcpFlow(server(TestNetwork::kTcpEchoPort));
  flow->setOpenError(platform::proxy::Error{"test", 1});
  relay(flow);
  EXPECT_TRUE(flow->waitClosed());
  EXPECT_EQ(factory_->made.load(), 0);
}

class UdpRelayNetTest : public RelayNetTest {
 protected:
  std::shared_ptr<FakeUDPFlow> udpFlow() { return std::make_shared<FakeUDPFlow>(FlowMetaData{}); }
  static FakeUDPFlow::Datagram to(std::uint16_t port, Bytes data) { return {std::move(data), server(port)}; }
};

// Datagrams of 100 to 163 bytes go round-robin by i % 4, so datagram 5 goes to the first port plus
// one. Replies from different ports may interleave, so order is checked per destination, and four
// destinations mean four connections.
TEST_F(UdpRelayNetTest, BatchOf64IsRelayedInOrderAndRepliesComeFromTheirEndpoints) {
  auto flow = udpFlow();
  auto r = relay(flow);
  std::vector<FakeUDPFlow::Datagram> batch;
  for (int i = 0; i < 64; ++i) batch.push_back(to(static_cast<std::uint16_t>(TestNetwork::kUdpFirstPort + i % 4), pattern(100 + i, i)));
  flow->appSend(batch);
  ASSERT_TRUE(flow->waitUntil([&] { return flow->receivedCount() == 64 || flow->writeClosed(); }));
  auto got = flow->received();
  ASSERT_EQ(got.size(), 64u);
  // Per destination the order holds (one connection each, sent one after another).
  for (int port = 0; port < 4; ++port) {
    std::vector<Bytes> sent, echoed;
    for (auto& d : batch) {
      if (d.endpoint == server(static_cast<std::uint16_t>(TestNetwork::kUdpFirstPort + port))) sent.push_back(d.data);
    }
    for (auto& d : got) {
      if (d.endpoint == server(static_cast<std::uint16_t>(TestNetwork::kUdpFirstPort + port))) echoed.push_back(d.data);
    }
    EXPECT_EQ(echoed, sent) << port;
  }
  EXPECT_EQ(sync([&] { return r->connectionCount(); }), 4u);
  EXPECT_EQ(factory_->made.load(), 4);
  // The next batch reuses the connections.
  flow->appSend({to(TestNetwork::kUdpFirstPort, text("again"))});
  ASSERT_TRUE(flow->waitUntil([&] { return flow->receivedCount() == 65; }));
  EXPECT_EQ(factory_->made.load(), 4);
  // An empty batch ends the flow.
  flow->appFinish();
  EXPECT_TRUE(flow->waitClosed());
  sync([] {});
  EXPECT_EQ(finished_.load(), 1);
}

// One over the 64 that pass: the whole batch closes the flow before any connection is made.
TEST_F(UdpRelayNetTest, BatchOf65Closes) {
  auto flow = udpFlow();
  relay(flow);
  std::vector<FakeUDPFlow::Datagram> batch(65, to(TestNetwork::kUdpFirstPort, text("x")));
  flow->appSend(batch);
  EXPECT_TRUE(flow->waitClosed());
  EXPECT_EQ(factory_->made.load(), 0);
}

// 65507 is the largest UDP payload over IPv4, 65535 less the 20-byte IP and 8-byte UDP headers;
// one byte more closes the flow and no second reply arrives.
TEST_F(UdpRelayNetTest, LargestDatagramPassesOneByteMoreCloses) {
  auto flow = udpFlow();
  relay(flow);
  auto largest = pattern(65507, 7);
  flow->appSend({to(TestNetwork::kUdpFirstPort, largest)});
  ASSERT_TRUE(flow->waitUntil([&] { return flow->receivedCount() == 1 || flow->writeClosed(); }));
  ASSERT_EQ(flow->receivedCount(), 1u);
  EXPECT_EQ(flow->received()[0].data, largest);
  flow->appSend({to(TestNetwork::kUdpFirstPort, pattern(65508, 8))});
  EXPECT_TRUE(flow->waitClosed());
  EXPECT_EQ(flow->receivedCount(), 1u);
}

// Thirty-two destinations each get a connection. In the next batch the repeated destination is
// accepted but the 33rd closes the flow, so the factory stays at 32 and closing leaves no
// connections.
TEST_F(UdpRelayNetTest, ThirtyTwoDestinationsPassTheThirtyThirdCloses) {
  auto flow = udpFlow();
  auto r = relay(flow);
  std::vector<FakeUDPFlow::Datagram> batch;
  for (int i = 0; i < 32; ++i) batch.push_back(to(static_cast<std::uint16_t>(TestNetwork::kUdpFirstPort + i), text("d" + std::to_string(i))));
  flow->appSend(batch);
  ASSERT_TRUE(flow->waitUntil([&] { return flow->receivedCount() == 32 || flow->writeClosed(); }));
  EXPECT_EQ(flow->receivedCount(), 32u);
  EXPECT_EQ(sync([&] { return r->connectionCount(); }), 32u);
  // An existing destination again, then a 33rd.
  flow->appSend({to(TestNetwork::kUdpFirstPort + 5, text("again")), to(TestNetwork::kUdpFirstPort + 32, text("33rd"))});
  EXPECT_TRUE(flow->waitClosed());
  EXPECT_EQ(factory_->made.load(), 32);
  EXPECT_EQ(sync([&] { return r->connectionCount(); }), 0u);
}

// appSendRaw hands the relay the datagram list, endpoint list and read error as separate parts, so
// they can be absent or of unequal length; each case must close the flow before any connection is
// made.
TEST_F(UdpRelayNetTest, MalformedBatchesClose) {
  struct Case {
    const char* what;
    std::function<void(FakeUDPFlow&)> send;
  } cases[] = {
      {"read error", [](FakeUDPFlow& f) { f.appSendRaw(std::nullopt, std::nullopt, platform::proxy::Error{"t", 1}); }},
      {"no datagrams", [](FakeUDPFlow& f) { f.appSendRaw(std::nullopt, std::vector<FlowEndpoint>{server(7000)}, std::nullopt); }},
      {"no endpoints", [](FakeUDPFlow& f) { f.appSendRaw(std::vector<Bytes>{text("x")}, std::nullopt, std::nullopt); }},
      {"lengths differ",
       [](FakeUDPFlow& f) {
         f.appSendRaw(std::vector<Bytes>{text("x"), text("y")}, std::vector<FlowEndpoint>{server(7000)}, std::nullopt);
       }},
      {"endpoint of another kind",
       [](FakeUDPFlow& f) {
         f.appSendRaw(std::vector<Bytes>{text("x")}, std::vector<FlowEndpoint>{{FlowEndpoint::Kind::other, "a", "1"}},
                      std::nullopt);
       }},
      {"IPv6 destination", [](FakeUDPFlow& f) { f.appSend({{text("x"), {FlowEndpoint::Kind::host, "2001:db8::2", "7000"}}}); }},
      {"port 0", [](FakeUDPFlow& f) { f.appSend({{text("x"), {FlowEndpoint::Kind::host, TestNetwork::kServerAddress, "0"}}}); }},
  };
  for (const auto& c : cases) {
    auto flow = udpFlow();
    relay(flow);
    c.send(*flow);
    EXPECT_TRUE(flow->waitClosed()) << c.what;
  }
  EXPECT_EQ(factory_->made.load(), 0);
}

// A UDP flow over an interface that does not exist closes on its first datagram, with no reply.
TEST_F(UdpRelayNetTest, ConnectionThatCannotBeMadeCloses) {
  auto flow = udpFlow();
  relay(flow, kGoneInterface);
  flow->appSend({to(TestNetwork::kUdpFirstPort, text("x"))});
  EXPECT_TRUE(flow->waitClosed());
  EXPECT_EQ(flow->receivedCount(), 0u);
}

// The provider end to end over real sockets: 512 relays at once, the 513th
// refused, and stop ending them all.
TEST_F(UdpRelayNetTest, ProviderRelays512FlowsAndRefusesThe513th) {
  // A signed bundle is run as a child process, so its flows carry a real 32-byte audit token, and
  // the configuration lists that application's token as excluded.
  testing::TempDir dir;
  testing::TestPki pki(dir.path());
  auto root = pki.root("root");
  auto signer = pki.leaf(root, "team", "ABCDE12345");
  pki.trust("", root.certificate);
  auto bundle = testing::makeBundle(dir.path(), "Excluded.app", "Main");
  testing::signBundle(bundle, signer, "com.example.excluded", "Main");
  auto token = *identity::ApplicationIdentity::fromApplicationURL(bundle)->token();
  testing::ChildProcess child(bundle + "/Contents/MacOS/Main");
  const FlowMetaData meta{child.auditToken(), "com.example.excluded"};
  ASSERT_EQ(meta.sourceAppAuditToken->size(), 32u);

  auto system = std::make_shared<platform::proxy::FakeProxySystem>();
  auto protocol = std::make_shared<platform::TunnelProviderProtocol>();
  protocol->providerConfiguration = nlohmann::json{{"schema", 1}, {"excludedApplications", {token}}};
  system->setProtocolConfiguration(protocol);
  auto monitor = std::make_unique<platform::FakePathMonitor>();
  auto* monitorControl = monitor.get();
  auto work = std::make_shared<platform::ThreadQueue>(BypassProxyProvider::workLabel());
  auto provider = BypassProxyProvider::create(system, {work, std::move(monitor), factory_});
  std::promise<platform::proxy::OptionalError> started;
  provider->startProxy({}, [&](platform::proxy::OptionalError error) { started.set_value(error); });
  ASSERT_EQ(started.get_future().get(), std::nullopt);
  // The path offers only the client interface, the one the relays in this fixture use.
  monitorControl->setPath(platform::satisfiedPath({net_->clientInterface()}));
  std::promise<void> pathSeen;  // the path is handled on the work queue
  work->async([&] { pathSeen.set_value(); });
  pathSeen.get_future().get();

  std::vector<std::shared_ptr<FakeUDPFlow>> flows;
  // Each of the 512 flows sends one datagram naming its index, spread over kUdpPorts ports, so
  // every reply shows it came back to its own flow.
  for (int i = 0; i < 512; ++i) {
    flows.push_back(std::make_shared<FakeUDPFlow>(meta));
    ASSERT_TRUE(provider->handleNewFlow(flows.back())) << i;
    flows.back()->appSend({to(static_cast<std::uint16_t>(TestNetwork::kUdpFirstPort + i % TestNetwork::kUdpPorts),
                              text("flow " + std::to_string(i)))});
  }
  for (int i = 0; i < 512; ++i) {
    ASSERT_TRUE(flows[i]->waitUntil([&] { return flows[i]->receivedCount() == 1 || flows[i]->writeClosed(); })) << i;
    ASSERT_EQ(flows[i]->receivedCount(), 1u) << i;
    EXPECT_EQ(flows[i]->received()[0].data, text("flow " + std::to_string(i)));
  }
  // With 512 relays open, the 513th flow, here TCP, is still accepted by handleNewFlow but closed
  // with the capacity error.
  auto refused = std::make_shared<FakeTCPFlow>(meta, server(TestNetwork::kTcpEchoPort));
  EXPECT_TRUE(provider->handleNewFlow(refused));
  ASSERT_TRUE(refused->waitClosed());
  EXPECT_EQ(refused->readCloseError(), makeProxyError(ProxyError::capacity));

  std::promise<void> stopped;
  // Stopping closes every flow both ways; the factory was asked once per UDP flow and never for
  // the refused one, 512 in all.
  provider->stopProxy(0, [&] { stopped.set_value(); });
  stopped.get_future().get();
  for (auto& flow : flows) EXPECT_TRUE(flow->readClosed() && flow->writeClosed());
  EXPECT_EQ(factory_->made.load(), 512);
}

}  // namespace
}  // namespace kvr
