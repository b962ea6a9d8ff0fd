// Activation of the installed network service on Linux: a service that
// answers, one started as root without systemd, one replaced, a start that
// cannot happen, and systemd over D-Bus (a stand-in for systemd's manager
// on a private session bus) refusing or starting the service.
#include "platform/sysext/linux_extension_manager.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <cstring>
#include <filesystem>
#include <thread>

#include "extension/service/service.h"

using namespace std::chrono_literals;

namespace kvr::sysext {
namespace {

// Passed to activationRequest by activate() for every request in these tests.
constexpr const char* kIdentifier = "example.kelvora.kelvoraClient.Network";

// Records what the manager told about one request.
struct Recorder final : RequestDelegate {
  // Set by whichever outcome callback runs, and polled by activate() to end its wait; if no
  // callback ever runs, the wait ends only at its 60 s limit.
  std::optional<std::string> outcome;
  // Filled only by didFailWithError; it stays empty for approval, completion and restart.
  std::optional<SystemError> error;
  // Answer to every replacement question. It is replace by default, so a version mismatch goes
  // ahead unless a test sets cancel.
  ReplacementAction replacement = ReplacementAction::replace;
  // Counts the questions asked. The same-version test expects 0 and the other-version tests expect
  // 1.
  int replacementQuestions = 0;
  ReplacementAction actionForReplacingExtension(const Request&, const ExtensionProperties&,
                                                const ExtensionProperties&) override {
    ++replacementQuestions;
    return replacement;
  }
  // Approval counts as an outcome, so it also ends activate()'s wait.
  void requestNeedsUserApproval(const Request&) override { outcome = "approval"; }
  // What the manager said about asking the user, in order.
  std::vector<bool> awaitingUser;
  void requestAwaitsUser(const Request&, bool waiting) override { awaitingUser.push_back(waiting); }
  // Any result other than completed is recorded as "restart".
  void didFinishWithResult(const Request&, RequestResult result) override {
    outcome = result == RequestResult::completed ? "completed" : "restart";
  }
  void didFailWithError(const Request&, SystemError e) override {
    outcome = "failed";
    error = e;
  }
};

// The pid of the process serving path, or -1.
int servingPid(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies the path without its terminating zero; the zero-initialised sockaddr_un supplies it.
  std::memcpy(address.sun_path, path.c_str(), path.size());
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  int pid = -1;
  // With nothing listening the connect fails and pid stays -1. The descriptor is closed either
  // way.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    ucred peer{};
    socklen_t length = sizeof peer;
    // SO_PEERCRED reports the listening process, so a service run by serveInProcess answers with
    // this test's own pid.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0) pid = peer.pid;
  }
  close(fd);
  return pid;
}

// Each test gets a folder under the temp directory, named after the test process pid, holding the
// socket and the service state. It also gets options that start KVR_SERVICE_PROGRAM directly, with
// systemd off, on that socket; tests change options before calling activate().
class LinuxActivationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "starting the service needs root";
    folder = std::filesystem::temp_directory_path() / ("kvr-activation-" + std::to_string(getpid()));
    // Clears what an earlier run with the same pid left, so the socket path starts free.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    socketPath = (folder / "network.sock").string();
    options.socketPath = socketPath;
    // The same version serveInProcess is given and the daemon runs, so only tests that overwrite
    // it see a mismatch.
    options.bundleVersion = KVR_SERVICE_VERSION;
    options.systemd = false;
    options.program = KVR_SERVICE_PROGRAM;
    // The same socket and state folder that startDaemon passes on its command line.
    options.arguments = {"--socket", socketPath, "--state", (folder / "state").string()};
  }
  void TearDown() override {
    // The in-process service is stopped and its thread joined first. The loop below skips it
    // anyway, because it answers with this process's pid.
    if (inProcess) {
      inProcess->stop();
      serving.join();
      inProcess.reset();
    }
    // A daemon the test or the manager started ends here.
    for (int pid; (pid = servingPid(socketPath)) > 0 && pid != getpid();) {
      // Sends SIGTERM, then polls up to 500 times 10 ms apart (5 s) until another pid or none
      // answers. The outer loop then checks again in case another process now serves the socket.
      kill(pid, SIGTERM);
      for (int i = 0; i < 500 && servingPid(socketPath) == pid; ++i) std::this_thread::sleep_for(10ms);
    }
    std::filesystem::remove_all(folder);
  }

  // Runs the service on its own thread inside this process. listen() must succeed before run()
  // starts; TearDown, or the test itself, stops it and joins the thread.
  void serveInProcess(std::string version) {
    service::ServiceOptions serviceOptions;
    serviceOptions.socketPath = socketPath;
    serviceOptions.core.stateFolder = folder / "state";
    serviceOptions.core.version = std::move(version);
    inProcess = std::make_unique<service::Service>(serviceOptions);
    ASSERT_TRUE(inProcess->listen());
    serving = std::thread([this] { inProcess->run(); });
  }

  // Starts the program through the shell with --daemon and requires exit status 0. It then polls
  // the socket for up to 5 s, because the service must still be serving after std::system has
  // returned.
  void startDaemon() {
    std::string command = std::string(KVR_SERVICE_PROGRAM) + " --socket " + socketPath + " --state " +
                          (folder / "state").string() + " --daemon";
    ASSERT_EQ(std::system(command.c_str()), 0);
    for (int i = 0; i < 500 && servingPid(socketPath) < 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(servingPid(socketPath), 0);
  }

  // Activates once and runs the event loop until the delegate has heard the outcome (bounded).
  std::shared_ptr<Recorder> activate(std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>()) {
    // A new manager for each call, built from options as they are now, so a test's changes made
    // before calling take effect.
    auto manager = LinuxExtensionManager::create(options);
    auto request = manager->activationRequest(kIdentifier);
    request->delegate = recorder;
    manager->submitRequest(request);
    // The wait ends at the first recorded outcome or after 60 s; processEvents runs for at most 50
    // ms per turn.
    auto end = std::chrono::steady_clock::now() + 60s;
    while (!recorder->outcome && std::chrono::steady_clock::now() < end) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return recorder;
  }

  std::filesystem::path folder;
  std::string socketPath;
  LinuxExtensionOptions options;
  // Set only by serveInProcess; TearDown stops it if it is present.
  std::unique_ptr<service::Service> inProcess;
  // Runs inProcess->run(); it is joined after stop().
  std::thread serving;
};

