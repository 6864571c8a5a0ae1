#include "lib/util/program.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/util/output.h"

namespace util {
namespace {

// As name_program() set them.  Until then the name is the last component of
// argv[0], looked up when a message needs it, so that no initializer runs
// at start-up.
const char *name = nullptr;
const char *write_failure_format = Program{}.write_failure_format;

const char *program_name() { return name ? name : program_invocation_short_name; }

}  // namespace

void name_program(const char *program, const char *failure_format) {
  name = program;
  write_failure_format = failure_format;
}

void ensure_standard_fds() {
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    // The lowest free descriptor: this one, as those below it are open.
    if (open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) != fd)
      fail(exit_failure, "%s: cannot open /dev/null: %s\n", program_name(), std::strerror(errno));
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

ExitStatus success() {
  finish_output();
  return exit_ok;
}

void succeed() { std::exit(success()); }

void print_and_succeed(const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vprint(format, arguments);
  va_end(arguments);
  succeed();
}

void fail_without_message(ExitStatus status) {
  flush_output_unchecked();
  std::exit(status);
}

void vfail(ExitStatus status, const char *format, va_list arguments) {
  flush_output_unchecked();
  vwarn(format, arguments);
  std::exit(status);
}

void fail(ExitStatus status, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vfail(status, format, arguments);
}

void fail_writing_output(int error) {
  // The format is the program's own fixed text; it takes the name and the reason.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  fail(exit_failure, write_failure_format, program_name(), std::strerror(error));
#pragma GCC diagnostic pop
}

}  // namespace util
