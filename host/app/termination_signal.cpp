/*
 * Turns SIGTERM into a callback on the Qt event loop: the handler only writes one byte into one
 * end of a nonblocking socket pair, and a socket notifier on the other end drains the bytes and
 * calls onTerm.
 */
#include "host/app/termination_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>

namespace kvr::host {
namespace {

int signalFds[2] = {-1, -1};

extern "C" void onSignal(int) {
  // write may change errno, and the interrupted code may still be about to read it.
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(signalFds[0], &byte, 1);
  errno = saved;
}

}  // namespace

bool installTerminationHandler(std::function<void()> onTerm) {
  if (signalFds[0] != -1) return false;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalFds) != 0) return false;
  auto* notifier = new QSocketNotifier(signalFds[1], QSocketNotifier::Read, QCoreApplication::instance());
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [onTerm = std::move(onTerm)] {
    char buffer[64];
    while (::read(signalFds[1], buffer, sizeof buffer) > 0) {
    }
    onTerm();
  });
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return ::sigaction(SIGTERM, &action, nullptr) == 0;
}

}  // namespace kvr::host
