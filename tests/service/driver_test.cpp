// kelvora-network-driver as a program against the service on a socket of
// the test's own: what it shows of a failed start, the one profile it keeps,
// its end when the service goes, and the stop of a session whose driver
// was killed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "extension/identity/application_identity.h"
#include "extension/service/service.h"
#include "extension/service/tunnel_session.h"
#include "tests/codesign/support/test_pki.h"
#include "tests/service/fake_backend.h"

// Declared here so that `posix_spawn` can hand the driver the test's own environment.
extern char** environ;

using namespace std::chrono_literals;

namespace kvr::service {
namespace {

using testing::FakeSessions;

// One run of the driver with pipes on its standard streams.
class Driver {
 public:
  // The argument vector is built from `args` after `program` is put in front as argv[0]. The
  // `char*` pointers point into those strings, so `args` must outlive the spawn call. If a pipe
  // cannot be made, the object is left with pid_ -1 and no descriptors, and every later read sees
  // fd < 0.
  explicit Driver(std::vector<std::string> args, const std::string& program = KVR_DRIVER_PROGRAM) {
    int in[2], out[2], err[2];
    // `O_CLOEXEC` keeps the parent's ends of all three pipes out of the driver. The `dup2` copies
    // onto 0, 1 and 2 do not carry the flag, so only those survive the exec.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // On failure pid_ is set to -1, so the destructor sends no signal.
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends. Without this, the parent would still hold writers on the
    // output and error pipes, so reads would never see end of file after the driver exits, and the
    // driver would never see end of input.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    input_ = in[1];
    output_ = out[0];
    errors_ = err[0];
  }
  // A driver that is still running is killed and reaped, so no zombie stays behind. Then whichever
  // descriptors are still open are closed.
  ~Driver() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {input_, output_, errors_}) {
      if (fd >= 0) close(fd);
    }
  }

  // A short write fails the test, but the `ASSERT` returns only from this helper and not from the
  // test body.
  void write(const std::string& text) { ASSERT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
  // The driver sees end of input once this, its only writer, is closed. EndOfInputStopsTheSession
  // relies on that.
  void closeInput() {
    close(input_);
    input_ = -1;
  }

  // Waits (bounded) until standard output holds the line.
  bool waitForLine(const std::string& line, std::chrono::seconds limit = 20s) {
    // The whole output buffer is split again on every round, so the line is found wherever it
    // landed. It does not need to be the last line.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const auto seen = lines();
      if (std::find(seen.begin(), seen.end(), line) != seen.end()) return true;
      // `readSome` already waits up to 100 ms. The extra 10 ms sleep happens only when nothing
      // arrived, which includes the case where output has reached end of file.
      if (!readSome(output_, out_, 100)) std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The exit code once the driver has ended, waiting (bounded) for it; -1
  // when it did not end in time (it is then killed), -2 when it did not exit.
  int exitCode(std::chrono::seconds limit = 20s) {
    // Both pipes are drained between non-blocking `waitpid` calls. This keeps a driver that writes
    // a lot from blocking on a full pipe and never exiting.
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
      readSome(output_, out_, 10);
      readSome(errors_, err_, 10);
      pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) break;
      if (std::chrono::steady_clock::now() > end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
      }
    }
    // Once the driver has been reaped, the rest of its output is read until `poll` reports nothing
    // ready or `read` hits end of file.
    pid_ = -1;
    while (readSome(output_, out_, 0)) {
    }
    while (readSome(errors_, err_, 0)) {
    }
    // For example, exit(4) gives 4, while death by a signal gives -2.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
  }

  // pid_ is reset so the destructor does not signal a pid that may have been reused.
  void killNow() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // `std::getline` also yields a last line that has no newline, so a partly written line shows up
  // here too.
  std::vector<std::string> lines() const {
    std::vector<std::string> result;
    std::istringstream in(out_);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }
  // The status lines only (the final status answer is JSON).
  std::vector<std::string> statuses() const {
    // Empty lines and lines starting with '{' are dropped. What remains is the sequence of status
    // words such as "connecting" and "disconnected".
    std::vector<std::string> result;
    for (const auto& line : lines()) {
      if (!line.empty() && line.front() != '{') result.push_back(line);
    }
    return result;
  }
  const std::string& errors() const { return err_; }
  pid_t pid() const { return pid_; }

