// The write ring against a pipe: the writes of one submission land in
// order, and a write that fails ends the chain (the rest reported
// cancelled, not done).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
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

// A write the kernel cannot do at once (a full pipe) is not done inline:
// the ring says so, which makes the TUN flow give it up, and still waits
// for it before it returns.
TEST(WriteRing, AWriteThatMustWaitIsReportedAsNotInline) {
  auto ring = WriteRing::open();
  if (!ring) GTEST_SKIP() << "no io_uring here";
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  const int size = ::fcntl(pipe[1], F_SETPIPE_SZ, 4096);
  ASSERT_GT(size, 0);
  // Filled without blocking, then blocking again.
  ASSERT_EQ(::fcntl(pipe[1], F_SETFL, O_NONBLOCK), 0);
  std::vector<char> filler(static_cast<std::size_t>(size), 'x');
  ASSERT_EQ(::write(pipe[1], filler.data(), filler.size()), size);
  ASSERT_EQ(::fcntl(pipe[1], F_SETFL, 0), 0);
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<char> buffer(static_cast<std::size_t>(size) + 16);
    std::size_t got = 0;
    while (got < filler.size() + 5) {
      const auto n = ::read(pipe[0], buffer.data(), buffer.size());
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
  });
  const std::string piece = "waits";
  iovec part{const_cast<char*>(piece.data()), piece.size()};
  const WriteRing::Write writes[] = {{&part, 1}};
  int results[1] = {0};
  const auto outcome = ring->write(pipe[1], writes, results);
  reader.join();
  EXPECT_TRUE(outcome.submitted);
  EXPECT_FALSE(outcome.inline_);
  EXPECT_EQ(results[0], 5);
  ::close(pipe[0]);
  ::close(pipe[1]);
}

}  // namespace
}  // namespace kvr::platform
