/*
 * Activates the network service on Linux for each submitted request. run first says hello over the
 * service's seqpacket socket and finishes at once if the same bundle version answers. If another
 * version answers, it asks the delegate whether to replace it. It then starts or restarts the
 * service through systemd or by spawning the program, and polls with hello until the service
 * answers or startLimit passes. Each step reports to the request's weak delegate through tell; the
 * coroutines hold shared_from_this, and running_ keeps each task alive until it is ready.
 */
#include "platform/sysext/linux_extension_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QSocketNotifier>
#include <cstring>
#include <qcoro/qcorodbuspendingcall.h>

#include "platform/nevpn/later.h"
#include "platform/nevpn/wire.h"

extern char** environ;

namespace kvr::sysext {

namespace {

using namespace std::chrono_literals;

// Every error this manager reports uses the system-extension domain.
SystemError failure(int code, std::string message) { return {kSystemExtensionErrorDomain, code, std::move(message)}; }

// Answers the delegate of request, if it still exists.
template <typename Call>
void tell(const std::shared_ptr<Request>& request, Call call) {
  // When the delegate is gone, the answer is silently dropped.
  if (auto delegate = request->delegate.lock()) call(*delegate);
}

// A connected, non-blocking socket to path, or -1.
int connectTo(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path needs room for a terminating zero, so a path that fills it exactly is refused; the
  // zeroed address supplies that terminator.
  if (path.empty() || path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  // SOCK_SEQPACKET keeps message boundaries, so the one recv in hello reads one whole answer.
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Approval is what systemd's refusals ask for: polkit said no, or wants the user to authenticate.
bool needsApproval(const QString& errorName) {
  return errorName == QLatin1String("org.freedesktop.DBus.Error.AccessDenied") ||
         errorName == QLatin1String("org.freedesktop.DBus.Error.InteractiveAuthorizationRequired") ||
         errorName.startsWith(QLatin1String("org.freedesktop.PolicyKit1.Error"));
}

// run turns a SystemError with this code into requestNeedsUserApproval instead of a failure.
constexpr int kApproval = -1;  // startService's marker for "ask for approval"
// Used as the D-Bus call timeout in systemdCall, long enough for a polkit dialog.
constexpr std::chrono::milliseconds kInteractiveCallLimit = std::chrono::minutes(5);

}  // namespace

std::shared_ptr<LinuxExtensionManager> LinuxExtensionManager::create(LinuxExtensionOptions options, Clock& clock) {
  // The manager must be owned by a shared_ptr, because every coroutine below calls
  // shared_from_this.
  return std::shared_ptr<LinuxExtensionManager>(new LinuxExtensionManager(std::move(options), clock));
}

LinuxExtensionManager::LinuxExtensionManager(LinuxExtensionOptions options, Clock& clock)
    : options_(std::move(options)), clock_(clock) {}

void LinuxExtensionManager::submitRequest(std::shared_ptr<Request> request) {
  // The task runs on by itself; a task dropped before its end finishes anyway.
  std::erase_if(running_, [](const auto& task) { return task->isReady(); });
  running_.push_back(std::make_shared<QCoro::Task<>>(run(std::move(request))));
}

QCoro::Task<> LinuxExtensionManager::run(std::shared_ptr<Request> request) {
  // self keeps the manager alive across every suspension until run ends.
  auto self = shared_from_this();
  try {
    auto helloTask = self->hello();
    Hello running = co_await helloTask;
    // The service refused this caller, so approval is asked for without starting anything.
    if (running.accessDenied) {
      tell(request, [&](RequestDelegate& d) { d.requestNeedsUserApproval(*request); });
      co_return;
    }
    bool restart = false;
    if (running.answered) {
      if (running.version == self->options_.bundleVersion) {
        tell(request, [&](RequestDelegate& d) { d.didFinishWithResult(*request, RequestResult::completed); });
        co_return;
      }
      auto action = ReplacementAction::cancel;
      tell(request, [&](RequestDelegate& d) {
        // Each ExtensionProperties carries the version in both of its version fields. action stays
        // cancel when no delegate is left to answer.
        action = d.actionForReplacingExtension(*request, {request->identifier(), running.version, running.version},
                                               {request->identifier(), self->options_.bundleVersion,
                                                self->options_.bundleVersion});
      });
      if (action != ReplacementAction::replace) {
        tell(request, [&](RequestDelegate& d) {
          d.didFailWithError(*request, failure(requestCanceled, "the running network service was kept"));
        });
        co_return;
      }
      restart = true;
    }
    // Starting through systemd may make polkit ask the user first.
    tell(request, [&](RequestDelegate& d) { d.requestAwaitsUser(*request, true); });
    auto startTask = self->startService(restart, running.pid);
    auto error = co_await startTask;
    tell(request, [&](RequestDelegate& d) { d.requestAwaitsUser(*request, false); });
    // This is the marker from systemdCall for a polkit refusal, which is reported as a need for
    // approval, not as an error.
    if (error && error->code == kApproval) {
      tell(request, [&](RequestDelegate& d) { d.requestNeedsUserApproval(*request); });
      co_return;
    }
    if (error) {
      tell(request, [&](RequestDelegate& d) { d.didFailWithError(*request, *error); });
      co_return;
    }
    // After a restart the old pid is passed, so the old process answering does not count; on a
    // first start, -1 lets any answer count.
    auto waitTask = self->waitUntilAnswering(restart ? running.pid : -1);
    bool answering = co_await waitTask;
    if (answering) {
      tell(request, [&](RequestDelegate& d) { d.didFinishWithResult(*request, RequestResult::completed); });
    } else {
      tell(request, [&](RequestDelegate& d) {
        d.didFailWithError(*request, failure(timedOut, "the network service did not answer after its start"));
      });
    }
  } catch (...) {
    // Any exception thrown by a step ends as an unknown failure instead of escaping the task.
    tell(request, [&](RequestDelegate& d) { d.didFailWithError(*request, failure(unknown, "the activation failed")); });
  }
}

QCoro::Task<LinuxExtensionManager::Hello> LinuxExtensionManager::hello() {
  auto self = shared_from_this();
  Hello result;
  // With nothing listening, result keeps its defaults: not answered, not denied, and no pid.
  int fd = connectTo(options_.socketPath);
  if (fd < 0) {
    // Still an answer on a later turn, as every other.
    nevpn::Answer<bool> later;
    later.set(true);
    co_await later;
    co_return result;
  }
  ucred peer{};
  socklen_t length = sizeof peer;
  // The peer's pid lets waitUntilAnswering and startService tell an old process from a new one.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0) result.pid = peer.pid;
  std::string request = R"({"op":"hello","id":1})";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  nevpn::Answer<bool> readable;
  auto notifier = std::make_shared<QSocketNotifier>(fd, QSocketNotifier::Read);
  QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(), [readable] { readable.set(true); });
  auto limit = clock_.after(2000ms, [readable] { readable.set(false); });
  // Whichever comes first, readability or the timer, decides ready; both are stopped afterwards so
  // neither fires later.
  bool ready = co_await readable;
  limit.cancel();
  notifier->setEnabled(false);
  if (ready) {
    std::string buffer(nevpn::wire::kMaxMessage, '\0');
    // MSG_DONTWAIT keeps a readiness signal without data from blocking; got <= 0 leaves result
    // unanswered.
    ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got > 0) {
      const auto hello = nevpn::wire::readHelloAnswer(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
      result.answered = hello.answered;
      result.version = hello.version;
      result.accessDenied = hello.accessDenied;
    }
  }
  ::close(fd);
  co_return result;
}

QCoro::Task<std::optional<SystemError>> LinuxExtensionManager::systemdCall(const char* method) {
  auto self = shared_from_this();
  // An empty busAddress means the system bus; otherwise a named connection to the given address is
  // used.
  QDBusConnection bus = options_.busAddress.empty()
                            ? QDBusConnection::systemBus()
                            : QDBusConnection::connectToBus(QString::fromStdString(options_.busAddress),
                                                            QStringLiteral("kelvora-activation"));
  auto message = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.systemd1"),
                                                QStringLiteral("/org/freedesktop/systemd1"),
                                                QStringLiteral("org.freedesktop.systemd1.Manager"), QLatin1String(method));
  // The arguments are the unit name and the job mode "replace".
  message << QString::fromStdString(options_.unitName) << QStringLiteral("replace");
  message.setInteractiveAuthorizationAllowed(true);
  // polkit may ask the user to authenticate before systemd answers: the
  // call waits as long as an authentication dialog can (the activation's
  // own bound is held meanwhile, see run()).
  QDBusPendingCall call = bus.asyncCall(message, static_cast<int>(kInteractiveCallLimit.count()));
  QDBusMessage reply = co_await call;
  // Any reply that is not an error counts as success.
  if (reply.type() != QDBusMessage::ErrorMessage) co_return std::nullopt;
  if (needsApproval(reply.errorName())) co_return SystemError{kSystemExtensionErrorDomain, kApproval, ""};
  co_return failure(unknown, "systemd refused to start the network service: " + reply.errorMessage().toStdString());
}

QCoro::Task<std::optional<SystemError>> LinuxExtensionManager::startService(bool restart, int runningPid) {
  auto self = shared_from_this();
  // options_.systemd overrides detection; without it, systemd counts as present when
  // /run/systemd/system exists.
  bool systemd = options_.systemd.value_or(::access("/run/systemd/system", F_OK) == 0);
  if (systemd) {
    auto task = systemdCall(restart ? "RestartUnit" : "StartUnit");
    auto error = co_await task;
    co_return error;
  }
  if (::geteuid() != 0) {
    co_return failure(authorizationRequired, "the network service is not running and only root can start it here");
  }
  if (options_.program.empty() || ::access(options_.program.c_str(), X_OK) != 0) {
    co_return failure(extensionNotFound, "the network service's program is not installed");
  }
  if (restart && runningPid > 0) {
    // The running service of another version ends (its sessions stop cleanly) before ours starts.
    ::kill(runningPid, SIGTERM);
    // Gone once nothing answers for it on the socket (an ended process may
    // linger as a zombie until its parent reaps it).
    auto end = clock_.now() + options_.startLimit;
    // Connects afresh on each check and compares the peer pid, so a new service, or none at all,
    // ends the wait.
    auto stillServing = [&] {
      int fd = connectTo(options_.socketPath);
      if (fd < 0) return false;
      ucred peer{};
      socklen_t length = sizeof peer;
      bool same = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.pid == runningPid;
      ::close(fd);
      return same;
    };
    while (stillServing() && clock_.now() < end) {
      auto pause = clock_.sleep(options_.pollInterval);
      co_await pause;
    }
    // A final check after the deadline decides, so the loop's last pause still counts.
    if (stillServing()) co_return failure(timedOut, "the running network service did not stop");
  }
  // For example, arguments {"-v"} give argv = program, -v, --daemon, null.
  std::vector<std::string> args{options_.program.string()};
  args.insert(args.end(), options_.arguments.begin(), options_.arguments.end());
  args.emplace_back("--daemon");
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // argv[0] also serves as the path, and the child inherits this process's environment.
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    co_return failure(unknown, "the network service could not be started");
  }
  // The program forks into the background at once; its first process ends.
  int status = 0;
  // waitpid is retried on EINTR; it blocks this thread until the first process exits.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A nonzero exit or a death by signal counts as failure.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) co_return failure(unknown, "the network service did not start");
  co_return std::nullopt;
}

// Says hello once every pollInterval. It is true once an answer comes from a pid other than
// previousPid, where -1 lets any answer count.
QCoro::Task<bool> LinuxExtensionManager::waitUntilAnswering(int previousPid) {
  auto self = shared_from_this();
  auto end = clock_.now() + options_.startLimit;
  for (;;) {
    auto helloTask = hello();
    Hello running = co_await helloTask;
    // After a replacement, whatever answers is the bundle's service.
    if (running.answered && (previousPid < 0 || running.pid != previousPid)) co_return true;
    // The deadline is checked after each hello, so at least one hello is tried even when
    // startLimit is zero.
    if (clock_.now() >= end) co_return false;
    auto pause = clock_.sleep(options_.pollInterval);
    co_await pause;
  }
}

}  // namespace kvr::sysext