// The service already answers with the version options expect, so completion comes without any
// replacement question.
TEST_F(LinuxActivationTest, ARunningServiceOfThisVersionCompletesAtOnce) {
  serveInProcess(KVR_SERVICE_VERSION);
  auto recorder = activate();
  EXPECT_EQ(recorder->outcome, "completed");
  EXPECT_EQ(recorder->replacementQuestions, 0);
}

// Nothing serves the socket, so the manager must start options.program itself. The started process
// is left for TearDown to end.
TEST_F(LinuxActivationTest, AsRootWithoutSystemdTheInstalledProgramIsStarted) {
  auto recorder = activate();
  EXPECT_EQ(recorder->outcome, "completed");
  EXPECT_GT(servingPid(socketPath), 0);
}

// The daemon runs KVR_SERVICE_VERSION while options claim "99.0". The manager asks once, gets the
// default replace, and afterwards a different pid serves.
TEST_F(LinuxActivationTest, ARunningServiceOfAnotherVersionIsReplaced) {
  startDaemon();
  int old = servingPid(socketPath);
  options.bundleVersion = "99.0";
  auto recorder = activate();
  EXPECT_EQ(recorder->outcome, "completed");
  EXPECT_EQ(recorder->replacementQuestions, 1);
  int now = servingPid(socketPath);
  EXPECT_GT(now, 0);
  EXPECT_NE(now, old);
}

// With cancel, the request fails as requestCanceled and the same pid still serves.
TEST_F(LinuxActivationTest, AReplacementTheDelegateRefusesLeavesTheServiceAlone) {
  startDaemon();
  int old = servingPid(socketPath);
  options.bundleVersion = "99.0";
  auto recorder = std::make_shared<Recorder>();
  recorder->replacement = ReplacementAction::cancel;
  activate(recorder);
  EXPECT_EQ(recorder->outcome, "failed");
  EXPECT_EQ(recorder->error->code, requestCanceled);
  EXPECT_EQ(servingPid(socketPath), old);
}

TEST_F(LinuxActivationTest, AStartThatCannotHappenFails) {
  // No such file exists in the fresh folder, so starting it fails as extensionNotFound.
  options.program = folder / "no-such-program";
  auto recorder = activate();
  EXPECT_EQ(recorder->outcome, "failed");
  EXPECT_EQ(recorder->error->code, extensionNotFound);
}

// systemd's manager as far as activation uses it: StartUnit and RestartUnit.
class FakeSystemd final : public QDBusVirtualObject {
 public:
  // Builds the reply to each call. A test sets it before activating, and it may call back into the
  // fixture, through serveInProcess or startDaemon, before returning.
  std::function<QDBusMessage(const QDBusMessage&)> answer;
  // Member names of every call received, in order, across all activations in one test.
  std::vector<QString> calls;
  // Every message reaching the registered path is answered at once with answer's reply and
  // reported as handled.
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    calls.push_back(message.member());
    connection.send(answer(message));
    return true;
  }
  QString introspect(const QString&) const override { return {}; }
};

