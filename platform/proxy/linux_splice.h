// Bytes moved between two connected TCP sockets inside the kernel: a pipe
// per direction, filled from one socket and drained into the other with
// splice(2), so nothing is copied through user space. Each side's end of
// stream ends the other socket's sending side once everything that came
// before it is out. The pump owns its pipes, not the sockets; it runs on
// the loop that watches both sockets (level-triggered, as asked by
// interest()).
#pragma once

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "platform/proxy/linux_sockets.h"

namespace kvr::platform::proxy::detail {

class SplicePump {
 public:
  static constexpr int kPipeSize = 1 << 20;

  SplicePump(int first, int second) {
    sides_[0].fd = first;
    sides_[1].fd = second;
  }
  ~SplicePump() {
    for (auto& side : sides_)
      for (int& end : side.pipe) closeFd(std::exchange(end, -1));
  }
  SplicePump(const SplicePump&) = delete;
  SplicePump& operator=(const SplicePump&) = delete;

  // Makes the pipes; false (errno set) when it cannot.
  bool open() {
    for (auto& side : sides_) {
      if (::pipe2(side.pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
      ::fcntl(side.pipe[0], F_SETPIPE_SZ, kPipeSize);  // a smaller pipe only moves less at a time
    }
    return true;
  }

  int fd(int side) const { return sides_[side].fd; }

  // Moves what can move both ways; the errno of a failure, or nothing.
  std::optional<int> pump() {
    bool moved = false;
    for (int from = 0; from < 2; ++from) {
      Side& in = sides_[from];
      Side& out = sides_[1 - from];
      for (;;) {
        if (in.pending > 0) {
          ssize_t sent = ::splice(in.pipe[0], nullptr, out.fd, nullptr, in.pending, SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
          if (sent < 0 && errno == EINTR) continue;
          if (sent < 0 && errno == EAGAIN) break;
          if (sent <= 0) return sent < 0 ? errno : EPIPE;
          in.pending -= static_cast<std::size_t>(sent);
          moved = true;
          if (in.pending > 0) continue;
        }
        if (in.eof) break;
        ssize_t got = ::splice(in.fd, nullptr, in.pipe[1], nullptr, kPipeSize, SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) break;
        if (got < 0) return errno;
        if (got == 0) {
          in.eof = true;
          break;
        }
        in.pending = static_cast<std::size_t>(got);
        moved = true;
      }
      if (in.eof && in.pending == 0 && !in.passedOn) {
        in.passedOn = true;
        ::shutdown(out.fd, SHUT_WR);
      }
    }
    if (moved) lastMoved_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    return std::nullopt;
  }

  // Whether side's end of stream reached the other socket (after its data).
  bool passedOn(int side) const { return sides_[side].passedOn; }

  // The events on side's socket that would let more move, when they differ
  // from what was asked last time.
  std::optional<std::uint32_t> newInterest(int side) {
    const Side& self = sides_[side];
    const Side& other = sides_[1 - side];
    std::uint32_t events = 0;
    if (!self.eof && self.pending == 0) events |= EPOLLIN | EPOLLRDHUP;
    if (other.pending > 0) events |= EPOLLOUT;
    if (sides_[side].asked == events) return std::nullopt;
    sides_[side].asked = events;
    return events;
  }

  // When bytes last moved (the clock's epoch before any did). Any thread.
  std::chrono::steady_clock::time_point lastMoved() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(lastMoved_.load(std::memory_order_relaxed)));
  }

 private:
  struct Side {
    int fd = -1;
    int pipe[2] = {-1, -1};   // read from this side, to be written to the other
    std::size_t pending = 0;  // bytes in the pipe
    bool eof = false, passedOn = false;
    std::uint32_t asked = ~0u;  // the interest last asked for
  };
  Side sides_[2];
  std::atomic<std::chrono::steady_clock::rep> lastMoved_{0};
};

}  // namespace kvr::platform::proxy::detail
