// An engine wired to the test gateway as the packet-tunnel provider wires
// it: its methods run on one serial queue, its datagrams go out on client
// flows, and everything it reports is recorded for waiting on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "extension/engine/ike_engine.h"
#include "platform/dispatch/queue.h"
#include "tests/support/gateway/test_gateway.h"

namespace kvr::testing {

using namespace std::chrono_literals;

// What the engine reported, for waiting on from the test's thread.
struct Events {
  std::mutex lock;
  std::condition_variable changed;
  std::optional<std::string> address;
  std::vector<std::string> dns;
  int configuredCount = 0;
  int failedCount = 0;
  // The reason of the first failure reported.
  std::optional<EngineFailure> firstFailure;
  int movedCount = 0;
  std::vector<std::vector<std::uint8_t>> packets;
  std::vector<std::vector<std::uint8_t>> datagramsSent;
  // What the gateway sent on port 4500, as it arrived.
  std::vector<std::vector<std::uint8_t>> datagramsReceived;
  int espSent = 0;
  int callbacksAfterStop = 0;
  bool stopped = false;
  // Counts, and whether every packet and datagram is kept as well.
  std::uint64_t packetCount = 0;
  std::uint64_t datagramCount = 0;
  bool keepTraffic = true;
  // ESP from the gateway is only kept (in datagramsReceived), not handed
  // to the engine: a test opens it itself.
  bool holdEsp = false;

  template <typename Pred>
  bool waitFor(std::chrono::steady_clock::duration timeout, Pred pred) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, timeout, [&] { return pred(); });
  }
  void note() { changed.notify_all(); }
};

// One engine with its blocks wired to a client transport, driven from one
// serial queue as the packet-tunnel provider drives it.
class EngineUnderTest {
 public:
  EngineUnderTest(const TestGateway& gateway, std::string localAddress)
      : queue_("engine-test"), engine_(std::make_unique<KVRIKEEngine>()) {
    transport_ = std::make_unique<ClientTransport>(gateway, std::move(localAddress), [this](auto datagram, auto port, auto local) {
      {
        std::lock_guard<std::mutex> guard(events.lock);
        if (events.keepTraffic && port == 4500) events.datagramsReceived.push_back(datagram);
        const bool esp = port == 4500 && datagram.size() > 4 &&
                         (datagram[0] | datagram[1] | datagram[2] | datagram[3]) != 0;
        events.note();
        if (esp && events.holdEsp) return;
      }
      queue_.async([this, datagram = std::move(datagram), port, local = std::move(local)] {
        engine_->receiveDatagram(datagram, port, local);
      });
    });
    engine_->sendDatagram = [this](std::span<const std::uint8_t> datagram, std::uint16_t port) {
      {
        std::lock_guard<std::mutex> guard(events.lock);
        if (events.stopped) {
          ++events.callbacksAfterStop;
        }
        ++events.datagramCount;
        if (events.keepTraffic) {
          events.datagramsSent.emplace_back(datagram.begin(), datagram.end());
        }
        const bool marker = datagram.size() >= 4 && datagram[0] == 0 && datagram[1] == 0 && datagram[2] == 0 &&
                            datagram[3] == 0;
        events.espSent += port == 4500 && !marker && datagram.size() > 1;
        events.note();
      }
      transport_->send(datagram, port);
    };
    engine_->receivePacket = [this](std::vector<std::uint8_t> packet) {
      std::lock_guard<std::mutex> guard(events.lock);
      events.callbacksAfterStop += events.stopped;
      ++events.packetCount;
      if (events.keepTraffic) {
        events.packets.push_back(std::move(packet));
      }
      events.note();
    };
    engine_->configured = [this](std::string address, std::vector<std::string> dns) {
      std::lock_guard<std::mutex> guard(events.lock);
      events.callbacksAfterStop += events.stopped;
      events.address = std::move(address);
      events.dns = std::move(dns);
      ++events.configuredCount;
      events.note();
    };
    engine_->failed = [this](EngineFailure failure) {
      std::lock_guard<std::mutex> guard(events.lock);
      events.callbacksAfterStop += events.stopped;
      ++events.failedCount;
      if (!events.firstFailure) events.firstFailure = failure;
      events.note();
    };
    engine_->moved = [this] {
      std::lock_guard<std::mutex> guard(events.lock);
      events.callbacksAfterStop += events.stopped;
      ++events.movedCount;
      events.note();
    };
  }


  template <typename F>
  auto onQueue(F&& f) {
    std::packaged_task<decltype(f())()> task(std::forward<F>(f));
    auto result = task.get_future();
    queue_.async([&task] { task(); });
    return result.get();
  }

  // Stops the engine, closes the flows and lets the queue run dry before
  // the engine goes.
  ~EngineUnderTest() {
    stop();
    transport_.reset();
    onQueue([] {});
  }

  bool start(const TestGateway& gateway, const std::string& user, const std::string& password,
             std::optional<std::string> serverName = std::nullopt) {
    const std::string server = serverName.value_or(gateway.serverName());
    const std::string local = transport_->localAddress();
    return onQueue([&] {
      return engine_->startServer(server, TestGateway::kGatewayAddress, local, user, password);
    });
  }

  void stop() {
    onQueue([this] {
      engine_->stop();
      std::lock_guard<std::mutex> guard(events.lock);
      events.stopped = true;
    });
  }

  // Sends a DNS query through the tunnel; the answer's address, if one came.
  std::optional<std::string> resolve(const std::string& server, std::uint16_t id,
                                     std::chrono::steady_clock::duration timeout = 5s) {
    std::string source;
    {
      std::lock_guard<std::mutex> guard(events.lock);
      source = events.address.value_or("");
    }
    const auto query = testing::packets::dnsQuery(id, "probe.kelvora.example");
    const auto packet = testing::packets::udp4(source, 40000 + id % 1000, server, 53, query);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      onQueue([&] { engine_->writePacket(packet); });
      std::optional<std::string> answer;
      events.waitFor(1s, [&] {
        for (const auto& p : events.packets) {
          if (auto a = testing::packets::dnsAnswer(p, id)) {
            answer = a;
            return true;
          }
        }
        return false;
      });
      if (answer) {
        return answer;
      }
    }
    return std::nullopt;
  }

  KVRIKEEngine& engine() { return *engine_; }
  ClientTransport& transport() { return *transport_; }
  Events events;

 private:
  platform::ThreadQueue queue_;
  std::unique_ptr<KVRIKEEngine> engine_;
  std::unique_ptr<ClientTransport> transport_;
};

}  // namespace kvr::testing
