// Socket connections over loopback: states, data both ways, errors, cancel,
// and the shared descriptor. Everything stays on 127.0.0.1.
#include "platform/connection/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "platform/connection/fake_connection.h"
#include "tests/support/shell/shell.h"

using namespace std::chrono_literals;
using namespace kvr::platform;

namespace {

// Collects what a connection reports, in the order the queue ran it.
struct Recorder : std::enable_shared_from_this<Recorder> {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<ConnectionState> states;
  std::vector<std::error_code> stateErrors;
  std::vector<bool> viability;
  bool offQueue = false;

  void attach(Connection& connection, const std::shared_ptr<SerialQueue>& queue) {
    // Handlers hold the recorder: tasks may still run after the test let go of it.
    connection.setStateUpdateHandler([this, self = shared_from_this(), queue](ConnectionState state, std::error_code error) {
      std::lock_guard lock(mutex);
      offQueue |= !queue->isCurrent();
      states.push_back(state);
      stateErrors.push_back(error);
      changed.notify_all();
    });
    connection.setViabilityUpdateHandler([this, self = shared_from_this()](bool viable) {
      std::lock_guard lock(mutex);
      viability.push_back(viable);
      changed.notify_all();
    });
  }

  // Waits until state was reported (or 10 s passed, which fails the test).
  bool waitFor(ConnectionState state) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return std::find(states.begin(), states.end(), state) != states.end(); });
  }
  std::error_code errorOf(ConnectionState state) {
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < states.size(); ++i)
      if (states[i] == state) return stateErrors[i];
    return {};
  }
};

struct Received {
  std::optional<std::vector<std::uint8_t>> content;
  bool isComplete = false;
  std::error_code error;
};

Received receiveOne(Connection& connection, bool message) {
  auto promise = std::make_shared<std::promise<Received>>();
  auto completion = [promise](std::optional<std::vector<std::uint8_t>> content, bool complete, std::error_code error) {
    promise->set_value(Received{std::move(content), complete, error});
  };
  if (message)
    connection.receiveMessage(completion);
  else
    connection.receive(1, 65536, completion);
  auto future = promise->get_future();
  if (future.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "no receive completion";
    return {};
  }
  return future.get();
}

std::error_code sendOne(Connection& connection, std::optional<std::vector<std::uint8_t>> content,
                        MessageContext context = MessageContext::defaultMessage) {
  auto promise = std::make_shared<std::promise<std::error_code>>();
  connection.send(std::move(content), context, true, [promise](std::error_code error) { promise->set_value(error); });
  auto future = promise->get_future();
  if (future.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "no send completion";
    return {};
  }
  return future.get();
}

std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// A loopback socket of the test's own: UDP bound, or TCP listening.
struct LoopbackPeer {
  int fd = -1;
  std::uint16_t port = 0;
  explicit LoopbackPeer(int type) {
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (type == SOCK_STREAM) ::listen(fd, 4);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~LoopbackPeer() { ::close(fd); }
  // Sends datagram to port on loopback.
  void sendTo(std::uint16_t port, std::span<const std::uint8_t> datagram) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
};

class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "binding to an interface with a routing mark needs root";
  }
  std::shared_ptr<Connection> make(std::uint16_t port, TransportProtocol transport, std::string host = "127.0.0.1",
                                    std::string interface = "lo") {
    ConnectionParameters parameters;
    parameters.transport = transport;
    parameters.requiredInterface = NetworkInterface{interface, 1, InterfaceType::loopback};
    return factory->makeConnection(Endpoint{host, port}, parameters);
  }
  // A UDP flow to peer, started on queue and ready.
  std::shared_ptr<Connection> readyUdp(const LoopbackPeer& peer) {
    auto connection = make(peer.port, TransportProtocol::udp);
    recorder->attach(*connection, queue);
    connection->start(queue);
    EXPECT_TRUE(recorder->waitFor(ConnectionState::ready));
    return connection;
  }
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<SerialQueue> queue = std::make_shared<ThreadQueue>("test.connection");
  std::shared_ptr<ConnectionFactory> factory = std::make_shared<SocketConnectionFactory>();
};

TEST_F(ConnectionTest, UdpFlowIsReadyAndCarriesDatagramsBothWays) {
  LoopbackPeer peer(SOCK_DGRAM);
  auto connection = make(peer.port, TransportProtocol::udp);
  recorder->attach(*connection, queue);
  EXPECT_EQ(connection->state(), ConnectionState::setup);
  connection->start(queue);
  ASSERT_TRUE(recorder->waitFor(ConnectionState::ready));
  auto local = connection->localEndpoint();
  ASSERT_TRUE(local);
  EXPECT_EQ(local->host, "127.0.0.1");
  EXPECT_NE(local->port, 0);

  for (const auto& payload : {std::string("hello"), std::string()}) {
    EXPECT_FALSE(sendOne(*connection, bytes(payload)));
    char buffer[2048];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t got = recvfrom(peer.fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    ASSERT_EQ(got, static_cast<ssize_t>(payload.size()));
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(got)), payload);
    EXPECT_EQ(ntohs(from.sin_port), local->port);
    sendto(peer.fd, "back", 4, 0, reinterpret_cast<sockaddr*>(&from), length);
    auto received = receiveOne(*connection, true);
    EXPECT_FALSE(received.error);
    EXPECT_TRUE(received.isComplete);
    EXPECT_EQ(received.content, bytes("back"));
  }
  // A large datagram arrives whole.
  std::vector<std::uint8_t> big(60000, 0x5a);
  EXPECT_FALSE(sendOne(*connection, big));
  std::vector<std::uint8_t> buffer(65536);
  EXPECT_EQ(recv(peer.fd, buffer.data(), buffer.size(), 0), 60000);

  EXPECT_EQ(recorder->states.front(), ConnectionState::preparing);
  EXPECT_FALSE(recorder->offQueue);
  connection->cancel();
  ASSERT_TRUE(recorder->waitFor(ConnectionState::cancelled));
}


TEST_F(ConnectionTest, TcpStreamCarriesDataHalfClosesAndSeesTheRemoteEnd) {
  LoopbackPeer listener(SOCK_STREAM);
  auto connection = make(listener.port, TransportProtocol::tcp);
  recorder->attach(*connection, queue);
  connection->start(queue);
  int accepted = ::accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  ASSERT_TRUE(recorder->waitFor(ConnectionState::ready));

  EXPECT_FALSE(sendOne(*connection, bytes("request")));
  EXPECT_FALSE(sendOne(*connection, std::nullopt, MessageContext::finalMessage));
  std::string got;
  char buffer[256];
  for (ssize_t n; (n = ::recv(accepted, buffer, sizeof buffer, 0)) > 0;) got.append(buffer, static_cast<std::size_t>(n));
  EXPECT_EQ(got, "request");  // then end of stream: the half-close arrived
  // After the final message nothing more can be sent.
  EXPECT_TRUE(sendOne(*connection, bytes("late")));

  // The remote keeps sending after our half-close, then finishes.
  ASSERT_EQ(::send(accepted, "reply", 5, 0), 5);
  auto first = receiveOne(*connection, false);
  EXPECT_EQ(first.content, bytes("reply"));
  EXPECT_FALSE(first.isComplete);
  ::close(accepted);
  auto end = receiveOne(*connection, false);
  EXPECT_TRUE(end.isComplete);
  EXPECT_FALSE(end.content);
  EXPECT_FALSE(end.error);
  connection->cancel();
}

