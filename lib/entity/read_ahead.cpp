#include "lib/entity/read_ahead.h"

#include <linux/io_uring.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace preprocessors {
namespace {

// The system calls of the ring, which the C library does not wrap.
int setup_ring(unsigned entries, io_uring_params *params) {
  return static_cast<int>(syscall(__NR_io_uring_setup, entries, params));
}

int enter_ring(int ring, unsigned to_submit, unsigned min_complete, unsigned flags) {
  return static_cast<int>(
      syscall(__NR_io_uring_enter, ring, to_submit, min_complete, flags, nullptr, 0));
}

bool is_regular_file(int fd) {
  struct stat status;
  return fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

ReadAhead::ReadAhead(int fd_, const std::array<unsigned char *, place_count> &places_,
                     size_t capacity_, size_t plain_size_)
    : fd(fd_), places(places_), capacity(capacity_), plain_size(std::min(plain_size_, capacity_)) {}

ReadAhead::~ReadAhead() {
  if (reading_ahead) stop_reading_ahead(handed_out_end);
}

ptrdiff_t ReadAhead::next(unsigned char *&block) {
  const int free_place = current;
  current = (current + 1) % place_count;
  block = places[current];
  if (reading_ahead) {
    const long got = wait_for(current);
    if (got == wait_failed) return -1;
    if (got >= 0) {
      handed_out_end = offset_of[current] + static_cast<uint64_t>(got);
      // A full read: the place handed out before is read into next.  A
      // short one is the end of the file (or of what it holds now), after
      // which plain reads go on.
      const bool full = got == static_cast<long>(capacity);
      if (full) submit_read(free_place);
      if ((!full || !under_way[free_place]) && !stop_reading_ahead(handed_out_end)) return -1;
      return got;
    }
    // The read failed in the ring and took no byte: plain reads go on from
    // its place.
    if (!stop_reading_ahead(offset_of[current])) return -1;
  }
  const ptrdiff_t got = plain_read(block);
  if (first_read) {
    first_read = false;
    // Reading ahead pays only on a long input, and its reads name their
    // place in the file: a regular file that filled the first plain read.
    const off_t position = got == static_cast<ptrdiff_t>(plain_size) && is_regular_file(fd)
                               ? lseek(fd, 0, SEEK_CUR)
                               : off_t{-1};
    if (position >= 0 && start_ring()) {
      reading_ahead = true;
      next_offset = handed_out_end = static_cast<uint64_t>(position);
      bool submitted = true;
      for (int ahead = 1; ahead < place_count && submitted; ++ahead) {
        const int place = (current + ahead) % place_count;
        submit_read(place);
        submitted = under_way[place];
      }
      if (!submitted && !stop_reading_ahead(handed_out_end)) return -1;
    }
  }
  return got;
}

ptrdiff_t ReadAhead::plain_read(unsigned char *into) {
  size_t got = 0;
  while (got < plain_size) {
    const ssize_t n = read(fd, into + got, plain_size - got);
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
  // The worker reads on another processor than this thread's: with none to
  // spare, reading ahead would only take turns with the work.
  cpu_set_t others;
  const int here = sched_getcpu();
  if (here < 0 || sched_getaffinity(0, sizeof others, &others) != 0 || CPU_COUNT(&others) < 2)
    return false;
  CPU_CLR(here, &others);
  io_uring_params params{};
  ring = setup_ring(place_count, &params);
  if (ring < 0) return false;
  // Both queues in one mapping came with kernel 5.4; a kernel without the
  // reads of 5.6 fails the first, and plain reads take over.
  if ((params.features & IORING_FEAT_SINGLE_MMAP) == 0) {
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
  // One worker, which takes the reads in turn, kept off the processor this
  // thread is on (where the scheduler would otherwise often start it).
  // (Kernels before 5.15 keep their own choice.)
  unsigned max_workers[2] = {1, 1};
  syscall(__NR_io_uring_register, ring, IORING_REGISTER_IOWQ_MAX_WORKERS, max_workers, 2);
  syscall(__NR_io_uring_register, ring, IORING_REGISTER_IOWQ_AFF, &others, sizeof others);
  return true;
}

void ReadAhead::stop_ring() {
  if (queue_map != nullptr && queue_map != MAP_FAILED) munmap(queue_map, queue_map_size);
  if (entry_map != nullptr && entry_map != MAP_FAILED) munmap(entry_map, entry_map_size);
  queue_map = entry_map = nullptr;
  if (ring >= 0) close(ring);
  ring = -1;
}

void ReadAhead::submit_read(int place) {
  const unsigned tail = *sq_tail;
  const unsigned slot = tail & *sq_mask;
  io_uring_sqe &entry = entries[slot];
  entry = io_uring_sqe{};
  entry.opcode = IORING_OP_READ;
  entry.flags = IOSQE_ASYNC;  // the kernel's worker reads, not this thread
  entry.fd = fd;
  entry.off = next_offset;
  entry.addr = reinterpret_cast<uintptr_t>(places[place]);
  entry.len = static_cast<unsigned>(capacity);
  entry.user_data = static_cast<uint64_t>(place);
  sq_array[slot] = slot;
  __atomic_store_n(sq_tail, tail + 1, __ATOMIC_RELEASE);
  int submitted;
  do {
    submitted = enter_ring(ring, 1, 0, 0);
  } while (submitted < 0 && errno == EINTR);
  under_way[place] = submitted == 1;
  done[place] = false;
  offset_of[place] = next_offset;
  next_offset += capacity;
}

long ReadAhead::wait_for(int place) {
  while (!done[place]) {
    unsigned head = *cq_head;
    const unsigned tail = __atomic_load_n(cq_tail, __ATOMIC_ACQUIRE);
    for (; head != tail; ++head) {
      const io_uring_cqe &completion = completions[head & *cq_mask];
      const auto completed_place = static_cast<int>(completion.user_data);
      result[completed_place] = completion.res;
      done[completed_place] = true;
      under_way[completed_place] = false;
    }
    __atomic_store_n(cq_head, head, __ATOMIC_RELEASE);
    // Failing to wait leaves the read under way: the run must end.
    if (!done[place] && enter_ring(ring, 0, 1, IORING_ENTER_GETEVENTS) < 0 && errno != EINTR) {
      return wait_failed;
    }
  }
  return result[place];
}

bool ReadAhead::stop_reading_ahead(uint64_t resume_at) {
  // The reads under way write into the places: they end first.
  for (int place = 0; place < place_count; ++place) {
    if (under_way[place] && wait_for(place) == wait_failed) return false;
  }
  stop_ring();
  reading_ahead = false;
  return lseek(fd, static_cast<off_t>(resume_at), SEEK_SET) >= 0;
}

}  // namespace preprocessors
