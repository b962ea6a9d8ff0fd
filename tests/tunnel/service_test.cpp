// The extension's service over its socket: who may talk to it, what it
// answers, and a start that fails its checks.
#include "extension/service/service.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <kelvora/build_settings.h>

using namespace kvr;

namespace {

// Runs a real service on a socket in a temporary folder for each test and talks to it through a
// client. The tests check three things: the modes of the socket and its folder, and that a process
// running as another user gets no answer; that a status request is answered and an unknown
// operation is refused; and that a tunnel start whose checks fail is accepted, then settles as
// disconnected with an error code. SetUp needs root and skips otherwise. It listens before the
// server thread starts, and TearDown stops the server before joining that thread and removing the
// folder.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the service serves root only";
    folder = std::filesystem::temp_directory_path() / ("kvr-service-" + std::to_string(getpid()));
    service::ServiceOptions options;
    options.socketPath = (folder / "network.sock").string();
    path = options.socketPath;
    server = std::make_unique<service::Service>(options);
    // Listening before the thread starts means the socket already exists when each test body
    // connects.
    ASSERT_TRUE(server->listen());
    thread = std::thread([this] { server->run(); });
  }
  void TearDown() override {
    // A skipped SetUp leaves server null, so there is nothing to stop or join.
    if (!server) return;
    // Stopping first lets run() return; joining before that would block forever.
    server->stop();
    thread.join();
    server.reset();
    std::filesystem::remove_all(folder);
  }
  std::filesystem::path folder;
  std::string path;
  std::unique_ptr<service::Service> server;
  std::thread thread;
};

TEST_F(ServiceTest, SocketIsForRootOnly) {
  struct stat info{};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // Another user is turned away, even when the file's mode would let it in.
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  // The child's exit code is the verdict. 3 means it could not drop privileges, 0 means it was
  // turned away, and 1 means it got an answer. Only 0 passes the parent's check.
  pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    service::ServiceClient client(path);
    // A refused connection counts as being turned away, the same as a call that gets no answer.
    if (!client.connected()) _exit(0);
    _exit(client.call({{"op", "status"}}) ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "an unprivileged peer got an answer";
}

TEST_F(ServiceTest, AnswersStatusAndRefusesUnknownRequests) {
  service::ServiceClient client(path);
  ASSERT_TRUE(client.connected());
  auto status = client.call({{"op", "status"}});
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["status"], "disconnected");
  auto unknown = client.call({{"op", "format"}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)["ok"], false);
}

TEST_F(ServiceTest, StartThatFailsItsChecksEndsDisconnectedWithTheError) {
  // Two provider configurations that both fail their checks, expected to end with error codes 0
  // and 1.
  for (auto [configuration, code] : {std::pair{nlohmann::json{{"schema", "1"}, {"chinaBypass", false}}, 0},
                                     std::pair{nlohmann::json{{"schema", 1}, {"chinaBypass", false}}, 1}}) {
    service::ServiceClient client(path);
    nlohmann::json start = {{"op", "startTunnel"},
                            {"profile",
                             {{"serverAddress", std::string("1.") + KVR_VPN_DOMAIN},
                              {"username", "alice"},
                              {"providerConfiguration", configuration}}},
                            {"options", {{"password", "pass\tword"}}}};
    auto answer = client.call(start);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["ok"], true);
    nlohmann::json status;
    // Polls for up to 200 × 10 ms, about two seconds, for the start to reach disconnected.
    for (int i = 0; i < 200; ++i) {
      status = *client.call({{"op", "status"}});
      if (status["status"] == "disconnected") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(status["status"], "disconnected");
    EXPECT_EQ(status["error"], (nlohmann::json{{"domain", "TunnelError"}, {"code", code}}));
    // A further start on the same connection, even with no profile, is refused with
    // session_exists. The next iteration's fresh client is still expected to start.
    EXPECT_EQ((*client.call({{"op", "startTunnel"}}))["error"], "session_exists");
  }
}

}  // namespace