TEST_F(ConnectionTest, AReadyTcpSocketIsHandedOverOnlyWithNothingWaiting) {
  LoopbackPeer listener(SOCK_STREAM);
  auto connection = make(listener.port, TransportProtocol::tcp);
  recorder->attach(*connection, queue);
  EXPECT_EQ(connection->takeSocket(), -1);  // not started
  connection->start(queue);
  int accepted = ::accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  ASSERT_TRUE(recorder->waitFor(ConnectionState::ready));

  // A receive waiting holds the socket.
  auto promise = std::make_shared<std::promise<Received>>();
  connection->receive(1, 65536, [promise](std::optional<std::vector<std::uint8_t>> content, bool complete, std::error_code error) {
    promise->set_value(Received{std::move(content), complete, error});
  });
  EXPECT_EQ(connection->takeSocket(), -1);
  ASSERT_EQ(::send(accepted, "x", 1, 0), 1);
  auto future = promise->get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(future.get().content, bytes("x"));

  // Nothing waiting: the connected socket is the caller's, the connection
  // keeps its state and refuses to send or receive.
  const int socket = connection->takeSocket();
  ASSERT_GE(socket, 0);
  EXPECT_EQ(connection->takeSocket(), -1);
  EXPECT_EQ(connection->state(), ConnectionState::ready);
  EXPECT_EQ(sendOne(*connection, bytes("late")), std::error_code(ENOTCONN, std::system_category()));
  EXPECT_EQ(receiveOne(*connection, false).error, std::error_code(ENOTCONN, std::system_category()));
  ASSERT_EQ(::send(socket, "taken", 5, MSG_NOSIGNAL), 5);
  char buffer[16] = {};
  EXPECT_EQ(::recv(accepted, buffer, sizeof buffer, 0), 5);
  EXPECT_EQ(std::string(buffer), "taken");
  // Cancelling the connection leaves the handed-over socket working.
  connection->cancel();
  ASSERT_EQ(::send(accepted, "back", 4, 0), 4);
  pollfd wait{socket, POLLIN, 0};
  ASSERT_EQ(::poll(&wait, 1, 10000), 1);
  EXPECT_EQ(::recv(socket, buffer, sizeof buffer, 0), 4);
  ::close(socket);
  ::close(accepted);
}

TEST_F(ConnectionTest, TcpToAClosedPortWaits) {
  std::uint16_t port;
  {
    LoopbackPeer gone(SOCK_STREAM);
    port = gone.port;
  }
  auto connection = make(port, TransportProtocol::tcp);
  recorder->attach(*connection, queue);
  connection->start(queue);
  ASSERT_TRUE(recorder->waitFor(ConnectionState::waiting));
  EXPECT_EQ(recorder->errorOf(ConnectionState::waiting), std::error_code(ECONNREFUSED, std::system_category()));
  connection->cancel();
  ASSERT_TRUE(recorder->waitFor(ConnectionState::cancelled));
}

TEST_F(ConnectionTest, MissingInterfaceNeverBecomesReady) {
  LoopbackPeer peer(SOCK_DGRAM);
  auto connection = make(peer.port, TransportProtocol::udp, "127.0.0.1", "kvrnone" + std::to_string(getpid() % 100000));
  recorder->attach(*connection, queue);
  connection->start(queue);
  ASSERT_TRUE(recorder->waitFor(ConnectionState::waiting));
  EXPECT_EQ(recorder->errorOf(ConnectionState::waiting), std::error_code(ENODEV, std::system_category()));
}

class MapResolver final : public Resolver {
 public:
  std::optional<std::string> resolveIPv4(const std::string& host) override {
    if (host == "echo.test") return "127.0.0.1";
    return std::nullopt;
  }
  std::optional<std::string> interfaceIPv4(const std::string&) override { return std::nullopt; }
};

TEST_F(ConnectionTest, HostNamesAreResolvedBeforeConnecting) {
  factory = std::make_shared<SocketConnectionFactory>(std::make_shared<MapResolver>());
  LoopbackPeer peer(SOCK_DGRAM);
  auto named = make(peer.port, TransportProtocol::udp, "echo.test");
  recorder->attach(*named, queue);
  named->start(queue);
  ASSERT_TRUE(recorder->waitFor(ConnectionState::ready));
  EXPECT_EQ(named->endpoint().host, "echo.test");

  auto unknownRecorder = std::make_shared<Recorder>();
  auto unknown = make(peer.port, TransportProtocol::udp, "nowhere.test");
  unknownRecorder->attach(*unknown, queue);
  unknown->start(queue);
  ASSERT_TRUE(unknownRecorder->waitFor(ConnectionState::waiting));
  EXPECT_EQ(unknownRecorder->errorOf(ConnectionState::waiting).category(), resolverCategory());
}

TEST_F(ConnectionTest, CancelCompletesPendingWorkAndRefusesMore) {
  LoopbackPeer peer(SOCK_DGRAM);
  auto connection = readyUdp(peer);
  ASSERT_EQ(connection->state(), ConnectionState::ready);
  auto pending = std::make_shared<std::promise<Received>>();
  connection->receiveMessage([pending](auto content, bool complete, std::error_code error) {
    pending->set_value(Received{std::move(content), complete, error});
  });
  connection->cancel();
  connection->cancel();
  auto received = pending->get_future().get();
  EXPECT_EQ(received.error, std::error_code(ECANCELED, std::system_category()));
  EXPECT_EQ(sendOne(*connection, bytes("late")), std::error_code(ECANCELED, std::system_category()));
  ASSERT_TRUE(recorder->waitFor(ConnectionState::cancelled));
  std::lock_guard lock(recorder->mutex);
  EXPECT_EQ(std::count(recorder->states.begin(), recorder->states.end(), ConnectionState::cancelled), 1);
}

struct Batch {
  std::vector<std::vector<std::uint8_t>> datagrams;
  std::error_code error;
};

Batch receiveBatch(Connection& connection, std::size_t count) {
  auto promise = std::make_shared<std::promise<Batch>>();
  connection.receiveMessages(count, [promise](std::vector<std::vector<std::uint8_t>> datagrams, std::error_code error) {
    promise->set_value(Batch{std::move(datagrams), error});
  });
  auto future = promise->get_future();
  if (future.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "no batch completion";
    return {};
  }
  return future.get();
}

