// Activation of the network extension on Linux: the installed KelvoraNetwork
// service must answer on its socket. When it does not, it is started:
// through systemd over D-Bus where systemd runs (a refusal by polkit, or an
// authentication the user must give first, asks for the user's approval),
// or, when the host runs as root without systemd, by starting the
// installed program as a daemon. A running service of another version is
// replaced when the request's delegate says so (restarted through systemd,
// or ended and started again). A member of the service's group is needed
// to talk to it: a refusal of access asks for approval too.
//
// Every answer reaches the delegate on a later turn; the wait for the
// socket is bounded (the host's activation bounds it as well).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "platform/clock/clock.h"
#include "platform/sysext/system_extension.h"

namespace kvr::sysext {

struct LinuxExtensionOptions {
  // The service's socket.
  std::string socketPath = "/run/kelvora/network.sock";
  // The version of the extension in the application's bundle.
  std::string bundleVersion;
  // The service's systemd unit.
  std::string unitName = "kelvora-network.service";
  // Whether systemd manages services here (nothing: /run/systemd/system exists).
  std::optional<bool> systemd;
  // The D-Bus address of systemd's bus (empty: the system bus).
  std::string busAddress;
  // The installed service program and its arguments, for starting it without
  // systemd ("--daemon" is added).
  std::filesystem::path program;
  std::vector<std::string> arguments;
  // How often the socket is tried while the service starts, and for how long.
  std::chrono::milliseconds pollInterval{100};
  std::chrono::milliseconds startLimit{9000};
};

class LinuxExtensionManager final : public ExtensionManager,
                                    public std::enable_shared_from_this<LinuxExtensionManager> {
 public:
  static std::shared_ptr<LinuxExtensionManager> create(LinuxExtensionOptions options, Clock& clock = systemClock());
  void submitRequest(std::shared_ptr<Request> request) override;

 private:
  LinuxExtensionManager(LinuxExtensionOptions options, Clock& clock);
  QCoro::Task<> run(std::shared_ptr<Request> request);

  struct Hello {
    bool answered = false;
    bool accessDenied = false;
    std::string version;
    int pid = -1;
  };
  QCoro::Task<Hello> hello();
  QCoro::Task<std::optional<SystemError>> startService(bool restart, int runningPid);
  QCoro::Task<std::optional<SystemError>> systemdCall(const char* method);
  QCoro::Task<bool> waitUntilAnswering(int previousPid);

  const LinuxExtensionOptions options_;
  Clock& clock_;
  std::vector<std::shared_ptr<QCoro::Task<>>> running_;
};

}  // namespace kvr::sysext
