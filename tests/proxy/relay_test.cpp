// DirectRelay on the virtual clock, with test connections.
#include <gtest/gtest.h>

#include "extension/proxy/direct_relay.h"
#include "platform/connection/fake_connection.h"
#include "platform/proxy/fake_app_proxy.h"

namespace kvr {
namespace {
using platform::ConnectionState;
using platform::FakeConnection;
using platform::MessageContext;
using platform::proxy::Bytes;
using platform::proxy::FakeTCPFlow;
using platform::proxy::FakeUDPFlow;
using platform::proxy::FlowEndpoint;
using platform::proxy::FlowMetaData;
using namespace std::chrono_literals;

// Copies the characters into Bytes one by one, with no terminator, so payloads compare exactly
// against what the fakes record.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// The port is given as text; the relay parses it, which is why the fixture looks up the connection
// under the number 443.
const FlowEndpoint kRemote{FlowEndpoint::Kind::host, "198.51.100.2", "443"};

class RelayTest : public ::testing::Test {
 protected:
  // A relay that is left open holds itself through its pending completions.
  void TearDown() override {
    // Closing before draining lets each pending completion run against a closed relay and drop its
    // hold, instead of leaving the relay alive after the test.
    if (relay_) relay_->close();
    queue_->drain();
  }
  std::shared_ptr<DirectRelay> makeRelay(std::shared_ptr<platform::proxy::AppProxyFlow> flow) {
    // The completion callback only counts, so tests can check that finishing happens exactly once
    // however the relay ends.
    relay_ = DirectRelay::create(flow, interface_, queue_, [this] { ++finished_; }, factory_);
    relay_->start();
    // Draining runs the work start() queued, so the factory has made the connection before the
    // caller inspects it.
    queue_->drain();
    return relay_;
  }
  // A TCP relay whose connection is ready and relaying.
  std::shared_ptr<FakeConnection> tcpReady() {
    tcp_ = std::make_shared<FakeTCPFlow>(FlowMetaData{}, kRemote);
    makeRelay(tcp_);
    auto connection = factory_->last(443);
    EXPECT_TRUE(connection);
    // Only after the connection turns ready and the queue drains does the relay begin reading the
    // flow and receiving from the connection, as the two checks below confirm.
    connection->setState(ConnectionState::ready);
    queue_->drain();
    EXPECT_TRUE(tcp_->reading());
    EXPECT_TRUE(connection->receiving());
    return connection;
  }

