// The write ring against a pipe: the writes of one submission land in
// order, and a write that fails ends the chain (the rest reported
// cancelled, not done).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ne/tun_write_ring.h"

namespace kvr::platform {
namespace {

TEST(WriteRing, WritesInOrderAndStopsAtTheFirstFailure) {
  auto ring = WriteRing::open();
  if (!ring) GTEST_SKIP() << "no io_uring here";
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC | O_NONBLOCK), 0);
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    int failing;  // index of a write whose memory is unreadable, or -1
    std::string landed;
    std::vector<int> results;
  };
  const Case cases[] = {
      {"all", {"one ", "two ", "three"}, -1, "one two three", {4, 4, 5}},
      {"one", {"alone"}, -1, "alone", {5}},
      {"second fails", {"one ", "two ", "three"}, 1, "one ", {4, -EFAULT, -ECANCELED}},
      {"first fails", {"one ", "two "}, 0, "", {-EFAULT, -ECANCELED}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<iovec> parts(c.pieces.size());
    std::vector<WriteRing::Write> writes;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      parts[i] = {const_cast<char*>(c.pieces[i].data()), c.pieces[i].size()};
      if (static_cast<int>(i) == c.failing) parts[i].iov_base = reinterpret_cast<void*>(8);
    }
    for (auto& part : parts) writes.push_back({&part, 1});
    std::vector<int> results(writes.size(), 0);
    const auto outcome = ring->write(pipe[1], writes, results);
    EXPECT_TRUE(outcome.submitted);
    EXPECT_TRUE(outcome.inline_);
    EXPECT_EQ(results, c.results);
    char buffer[64];
    const auto got = ::read(pipe[0], buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0), c.landed);
  }
  ::close(pipe[0]);
  ::close(pipe[1]);
}

}  // namespace
}  // namespace kvr::platform
