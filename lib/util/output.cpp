/*
 * Carries standard output from the shared buffer to stdio: each direct write flushes the buffer
 * first so bytes keep their order, and a failed write empties the buffer and ends the run through
 * fail_writing_output().
 */
#include "lib/util/output.h"

#include <cerrno>
#include <cstdio>

#include "lib/util/program.h"

namespace util {
namespace {

[[noreturn]] void write_failed(int error) {
  output.used = 0;  // nothing more is tried
  fail_writing_output(error);
}

void write_unbuffered(const void *bytes, size_t size) {
  if (size != 0 && fwrite_unlocked(bytes, 1, size, stdout) != size) write_failed(errno);
}

}  // namespace

OutputBuffer output;

void vprint(const char *format, va_list arguments) {
  // Flushing first puts what the buffer holds ahead of the formatted text on standard output.
  output.flush();
  if (std::vprintf(format, arguments) < 0) write_failed(errno);
}

void print(const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vprint(format, arguments);
  va_end(arguments);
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

void flush_output_unchecked() {
  // No result is checked here, as the failure status already tells that the run failed.
  fwrite_unlocked(output.data.data(), 1, output.used, stdout);
  output.used = 0;
  std::fflush(stdout);
}

void OutputBuffer::flush() {
  size_t size = used;
  used = 0;
  write_unbuffered(data.data(), size);
}

}  // namespace util
