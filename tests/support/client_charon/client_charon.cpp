/*
 * Runs a charon of its own in the test gateway's client namespace through client_charon.sh: the
 * constructor makes a temporary folder and runs the script's "up" step, and the destructor runs
 * "down" and deletes the folder. crash and swanctl reach the running daemon through the pid file
 * and vici socket in that folder. Every script and tool call goes through run, which spawns
 * without a shell and captures the merged output.
 */
#include "tests/support/client_charon/client_charon.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace kvr::testing {
namespace {

// Spawns argv[0] from PATH with stdout and stderr on one pipe, reads that pipe to EOF before
// reaping, and returns the exit code, or -1 when the pipe or the spawn fails or the child ends by
// a signal; output still gets whatever was read.
int run(const std::vector<std::string>& argv, std::string* output) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) out.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  if (output) *output = out;
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string script() { return std::string(KVR_CLIENT_CHARON_SOURCE_DIR) + "/client_charon.sh"; }

}  // namespace

ClientCharon::ClientCharon(const TestGateway& gateway, std::string caFile) : gateway_(gateway) {
  char templ[] = "/tmp/kvr-client-charon-XXXXXX";
  if (!mkdtemp(templ)) throw std::runtime_error("client charon: no temporary directory");
  dir_ = templ;
  std::string output;
  const std::string hosts = std::string(TestGateway::kGatewayAddress) + " " + gateway.serverName();
  if (run({"bash", script(), "up", dir_, gateway_.clientNamespace(), caFile.empty() ? gateway.caFile() : caFile, hosts},
          &output) != 0) {
    // A failed "up" may leave part of its setup behind, so "down" runs before the folder is
    // removed, and the captured output becomes the exception text.
    run({"bash", script(), "down", dir_, gateway_.clientNamespace()}, nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    throw std::runtime_error("client charon: " + output);
  }
}

ClientCharon::~ClientCharon() {
  run({"bash", script(), "down", dir_, gateway_.clientNamespace()}, nullptr);
  if (!std::getenv("KVR_KEEP_GATEWAY")) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

void ClientCharon::crash() const {
  std::ifstream file(dir_ + "/run/charon.pid");
  pid_t pid = 0;
  // A missing or unreadable pid file leaves pid at 0, and then nothing is signalled.
  if (file >> pid && pid > 0) ::kill(pid, SIGKILL);
}

std::string ClientCharon::swanctl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"swanctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--uri");
  argv.push_back(viciUri());
  std::string output;
  run(argv, &output);
  return output;
}

}  // namespace kvr::testing