// Receives `total` datagrams lent by the flow, `count` at most at a time,
// the way the tunnel receives them: each completion asks for the next
// receive before it has done with its datagrams, and then writes over them.
// What it took is copied; a lent datagram that changed while it was out
// (the flow read into its memory) counts as clobbered.
struct LentReceipt {
  std::vector<std::vector<std::uint8_t>> datagrams;
  std::size_t clobbered = 0;
  std::size_t largestBatch = 0;
  std::error_code error;
};

LentReceipt receiveLent(Connection& connection, std::size_t total, std::size_t count) {
  struct Chain : std::enable_shared_from_this<Chain> {
    Connection& connection;
    std::size_t total, count;
    LentReceipt receipt;
    std::promise<void> done;
    Chain(Connection& c, std::size_t t, std::size_t n) : connection(c), total(t), count(n) {}
    void next() {
      auto self = shared_from_this();
      connection.receiveDatagramViews(count, [self](std::span<const std::span<std::uint8_t>> views, std::error_code error) {
        auto& receipt = self->receipt;
        receipt.largestBatch = std::max(receipt.largestBatch, views.size());
        const std::size_t first = receipt.datagrams.size();
        for (auto view : views) receipt.datagrams.emplace_back(view.begin(), view.end());
        if (error || receipt.datagrams.size() >= self->total) {
          receipt.error = error;
          self->done.set_value();
        } else {
          self->next();
        }
        for (std::size_t i = 0; i < views.size(); ++i) {
          if (!std::equal(views[i].begin(), views[i].end(), receipt.datagrams[first + i].begin(), receipt.datagrams[first + i].end()))
            ++receipt.clobbered;
          std::fill(views[i].begin(), views[i].end(), 0xa5);
        }
      });
    }
  };
  auto chain = std::make_shared<Chain>(connection, total, count);
  auto finished = chain->done.get_future();
  chain->next();
  if (finished.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "lent datagrams missing";
    return {};
  }
  return chain->receipt;
}

TEST_F(ConnectionTest, BatchReceiveTakesWhatWaitsInOrderUpToItsCount) {
  LoopbackPeer peer(SOCK_DGRAM);
  auto connection = readyUdp(peer);
  ASSERT_EQ(connection->state(), ConnectionState::ready);
  auto local = connection->localEndpoint();
  ASSERT_TRUE(local);
  auto sendFromPeer = [&](const std::vector<std::uint8_t>& datagram) { peer.sendTo(local->port, datagram); };
  // Five waiting datagrams of different sizes (an empty one and one near
  // the largest among them): a batch of three, then the other two.
  const std::vector<std::vector<std::uint8_t>> sent = {bytes("one"), {}, std::vector<std::uint8_t>(65000, 0x11), bytes("four"),
                                                       bytes("five")};
  for (const auto& datagram : sent) sendFromPeer(datagram);
  auto first = receiveBatch(*connection, 3);
  EXPECT_FALSE(first.error);
  ASSERT_EQ(first.datagrams.size(), 3u);
  auto second = receiveBatch(*connection, 32);
  EXPECT_FALSE(second.error);
  ASSERT_EQ(second.datagrams.size(), 2u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(first.datagrams[i], sent[i]) << i;
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(second.datagrams[i], sent[3 + i]) << i;

  // Nothing waiting: the receive stays pending until a datagram comes.
  auto promise = std::make_shared<std::promise<Batch>>();
  connection->receiveMessages(8, [promise](auto datagrams, std::error_code error) {
    promise->set_value(Batch{std::move(datagrams), error});
  });
  auto later = promise->get_future();
  EXPECT_EQ(later.wait_for(100ms), std::future_status::timeout);
  sendFromPeer(bytes("late"));
  ASSERT_EQ(later.wait_for(10s), std::future_status::ready);
  auto last = later.get();
  ASSERT_EQ(last.datagrams.size(), 1u);
  EXPECT_EQ(last.datagrams[0], bytes("late"));

  // A second receive while one is pending is refused; cancel ends the first.
  auto pending = std::make_shared<std::promise<Batch>>();
  connection->receiveMessages(8, [pending](auto datagrams, std::error_code error) {
    pending->set_value(Batch{std::move(datagrams), error});
  });
  EXPECT_EQ(receiveBatch(*connection, 8).error, std::error_code(EALREADY, std::system_category()));
  connection->cancel();
  auto cancelled = pending->get_future().get();
  EXPECT_EQ(cancelled.error, std::error_code(ECANCELED, std::system_category()));
  EXPECT_TRUE(cancelled.datagrams.empty());
  EXPECT_FALSE(recorder->offQueue);
}

// The flow stops watching for datagrams while nobody asks for them and
// watches again when a receive finds none: whichever comes first, the
// datagram or the receive, every datagram reaches the receive that follows,
// for single and batch receives alike.
TEST_F(ConnectionTest, DatagramsReachReceivesWhicheverComesFirst) {
  LoopbackPeer peer(SOCK_DGRAM);
  auto connection = readyUdp(peer);
  auto local = connection->localEndpoint();
  ASSERT_TRUE(local);
  auto sendFromPeer = [&](const std::string& text) { peer.sendTo(local->port, bytes(text)); };
  struct Step {
    bool receiveFirst;
    bool batch;
  };
  const Step steps[] = {{false, false}, {true, false}, {true, false}, {false, false}, {false, true},
                        {true, true},   {true, true},  {false, true}, {true, false}, {false, true}};
  int index = 0;
  for (const auto& step : steps) {
    const std::string text = "datagram " + std::to_string(index++);
    if (!step.receiveFirst) {
      sendFromPeer(text);
      std::this_thread::sleep_for(20ms);  // it arrives while nobody asks
    }
    auto promise = std::make_shared<std::promise<std::vector<std::uint8_t>>>();
    if (step.batch) {
      connection->receiveMessages(8, [promise](std::vector<std::vector<std::uint8_t>> datagrams, std::error_code) {
        promise->set_value(datagrams.size() == 1 ? datagrams.front() : std::vector<std::uint8_t>{});
      });
    } else {
      connection->receiveMessage([promise](std::optional<std::vector<std::uint8_t>> content, bool, std::error_code) {
        promise->set_value(content.value_or(std::vector<std::uint8_t>{}));
      });
    }
    auto future = promise->get_future();
    if (step.receiveFirst) {
      EXPECT_EQ(future.wait_for(20ms), std::future_status::timeout) << text;
      sendFromPeer(text);
    }
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready) << text;
    EXPECT_EQ(future.get(), bytes(text));
  }
  connection->cancel();
}

