#include "lib/util/util.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace util {
namespace {

constexpr int exit_write_failed = 1;

const char *name = program_invocation_short_name;
const char *write_failure_format = "%s: write error: %s\n";

// A write to standard output failed with `error`: the program's message.
[[noreturn]] void write_failed(int error) {
  output.used = 0;  // nothing more is tried
  // The format is the program's own fixed text; it takes the name and the reason.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  fail(exit_write_failed, write_failure_format, name, std::strerror(error));
#pragma GCC diagnostic pop
}

// On the way to a failure status, which already tells that the run failed.
void flush_unchecked() {
  fwrite_unlocked(output.data.data(), 1, output.used, stdout);
  output.used = 0;
  std::fflush(stdout);
}

void write_unbuffered(const void *bytes, size_t size) {
  if (size != 0 && fwrite_unlocked(bytes, 1, size, stdout) != size) write_failed(errno);
}

}  // namespace

OutputBuffer output;

void set_program(const char *program, const char *failure_format) {
  name = program;
  if (failure_format) write_failure_format = failure_format;
}

void ensure_standard_fds() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    // The lowest free descriptor: this one, as those below it are open.
    if (open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) != fd)
      fail(1, "%s: cannot open /dev/null: %s\n", name, std::strerror(errno));
  }
}

void vwarn(const char *format, va_list arguments) {
  std::vfprintf(stderr, format, arguments);
  std::fflush(stderr);
}

void warn(const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vwarn(format, arguments);
  va_end(arguments);
}

void abandon(int status) {
  flush_unchecked();
  std::exit(status);
}

void vfail(int status, const char *format, va_list arguments) {
  flush_unchecked();
  vwarn(format, arguments);
  std::exit(status);
}

void fail(int status, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vfail(status, format, arguments);
}

void print(const char *format, ...) {
  output.flush();
  va_list arguments;
  va_start(arguments, format);
  int written = std::vprintf(format, arguments);
  va_end(arguments);
  if (written < 0) write_failed(errno);
}

void write(const void *bytes, size_t size) {
  output.flush();
  write_unbuffered(bytes, size);
}

void finish_output() {
  output.flush();
  if (std::fflush(stdout) != 0) write_failed(errno);
  // An error that an unchecked write met earlier left only the indicator.
  if (std::ferror(stdout)) write_failed(EIO);
}

void OutputBuffer::flush() {
  size_t size = used;
  used = 0;
  write_unbuffered(data.data(), size);
}

void InputBuffer::start(FILE *file) {
  stream = file;
  pos = end = 0;
  at_end = false;
  error = 0;
}

bool InputBuffer::fill() {
  pos = end = 0;
  if (at_end) return false;
  end = fread_unlocked(data.data(), 1, capacity, stream);
  if (end < capacity) {
    at_end = true;
    if (ferror_unlocked(stream)) error = errno;
  }
  return end != 0;
}

std::string_view InputBuffer::line(size_t limit, char *spare) {
  // The bytes up to and including the first newline among `span` bytes at
  // `from`, or all of them.
  auto piece = [](const unsigned char *from, size_t span) {
    const void *newline = std::memchr(from, '\n', span);
    return newline ? static_cast<size_t>(static_cast<const unsigned char *>(newline) - from) + 1 : span;
  };
  if (end - pos >= limit) {
    const unsigned char *from = data.data() + pos;
    size_t take = piece(from, limit);
    pos += take;
    return {reinterpret_cast<const char *>(from), take};
  }
  size_t n = 0;
  while (n < limit && (pos < end || fill())) {
    size_t take = piece(data.data() + pos, std::min(limit - n, end - pos));
    std::memcpy(spare + n, data.data() + pos, take);
    n += take;
    pos += take;
    if (spare[n - 1] == '\n') break;
  }
  return {spare, n};
}

size_t InputBuffer::read(void *to, size_t size) {
  auto *into = static_cast<unsigned char *>(to);
  size_t got = 0;
  while (got < size) {
    if (pos == end) {
      // What would fill the buffer anyway goes straight to its place.
      if (size - got >= capacity && !at_end) {
        size_t wanted = size - got;
        size_t n = fread_unlocked(into + got, 1, wanted, stream);
        got += n;
        if (n < wanted) {
          at_end = true;
          if (ferror_unlocked(stream)) error = errno;
        }
        continue;
      }
      if (!fill()) break;
    }
    size_t take = std::min(size - got, end - pos);
    std::memcpy(into + got, data.data() + pos, take);
    pos += take;
    got += take;
  }
  return got;
}

unsigned char *InputBuffer::take(size_t size, unsigned char *spare) {
  if (end - pos >= size) {
    unsigned char *in_place = data.data() + pos;
    pos += size;
    return in_place;
  }
  return read(spare, size) == size ? spare : nullptr;
}

}  // namespace util