// Adds systemd mode to the root fixture. The manager is pointed at the session bus, where a second
// connection of this process owns the systemd1 service name and serves its manager path through
// FakeSystemd.
class SystemdActivationTest : public LinuxActivationTest {
 protected:
  void SetUp() override {
    LinuxActivationTest::SetUp();
    // GTEST_SKIP in the base SetUp only returns from that function, so the skip is checked again
    // here.
    if (IsSkipped()) return;
    auto address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (address.isEmpty()) GTEST_SKIP() << "needs a private session bus (run under dbus-run-session)";
    options.systemd = true;
    options.busAddress = address.toStdString();
    // A separately named connection: the registrations below belong to it, and TearDown
    // disconnects it by this name.
    bus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(address, QStringLiteral("fake-systemd")));
    ASSERT_TRUE(bus->registerService(QStringLiteral("org.freedesktop.systemd1")));
    ASSERT_TRUE(bus->registerVirtualObject(QStringLiteral("/org/freedesktop/systemd1"), &systemd));
  }
  // Drops the registrations before the base TearDown ends any process still serving the socket.
  void TearDown() override {
    if (bus) {
      bus->unregisterObject(QStringLiteral("/org/freedesktop/systemd1"));
      bus->unregisterService(QStringLiteral("org.freedesktop.systemd1"));
      QDBusConnection::disconnectFromBus(QStringLiteral("fake-systemd"));
    }
    LinuxActivationTest::TearDown();
  }
  FakeSystemd systemd;
  // Declared after systemd, so it is destroyed first and never outlives the object registered on
  // it.
  std::unique_ptr<QDBusConnection> bus;
};

// Both polkit refusal names lead to the approval outcome. Each activation sends exactly one
// StartUnit and does not retry, hence two calls in all.
TEST_F(SystemdActivationTest, ARefusalByPolkitAsksForApproval) {
  for (const char* name : {"org.freedesktop.DBus.Error.AccessDenied",
                           "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired"}) {
    systemd.answer = [name](const QDBusMessage& m) { return m.createErrorReply(QLatin1String(name), "no"); };
    auto recorder = activate();
    EXPECT_EQ(recorder->outcome, "approval") << name;
  }
  EXPECT_EQ(systemd.calls, (std::vector<QString>{"StartUnit", "StartUnit"}));
}

// polkit may ask the user before systemd answers: the call allows it, and
// the activation hears that the user is being asked for as long as it runs.
TEST_F(SystemdActivationTest, TheStartMayAskTheUserAndSaysSo) {
  auto recorder = std::make_shared<Recorder>();
  std::vector<bool> seenDuringTheCall;
  bool interactive = false;
  systemd.answer = [&](const QDBusMessage& m) {
    interactive = m.isInteractiveAuthorizationAllowed();
    // Copies what the delegate had heard when the call reached the bus: true must already have
    // been reported, and false comes only after the reply.
    seenDuringTheCall = recorder->awaitingUser;
    return m.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.AccessDenied"), "no");
  };
  activate(recorder);
  EXPECT_EQ(recorder->outcome, "approval");
  EXPECT_TRUE(interactive);
  EXPECT_EQ(seenDuringTheCall, std::vector<bool>{true});
  EXPECT_EQ(recorder->awaitingUser, (std::vector<bool>{true, false}));
}

// An error name other than the two refusals is reported as unknown.
TEST_F(SystemdActivationTest, AnotherFailureOfSystemdIsTheError) {
  systemd.answer = [](const QDBusMessage& m) {
    return m.createErrorReply(QStringLiteral("org.freedesktop.systemd1.NoSuchUnit"), "no unit");
  };
  auto recorder = activate();
  EXPECT_EQ(recorder->outcome, "failed");
  EXPECT_EQ(recorder->error->code, unknown);
}

TEST_F(SystemdActivationTest, TheUnitSystemdStartsIsAwaitedOnItsSocket) {
  systemd.answer = [this](const QDBusMessage& m) {
    // Starting the unit brings the service up in-process before the reply, so the manager then
    // finds it answering on the socket.
    if (m.arguments().value(0).toString() == "kelvora-network.service") serveInProcess(KVR_SERVICE_VERSION);
    return m.createReply(QVariant::fromValue(QDBusObjectPath("/org/freedesktop/systemd1/job/1")));
  };
  auto recorder = activate();
  EXPECT_EQ(recorder->outcome, "completed");
  // Another version running: the unit is restarted (here by ending the
  // old program and starting a new one, as systemd would).
  inProcess->stop();
  serving.join();
  inProcess.reset();
  // A daemon of KVR_SERVICE_VERSION now serves, while options claim "99.0".
  startDaemon();
  int old = servingPid(socketPath);
  options.bundleVersion = "99.0";
  // Acts as a restart: it ends the old daemon, waits up to 5 s for it to go, and starts a fresh
  // one, all before returning the job path.
  systemd.answer = [this, old](const QDBusMessage& m) {
    kill(old, SIGTERM);
    for (int i = 0; i < 500 && servingPid(socketPath) == old; ++i) std::this_thread::sleep_for(10ms);
    startDaemon();
    return m.createReply(QVariant::fromValue(QDBusObjectPath("/org/freedesktop/systemd1/job/2")));
  };
  recorder = activate();
  EXPECT_EQ(recorder->outcome, "completed");
  EXPECT_NE(servingPid(socketPath), old);
  // With another version running, the last call is RestartUnit rather than StartUnit.
  EXPECT_EQ(systemd.calls.back(), "RestartUnit");
}

}  // namespace
}  // namespace kvr::sysext