  platform::NetworkInterface interface_{"eth9", 9, platform::InterfaceType::wiredEthernet};
  std::shared_ptr<platform::ManualQueue> queue_ = std::make_shared<platform::ManualQueue>();
  std::shared_ptr<platform::FakeConnectionFactory> factory_ = std::make_shared<platform::FakeConnectionFactory>();
  std::shared_ptr<DirectRelay> relay_;
  std::shared_ptr<FakeTCPFlow> tcp_;
  // Number of times the relay's completion callback ran; FailuresClose resets it for each case.
  int finished_ = 0;
};

TEST_F(RelayTest, ConnectionUsesTheInterfaceAndTheDestinationAsStated) {
  auto connection = tcpReady();
  EXPECT_EQ(connection->endpoint(), (platform::Endpoint{"198.51.100.2", 443}));
  ASSERT_TRUE(connection->parameters().requiredInterface);
  EXPECT_EQ(*connection->parameters().requiredInterface, interface_);
  EXPECT_EQ(connection->parameters().transport, platform::TransportProtocol::tcp);
  // Leading zeros are accepted: "00080" gives 80, and the upper bound 65535 is inclusive.
  EXPECT_EQ(parsePort("65535"), 65535);
  EXPECT_EQ(parsePort("00080"), 80);
  // Zero in any spelling, values past 65535, an empty string, a sign, trailing space and hex
  // notation must all be rejected.
  for (const char* bad : {"0", "00000", "65536", "100000", "", "+1", "1 ", "0x10", "\xd9\xa1"}) EXPECT_FALSE(parsePort(bad)) << bad;
}

TEST_F(RelayTest, IdleTimeOutClosesAnEstablishedRelayAndTrafficRearmsIt) {
  auto connection = tcpReady();
  // The idle limit is 120 s: each re-arm below is followed by 119 s without closing, and only the
  // final extra second, 119 + 1 = 120 s after the last receive, closes the relay.
  queue_->advance(119s);
  EXPECT_FALSE(relay_->isClosed());
  tcp_->appSend(text("request"));  // a read from the flow re-arms
  queue_->drain();
  queue_->advance(119s);
  EXPECT_FALSE(relay_->isClosed());
  connection->deliver(text("reply"), false);  // a receive re-arms
  queue_->drain();
  queue_->advance(119s);
  EXPECT_FALSE(relay_->isClosed());
  EXPECT_EQ(tcp_->received(), text("reply"));
  queue_->advance(1s);
  EXPECT_TRUE(relay_->isClosed());
  EXPECT_TRUE(connection->cancelled());
  EXPECT_TRUE(tcp_->readClosed());
  EXPECT_TRUE(tcp_->writeClosed());
  // An idle close ends the flow without an error, unlike the failures in FailuresClose.
  EXPECT_EQ(tcp_->readCloseError(), std::nullopt);
  EXPECT_EQ(finished_, 1);
  // A long wait afterwards shows that no second completion and no leftover timer remain.
  queue_->advance(1000s);
  EXPECT_EQ(finished_, 1);
  EXPECT_EQ(queue_->pending(), 0u);
}

TEST_F(RelayTest, AFlowOpenedAtOnceStartsItsConnectionInTheSameTurn) {
  // Work queued behind the relay's creation does not delay its connection.
  tcp_ = std::make_shared<FakeTCPFlow>(FlowMetaData{}, kRemote);
  bool connectingBeforeTheNextTask = false;
  // Both tasks are queued before draining, so the second sees a connection only if start()
  // requests it before later queued work runs.
  queue_->async([&] {
    relay_ = DirectRelay::create(tcp_, interface_, queue_, [this] { ++finished_; }, factory_);
    relay_->start();
  });
  queue_->async([&] { connectingBeforeTheNextTask = factory_->last(443) != nullptr; });
  queue_->drain();
  EXPECT_TRUE(connectingBeforeTheNextTask);
  EXPECT_TRUE(tcp_->opened());
}

TEST_F(RelayTest, IdleTimeOutWhileConnecting) {
  tcp_ = std::make_shared<FakeTCPFlow>(FlowMetaData{}, kRemote);
  makeRelay(tcp_);
  // The connection never turns ready here, so the idle timer, not traffic, decides; 120 s closes
  // the relay and cancels the pending connection.
  queue_->advance(120s);
  EXPECT_TRUE(relay_->isClosed());
  EXPECT_TRUE(factory_->last(443)->cancelled());
}

TEST_F(RelayTest, UdpTrafficRearmsTheIdleTimeOut) {
  auto flow = std::make_shared<FakeUDPFlow>(FlowMetaData{});
  makeRelay(flow);
  queue_->advance(100s);
  // The connection is made only when the first datagram names its destination, so the factory is
  // queried after this send.
  flow->appSend({{text("q"), kRemote}});  // a datagram sent re-arms
  queue_->drain();
  auto connection = factory_->last(443);
  ASSERT_TRUE(connection);
  ASSERT_EQ(connection->sent().size(), 1u);
  EXPECT_EQ(connection->sent()[0].context, MessageContext::defaultMessage);
  EXPECT_TRUE(connection->sent()[0].isComplete);
  queue_->advance(119s);
  EXPECT_FALSE(relay_->isClosed());
  // A UDP reply comes back to the flow tagged with the endpoint the datagram was sent to.
  connection->deliver(text("a"));  // a message received re-arms
  queue_->drain();
  ASSERT_EQ(flow->receivedCount(), 1u);
  EXPECT_EQ(flow->received()[0].endpoint, kRemote);
  queue_->advance(119s);
  EXPECT_FALSE(relay_->isClosed());
  queue_->advance(1s);
  EXPECT_TRUE(relay_->isClosed());
  EXPECT_EQ(finished_, 1);
}

TEST_F(RelayTest, CloseTwiceFinishesOnceAndLateCompletionsDoNothing) {
  auto connection = tcpReady();
  relay_->close();
  // The second close must not call the completion callback again.
  relay_->close();
  EXPECT_EQ(finished_, 1);
  // Deliveries and application sends arriving after close are dropped, so nothing reaches either
  // side.
  connection->deliver(text("late"), true);
  tcp_->appSend(text("late"));
  queue_->drain();
  queue_->advance(200s);
  EXPECT_EQ(finished_, 1);
  EXPECT_TRUE(tcp_->received().empty());
  EXPECT_TRUE(connection->sent().empty());
}

TEST_F(RelayTest, ApplicationEndOfStreamIsAHalfClose) {
  auto connection = tcpReady();
  tcp_->appSend(text("abc"));
  // Finishing the application side sends an empty final message and stops reading the flow, but
  // the relay stays open to carry the remote's replies.
  tcp_->appFinish();
  queue_->drain();
  auto sent = connection->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].content, text("abc"));
  EXPECT_EQ(sent[0].context, MessageContext::defaultMessage);
  EXPECT_EQ(sent[1].content, std::nullopt);
  EXPECT_EQ(sent[1].context, MessageContext::finalMessage);
  EXPECT_TRUE(sent[1].isComplete);
  EXPECT_FALSE(tcp_->reading());  // no more reads from the flow
  EXPECT_FALSE(relay_->isClosed());
  connection->deliver(text("one"), false);
  connection->deliver(text("two"), false);
  queue_->drain();
  EXPECT_EQ(tcp_->received(), text("onetwo"));
  // Only when the remote also finishes does the relay close, completing the half-close.
  connection->deliver(std::nullopt, true);  // the remote finished
  queue_->drain();
  EXPECT_TRUE(relay_->isClosed());
  EXPECT_EQ(finished_, 1);
}

