// Refusals of the engine's start checks and its methods' input checks.
// None of these reaches the network: every refused call must leave the
// process without a running engine, and a second engine must not disturb
// the first.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <sstream>

#include <string>
#include <vector>

#include "extension/engine/ike_engine.h"

namespace kvr {
namespace {

void setAllBlocks(KVRIKEEngine& engine) {
  engine.sendDatagram = [](std::span<const std::uint8_t>, std::uint16_t) {};
  engine.receivePacket = [](std::vector<std::uint8_t>) {};
  engine.configured = [](std::string, std::vector<std::string>) {};
  engine.failed = [](EngineFailure) {};
}

struct StartCase {
  const char* name;
  std::string server = "1.vpn.kelvora.example";
  std::string address = "198.51.100.1";
  std::string local = "198.51.100.2";
  std::string username = "user";
  std::string password = "secret";
  int unsetBlock = -1;  // 0..3: which block stays unset
};

std::string repeat(std::string_view unit, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += unit;
  }
  return out;
}

std::vector<StartCase> refusedStarts() {
  std::vector<StartCase> cases;
  auto add = [&](const char* name, auto&& mutate) {
    StartCase c{name};
    mutate(c);
    cases.push_back(c);
  };
  add("no sendDatagram", [](StartCase& c) { c.unsetBlock = 0; });
  add("no receivePacket", [](StartCase& c) { c.unsetBlock = 1; });
  add("no configured", [](StartCase& c) { c.unsetBlock = 2; });
  add("no failed", [](StartCase& c) { c.unsetBlock = 3; });
  add("gateway is a host name", [](StartCase& c) { c.address = "1.vpn.kelvora.example"; });
  add("gateway is IPv6", [](StartCase& c) { c.address = "2001:db8::1"; });
  add("gateway with port", [](StartCase& c) { c.address = "198.51.100.1:500"; });
  add("gateway short form", [](StartCase& c) { c.address = "198.51.100"; });
  add("gateway empty", [](StartCase& c) { c.address = ""; });
  add("gateway with NUL", [](StartCase& c) { c.address = std::string("198.51.100.1\0x", 14); });
  add("local empty", [](StartCase& c) { c.local = ""; });
  add("local with space", [](StartCase& c) { c.local = " 198.51.100.2"; });
  add("user name empty", [](StartCase& c) { c.username = ""; });
  add("password empty", [](StartCase& c) { c.password = ""; });
  add("user name 257 units", [](StartCase& c) { c.username = repeat("a", 257); });
  add("password 257 units", [](StartCase& c) { c.password = repeat("a", 257); });
  // 129 characters outside the BMP are 258 UTF-16 units.
  add("password 129 astral characters", [](StartCase& c) { c.password = repeat("\xF0\x9F\x98\x80", 129); });
  add("user name 255 + one astral", [](StartCase& c) { c.username = repeat("a", 255) + "\xF0\x9F\x98\x80"; });
  add("password malformed UTF-8", [](StartCase& c) { c.password = "pass\xC3"; });
  add("user name overlong UTF-8", [](StartCase& c) { c.username = "\xC0\xAF"; });
  add("user name surrogate", [](StartCase& c) { c.username = "\xED\xA0\x80"; });
  add("user name with NUL", [](StartCase& c) { c.username = std::string("us\0er", 5); });
  add("server empty", [](StartCase& c) { c.server = ""; });
  return cases;
}

int openDescriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) {
      ++count;
    }
    closedir(dir);
  }
  return count;
}

class StartChecks : public testing::TestWithParam<StartCase> {};

TEST_P(StartChecks, RefusedWithoutStarting) {
  const StartCase& c = GetParam();
  KVRIKEEngine engine;
  setAllBlocks(engine);
  switch (c.unsetBlock) {
    case 0: engine.sendDatagram = nullptr; break;
    case 1: engine.receivePacket = nullptr; break;
    case 2: engine.configured = nullptr; break;
    case 3: engine.failed = nullptr; break;
    default: break;
  }
  const int descriptors = openDescriptors();
  EXPECT_FALSE(engine.startServer(c.server, c.address, c.local, c.username, c.password));
  EXPECT_EQ(openDescriptors(), descriptors) << "a refused start opened something";
  EXPECT_FALSE(engine.supportsMOBIKE());
  EXPECT_FALSE(engine.migrateToLocalAddress("198.51.100.3"));
}

INSTANTIATE_TEST_SUITE_P(Table, StartChecks, testing::ValuesIn(refusedStarts()),
                         [](const testing::TestParamInfo<StartCase>& info) {
                           std::string name;
                           for (char ch : std::string(info.param.name)) {
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           }
                           return name;
                         });

