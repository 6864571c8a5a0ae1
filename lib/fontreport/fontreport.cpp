// Diagnostics of the font tools.

#include "lib/fontreport/fontreport.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

enum ExitStatus { exit_failure = 1 };

// The formats handed over here are the programs' own fixed texts.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void write_message(const char *format, std::va_list arguments) {
  std::vfprintf(stderr, format, arguments);
}
#pragma GCC diagnostic pop

void write_message(const char *format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  write_message(format, arguments);
  va_end(arguments);
}

}  // namespace

void report_and_exit(const char *format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  write_message(format, arguments);
  va_end(arguments);
  std::exit(exit_failure);
}

void report_notice(const char *format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  write_message(format, arguments);
  va_end(arguments);
  std::fflush(stderr);
}

void report_usage(const ProgramTexts &texts) {
  write_message(texts.banner);
  std::fflush(stderr);
  report_usage_line(texts);
}

void report_usage_line(const ProgramTexts &texts) {
  write_message(texts.usage_format, texts.name);
  std::exit(exit_failure);
}

void report_invalid_option(const ProgramTexts &texts, char option) {
  report_and_exit("%s: %c invalid option\n", texts.name, option);
}
