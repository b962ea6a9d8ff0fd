// Many writes to one descriptor in one system call, through io_uring.
//
// The writes of a batch are submitted as one linked chain, so that the
// kernel does them one after another in the batch's order; for a TUN
// device it does them inline, during the submitting call. A write that
// fails ends the chain: those after it are reported cancelled and not done.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace kvr::platform {

class WriteRing {
 public:
  // Most writes one submission takes.
  static constexpr std::size_t kEntries = 64;

  // One write: its parts, gathered as writev gathers them.
  struct Write {
    const iovec* parts = nullptr;
    int count = 0;
  };

  // A ring of kEntries, or nothing where the system has no io_uring (an
  // old kernel, one that turned it off, a filter that refuses it).
  static std::unique_ptr<WriteRing> open();
  ~WriteRing();
  WriteRing(const WriteRing&) = delete;
  WriteRing& operator=(const WriteRing&) = delete;

  struct Outcome {
    // The submission was taken; when not, no write was done.
    bool submitted = false;
    // Every write was done before the submitting call returned.
    bool inline_ = false;
  };
  // Writes `writes` (at most kEntries) to fd in order and waits until all
  // are done; results[i] is the bytes written by writes[i] or -errno
  // (-ECANCELED: not done, an earlier one failed).
  Outcome write(int fd, std::span<const Write> writes, std::span<int> results);

 private:
  WriteRing() = default;
  bool map(unsigned entries);

  int fd_ = -1;
  void* sq_ = nullptr;
  std::size_t sqSize_ = 0;
  void* cq_ = nullptr;  // the same mapping as sq_ where the kernel offers one
  std::size_t cqSize_ = 0;
  void* sqes_ = nullptr;
  std::size_t sqesSize_ = 0;
  unsigned *sqTail_ = nullptr, *sqMask_ = nullptr, *sqArray_ = nullptr;
  unsigned *cqHead_ = nullptr, *cqTail_ = nullptr, *cqMask_ = nullptr;
  void* cqes_ = nullptr;
};

}  // namespace kvr::platform
