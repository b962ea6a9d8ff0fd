// Long work that nothing else of the process should wait for.
//
// Reading and hashing a large bundle takes a core for a tenth of a second
// or more. Run at the caller's priority it takes that core's time from the
// threads that carry every other flow, and under load their new
// connections wait behind it. runInBackground runs such work on a thread
// of its own at the lowest priority (nice 19): it uses what the process's
// other threads leave, and goes as fast as before where a core is free.
// The caller waits for the result; the thread ends with the work. A
// thread's network namespace and capabilities are those of the thread
// that made it, so the work sees what the caller sees.
#pragma once

#include <future>
#include <system_error>
#include <type_traits>
#include <utility>

namespace kvr::platform {

// Gives the calling thread (only) the lowest priority; false when refused.
bool lowerThreadPriority();

// The calling thread's nice value.
int threadNiceValue();

// work() on a thread of its own at the lowest priority; its result or its
// exception. Where no thread can be had, work() runs on the caller's.
template <class Work>
std::invoke_result_t<Work&> runInBackground(Work work) {
  std::future<std::invoke_result_t<Work&>> result;
  try {
    result = std::async(std::launch::async, [&work] {
      lowerThreadPriority();
      return work();
    });
  } catch (const std::system_error&) {
    return work();
  }
  return result.get();
}

}  // namespace kvr::platform
