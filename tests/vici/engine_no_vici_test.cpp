// The in-process IKE engine links the monolithic libcharon, which carries the
// vici plugin too: the engine loads only its own plugin list, so a process
// that runs it (the network service) opens no vici socket. Checked with a
// live tunnel against the real test gateway.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "platform/trust/trust.h"
#include "tests/engine/engine_client.h"
#include "tests/support/gateway/test_gateway.h"

namespace kvr {
namespace {

using testing::EngineUnderTest;
using testing::TestGateway;

// The Unix sockets of this process: path (or "") and whether it listens.
struct UnixSocket {
  std::string path;
  bool listening = false;
};

std::vector<UnixSocket> ownUnixSockets() {
  std::set<std::string> inodes;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    auto target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<UnixSocket> sockets;
  std::ifstream table("/proc/self/net/unix");
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, refs, protocol, flags, type, state, inode, path;
    fields >> slot >> refs >> protocol >> flags >> type >> state >> inode;
    std::getline(fields >> std::ws, path);
    if (!inodes.count(inode)) continue;
    const unsigned long bits = std::stoul(flags, nullptr, 16);
    sockets.push_back({path, (bits & 0x10000) != 0});  // __SO_ACCEPTCON
  }
  return sockets;
}

TEST(EngineProcess, OpensNoViciSocket) {
  if (auto reason = TestGateway::unavailableReason()) GTEST_SKIP() << *reason;
  TestGateway gateway;
  trust::setAnchorFile(gateway.caFile());
  EngineUnderTest client(gateway, TestGateway::kClientAddress);
  const auto& user = gateway.options().users.front();
  ASSERT_TRUE(client.start(gateway, user.name, user.password));
  ASSERT_TRUE(client.events.waitFor(std::chrono::seconds(60), [&] { return client.events.configuredCount > 0; }));
  for (const auto& socket : ownUnixSockets()) {
    EXPECT_EQ(socket.path.find("vici"), std::string::npos) << socket.path;
    EXPECT_FALSE(socket.listening) << socket.path;
  }
  client.stop();
}

}  // namespace
}  // namespace kvr
