// How a program of the suite starts and ends.  Its first step is start(),
// which names it for the messages below.  A successful run ends when main
// returns success() or, from deeper down, through succeed(); a failed one
// through one of the failure ends, with the status that tells what went
// wrong.  Both write out standard output first, but only the successful end
// checks that all of it arrived: a failure status already tells that the
// run failed.  The texts stay with the programs.

#pragma once

#include <cstdarg>

namespace util {

// The statuses that mean the same in every program.  A program with
// statuses of its own names them in its own file as constants of this
// type: `constexpr util::ExitStatus exit_no_room{255};`.
enum ExitStatus : int { exit_ok = 0, exit_failure = 1 };

// What a program tells the frame about itself.
struct Program {
  const char *name;  // in the frame's own messages
  // The message for a failed write of standard output: a printf format that
  // is given the name and the system's reason, in that order, and may use
  // neither.
  const char *write_failure_format = "%s: write error: %s\n";
  // A program that opens files has ensure_standard_fds() run first; one
  // that opens none is spared its system calls.
  bool opens_files = false;
};

// Makes sure that descriptors 0, 1 and 2 are open, so that no file the
// program opens takes one of them and gets what is meant for a standard
// stream.  A closed one becomes /dev/null opened the other way round, so
// that reading or writing it still fails as on a closed descriptor.  Ends
// the run with status 1 when /dev/null cannot be opened.
void ensure_standard_fds();

// start()'s first step; out of line, as it sets the frame's own state.
void name_program(const char *name, const char *write_failure_format);

// The program's first step.  Until it the name is the last component of
// argv[0].  Inline, so that no Program is built at run time: a start costs
// only its two steps.
inline void start(const Program &program) {
  name_program(program.name, program.write_failure_format);
  if (program.opens_files) ensure_standard_fds();
}

// A message written to standard error exactly as the format makes it (no
// prefix, no line end added).
void warn(const char *format, ...) __attribute__((format(printf, 1, 2)));
void vwarn(const char *format, va_list arguments) __attribute__((format(printf, 1, 0)));

// The status of a successful run, for main to return, once standard output
// is written out and checked; output that did not reach its reader ends the
// run as fail_writing_output() does instead.
ExitStatus success();
// Ends a successful run from anywhere: exit(success()).  (main returns
// success() instead: the exit call would cost a symbol binding.)
[[noreturn]] void succeed();
// succeed() after a last text: a help text, a version banner, a result.
[[noreturn]] void print_and_succeed(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Ends a failed run: what standard output holds is flushed unchecked, then
// the message is written and the run ends with `status`.
[[noreturn]] void fail(ExitStatus status, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
[[noreturn]] void vfail(ExitStatus status, const char *format, va_list arguments)
    __attribute__((format(printf, 2, 0)));
// The same for a failure whose message the program has written itself.
[[noreturn]] void fail_without_message(ExitStatus status);

// Ends the run after a write of standard output failed with `error`: the
// program's write-failure message, status 1.  The checked writes of
// lib/util/output.h end through it.
[[noreturn]] void fail_writing_output(int error);

}  // namespace util
