// What every program of the suite needs and would otherwise write again:
// messages and exits, checked writes of standard output, an output buffer
// and a bounded reader.  The texts stay with the programs; this is how they
// are written and how a run ends.  A write to standard output that fails
// ends the run at once with status 1 and the program's write-failure
// message; the run's last step is finish_output(), so that no failed write
// passes for success.

#pragma once

#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace util {

// The program's name (until set: the last component of argv[0]) and its
// message for a failed write of standard output: a printf format that is
// given the name and the system's reason, in that order, and may use
// neither.  The default is "<name>: write error: <reason>".
void set_program(const char *name, const char *write_failure_format = nullptr);

// Makes sure that descriptors 0, 1 and 2 are open, so that no file the
// program opens takes one of them and gets what is meant for a standard
// stream.  A closed one becomes /dev/null opened the other way round, so
// that reading or writing it still fails as on a closed descriptor.  Ends
// the run with status 1 when /dev/null cannot be opened.  Every program
// that opens a file calls it first.
void ensure_standard_fds();

// A message written to standard error exactly as the format makes it (no
// prefix, no line end added).
void warn(const char *format, ...) __attribute__((format(printf, 1, 2)));
void vwarn(const char *format, va_list arguments) __attribute__((format(printf, 1, 0)));

// Ends a failed run: what standard output holds is flushed (a failure there
// goes unreported, the status tells of failure already), then the message
// is written and the run ends with `status`.
[[noreturn]] void fail(int status, const char *format, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void vfail(int status, const char *format, va_list arguments)
    __attribute__((format(printf, 2, 0)));
// The same for a failure whose message the program has written itself.
[[noreturn]] void abandon(int status);

// Checked writes of standard output, after what the output buffer holds.
void print(const char *format, ...) __attribute__((format(printf, 1, 2)));
void write(const void *bytes, size_t size);

// Writes out the output buffer and flushes standard output.  Every run
// that wrote to standard output calls it before it ends with success.
void finish_output();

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

// The one output buffer, which fail(), print(), write() and finish_output()
// write out before they go on.
extern OutputBuffer output;

// Reads a stream through a block of memory of its own.  Once the end of the
// stream or a read error has been met, no more is read; `error` then holds
// the error's errno value (0 at a plain end).
struct InputBuffer {
  static constexpr size_t capacity = size_t{1} << 17;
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
