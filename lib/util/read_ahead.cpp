#include "lib/util/read_ahead.h"

#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace util {
namespace {

// The two system calls of the ring, which the C library does not wrap.
int setup_ring(unsigned entries, io_uring_params *params) {
  return static_cast<int>(syscall(__NR_io_uring_setup, entries, params));
}

int enter_ring(int ring, unsigned to_submit, unsigned min_complete, unsigned flags) {
  return static_cast<int>(syscall(__NR_io_uring_enter, ring, to_submit, min_complete, flags, nullptr, 0));
}

bool input_is_regular_file() {
  struct stat status;
  return fstat(STDIN_FILENO, &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

ReadAhead::ReadAhead(unsigned char *first, unsigned char *second, size_t capacity_, size_t plain_size_)
    : places{first, second}, capacity(capacity_), plain_size(std::min(plain_size_, capacity_)) {}

ReadAhead::~ReadAhead() { stop_ring(); }

ptrdiff_t ReadAhead::next(unsigned char *&block) {
  current ^= 1;
  block = places[current];
  if (pending) {
    pending = false;
    long got = wait_for_read();
    if (got == wait_failed) return -1;
    if (got >= 0) {
      if (got > 0) {
        submit_read(places[current ^ 1]);
        if (!pending) stop_ring();
      }
      return got;
    }
    // The read failed in the ring and took no byte: plain reads go on
    // from the same place in the input.
    stop_ring();
  }
  const ptrdiff_t got = plain_read(block);
  // Reading ahead pays only on a long input, and must follow the file
  // position that plain reads move on: a regular file that filled the
  // first plain read.
  if (first_read) {
    first_read = false;
    if (got == static_cast<ptrdiff_t>(plain_size) && input_is_regular_file() && start_ring()) {
      submit_read(places[current ^ 1]);
      if (!pending) stop_ring();
    }
  }
  return got;
}

ptrdiff_t ReadAhead::plain_read(unsigned char *into) {
  size_t got = 0;
  while (got < plain_size) {
    const ssize_t n = read(STDIN_FILENO, into + got, plain_size - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // The bytes before the error are handed out; the next call meets
      // the error again.
      return got == 0 ? -1 : static_cast<ptrdiff_t>(got);
    }
  }
  return static_cast<ptrdiff_t>(got);
}

bool ReadAhead::start_ring() {
  io_uring_params params{};
  ring = setup_ring(1, &params);
  if (ring < 0) return false;
  // Reads from the file position (which they move on) came with the
  // kernel that maps both queues at once.
  if ((params.features & IORING_FEAT_RW_CUR_POS) == 0 || (params.features & IORING_FEAT_SINGLE_MMAP) == 0) {
    stop_ring();
    return false;
  }
  queue_map_size = std::max(params.sq_off.array + params.sq_entries * sizeof(unsigned),
                            params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe));
  queue_map = mmap(nullptr, queue_map_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring,
                   IORING_OFF_SQ_RING);
  entry_map_size = params.sq_entries * sizeof(io_uring_sqe);
  entry_map = mmap(nullptr, entry_map_size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, ring,
                   IORING_OFF_SQES);
  if (queue_map == MAP_FAILED || entry_map == MAP_FAILED) {
    stop_ring();
    return false;
  }
  auto *queues = static_cast<unsigned char *>(queue_map);
  sq_tail = reinterpret_cast<unsigned *>(queues + params.sq_off.tail);
  sq_mask = reinterpret_cast<unsigned *>(queues + params.sq_off.ring_mask);
  sq_array = reinterpret_cast<unsigned *>(queues + params.sq_off.array);
  cq_head = reinterpret_cast<unsigned *>(queues + params.cq_off.head);
  cq_tail = reinterpret_cast<unsigned *>(queues + params.cq_off.tail);
  cq_mask = reinterpret_cast<unsigned *>(queues + params.cq_off.ring_mask);
  completions = reinterpret_cast<io_uring_cqe *>(queues + params.cq_off.cqes);
  entries = static_cast<io_uring_sqe *>(entry_map);
  return true;
}

void ReadAhead::stop_ring() {
  if (queue_map != nullptr && queue_map != MAP_FAILED) munmap(queue_map, queue_map_size);
  if (entry_map != nullptr && entry_map != MAP_FAILED) munmap(entry_map, entry_map_size);
  queue_map = entry_map = nullptr;
  if (ring >= 0) close(ring);
  ring = -1;
}

void ReadAhead::submit_read(unsigned char *into) {
  const unsigned tail = *sq_tail;
  const unsigned slot = tail & *sq_mask;
  io_uring_sqe &entry = entries[slot];
  entry = io_uring_sqe{};
  entry.opcode = IORING_OP_READ;
  entry.flags = IOSQE_ASYNC;  // the kernel's worker reads, not this thread
  entry.fd = STDIN_FILENO;
  entry.off = ~uint64_t{0};  // from the file position
  entry.addr = reinterpret_cast<uintptr_t>(into);
  entry.len = static_cast<unsigned>(capacity);
  sq_array[slot] = slot;
  __atomic_store_n(sq_tail, tail + 1, __ATOMIC_RELEASE);
  int submitted;
  do {
    submitted = enter_ring(ring, 1, 0, 0);
  } while (submitted < 0 && errno == EINTR);
  pending = submitted == 1;
}

long ReadAhead::wait_for_read() {
  const unsigned head = *cq_head;
  while (head == __atomic_load_n(cq_tail, __ATOMIC_ACQUIRE)) {
    // Failing to wait leaves the read under way: the run must end.
    if (enter_ring(ring, 0, 1, IORING_ENTER_GETEVENTS) < 0 && errno != EINTR) return wait_failed;
  }
  const long got = completions[head & *cq_mask].res;
  __atomic_store_n(cq_head, head + 1, __ATOMIC_RELEASE);
  return got;
}

}  // namespace util