 private:
  // Returns false on timeout, on a poll error, at end of file, or when fd is -1. A `waitMs` of 0
  // only checks, and each call appends at most 4096 bytes.
  static bool readSome(int fd, std::string& into, int waitMs) {
    if (fd < 0) return false;
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, waitMs) <= 0) return false;
    char buffer[4096];
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  // `pid_` is -1 whenever there is no child left to kill or reap; `input_`, `output_` and
  // `errors_` are -1 once closed.
  pid_t pid_ = -1;
  int input_ = -1, output_ = -1, errors_ = -1;
  std::string out_, err_;
};

// Each test gets its own folder under the temp directory, a service on a socket inside it, and one
// shared `FakeSessions` behind both profile kinds.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is named by the test process's pid and removed first, so that state left by an
    // earlier process with the same pid cannot leak in.
    folder = std::filesystem::temp_directory_path() / ("kvr-driver-" + std::to_string(getpid()));
    std::filesystem::remove_all(folder);
    options.socketPath = (folder / "run" / "network.sock").string();
    options.groupId = getgid();
    options.core.stateFolder = folder / "state";
    options.core.version = "1.2.3";
    // Kept short: ExitsWhenTheServiceGoes has a session that does not end on stop, yet still
    // expects the service to go and the driver to exit within 10 s.
    options.stopLimit = 2s;
    // Both kinds share one `FakeSessions`, so `stops` and `started` count sessions of either kind.
    options.core.factories[nevpn::ProfileKind::packetTunnel] = FakeSessions::factory(sessions);
    options.core.factories[nevpn::ProfileKind::appProxy] = FakeSessions::factory(sessions);
  }
  void start() {
    // `listen()` runs before the thread starts, so the socket exists before any driver is spawned.
    server = std::make_unique<Service>(options);
    ASSERT_TRUE(server->listen());
    thread = std::thread([this] { server->run(); });
  }
  // Tolerates a second call: ExitsWhenTheServiceGoes stops the service and joins the thread
  // itself, and TearDown then finds a thread that is no longer joinable.
  void stopService() {
    if (!server) return;
    server->stop();
    if (thread.joinable()) thread.join();
    server.reset();
  }
  void TearDown() override {
    // The service goes first because its socket and state files live in the folder about to be
    // removed.
    stopService();
    std::filesystem::remove_all(folder);
  }

  std::vector<std::string> socketArgs() const { return {"--socket", options.socketPath}; }
  std::vector<std::string> startArgs(const std::string& server = "1.vpn.example.test") const {
    auto args = socketArgs();
    // For example, this yields --socket PATH --server 1.vpn.example.test --user alice.
    for (std::string arg : {"--server", server.c_str(), "--user", "alice"}) args.push_back(arg);
    return args;
  }

  // The caller's profiles of a kind as the service keeps them.
  nlohmann::json profiles(const char* kind = "packetTunnel") {
    // Each call opens a fresh connection. When the call fails the result is a null JSON value,
    // whose `size()` is 0 and whose `empty()` is true.
    ServiceClient client(options.socketPath);
    auto loaded = client.call({{"op", "loadAll"}, {"kind", kind}});
    return loaded ? (*loaded)["profiles"] : nlohmann::json();
  }
  std::string statusOf(const std::string& identifier) {
    ServiceClient client(options.socketPath);
    auto answer = client.call({{"op", "status"}, {"identifier", identifier}});
    // An empty string covers both a failed call and an answer without "status".
    return answer ? answer->value("status", "") : "";
  }

  std::shared_ptr<FakeSessions> sessions = std::make_shared<FakeSessions>();
  std::filesystem::path folder;
  ServiceOptions options;
  std::unique_ptr<Service> server;
  std::thread thread;
};

