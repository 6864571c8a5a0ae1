// Checked writes of standard output.  A write that fails ends the run at
// once, through util::fail_writing_output(); what is still buffered at the
// end is checked by the successful end (util::success()), so that no failed
// write passes for success.

#pragma once

#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace util {

// Written after what the output buffer holds.
void print(const char *format, ...) __attribute__((format(printf, 1, 2)));
void vprint(const char *format, va_list arguments) __attribute__((format(printf, 1, 0)));
void write(const void *bytes, size_t size);

// Writes out the output buffer and flushes standard output, checked: the
// last write of a successful run, which util::success() makes.
void finish_output();

// The same unchecked, on the way to a failure status.
void flush_output_unchecked();

// Standard output through one block of memory: the programs write a few
// bytes at a time, and stdio's per-call cost would dominate.  A writer may
// also take room(n), fill it and commit() its end.
struct OutputBuffer {
  static constexpr size_t capacity = size_t{1} << 16;
  std::array<char, capacity> data;
  size_t used = 0;

  // Writes the buffered bytes to standard output, checked.
  void flush();
  // At least n (<= capacity) free bytes from the returned place on.
  char *room(size_t n) {
    if (capacity - used < n) flush();
    return data.data() + used;
  }
  void commit(char *end) { used = static_cast<size_t>(end - data.data()); }
  void put(char c) {
    if (used == capacity) flush();
    data[used++] = c;
  }
  void write(const void *bytes, size_t size) {
    if (capacity - used < size) {
      flush();
      if (size > capacity) return util::write(bytes, size);
    }
    std::memcpy(data.data() + used, bytes, size);
    used += size;
  }
  void write(std::string_view text) { write(text.data(), text.size()); }
};

// The one output buffer, which every write of standard output above and
// every end of the run write out before they go on.
extern OutputBuffer output;

}  // namespace util