TEST_F(ConnectionTest, UdpReceiveReportsTheUnreachablePort) {
  std::uint16_t port;
  {
    LoopbackPeer gone(SOCK_DGRAM);
    port = gone.port;
  }
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "batch receive" : "one message");
    auto connection = make(port, TransportProtocol::udp);
    auto recorder = std::make_shared<Recorder>();
    recorder->attach(*connection, queue);
    connection->start(queue);
    ASSERT_TRUE(recorder->waitFor(ConnectionState::ready));
    EXPECT_FALSE(sendOne(*connection, bytes("ping")));
    const std::error_code refused(ECONNREFUSED, std::system_category());
    if (batch) {
      auto received = receiveBatch(*connection, 8);
      EXPECT_EQ(received.error, refused);
      EXPECT_TRUE(received.datagrams.empty());
    } else {
      auto received = receiveOne(*connection, true);
      EXPECT_EQ(received.error, refused);
      EXPECT_FALSE(received.content);
    }
    connection->cancel();
  }
}

TEST_F(ConnectionTest, DatagramSendsReportFailuresOnly) {
  LoopbackPeer peer(SOCK_DGRAM);
  auto connection = readyUdp(peer);
  ASSERT_EQ(connection->state(), ConnectionState::ready);
  std::mutex lock;
  std::vector<std::error_code> reported;
  auto onError = [&](std::error_code error) {
    std::lock_guard guard(lock);
    reported.push_back(error);
  };
  // A burst: every datagram goes out (or waits in the connection's queue
  // until it can) and none is reported. The peer's buffer holds them all.
  const int size = 32 << 20;
  setsockopt(peer.fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  const std::vector<std::uint8_t> datagram(1400, 0x42);
  constexpr int kBurst = 3000;
  for (int i = 0; i < kBurst; ++i) connection->sendDatagram(datagram, onError);
  std::vector<std::uint8_t> buffer(2048);
  int got = 0;
  while (got < kBurst && recv(peer.fd, buffer.data(), buffer.size(), 0) == 1400) ++got;
  EXPECT_EQ(got, kBurst);
  // A datagram larger than UDP can carry fails, and only that is reported.
  connection->sendDatagram(std::vector<std::uint8_t>(70000, 0x42), onError);
  // So in a batch: the one too large is reported, those around it arrive,
  // in order.
  {
    const auto first = bytes("first"), last = bytes("last");
    const std::vector<std::uint8_t> tooLarge(70000, 0x42);
    const std::span<const std::uint8_t> batch[] = {first, tooLarge, last};
    connection->sendDatagrams(batch, onError);
    for (const auto& expected : {first, last}) {
      const auto length = recv(peer.fd, buffer.data(), buffer.size(), 0);
      ASSERT_EQ(length, static_cast<ssize_t>(expected.size()));
      EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + length), expected);
    }
  }
  // Once cancelled, a send is refused with ECANCELED.
  connection->cancel();
  connection->sendDatagram(datagram, onError);
  std::promise<void> drained;
  queue->async([&] { drained.set_value(); });
  drained.get_future().wait();
  std::lock_guard guard(lock);
  ASSERT_EQ(reported.size(), 3u);
  EXPECT_EQ(reported[0], std::error_code(EMSGSIZE, std::system_category()));
  EXPECT_EQ(reported[1], std::error_code(EMSGSIZE, std::system_category()));
  EXPECT_EQ(reported[2], std::error_code(ECANCELED, std::system_category()));
}

