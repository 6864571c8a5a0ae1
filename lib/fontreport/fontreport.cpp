// Diagnostics of the font tools, written and ended through lib/util.

#include "lib/fontreport/fontreport.h"

#include <cstdarg>

#include "lib/util/program.h"

// The formats handed over here are the programs' own fixed texts.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

void report_and_exit(const char *format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  util::vfail(util::exit_failure, format, arguments);
}

void report_usage(const ProgramTexts &texts) {
  util::warn(texts.banner);
  report_usage_line(texts);
}

void report_usage_line(const ProgramTexts &texts) {
  util::fail(util::exit_failure, texts.usage_format, texts.name);
}

#pragma GCC diagnostic pop

void report_invalid_option(const ProgramTexts &texts, char option) {
  report_and_exit("%s: %c invalid option\n", texts.name, option);
}
