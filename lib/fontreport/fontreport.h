// Diagnostics of the font tools: every message goes to standard error,
// exactly as its format produces it (no prefix, no added line end).
#pragma once

// Writes the message and ends the process with status 1 through the normal
// exit path, which flushes standard output and every output file still open.
[[noreturn]] void report_and_exit(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The fixed texts through which a font tool names itself.
struct ProgramTexts {
  const char *name;          // the literal in every message, never argv[0]
  const char *banner;        // version banner, a format without arguments
  const char *usage_format;  // takes the program name through its "%s"
};

// The font tools' message for a failed write of standard output, a
// util::Program write_failure_format: it takes the name and the reason.
constexpr const char *font_tool_write_failure = "%s: write error on standard output: %s\n";

// A usage error: the banner as a notice, then the usage line; status 1.
[[noreturn]] void report_usage(const ProgramTexts &texts);

// A usage error without the banner: the usage line alone; status 1.
[[noreturn]] void report_usage_line(const ProgramTexts &texts);

// An option character the program does not know; status 1.
[[noreturn]] void report_invalid_option(const ProgramTexts &texts, char option);