TEST_F(RelayTest, RemoteEndWithDataWritesItThenCloses) {
  auto connection = tcpReady();
  // Data arriving together with the remote's end is written to the flow before the relay closes.
  connection->deliver(text("last words"), true);
  queue_->drain();
  EXPECT_EQ(tcp_->received(), text("last words"));
  EXPECT_TRUE(relay_->isClosed());
}

TEST_F(RelayTest, EmptyIncompleteReceiveReceivesAgain) {
  auto connection = tcpReady();
  // An empty, incomplete receive is neither an end nor an error; the relay simply asks for more.
  connection->deliver(Bytes{}, false);
  queue_->drain();
  EXPECT_FALSE(relay_->isClosed());
  EXPECT_TRUE(connection->receiving());
}

TEST_F(RelayTest, FailuresClose) {
  struct Case {
    const char* what;
    std::function<void(FakeTCPFlow&, FakeConnection&)> fail;
  } cases[] = {
      {"waiting", [](FakeTCPFlow&, FakeConnection& c) { c.setState(ConnectionState::waiting); }},
      {"failed", [](FakeTCPFlow&, FakeConnection& c) { c.setState(ConnectionState::failed); }},
      {"receive error", [](FakeTCPFlow&, FakeConnection& c) { c.deliver(std::nullopt, false, std::make_error_code(std::errc::connection_reset)); }},
      {"send error",
       [](FakeTCPFlow& f, FakeConnection& c) {
         c.setSendError(std::make_error_code(std::errc::broken_pipe));
         f.appSend(text("x"));
       }},
      {"flow read error", [](FakeTCPFlow& f, FakeConnection&) { f.appFailRead({"app", 5}); }},
      {"flow write error",
       [](FakeTCPFlow& f, FakeConnection& c) {
         f.setWriteError(platform::proxy::Error{"app", 6});
         c.deliver(text("x"), false);
       }},
  };
  for (const auto& c : cases) {
    // Each case counts only its own completion.
    finished_ = 0;
    // tcpReady replaces relay_ and tcp_; the previous case's relay has already closed, as its
    // assertions checked.
    auto connection = tcpReady();
    c.fail(*tcp_, *connection);
    queue_->drain();
    EXPECT_TRUE(relay_->isClosed()) << c.what;
    EXPECT_TRUE(connection->cancelled()) << c.what;
    EXPECT_TRUE(tcp_->readClosed() && tcp_->writeClosed()) << c.what;
    EXPECT_EQ(finished_, 1) << c.what;
  }
}

TEST_F(RelayTest, UdpDatagramsOfABatchGoOneAfterAnother) {
  auto flow = std::make_shared<FakeUDPFlow>(FlowMetaData{});
  makeRelay(flow);
  const FlowEndpoint a{FlowEndpoint::Kind::host, "198.51.100.2", "53"};
  flow->appSend({{text("1"), a}, {text("2"), a}, {text("3"), a}});
  queue_->drain();
  auto connection = factory_->last(53);
  ASSERT_TRUE(connection);
  // With sends completing at once, all three datagrams of the first batch go out during one drain.
  EXPECT_EQ(connection->sent().size(), 3u);
  // Held sends: the next datagram waits for the previous one.
  connection->setAutoCompleteSends(false);
  flow->appSend({{text("4"), a}, {text("5"), a}});
  queue_->drain();
  // With sends held, only the first datagram of the batch goes out; the next waits for its
  // completion.
  EXPECT_EQ(connection->sent().size(), 4u);
  connection->completeSends();
  queue_->drain();
  EXPECT_EQ(connection->sent().size(), 5u);
  // The flow is not read again until the batch's last send completes, so a slow connection holds
  // back the application.
  EXPECT_FALSE(flow->reading());
  connection->completeSends();
  queue_->drain();
  EXPECT_TRUE(flow->reading());  // the next batch is read only then
  // Every datagram goes to the same destination, so one connection serves all five.
  EXPECT_EQ(factory_->made().size(), 1u);
}

}  // namespace
}  // namespace kvr