// Two network namespaces of the test's own joined by a veth pair with fixed
// link addresses (no neighbour discovery to lose datagrams to): the calling
// thread in the near one (192.0.2.1 on veth0), sockets of the far one
// (192.0.2.2 on veth1) made on request. Back to the original namespace and
// everything removed on leaving. setup runs in the near namespace first.
class VethNamespaces {
 public:
  explicit VethNamespaces(const std::string& setup = "")
      : near_("kvrconn-" + std::to_string(getpid()) + "-n"), far_("kvrconn-" + std::to_string(getpid()) + "-f") {
    original_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    kvr::testing::shellOutput(
        "ip netns add " + near_ + " && ip netns add " + far_ + " && ip -n " + near_ +
        " link add veth0 address 02:00:00:00:00:01 type veth peer name veth1 address 02:00:00:00:00:02 netns " + far_ +
        " && ip -n " + near_ + " addr add 192.0.2.1/24 dev veth0 && ip -n " + far_ + " addr add 192.0.2.2/24 dev veth1" +
        " && ip -n " + near_ + " neigh replace 192.0.2.2 lladdr 02:00:00:00:00:02 dev veth0 nud permanent" + " && ip -n " +
        far_ + " neigh replace 192.0.2.1 lladdr 02:00:00:00:00:01 dev veth1 nud permanent" + " && ip -n " + near_ +
        " link set veth0 up && ip -n " + far_ + " link set veth1 up" + (setup.empty() ? "" : " && ip netns exec " + near_ + " " + setup));
    // The kernel brings a device's queue up after its carrier, later and
    // apart from "link set up" (seconds later on a loaded machine); until
    // then what is sent is dropped. Both ends wait for it.
    kvr::testing::shellOutput("for i in $(seq 200); do ip -n " + near_ + " link show veth0 | grep -v 'qdisc noop' | grep -q 'state UP' && ip -n " +
                              far_ + " link show veth1 | grep -v 'qdisc noop' | grep -q 'state UP' && break; sleep 0.05; done");
    near = ::open(("/var/run/netns/" + near_).c_str(), O_RDONLY | O_CLOEXEC);
    far = ::open(("/var/run/netns/" + far_).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = near >= 0 && far >= 0 && setns(near, CLONE_NEWNET) == 0;
  }
  ~VethNamespaces() {
    if (entered_) setns(original_, CLONE_NEWNET);
    for (int fd : {original_, near, far})
      if (fd >= 0) ::close(fd);
    kvr::testing::shellOutput("ip netns del " + near_ + " 2>/dev/null; ip netns del " + far_ + " 2>/dev/null");
  }
  bool entered() const { return entered_; }
  // A UDP socket bound to 192.0.2.2 in the far namespace, with a large
  // receive buffer; its port in port.
  int farSocket(std::uint16_t& port) {
    setns(far, CLONE_NEWNET);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    setns(near, CLONE_NEWNET);
    const int size = 64 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.2", &address.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
  }
  int near = -1;
  int far = -1;

 private:
  std::string near_;
  std::string far_;
  int original_ = -1;
  bool entered_ = false;
};

// The datagrams that leave the near end of the veth pair to a port, in the
// order they leave its queue, seen by a packet socket. The receiving socket
// cannot tell that order on a busy machine: a slow queue releases packets on
// whichever processor its timer fires, the device delivers each on that
// processor's backlog, and two backlogs overtake each other (or one
// overflows and drops a thousand datagrams at once) after the flow sent them
// in order.
struct LeavingDatagrams {
  // The header the kernel puts in front of each packet (virtio's, in this
  // machine's byte order); type 5 is a segmented UDP datagram.
  struct Offload {
    std::uint8_t flags;
    std::uint8_t type;
    std::uint16_t headerLength;
    std::uint16_t segment;
    std::uint16_t checksumStart;
    std::uint16_t checksumOffset;
  };
  static constexpr std::uint8_t kSegmentedUdp = 5;
  // Only taps of every protocol see what a device sends.
  int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  explicit LeavingDatagrams(std::uint16_t port) : port(port) {
    const int size = 128 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // A segmented send leaves the device as one packet: the header in
    // front of it tells the size of its datagrams.
    const int on = 1;
    setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &on, sizeof on);
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = static_cast<int>(if_nametoindex("veth0"));
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~LeavingDatagrams() { ::close(fd); }
  // The payload of the next UDP datagram to port that left; empty when none
  // came within 10 s.
  std::vector<std::uint8_t> next() {
    std::vector<std::uint8_t> packet(sizeof(Offload) + 65536);
    while (queued.empty()) {
      sockaddr_ll from{};
      socklen_t length = sizeof from;
      const auto got = recvfrom(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (got < 0) return {};
      Offload vnet;
      std::memcpy(&vnet, packet.data(), sizeof vnet);
      constexpr std::size_t kEthernet = 14;
      if (from.sll_pkttype != PACKET_OUTGOING || from.sll_protocol != htons(ETH_P_IP) ||
          static_cast<std::size_t>(got) < sizeof vnet + kEthernet + 28)
        continue;
      const std::uint8_t* ip = packet.data() + sizeof vnet + kEthernet;
      const std::size_t size = static_cast<std::size_t>(got) - sizeof vnet - kEthernet;
      if (ip[9] != IPPROTO_UDP) continue;
      const std::size_t header = (ip[0] & 0x0f) * 4u;
      if (size < header + 8 || ((ip[header + 2] << 8) | ip[header + 3]) != port) continue;
      const std::size_t segment = vnet.type == kSegmentedUdp ? vnet.segment : size;
      for (std::size_t at = header + 8; at < size; at += segment)
        queued.emplace_back(ip + at, ip + std::min(size, at + segment));
      if (header + 8 == size) queued.emplace_back();
    }
    auto datagram = std::move(queued.front());
    queued.pop_front();
    return datagram;
  }
  std::uint16_t port;
  std::deque<std::vector<std::uint8_t>> queued;
};

// More datagrams than the socket's buffer holds, alone or in batches: those
// that find it full wait in the connection and go out once it has room
// again, in order, and nothing is reported. A flow that stopped watching for
// room would keep them forever. What waits for the sending thread is bounded:
// on a loaded machine that thread can fall so far behind the batches handed
// over that some are refused, each with ENOBUFS; those alone may be missing.
TEST_F(ConnectionTest, DatagramsThatFindTheBufferFullGoOutOnceItDrains) {
  VethNamespaces slow("tc qdisc add dev veth0 root tbf rate 200mbit burst 64kb limit 64mb");
  ASSERT_TRUE(slow.entered());
  std::uint16_t port = 0;
  const int peer = slow.farSocket(port);
  LeavingDatagrams leaving(port);
  auto connection = make(port, TransportProtocol::udp, "192.0.2.2", "veth0");
  recorder->attach(*connection, queue);
  connection->start(queue);
  ASSERT_TRUE(recorder->waitFor(ConnectionState::ready));
  // The reports outlive the test's frame: after a failure, batches may
  // still wait for the sending thread when the flow is cancelled, and each
  // of their datagrams is reported then.
  struct Reports {
    std::mutex lock;
    std::vector<std::error_code> list;
  };
  auto reports = std::make_shared<Reports>();
  auto onError = [reports](std::error_code error) {
    std::lock_guard guard(reports->lock);
    reports->list.push_back(error);
  };
  // The socket's buffer takes about 3,500 of these; 2,000 more wait. Sent
  // one at a time, in batches of 50, and handed over in batches of 3 and 50
  // by turns with single sends and batches of 20 sent now between them (the
  // small batches, the batches sent now and the single sends leave on this
  // thread when nothing waits ahead).
  constexpr int kBurst = 5500;
  auto isRefusal = [](std::error_code error) { return error == std::errc::no_buffer_space; };
  // Refused so far (ENOBUFS), once every report has been made.
  auto refusals = [&] {
    std::promise<void> reportsMade;
    queue->async([&] { reportsMade.set_value(); });
    reportsMade.get_future().wait();
    std::lock_guard guard(reports->lock);
    return static_cast<int>(std::count_if(reports->list.begin(), reports->list.end(), isRefusal));
  };
  for (int round = 0; round < 6; ++round) {
    const int refusedBefore = refusals();
    std::vector<std::vector<std::uint8_t>> datagrams;
    for (int i = 0; i < kBurst; ++i) {
      datagrams.emplace_back(1400, 0x42);
      std::memcpy(datagrams.back().data(), &i, sizeof i);
    }
    if (round % 3 == 0) {
      for (const auto& datagram : datagrams) connection->sendDatagram(datagram, onError);
    } else if (round % 3 == 1) {
      for (int i = 0; i < kBurst; i += 50) {
        std::vector<std::span<const std::uint8_t>> batch(datagrams.begin() + i, datagrams.begin() + std::min(i + 50, kBurst));
        connection->sendDatagrams(batch, onError);
      }
    } else {
      for (int i = 0, turn = 0; i < kBurst; ++turn) {
        if (turn % 4 == 2) {  // a single send never overtakes a batch
          connection->sendDatagram(datagrams[i++], onError);
          continue;
        }
        DatagramBatch batch;
        const int size = turn % 4 == 0 ? 3 : turn % 4 == 1 ? 50 : 20;
        for (const int end = std::min(i + size, kBurst); i < end; ++i) batch.add(datagrams[i]);
        if (turn % 4 == 3) {  // nor does a batch sent now
          connection->sendDatagramBatchNow(std::move(batch), onError);
          continue;
        }
        connection->sendDatagramBatch(std::move(batch), onError);
        // As a tunnel hands them over: not all at once, which would exceed
        // what may wait for the sending thread.
        if (turn % 4 == 1) std::this_thread::sleep_for(200us);
      }
    }
    // Only batches handed to the sending thread can be refused; the rest
    // went out whole and in order.
    const int refused = refusals() - refusedBefore;
    if (round % 3 != 2) {
      EXPECT_EQ(refused, 0) << "round " << round;
    }
    int got = 0;
    std::string stopped;
    for (int last = -1; got < kBurst - refused; ++got) {
      const auto buffer = leaving.next();
      if (buffer.size() != 1400) {
        stopped = buffer.empty() ? std::string("none left") : std::to_string(buffer.size()) + " bytes";
        break;
      }
      int index;
      std::memcpy(&index, buffer.data(), sizeof index);
      if (index <= last || index >= kBurst || (refused == 0 && index != got)) {
        stopped = "datagram " + std::to_string(index) + " after " + std::to_string(last);
        break;
      }
      last = index;
    }
    EXPECT_EQ(got, kBurst - refused) << "round " << round << " (" << refused << " refused), " << stopped;
  }
  connection->cancel();
  std::promise<void> drained;
  queue->async([&] { drained.set_value(); });
  drained.get_future().wait();
  std::lock_guard guard(reports->lock);
  ::close(peer);
  // Nothing but refusals is reported.
  std::map<std::string, int> others;
  for (const auto& error : reports->list)
    if (!isRefusal(error)) ++others[error.message()];
  std::string listed;
  for (const auto& [message, count] : others) listed += message + " x" + std::to_string(count) + "; ";
  EXPECT_TRUE(others.empty()) << listed;
}

// A sequence of datagrams with runs for segmentation: ESP-like datagrams
// (a sequence number after a non-zero SPI) in runs of one size with a
// shorter one ending some, IKE with the non-ESP marker amid a run, a NAT
// keepalive, sizes that change, an empty datagram and one larger than the
// link's MTU (which leaves fragmented, never segmented).
std::vector<std::vector<std::uint8_t>> mixedDatagrams() {
  std::vector<std::vector<std::uint8_t>> out;
  std::uint32_t sequence = 0;
  auto esp = [&](std::size_t size) {
    std::vector<std::uint8_t> datagram(size, static_cast<std::uint8_t>(sequence));
    const std::uint32_t spi = htonl(0xc0ffee01), number = htonl(++sequence);
    std::memcpy(datagram.data(), &spi, 4);
    std::memcpy(datagram.data() + 4, &number, 4);
    out.push_back(std::move(datagram));
  };
  for (int i = 0; i < 100; ++i) esp(1400);  // more than one segmented send holds
  esp(600);                                  // ends the run
  for (int i = 0; i < 10; ++i) esp(1200);
  std::vector<std::uint8_t> ike(1200, 0x2e);
  std::memset(ike.data(), 0, 4);  // the non-ESP marker
  ike[4] = 0x11;
  out.push_back(ike);
  for (int i = 0; i < 10; ++i) esp(1200);
  out.push_back({0xff});  // NAT keepalive
  out.push_back({});
  for (int i = 0; i < 5; ++i) esp(3000);  // larger than the MTU
  for (std::size_t size : {80u, 80u, 1472u, 1472u, 1472u, 9u, 1000u, 1000u}) esp(size);
  for (int i = 0; i < 64; ++i) esp(100);  // a full run of small ones
  esp(100);
  return out;
}

// Sends the datagrams from fd with the system's segmentation, in runs of
// equal size (the last may be shorter), as a segmenting peer would.
void sendSegmented(int fd, std::uint16_t port, const std::vector<std::vector<std::uint8_t>>& datagrams) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
  to.sin_port = htons(port);
  for (std::size_t at = 0; at < datagrams.size();) {
    std::size_t run = 1;
    const std::size_t size = datagrams[at].size();
    while (size > 0 && size <= 1200 && at + run < datagrams.size() && run < 64 && datagrams[at + run].size() <= size &&
           datagrams[at + run].size() > 0 && (run + 1) * size <= 65000) {
      if (datagrams[at + run++].size() < size) break;
    }
    std::vector<iovec> parts;
    for (std::size_t i = 0; i < run; ++i)
      parts.push_back({const_cast<std::uint8_t*>(datagrams[at + i].data()), datagrams[at + i].size()});
    msghdr message{};
    message.msg_name = &to;
    message.msg_namelen = sizeof to;
    message.msg_iov = parts.data();
    message.msg_iovlen = parts.size();
    union {
      cmsghdr header;
      char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
    } control{};
    if (run > 1) {
      message.msg_control = control.bytes;
      message.msg_controllen = sizeof control.bytes;
      cmsghdr* cmsg = CMSG_FIRSTHDR(&message);
      cmsg->cmsg_level = SOL_UDP;
      cmsg->cmsg_type = UDP_SEGMENT;
      cmsg->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto segment = static_cast<std::uint16_t>(size);
      std::memcpy(CMSG_DATA(cmsg), &segment, sizeof segment);
    }
    EXPECT_GE(sendmsg(fd, &message, 0), 0) << std::strerror(errno);
    at += run;
  }
}

// The process's own UDP socket bound to port (the flow's, found among the
// process's descriptors), or -1.
int socketOfPort(std::uint16_t port) {
  for (int fd = 0; fd < 1024; ++fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    int type = 0;
    socklen_t typeLength = sizeof type;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET &&
        ntohs(address.sin_port) == port && getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0 && type == SOCK_DGRAM)
      return fd;
  }
  return -1;
}