TEST(StartChecks, LongestCredentialsCountUtf16Units) {
  // 256 units exactly are accepted by the checks; the start itself then runs
  // (and is stopped at once) without any network.
  KVRIKEEngine engine;
  setAllBlocks(engine);
  const std::string user = repeat("\xEA\xB0\x80", 256);               // 256 Hangul syllables, 768 bytes
  const std::string password = repeat("\xF0\x9F\x98\x80", 128);       // 256 units in surrogate pairs
  EXPECT_TRUE(engine.startServer("1.vpn.kelvora.example", "198.51.100.1", "198.51.100.2", user, password));
  engine.stop();
}

// Every start brings the libraries up afresh and every stop takes them
// down, also when the stop follows the start at once (before the library's
// workers have picked up their jobs), and leaves no descriptor behind.
TEST(StartChecks, StartThenStopAtOnceRepeatedly) {
  const int descriptors = openDescriptors();
  for (int round = 0; round < 20; ++round) {
    KVRIKEEngine engine;
    setAllBlocks(engine);
    ASSERT_TRUE(engine.startServer("1.vpn.kelvora.example", "198.51.100.1", "198.51.100.2", "user", "secret"))
        << round;
    engine.stop();
    EXPECT_FALSE(engine.supportsMOBIKE());
  }
  EXPECT_EQ(openDescriptors(), descriptors);
}

// Two starts on two threads at once: the check that no engine runs and the
// claim of the slot are one step, so exactly one wins each round and the
// other is refused without touching the running one.
TEST(StartChecks, RacingStartsOnTwoThreadsLetExactlyOneWin) {
  for (int round = 0; round < 20; ++round) {
    KVRIKEEngine engines[2];
    for (auto& engine : engines) setAllBlocks(engine);
    std::atomic<int> ready{0}, started{0};
    bool accepted[2] = {false, false};
    bool loserQuiet[2] = {true, true};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < 2) {
        }
        accepted[i] = engines[i].startServer("1.vpn.kelvora.example", "198.51.100.1", "198.51.100.2", "user", "secret");
        started.fetch_add(1);
        while (started.load() < 2) {
        }
        if (!accepted[i]) {
          engines[i].stop();  // not the running engine: nothing happens
          loserQuiet[i] = !engines[i].migrateToLocalAddress("198.51.100.3") && !engines[i].supportsMOBIKE();
        }
        started.fetch_add(1);
        while (started.load() < 4) {
        }
        // The winner stops on the thread that started it, as the provider does.
        if (accepted[i]) engines[i].stop();
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_NE(accepted[0], accepted[1]) << "round " << round;
    EXPECT_TRUE(loserQuiet[0] && loserQuiet[1]) << "round " << round;
  }
}

// Asynchronous signals stay with the caller's threads: every thread the
// library started blocks them, while the caller's mask is as before.
TEST(StartChecks, LibraryThreadsBlockAsynchronousSignals) {
  auto blocked = [](const std::string& statusPath) {
    std::ifstream status(statusPath);
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("SigBlk:", 0) == 0) {
        return std::stoull(line.substr(7), nullptr, 16);
      }
    }
    return 0ull;
  };
  auto bit = [](int signal) { return 1ull << (signal - 1); };
  const auto before = blocked("/proc/self/task/" + std::to_string(gettid()) + "/status");
  KVRIKEEngine engine;
  setAllBlocks(engine);
  ASSERT_TRUE(engine.startServer("1.vpn.kelvora.example", "198.51.100.1", "198.51.100.2", "user", "secret"));
  EXPECT_EQ(blocked("/proc/self/task/" + std::to_string(gettid()) + "/status"), before);
  int libraryThreads = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == ".." || name == std::to_string(gettid())) {
        continue;
      }
      const auto mask = blocked("/proc/self/task/" + name + "/status");
      for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD, SIGPIPE}) {
        EXPECT_TRUE(mask & bit(signal)) << "thread " << name << " takes signal " << signal;
      }
      ++libraryThreads;
    }
    closedir(dir);
  }
  EXPECT_GT(libraryThreads, 6);
  engine.stop();
}

TEST(StartChecks, DestroyingTheRunningEngineStopsIt) {
  {
    KVRIKEEngine engine;
    setAllBlocks(engine);
    ASSERT_TRUE(engine.startServer("1.vpn.kelvora.example", "198.51.100.1", "198.51.100.2", "user", "secret"));
  }
  KVRIKEEngine next;
  setAllBlocks(next);
  EXPECT_TRUE(next.startServer("1.vpn.kelvora.example", "198.51.100.1", "198.51.100.2", "user", "secret"));
}

}  // namespace
}  // namespace kvr
