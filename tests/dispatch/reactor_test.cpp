#include "platform/dispatch/reactor.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <vector>

using kvr::platform::Reactor;
using namespace std::chrono_literals;

namespace {

// Runs work on the reactor and waits for it.
template <typename F>
void onReactor(Reactor& reactor, F work) {
  std::promise<void> done;
  reactor.post([&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

void signal(int fd) {
  std::uint64_t one = 1;
  ASSERT_EQ(::write(fd, &one, sizeof one), 8);
}

// Handlers and tasks run on the reactor's thread one at a time; what one of
// them throws costs that one only.
TEST(Reactor, RunsHandlersAndTasksOnItsThreadAndSurvivesWhatTheyThrow) {
  auto reactor = Reactor::start("test-reactor");
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<std::string> order;
  std::promise<void> handled;
  const std::uint64_t id = reactor->nextId();
  ASSERT_NE(id, 0u);
  int calls = 0;
  ASSERT_TRUE(reactor->add(fd, id, EPOLLIN, [&](std::uint32_t events) {
    EXPECT_TRUE(reactor->isCurrent());
    EXPECT_TRUE(events & EPOLLIN);
    std::uint64_t value;
    (void)!::read(fd, &value, sizeof value);
    if (++calls == 1) throw std::runtime_error("the first event fails");
    order.push_back("event");
    reactor->post([&] { order.push_back("posted by the handler"); });
    handled.set_value();
  }));
  EXPECT_FALSE(reactor->isCurrent());
  reactor->post([] { throw std::runtime_error("a task fails"); });
  signal(fd);
  onReactor(*reactor, [] {});
  signal(fd);
  ASSERT_EQ(handled.get_future().wait_for(5s), std::future_status::ready);
  onReactor(*reactor, [&] { order.push_back("after"); });
  EXPECT_EQ(order, (std::vector<std::string>{"event", "posted by the handler", "after"}));
  // Ended: no further event reaches the handler.
  onReactor(*reactor, [&] { reactor->remove(fd, id); });
  signal(fd);
  onReactor(*reactor, [] {});
  EXPECT_EQ(calls, 2);
  ::close(fd);
  reactor->stop();
}

// A reactor of its own ends after the work already posted and forgets its
// registrations; what is posted later (descriptors to close) runs when the
// last holder lets it go.
TEST(Reactor, StopEndsTheThreadAndLaterTasksRunAtTheEnd) {
  auto reactor = Reactor::start("test-reactor");
  std::promise<void> ran;
  reactor->post([&] { ran.set_value(); });
  reactor->stop();
  ASSERT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
  // The thread lets go of it once it has ended.
  std::weak_ptr<Reactor> weak = reactor;
  for (int i = 0; i < 500 && weak.use_count() > 1; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(weak.use_count(), 1);
  bool late = false;
  reactor->post([&] { late = true; });
  EXPECT_FALSE(late);
  reactor.reset();
  EXPECT_TRUE(late);
}

}  // namespace