TEST_F(DriverTest, AFailedStartShowsConnectingThenDisconnectedAndWhy) {
  if (geteuid() != 0) GTEST_SKIP() << "the tunnel backend needs root";
  // The real tunnel backend; a password with a tab breaks the credential
  // rule, so the start fails before anything touches the network.
  options.core.factories[nevpn::ProfileKind::packetTunnel] = tunnelSessionFactory({});
  // Only the packet-tunnel kind uses the real backend here; app proxies keep the fake one.
  start();
  Driver driver(startArgs());
  // The password is read as one line of standard input.
  driver.write("pass\tword\n");
  EXPECT_EQ(driver.exitCode(), 1);
  EXPECT_EQ(driver.statuses(), (std::vector<std::string>{"connecting", "disconnected"}));
  EXPECT_NE(driver.errors().find("the profile or the password is not valid"), std::string::npos) << driver.errors();
}

TEST_F(DriverTest, EveryRunReusesItsProfileByName) {
  start();
  // Three runs with three servers must still leave one stored profile, each time holding the
  // latest server.
  for (std::string server : {"1.vpn.example.test", "2.vpn.example.test", "3.vpn.example.test"}) {
    SCOPED_TRACE(server);
    Driver driver(startArgs(server));
    driver.write("correct horse battery\n");
    ASSERT_TRUE(driver.waitForLine("connected"));
    driver.write("stop\n");
    EXPECT_EQ(driver.exitCode(), 0) << driver.errors();
    auto stored = profiles();
    ASSERT_EQ(stored.size(), 1u) << stored.dump();
    EXPECT_EQ(stored[0]["profile"]["localizedDescription"], "Kelvora Network Driver");
    EXPECT_EQ(stored[0]["profile"]["protocol"]["serverAddress"], server);
  }
  // The password went to the session only, not into the stored profile.
  EXPECT_EQ(profiles().dump().find("correct horse battery"), std::string::npos);
}

