#include "platform/dispatch/background.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace kvr::platform {

namespace {
id_t threadId() { return static_cast<id_t>(::syscall(SYS_gettid)); }
}  // namespace

// Linux keeps a nice value per thread: PRIO_PROCESS with a thread id sets
// that thread's alone. Raising it needs no privilege.
bool lowerThreadPriority() { return ::setpriority(PRIO_PROCESS, threadId(), 19) == 0; }

int threadNiceValue() {
  errno = 0;
  return ::getpriority(PRIO_PROCESS, threadId());
}

}  // namespace kvr::platform
