// Bytes moved between two connected TCP sockets inside the kernel: a pipe
// per direction, filled from one socket and drained into the other with
// splice(2), so nothing is copied through user space. Filling and draining
// overlap: a pipe takes more from its socket while the other socket is full. Each side's end of
// stream ends the other socket's sending side once everything that came
// before it is out. The pump owns its pipes, not the sockets; it runs on
// the loop that watches both sockets (level-triggered, as asked by
// interest()). The pipes start at the system's default size and grow for a
// flow whose bytes fill them.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
  // The largest pipe a busy flow gets.
  static constexpr std::size_t kPipeSize = 1 << 20;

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

  // Makes the pipes, of the system's default size; false (errno set) when
  // it cannot. Both sockets send what they are given at once (no Nagle): a
  // program that writes a request in small pieces and then waits would
  // otherwise wait for the peer's delayed acknowledgement on the relayed
  // leg, whatever it asked of its own socket; bulk bytes still leave in
  // full segments, as each splice hands over all that waits in the pipe.
  bool open() {
    for (auto& side : sides_) {
      const int on = 1;
      ::setsockopt(side.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      if (::pipe2(side.pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
      // Smaller than the default once the user's pipes take more than the
      // system allows.
      const int size = ::fcntl(side.pipe[0], F_GETPIPE_SZ);
      side.capacity = size > 0 ? static_cast<std::size_t>(size) : std::size_t{4096};
    }
    return true;
  }

  int fd(int side) const { return sides_[side].fd; }
  // The size of the pipe that side's bytes go through.
  std::size_t capacity(int side) const { return sides_[side].capacity; }

  // Moves what can move both ways; the errno of a failure, or nothing. A
  // pipe is filled from its socket whenever it is at most half full, also
  // while the other socket cannot take more: the sender goes on sending
  // while the receiver catches up, and each read takes at least half a
  // pipe's room (not every piece as it arrives: system calls are dear).
  std::optional<int> pump() {
    bool moved = false;
    for (int from = 0; from < 2; ++from) {
      Side& in = sides_[from];
      Side& out = sides_[1 - from];
      for (;;) {
        bool progress = false;
        // Bytes back up in the pipe: a larger one lets the sender go on.
        if (!in.eof && in.pending > in.capacity / 2 && in.canGrow) grow(in);
        if (!in.eof && !in.pipeFull && in.pending <= in.capacity / 2) {
          ssize_t got = ::splice(in.fd, nullptr, in.pipe[1], nullptr, in.capacity - in.pending,
                                 SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
          if (got < 0 && errno == EINTR) continue;
          if (got < 0 && errno != EAGAIN) return errno;
          if (got == 0) {
            in.eof = true;
          } else if (got > 0) {
            // A read that filled the pipe: the flow is busy, and a larger
            // pipe moves more per call. Pipes grow only for such flows and
            // for those whose bytes back up, as what a user's pipes may
            // hold in all is limited and most flows are idle or small. A
            // pipe that cannot grow stays as it is.
            if (in.pending + static_cast<std::size_t>(got) == in.capacity && in.canGrow) grow(in);
            in.pending += static_cast<std::size_t>(got);
            progress = true;
          } else if (in.pending > 0 && waiting(in.fd)) {
            // The socket has bytes and the pipe took none: its buffers are
            // all in use (a pipe holds a number of pieces, not of bytes).
            // Asked for reading again once some of them have left.
            in.pipeFull = true;
          }
        }
        if (in.pending > 0) {
          // More follows at once when the socket still had bytes the pipe
          // could not take: the receiving side need not send a short
          // segment for the end of this piece.
          const unsigned more = in.pipeFull ? SPLICE_F_MORE : 0;
          ssize_t sent = ::splice(in.pipe[0], nullptr, out.fd, nullptr, in.pending, SPLICE_F_NONBLOCK | SPLICE_F_MOVE | more);
          if (sent < 0 && errno == EINTR) continue;
          if (sent < 0 && errno != EAGAIN) return errno;
          if (sent == 0) return EPIPE;
          if (sent > 0) {
            in.pending -= static_cast<std::size_t>(sent);
            in.pipeFull = false;
            progress = true;
          }
        }
        if (!progress) break;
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
  // The bytes read from side's socket that wait in its pipe.
  std::size_t pending(int side) const { return sides_[side].pending; }

  // The events on side's socket that would let more move, when they differ
  // from what was asked last time.
  std::optional<std::uint32_t> newInterest(int side) {
    const Side& self = sides_[side];
    const Side& other = sides_[1 - side];
    std::uint32_t events = 0;
    if (!self.eof && !self.pipeFull && self.pending <= self.capacity / 2) events |= EPOLLIN | EPOLLRDHUP;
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
    std::size_t capacity = 0;  // the pipe's size
    std::size_t pending = 0;   // bytes in the pipe
    bool pipeFull = false;     // the socket has more than the pipe could take
    bool eof = false, passedOn = false;
    bool canGrow = true;       // smaller than the largest, and not refused
    std::uint32_t asked = ~0u;  // the interest last asked for
  };

  static void grow(Side& side) {
    const int size = ::fcntl(side.pipe[0], F_SETPIPE_SZ, static_cast<int>(std::min(side.capacity * 4, kPipeSize)));
    if (size > 0) side.capacity = static_cast<std::size_t>(size);
    side.canGrow = size > 0 && side.capacity < kPipeSize;
  }

  // Whether bytes wait to be read on a socket.
  static bool waiting(int fd) {
    int bytes = 0;
    return ::ioctl(fd, FIONREAD, &bytes) == 0 && bytes > 0;
  }

  Side sides_[2];
  std::atomic<std::chrono::steady_clock::rep> lastMoved_{0};
};

}  // namespace kvr::platform::proxy::detail
