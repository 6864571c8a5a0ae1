// Standard input in large blocks, for a program that streams it through
// quick work on each block.  Two blocks of the caller's are filled in turn.
// Once standard input proves to be a regular file longer than one plain
// read, the next block is read while the caller works on the current one:
// the read goes to the kernel through an io_uring ring, and the kernel's
// worker copies the bytes from the page cache on another processor, so that
// the copy no longer adds to the caller's time.  Where the kernel offers no
// such ring (too old, or forbidden in a sandbox), or a read through it
// fails, plain reads go on from where the input stands.

#pragma once

#include <cstddef>

struct io_uring_sqe;
struct io_uring_cqe;

namespace util {

class ReadAhead {
 public:
  // Two places of `capacity` bytes each.  A plain read asks for
  // `plain_size` bytes (at most capacity), a read ahead for capacity.
  ReadAhead(unsigned char *first, unsigned char *second, size_t capacity, size_t plain_size);
  ~ReadAhead();
  ReadAhead(const ReadAhead &) = delete;
  ReadAhead &operator=(const ReadAhead &) = delete;

  // The next bytes of standard input, from the start of one of the two
  // places: their count (a plain read fills its size unless the input
  // ends), 0 at the end of the input, -1 after a read error (errno tells
  // which).  The place handed out by the call before is the reader's again.
  ptrdiff_t next(unsigned char *&block);

 private:
  // What wait_for_read() returns when it cannot wait: no read's result
  // (those are counts and negated errno values of an int).
  static constexpr long wait_failed = -(long{1} << 40);

  bool start_ring();
  void stop_ring();
  void submit_read(unsigned char *into);  // sets pending
  long wait_for_read();
  ptrdiff_t plain_read(unsigned char *into);

  unsigned char *places[2];
  size_t capacity;
  size_t plain_size;
  int current = 1;         // the place handed out last
  bool first_read = true;  // reading ahead is tried after the first read only
  bool pending = false;    // a read ahead into the other place is under way

  // The ring, while reads go ahead (fd >= 0): its mappings and, in them,
  // the submission and completion queues as the kernel lays them out.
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

}  // namespace util