// Over a veth pair, with each offload on or off, where the kernel refuses
// segmented sends on the socket (it does so for a socket that sends without
// UDP checksums, as for an IPsec route, or a device without checksum
// offload on older kernels): the same datagrams arrive in the same order both ways, sent
// directly and from the sending thread, received one at a time and in
// batches. The counters show which offload carried them.
#if !defined(__SANITIZE_ADDRESS__)
#if defined(__has_feature)
#if !__has_feature(address_sanitizer)
#define KVR_GLIBC_HEAP 1
#endif
#else
#define KVR_GLIBC_HEAP 1
#endif
#endif

// The sending thread frees every batch handed to it, made on another thread
// and sized by the batch; glibc's per-thread cache keeps seven blocks of each
// small size for as long as the thread lives. Once sends stop, the heap's
// bytes in use come back down to where they were.
TEST_F(ConnectionTest, WhatTheSendingThreadFreedGoesBackOnceItIsIdle) {
#ifndef KVR_GLIBC_HEAP
  GTEST_SKIP() << "the sanitizer's allocator keeps no per-thread cache";
#else
  LoopbackPeer peer(SOCK_DGRAM);
  auto connection = readyUdp(peer);
  const std::vector<std::uint8_t> datagram(100, 0x42);
  auto errors = std::make_shared<std::atomic<int>>(0);
  auto onError = [errors](std::error_code) { ++*errors; };
  const auto before = static_cast<long long>(mallinfo2().uordblks);
  // Batches of 9 to 64 datagrams (past the ones sent on the caller's
  // thread), seven of each length, each handed over once the one before
  // has left.
  for (int round = 0; round < 7; ++round) {
    for (std::size_t count = 9; count <= 64; ++count) {
      // What the batch's keeper holds is as long as the batch, like the
      // packets' table a tunnel's batch keeps until it has left.
      struct Keeper {
        std::vector<std::uint8_t> table;
        std::promise<void> sent;
        ~Keeper() { sent.set_value(); }
      };
      auto keeper = std::make_shared<Keeper>();
      keeper->table.resize(16 * count);
      auto left = keeper->sent.get_future();
      DatagramBatch batch;
      for (std::size_t i = 0; i < count; ++i) batch.add(datagram);
      batch.keeper = std::move(keeper);
      connection->sendDatagramBatch(std::move(batch), onError);
      ASSERT_EQ(left.wait_for(10s), std::future_status::ready);
    }
  }
  EXPECT_EQ(errors->load(), 0);
  long long held = 0;
  for (int wait = 0; wait < 100; ++wait) {
    held = static_cast<long long>(mallinfo2().uordblks) - before;
    if (held < 48 * 1024) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LT(held, 48 * 1024);
  connection->cancel();
  ASSERT_TRUE(recorder->waitFor(ConnectionState::cancelled));
#endif
}

TEST_F(ConnectionTest, OffloadsOnOrOffDeliverTheSameDatagramsInOrder) {
  struct Case {
    const char* name;
    DatagramOffloads offloads;
    std::function<void(std::uint16_t localPort)> afterReady;
    bool segmented;  // sends went out segmented
  };
  const Case cases[] = {
      {"both offloads", {true, true}, nullptr, true},
      {"no offloads", {false, false}, nullptr, false},
      {"segmentation only", {true, false}, nullptr, true},
      {"coalescing only", {false, true}, nullptr, false},
      {"segmentation refused",
       {true, true},
       [](std::uint16_t localPort) {
         const int fd = socketOfPort(localPort);
         ASSERT_GE(fd, 0);
         const int on = 1;
         ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
       },
       false},
  };
  const auto datagrams = mixedDatagrams();
  std::vector<std::span<const std::uint8_t>> views(datagrams.begin(), datagrams.end());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VethNamespaces link;
    ASSERT_TRUE(link.entered());
    std::uint16_t port = 0;
    const int peer = link.farSocket(port);
    ConnectionParameters parameters;
    parameters.requiredInterface = NetworkInterface{"veth0", 2, InterfaceType::wiredEthernet};
    parameters.offloads = c.offloads;
    auto connection = factory->makeConnection(Endpoint{"192.0.2.2", port}, parameters);
    auto caseRecorder = std::make_shared<Recorder>();
    caseRecorder->attach(*connection, queue);
    auto before = datagramCounters(*connection);
    ASSERT_TRUE(before);
    EXPECT_FALSE(before->receiveBuffers);
    connection->start(queue);
    ASSERT_TRUE(caseRecorder->waitFor(ConnectionState::ready));
    if (c.afterReady) c.afterReady(connection->localEndpoint()->port);
    auto errors = std::make_shared<std::atomic<int>>(0);
    auto onError = [errors](std::error_code) { ++*errors; };

    // Out: once directly, once as a batch sent now (gone from the caller
    // when the call returns, with nothing waiting ahead of it), once handed
    // to the sending thread, and once more as a batch that borrows every
    // other datagram from memory its keeper holds (gone from here before
    // the send).
    connection->sendDatagrams(views, onError);
    {
      DatagramBatch now;
      for (const auto& datagram : datagrams) now.add(datagram);
      connection->sendDatagramBatchNow(std::move(now), onError);
      EXPECT_EQ(datagramCounters(*connection)->datagramsSent, 2 * datagrams.size()) << "sent on this thread";
    }
    DatagramBatch batch;
    for (const auto& datagram : datagrams) batch.add(datagram);
    connection->sendDatagramBatch(std::move(batch), onError);
    {
      auto lent = std::make_shared<std::vector<std::vector<std::uint8_t>>>(datagrams);
      DatagramBatch mixed;
      mixed.keeper = lent;
      for (std::size_t i = 0; i < lent->size(); ++i) {
        if (i % 2) {
          mixed.borrow((*lent)[i]);
        } else {
          mixed.add((*lent)[i]);
        }
      }
      lent.reset();
      connection->sendDatagramBatch(std::move(mixed), onError);
    }
    std::vector<std::uint8_t> buffer(65536);
    for (int round = 0; round < 4; ++round) {
      for (std::size_t i = 0; i < datagrams.size(); ++i) {
        const auto length = recv(peer, buffer.data(), buffer.size(), 0);
        ASSERT_EQ(length, static_cast<ssize_t>(datagrams[i].size())) << "round " << round << ", datagram " << i;
        ASSERT_TRUE(std::equal(datagrams[i].begin(), datagrams[i].end(), buffer.begin())) << "round " << round << ", datagram " << i;
      }
    }
    // The sending thread counts a send once its call has returned, which
    // may be after the peer has read what it sent.
    for (int i = 0; i < 100 && datagramCounters(*connection)->datagramsSent < 4 * datagrams.size(); ++i)
      std::this_thread::sleep_for(50ms);
    auto counters = datagramCounters(*connection);
    EXPECT_EQ(counters->segmentation, c.segmented);
    EXPECT_EQ(counters->segmentedSends > 0, c.segmented) << counters->segmentedSends;
    EXPECT_EQ(counters->datagramsSent, 4 * datagrams.size());
    EXPECT_LT(counters->sendCalls, c.segmented ? 4 * datagrams.size() / 8 : 4 * datagrams.size() / 16);

    // In: the peer segments its sends; the flow takes three alone, then the
    // rest in batches.
    sendSegmented(peer, connection->localEndpoint()->port, datagrams);
    std::vector<std::vector<std::uint8_t>> received;
    for (int i = 0; i < 3; ++i) {
      auto one = receiveOne(*connection, true);
      ASSERT_TRUE(one.content);
      received.push_back(*one.content);
    }
    while (received.size() < datagrams.size()) {
      auto more = receiveBatch(*connection, 32);
      ASSERT_FALSE(more.error);
      ASSERT_FALSE(more.datagrams.empty());
      ASSERT_LE(more.datagrams.size(), 32u);
      for (auto& datagram : more.datagrams) received.push_back(std::move(datagram));
    }
    ASSERT_EQ(received.size(), datagrams.size());
    for (std::size_t i = 0; i < datagrams.size(); ++i) EXPECT_EQ(received[i], datagrams[i]) << "datagram " << i;
    counters = datagramCounters(*connection);
    EXPECT_EQ(counters->coalescing, c.offloads.coalescing);
    EXPECT_EQ(counters->coalescedReceives > 0, c.offloads.coalescing) << counters->coalescedReceives;
    EXPECT_EQ(counters->datagramsReceived, datagrams.size());
    EXPECT_TRUE(counters->receiveBuffers);

    // Once more, lent where they lie: the same datagrams in order, none
    // read over while it was out, though the next receive was asked.
    sendSegmented(peer, connection->localEndpoint()->port, datagrams);
    const auto lent = receiveLent(*connection, datagrams.size(), 5);
    EXPECT_FALSE(lent.error);
    EXPECT_EQ(lent.clobbered, 0u);
    EXPECT_LE(lent.largestBatch, 5u);
    ASSERT_EQ(lent.datagrams.size(), datagrams.size());
    for (std::size_t i = 0; i < datagrams.size(); ++i) EXPECT_EQ(lent.datagrams[i], datagrams[i]) << "lent datagram " << i;
    EXPECT_EQ(datagramCounters(*connection)->datagramsReceived, 2 * datagrams.size());
    // A second without datagrams gives the receive buffers back.
    for (int i = 0; i < 60 && datagramCounters(*connection)->receiveBuffers; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(datagramCounters(*connection)->receiveBuffers);
    EXPECT_EQ(errors->load(), 0);
    connection->cancel();
    ::close(peer);
  }
}

// A queue that refuses one task when told to (as an allocation failure
// would), for the threads that post to it.
class RefusingQueue final : public SerialQueue {
 public:
  std::atomic<bool> refuseNext{false};
  void async(Task task) override {
    if (refuseNext.exchange(false)) throw std::bad_alloc();
    inner_.async(std::move(task));
  }
  std::shared_ptr<WorkItem> asyncAfter(Duration delay, Task task) override { return inner_.asyncAfter(delay, std::move(task)); }
  bool isCurrent() const override { return inner_.isCurrent(); }
  Clock::time_point now() const override { return inner_.now(); }
  const std::string& label() const override { return inner_.label(); }

 private:
  ThreadQueue inner_{"test.refusing"};
};

TEST_F(ConnectionTest, AFailureOnTheReactorThreadCostsOnlyThatEvent) {
  LoopbackPeer peer(SOCK_DGRAM);
  auto refusing = std::make_shared<RefusingQueue>();
  auto connection = make(peer.port, TransportProtocol::udp);
  recorder->attach(*connection, refusing);
  connection->start(refusing);
  ASSERT_TRUE(recorder->waitFor(ConnectionState::ready));
  auto local = connection->localEndpoint();
  ASSERT_TRUE(local);
  // A receive waits; the datagram that completes it arrives on the reactor
  // thread, whose post of the completion throws.
  connection->receiveMessage([](std::optional<std::vector<std::uint8_t>>, bool, std::error_code) {});
  refusing->refuseNext = true;
  const std::vector<std::uint8_t> datagram{1, 2, 3};
  peer.sendTo(local->port, datagram);
  for (int i = 0; i < 200 && refusing->refuseNext; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(refusing->refuseNext) << "the refusal was never reached";
  // The reactor lives on: another flow still receives.
  auto other = make(peer.port, TransportProtocol::udp);
  auto otherRecorder = std::make_shared<Recorder>();
  otherRecorder->attach(*other, queue);
  other->start(queue);
  ASSERT_TRUE(otherRecorder->waitFor(ConnectionState::ready));
  auto otherLocal = other->localEndpoint();
  ASSERT_TRUE(otherLocal);
  peer.sendTo(otherLocal->port, datagram);
  auto received = receiveOne(*other, true);
  EXPECT_EQ(received.content, datagram);
  connection->cancel();
  other->cancel();
}

TEST(SharedDescriptor, ClosesOnlyWhenTheLastOwnerLetsGo) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  auto owner = std::make_shared<SharedDescriptor>(fd);
  auto inFlight = owner;
  owner.reset();
  EXPECT_NE(fcntl(fd, F_GETFD), -1);
  inFlight.reset();
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

// Senders on other threads (queued sends and direct datagram sends) race the
// queue's cancel; afterwards the freed descriptor number is reused by a new
// socket, which must never receive a single datagram of the cancelled flow.
TEST_F(ConnectionTest, SendersRacingCancelNeverWriteIntoAReusedDescriptor) {
  LoopbackPeer target(SOCK_DGRAM);
  for (int round = 0; round < 20; ++round) {
    auto connection = make(target.port, TransportProtocol::udp);
    auto roundRecorder = std::make_shared<Recorder>();
    roundRecorder->attach(*connection, queue);
    connection->start(queue);
    ASSERT_TRUE(roundRecorder->waitFor(ConnectionState::ready));
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t)
      senders.emplace_back([&, t] {
        const auto stray = bytes("stray");
        while (!stop.load()) {
          if (t == 0)
            connection->send(stray, MessageContext::defaultMessage, true, nullptr);
          else
            connection->sendDatagram(stray, nullptr);
        }
      });
    std::this_thread::sleep_for(2ms);
    std::promise<void> cancelled;
    queue->async([&] {
      connection->cancel();
      cancelled.set_value();
    });
    cancelled.get_future().wait();
    // New sockets now take the lowest free descriptor numbers.
    std::vector<std::unique_ptr<LoopbackPeer>> reused;
    for (int i = 0; i < 4; ++i) reused.push_back(std::make_unique<LoopbackPeer>(SOCK_DGRAM));
    std::this_thread::sleep_for(1ms);
    stop = true;
    for (auto& sender : senders) sender.join();
    for (auto& peer : reused) {
      char buffer[16];
      EXPECT_EQ(::recv(peer->fd, buffer, sizeof buffer, MSG_DONTWAIT), -1) << "a stray datagram reached a reused descriptor";
    }
  }
}

TEST(FakeConnection, DrivesStatesDataAndSendsOnTheQueue) {
  auto queue = std::make_shared<ManualQueue>();
  FakeConnectionFactory factory;
  auto connection = factory.makeConnection(Endpoint{"192.0.2.1", 4500}, ConnectionParameters{});
  auto fake = factory.last(4500);
  ASSERT_EQ(fake.get(), connection.get());
  std::vector<ConnectionState> states;
  connection->setStateUpdateHandler([&](ConnectionState state, std::error_code) { states.push_back(state); });
  connection->start(queue);
  fake->setState(ConnectionState::ready);
  EXPECT_TRUE(states.empty());  // only once the queue runs
  queue->drain();
  EXPECT_EQ(states, std::vector<ConnectionState>{ConnectionState::ready});

  std::vector<std::uint8_t> got;
  connection->receiveMessage([&](std::optional<std::vector<std::uint8_t>> content, bool, std::error_code) {
    if (content) got.assign(content->begin(), content->end());
  });
  EXPECT_TRUE(fake->receiving());
  fake->deliver(bytes("in"));
  queue->drain();
  EXPECT_EQ(got, bytes("in"));

  std::error_code sendError;
  fake->setSendError(std::error_code(ENETDOWN, std::system_category()));
  connection->send(bytes("out"), MessageContext::defaultMessage, true, [&](std::error_code error) { sendError = error; });
  queue->drain();
  EXPECT_EQ(sendError.value(), ENETDOWN);
  ASSERT_EQ(fake->sent().size(), 1u);
  EXPECT_EQ(fake->sent()[0].content, bytes("out"));
  connection->cancel();
  queue->drain();
  EXPECT_EQ(states.back(), ConnectionState::cancelled);
}

}  // namespace
