// The bounded reader.  The programs read a byte, a piece of a line or a
// record at a time, and stdio's per-call cost would dominate.

#pragma once

#include <array>
#include <cstddef>
#include <cstdio>
#include <string_view>

namespace util {

// Reads a stream through a block of memory of its own.  Once the end of the
// stream or a read error has been met, no more is read; `error` then holds
// the error's errno value (0 at a plain end).
struct InputBuffer {
  // Large enough that the system calls are a small part of a read's cost,
  // small enough to stay in a core's second-level cache.
  static constexpr size_t capacity = size_t{1} << 18;
  FILE *stream = nullptr;
  size_t pos = 0;  // the next byte
  size_t end = 0;  // the end of the bytes read
  bool at_end = false;
  int error = 0;
  std::array<unsigned char, capacity> data;

  // Starts on a stream, from its current position.
  void start(FILE *file);
  // Reads the next block in place of what the buffer holds; false when the
  // stream has no more.
  bool fill();
  int peek() { return pos == end && !fill() ? EOF : data[pos]; }
  int get() { return pos == end && !fill() ? EOF : data[pos++]; }
  // The next piece of a line: the bytes up to and including the next
  // newline, but at most `limit` of them, so that a longer line comes as
  // several pieces.  Shorter than `limit` and without a newline only at the
  // end of the stream; empty there.  The piece is seen in place when the
  // buffer holds it, else copied to `spare` (room for `limit` bytes);
  // either way it is valid until the next read.
  std::string_view line(size_t limit, char *spare);
  // Up to `size` bytes into `to`; fewer only at the end of the stream.
  size_t read(void *to, size_t size);
  // The next `size` bytes, seen in place when the buffer holds them all,
  // else read into `spare` (room for `size` bytes), so that a reader of
  // records spares most of them a copy.  Null when the stream ends first.
  // The bytes are the caller's to change; they stay valid until the next
  // read.
  unsigned char *take(size_t size, unsigned char *spare);
};

}  // namespace util
