// Work handed to runInBackground runs on a thread of its own at the lowest
// priority; the caller keeps its own and gets the result or the exception.
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "platform/dispatch/background.h"

namespace kvr {
namespace {

pid_t threadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

TEST(Background, RunsAtTheLowestPriorityOnAThreadOfItsOwn) {
  const int callerNice = platform::threadNiceValue();
  ASSERT_LT(callerNice, 19) << "the test must start below the lowest priority";
  const pid_t caller = threadId();
  pid_t worker = 0;
  int workerNice = 0;
  std::string result = platform::runInBackground([&] {
    worker = threadId();
    workerNice = platform::threadNiceValue();
    return std::string("read");
  });
  EXPECT_EQ(result, "read");
  EXPECT_NE(worker, caller);
  EXPECT_EQ(workerNice, 19);
  EXPECT_EQ(platform::threadNiceValue(), callerNice) << "the caller's priority is its own";
}

TEST(Background, PassesTheWorksExceptionOn) {
  EXPECT_THROW(platform::runInBackground([]() -> int { throw std::runtime_error("broken"); }), std::runtime_error);
  int ran = 0;
  platform::runInBackground([&] { ++ran; });
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace kvr