// A start maps none of the libraries that only --exclude needs: each one
// mapped costs every connect its loading and relocation.
TEST_F(DriverTest, AStartMapsNeitherOpenSSLNorICU) {
  start();
  Driver driver(startArgs());
  driver.write("correct horse battery\n");
  ASSERT_TRUE(driver.waitForLine("connected")) << driver.errors();
  // The maps are read while the driver is connected, so the process still exists and has done its
  // start.
  std::ifstream maps("/proc/" + std::to_string(driver.pid()) + "/maps");
  std::string all((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  // Finding libc proves the file was actually read. An empty read would otherwise make every
  // library below look absent.
  ASSERT_NE(all.find("libc.so"), std::string::npos) << "the driver's mappings were not read";
  for (const char* library : {"libcrypto", "libssl", "libicu"}) {
    EXPECT_EQ(all.find(library), std::string::npos) << library;
  }
  driver.write("stop\n");
  EXPECT_EQ(driver.exitCode(), 0) << driver.errors();
}

TEST_F(DriverTest, ARunWithTheSameSettingsLeavesTheStoredProfileAlone) {
  start();
  auto run = [&](const std::string& server) {
    Driver driver(startArgs(server));
    driver.write("correct horse battery\n");
    EXPECT_TRUE(driver.waitForLine("connected"));
    driver.write("stop\n");
    EXPECT_EQ(driver.exitCode(), 0) << driver.errors();
  };
  // A save writes a new file in place of the old one: its inode tells.
  const auto stateFile = options.core.stateFolder / (std::to_string(getuid()) + ".json");
  auto inode = [&] {
    struct stat info {};
    // Yields 0 when `stat` fails, so the `ASSERT_NE` below also catches a missing file.
    return ::stat(stateFile.c_str(), &info) == 0 ? info.st_ino : 0;
  };
  run("1.vpn.example.test");
  const auto first = inode();
  ASSERT_NE(first, 0u);
  run("1.vpn.example.test");
  // Same settings as the first run: the file must be the very same inode.
  EXPECT_EQ(inode(), first) << "the unchanged profile was saved again";
  run("2.vpn.example.test");
  // A changed server must produce a save, which replaces the file and so changes its inode.
  EXPECT_NE(inode(), first) << "the changed profile was not saved";
  auto stored = profiles();
  ASSERT_EQ(stored.size(), 1u) << stored.dump();
  EXPECT_EQ(stored[0]["profile"]["protocol"]["serverAddress"], "2.vpn.example.test");
}

TEST_F(DriverTest, EndOfInputStopsTheSession) {
  start();
  Driver driver(startArgs());
  driver.write("correct horse battery\n");
  ASSERT_TRUE(driver.waitForLine("connected"));
  // No "stop" line is sent; end of input alone must lead through disconnecting to disconnected.
  driver.closeInput();
  EXPECT_EQ(driver.exitCode(), 0) << driver.errors();
  EXPECT_EQ(driver.statuses(), (std::vector<std::string>{"connecting", "connected", "disconnecting", "disconnected"}));
}

TEST_F(DriverTest, ExitsWhenTheServiceGoes) {
  // A session that never ends: the service gives up on it and goes.
  sessions->endOnStop = false;
  start();
  Driver driver(startArgs());
  driver.write("correct horse battery\n");
  ASSERT_TRUE(driver.waitForLine("connected"));
  // The service is stopped directly and `server` is kept, so TearDown's `stopService` runs
  // `stop()` a second time on it.
  server->stop();
  thread.join();
  // Exit code 4 is what the driver returns when the service goes away.
  EXPECT_EQ(driver.exitCode(10s), 4);
  EXPECT_NE(driver.errors().find("the service went away"), std::string::npos) << driver.errors();
  // The session ends after all, so that the service need not wait for it again.
  std::lock_guard lock(sessions->mutex);
  for (auto& backend : sessions->started) backend->report(nevpn::VPNStatus::disconnected, std::nullopt);
}

TEST_F(DriverTest, StopsARunningSessionWhoseDriverWasKilled) {
  start();
  Driver first(startArgs());
  first.write("correct horse battery\n");
  ASSERT_TRUE(first.waitForLine("connected"));
  // Killed without "stop", so the session keeps running in the service with no driver attached.
  first.killNow();
  auto stored = profiles();
  ASSERT_EQ(stored.size(), 1u);
  const std::string identifier = stored[0]["profile"]["identifier"];
  ASSERT_EQ(statusOf(identifier), "connected");

  // A stop-only run that names no server and no user.
  Driver stop([&] {
    auto args = socketArgs();
    args.push_back("--stop");
    return args;
  }());
  EXPECT_EQ(stop.exitCode(), 0) << stop.errors();
  EXPECT_EQ(stop.statuses().back(), "disconnected");
  EXPECT_EQ(statusOf(identifier), "disconnected");
  // Exactly one stop reached the one backend that was started.
  EXPECT_EQ(sessions->stops, 1);

  // Nothing running: nothing to stop.
  Driver again([&] {
    auto args = socketArgs();
    args.push_back("--stop");
    return args;
  }());
  EXPECT_EQ(again.exitCode(), 0) << again.errors();
  // The second --stop also succeeds, but no further stop reaches a backend.
  EXPECT_EQ(sessions->stops, 1);
}

// --exclude keeps one app-proxy profile whose excluded application is the
// bundle's token, as the client app makes it; it reads no password, and
// --stop --app-proxy stops it. A bundle the anchors do not identify is
// refused before anything is saved.
TEST_F(DriverTest, ExcludeKeepsOneAppProxyProfileForTheSealedBundle) {
  // A root certificate is made and trusted. One bundle is signed by a leaf under it, and a second
  // bundle is left unsigned.
  kvr::testing::TempDir bundles;
  kvr::testing::TestPki pki(bundles.path() + "/pki");
  const kvr::testing::Signer root = pki.root("root");
  pki.trust("", root.certificate);
  const std::string bundle = kvr::testing::makeBundle(bundles.path(), "Excluded.app", "Probe");
  kvr::testing::signBundle(bundle, pki.leaf(root, "team", "ABCDE12345"), "com.example.excluded", "Probe");
  const std::string unsealed = kvr::testing::makeBundle(bundles.path(), "Unsealed.app", "Probe");
  // The token is computed in the test's own process so it can be compared with what the driver
  // stores.
  auto identity = identity::ApplicationIdentity::fromApplicationURL(bundle);
  ASSERT_TRUE(identity);
  const auto token = identity->token();
  ASSERT_TRUE(token);
  start();

  // Both runs must leave one app-proxy profile. Run 0 ends through "stop" on standard input; run 1
  // is killed and then stopped with --stop --app-proxy.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto args = socketArgs();
    for (const std::string& arg : {std::string("--exclude"), bundle, std::string("--anchors"), pki.anchorDirectory()}) {
      args.push_back(arg);
    }
    Driver driver(args);
    // No password is written; exclude mode reaches "connected" without any input.
    ASSERT_TRUE(driver.waitForLine("connected")) << driver.errors();
    auto stored = profiles("appProxy");
    ASSERT_EQ(stored.size(), 1u) << stored.dump();
    EXPECT_EQ(stored[0]["profile"]["localizedDescription"], "Kelvora Network Driver");
    EXPECT_EQ(stored[0]["profile"]["protocol"]["providerConfiguration"],
              (nlohmann::json{{"schema", 1}, {"excludedApplications", {*token}}}));
    if (run == 0) {
      driver.write("stop\n");
      EXPECT_EQ(driver.exitCode(), 0) << driver.errors();
      continue;
    }
    driver.killNow();
    auto stopArgs = socketArgs();
    stopArgs.insert(stopArgs.end(), {"--stop", "--app-proxy"});
    Driver stop(stopArgs);
    EXPECT_EQ(stop.exitCode(), 0) << stop.errors();
    EXPECT_EQ(statusOf(stored[0]["profile"]["identifier"]), "disconnected");
  }
  // `profiles()` asks for packet tunnels, so this shows --exclude saved nothing of that kind.
  EXPECT_TRUE(profiles().empty());

  auto refusedArgs = socketArgs();
  refusedArgs.insert(refusedArgs.end(), {"--exclude", unsealed, "--anchors", pki.anchorDirectory()});
  Driver refused(refusedArgs);
  // Exit code 2 plus an unchanged count of one app-proxy profile shows the refusal came before any
  // save.
  EXPECT_EQ(refused.exitCode(), 2);
  EXPECT_NE(refused.errors().find("not a sealed application bundle"), std::string::npos) << refused.errors();
  EXPECT_EQ(profiles("appProxy").size(), 1u);

  // A driver without the token program beside it identifies no bundle.
  const std::string alone = bundles.path() + "/alone";
  std::filesystem::create_directory(alone);
  // Only the driver itself is copied into `alone`, with nothing beside it.
  std::filesystem::copy_file(KVR_DRIVER_PROGRAM, alone + "/kelvora-network-driver");
  auto sealedArgs = socketArgs();
  sealedArgs.insert(sealedArgs.end(), {"--exclude", bundle, "--anchors", pki.anchorDirectory()});
  Driver withoutTokens(sealedArgs, alone + "/kelvora-network-driver");
  EXPECT_EQ(withoutTokens.exitCode(), 2);
  EXPECT_NE(withoutTokens.errors().find("not a sealed application bundle"), std::string::npos) << withoutTokens.errors();
}

TEST_F(DriverTest, SaysWhyItCannotRun) {
  start();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    int exit;
    const char* says;
  };
  // Each case gives the exit code and a piece of the error text to look for. The first case points
  // at a socket path that does not exist.
  const Case cases[] = {
      {"no service on the socket", {"--socket", "/nonexistent/kvr/network.sock", "--server", "s", "--user", "u"}, "pw\n", 3,
       "cannot reach the service"},
      {"no password", startArgs(), "\n", 2, "no password"},
      {"no server", {"--socket", options.socketPath, "--user", "u"}, "pw\n", 2, "usage"},
      {"unknown argument", {"--verbose"}, "", 2, "unknown argument --verbose"},
      {"the app proxy without a bundle", {"--socket", options.socketPath, "--app-proxy"}, "", 2, "usage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Driver driver(c.args);
    if (!c.input.empty()) driver.write(c.input);
    // Input is closed in every case, so a driver waiting for a password gets end of input rather
    // than waiting until the 20 s limit.
    driver.closeInput();
    EXPECT_EQ(driver.exitCode(), c.exit);
    EXPECT_NE(driver.errors().find(c.says), std::string::npos) << driver.errors();
  }
  // None of the failed runs may have saved a profile.
  EXPECT_TRUE(profiles().empty());
}

}  // namespace
}  // namespace kvr::service
