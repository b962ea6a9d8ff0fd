/*
 * Writes batches of packets to a descriptor through an io_uring. open sets up the ring and maps
 * its submission ring, completion ring and entry array. write fills one linked WRITEV entry per
 * packet, submits them in one call, waits for their completions and reports each result by the
 * entry's index. The kernel reads the submission tail and writes the completion tail, so stores to
 * those indices use release order and loads of the completion tail use acquire order.
 */
#include "platform/ne/tun_write_ring.h"

#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace kvr::platform {

namespace {

int setup(unsigned entries, io_uring_params& params) {
  return static_cast<int>(::syscall(__NR_io_uring_setup, entries, &params));
}

int enter(int fd, unsigned submit, unsigned complete, unsigned flags) {
  return static_cast<int>(::syscall(__NR_io_uring_enter, fd, submit, complete, flags, nullptr, 0));
}

template <typename T>
T* at(void* base, std::uint32_t offset) {
  return reinterpret_cast<T*>(static_cast<char*>(base) + offset);
}

}  // namespace

// Answers nullptr when allocation, setup, mapping or the entry count fails; the destructor unmaps
// whatever map got as far as mapping.
std::unique_ptr<WriteRing> WriteRing::open() {
  std::unique_ptr<WriteRing> ring(new (std::nothrow) WriteRing());
  if (!ring || !ring->map(kEntries)) return nullptr;
  return ring;
}

bool WriteRing::map(unsigned entries) {
  io_uring_params params{};
  fd_ = setup(entries, params);
  if (fd_ < 0) return false;
  // Each ring ends with its array, so its size is the array's offset plus its length.
  sqSize_ = params.sq_off.array + params.sq_entries * sizeof(unsigned);
  cqSize_ = params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe);
  const bool single = params.features & IORING_FEAT_SINGLE_MMAP;
  // With one shared mapping, both rings must fit in the larger of the two sizes.
  if (single) sqSize_ = cqSize_ = std::max(sqSize_, cqSize_);
  void* sq = ::mmap(nullptr, sqSize_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_SQ_RING);
  if (sq == MAP_FAILED) return false;
  sq_ = sq;
  if (single) {
    cq_ = sq_;
  } else {
    void* cq = ::mmap(nullptr, cqSize_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_CQ_RING);
    if (cq == MAP_FAILED) return false;
    cq_ = cq;
  }
  sqesSize_ = params.sq_entries * sizeof(io_uring_sqe);
  void* sqes = ::mmap(nullptr, sqesSize_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_SQES);
  if (sqes == MAP_FAILED) return false;
  sqes_ = sqes;
  sqTail_ = at<unsigned>(sq_, params.sq_off.tail);
  sqMask_ = at<unsigned>(sq_, params.sq_off.ring_mask);
  sqArray_ = at<unsigned>(sq_, params.sq_off.array);
  cqHead_ = at<unsigned>(cq_, params.cq_off.head);
  cqTail_ = at<unsigned>(cq_, params.cq_off.tail);
  cqMask_ = at<unsigned>(cq_, params.cq_off.ring_mask);
  cqes_ = at<void>(cq_, params.cq_off.cqes);
  // The kernel may give other entry counts; fewer than asked would let write overrun the rings.
  return params.sq_entries >= entries && params.cq_entries >= entries;
}

WriteRing::~WriteRing() {
  if (sqes_) ::munmap(sqes_, sqesSize_);
  if (cq_ && cq_ != sq_) ::munmap(cq_, cqSize_);
  if (sq_) ::munmap(sq_, sqSize_);
  if (fd_ >= 0) ::close(fd_);
}

WriteRing::Outcome WriteRing::write(int fd, std::span<const Write> writes, std::span<int> results) {
  Outcome outcome;
  // At most kEntries per call, so the submission ring never wraps onto unfinished entries.
  const std::size_t count = std::min({writes.size(), results.size(), kEntries});
  if (count == 0) return outcome;
  auto* sqes = static_cast<io_uring_sqe*>(sqes_);
  unsigned tail = *sqTail_;
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned index = tail & *sqMask_;
    io_uring_sqe& sqe = sqes[index];
    std::memset(&sqe, 0, sizeof sqe);
    sqe.opcode = IORING_OP_WRITEV;
    sqe.fd = fd;
    sqe.addr = reinterpret_cast<std::uint64_t>(writes[i].parts);
    sqe.len = static_cast<std::uint32_t>(writes[i].count);
    sqe.off = ~std::uint64_t{0};  // the file's own position: a device has none
    // Linked entries run in order, and a failed one cancels those after it; the last carries no
    // link, which ends the chain.
    sqe.flags = i + 1 < count ? IOSQE_IO_LINK : 0;
    // The completion's user_data carries the index into results, since completions need not arrive
    // in submission order.
    sqe.user_data = i;
    sqArray_[index] = index;
    ++tail;
  }
  // Publishes the entries before the kernel reads the new tail.
  __atomic_store_n(sqTail_, tail, __ATOMIC_RELEASE);
  int submitted;
  do {
    submitted = enter(fd_, static_cast<unsigned>(count), 0, 0);
  } while (submitted < 0 && errno == EINTR);
  if (submitted != static_cast<int>(count)) {
    // Nothing or part taken: the ring is left to its destructor; the caller
    // gives it up. What was taken is still waited for.
    if (submitted <= 0) {
      // Takes the unsubmitted entries back out of the ring.
      __atomic_store_n(sqTail_, tail - static_cast<unsigned>(count), __ATOMIC_RELEASE);
      return outcome;
    }
  }
  outcome.submitted = true;
  const unsigned expected = static_cast<unsigned>(submitted);
  unsigned head = *cqHead_;
  unsigned ready = __atomic_load_n(cqTail_, __ATOMIC_ACQUIRE) - head;
  // Completions already there on return mean the writes finished during submission, without
  // waiting.
  outcome.inline_ = ready >= expected;
  while (ready < expected) {
    if (enter(fd_, 0, expected - ready, IORING_ENTER_GETEVENTS) < 0 && errno != EINTR) break;
    ready = __atomic_load_n(cqTail_, __ATOMIC_ACQUIRE) - head;
  }
  // Entries with no completion (cancelled by the link, or never waited for after an error) stay at
  // -ECANCELED.
  for (std::size_t i = 0; i < count; ++i) results[i] = -ECANCELED;
  const auto* cqes = static_cast<const io_uring_cqe*>(cqes_);
  for (unsigned k = 0; k < ready; ++k) {
    const io_uring_cqe& cqe = cqes[(head + k) & *cqMask_];
    if (cqe.user_data < count) results[cqe.user_data] = cqe.res;
  }
  // Handing the consumed completion slots back lets the kernel reuse them.
  __atomic_store_n(cqHead_, head + ready, __ATOMIC_RELEASE);
  if (submitted != static_cast<int>(count)) outcome.inline_ = false;
  return outcome;
}

}  // namespace kvr::platform
