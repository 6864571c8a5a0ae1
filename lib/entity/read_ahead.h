// An input in large blocks, for a program that streams it through work on
// each block.  Places of the caller's are filled in turn.  Once the input
// proves to be a regular file longer than one plain read, the blocks after
// the one being worked on are read ahead: the reads go to the kernel
// through an io_uring ring, and the kernel's worker copies the bytes from
// the page cache on another processor, so that the copy no longer adds to
// the caller's time.  Where the kernel offers no such ring (too old, or
// forbidden in a sandbox), where the program may run on one processor
// only, or when a read through the ring fails, plain reads go on from where
// the input stands.
//
// It pays where the work on a block takes about as long as reading it, or
// longer: the bytes then come to the program's processor through a shared
// cache, which costs more than a plain read into a block that stays in the
// processor's own cache.  A program that only scans its input is quicker
// with plain reads.

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

struct io_uring_sqe;
struct io_uring_cqe;

namespace preprocessors {

class ReadAhead {
 public:
  // One place is worked on while the others are read into.
  static constexpr int place_count = 3;

  // Reads the open descriptor `fd` into places of `capacity` bytes each.
  // A plain read asks for `plain_size` bytes (at most capacity), a read
  // ahead for capacity.
  ReadAhead(int fd, const std::array<unsigned char *, place_count> &places, size_t capacity,
            size_t plain_size);
  // Waits for the reads under way and leaves the file position at the end
  // of what was handed out.
  ~ReadAhead();
  ReadAhead(const ReadAhead &) = delete;
  ReadAhead &operator=(const ReadAhead &) = delete;

  // The next bytes of the input, from the start of one of the places:
  // their count (a plain read fills its size unless the input ends), 0 at
  // the end of the input, -1 after a read error (errno tells which).  The
  // place handed out by the call before is the reader's again.
  ptrdiff_t next(unsigned char *&block);

 private:
  // What a wait returns when it cannot wait: no read's result (those are
  // counts and negated errno values of an int).
  static constexpr long wait_failed = -(long{1} << 40);

  ptrdiff_t plain_read(unsigned char *into);
  bool start_ring();
  void submit_read(int place);
  long wait_for(int place);
  // Ends reading ahead once the reads under way are done, with the file
  // position at resume_at; false when they cannot be waited for.
  bool stop_reading_ahead(uint64_t resume_at);
  void stop_ring();

  int fd;
  std::array<unsigned char *, place_count> places;
  size_t capacity;
  size_t plain_size;
  int current = place_count - 1;  // the place handed out last
  bool first_read = true;         // reading ahead is tried after the first read only
  bool reading_ahead = false;

  // While reading ahead: where the next read starts, the end of what was
  // handed out, where each read under way started, and the results that
  // came in (by place).
  uint64_t next_offset = 0;
  uint64_t handed_out_end = 0;
  std::array<uint64_t, place_count> offset_of{};
  std::array<bool, place_count> under_way{};
  std::array<bool, place_count> done{};
  std::array<long, place_count> result{};

  // The ring: its mappings and, in them, the submission and completion
  // queues as the kernel lays them out.
  int ring = -1;
  void *queue_map = nullptr;
  size_t queue_map_size = 0;
  void *entry_map = nullptr;
  size_t entry_map_size = 0;
  unsigned *sq_tail = nullptr;
  unsigned *sq_mask = nullptr;
  unsigned *sq_array = nullptr;
  unsigned *cq_head = nullptr;
  unsigned *cq_tail = nullptr;
  unsigned *cq_mask = nullptr;
  io_uring_sqe *entries = nullptr;
  io_uring_cqe *completions = nullptr;
};

}  // namespace preprocessors
