// Plays an application that maps more code after it started:
//   map_later PATH|anonymous
// waits for SIGUSR1, then maps the file at PATH executable (or, for
// "anonymous", executable memory of its own) and waits on.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

namespace {
volatile sig_atomic_t go = 0;
void onSignal(int) { go = 1; }
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  sigset_t blocked, waiting;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigprocmask(SIG_BLOCK, &blocked, &waiting);
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigaction(SIGUSR1, &action, nullptr);
  while (!go) sigsuspend(&waiting);
  void* code = MAP_FAILED;
  if (std::strcmp(argv[1], "anonymous") == 0) {
    code = mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  } else if (int fd = open(argv[1], O_RDONLY | O_CLOEXEC); fd >= 0) {
    code = mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
    close(fd);
  }
  if (code == MAP_FAILED) return 1;
  for (;;) pause();
}
