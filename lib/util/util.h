// The former single header of lib/util, for the programs not yet moved to
// lib/util/program.h, output.h and input.h: it includes all three and keeps
// the former names, each an alias onto the frame.  Deprecated; it goes when
// no file includes it.

#pragma once

#include <cstdarg>

#include "lib/util/input.h"
#include "lib/util/output.h"
#include "lib/util/program.h"

namespace util {

// start() without the descriptor check; a null format keeps the default.
inline void set_program(const char *name, const char *write_failure_format = nullptr) {
  name_program(name, write_failure_format ? write_failure_format : Program{}.write_failure_format);
}

// fail() and fail_without_message() for a status of a program's own enum.
[[noreturn]] inline void fail(int status, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
inline void fail(int status, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  vfail(ExitStatus{status}, format, arguments);
}
[[noreturn]] inline void abandon(int status) { fail_without_message(ExitStatus{status}); }

}  // namespace util
