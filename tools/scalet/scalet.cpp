// scalet: convert between magnification steps and resolutions.
//
// Each step multiplies the resolution by 1.2. By default every size is a
// step and the resolution it gives at the base resolution is printed; with
// -r every size is a resolution and the step that gives it is printed,
// rounded to one decimal. All results go on one line.

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "lib/fontreport/fontreport.h"
#include "lib/util/output.h"
#include "lib/util/program.h"

namespace {

constexpr ProgramTexts texts{
    "scalet",
    "scalet (orvel) version 1.8\n",
    "Usage: %s [-r] [-Rdpi] size . . .\n",
};

constexpr double step_factor = 1.2;
constexpr double rounding_offset = 0.5;
constexpr double tenths_factor = 10.0;
constexpr float tenths_test_factor = 10.0f;  // in single precision, as the step is kept

// The natural logarithm of step_factor, ln 1.2, to the last bit of
// std::log(1.2) (which is not constexpr): steps are resolutions' logarithms
// in units of it.
constexpr double ln_step_factor = 0.1823215567939546;

float base_dpi = 300.0f;
bool reverse_mode = false;

// Every number is read in double precision and kept in single precision;
// text without a number gives 0.
float to_single(const char *text) { return static_cast<float>(std::strtod(text, nullptr)); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An option argument begins with a dash not followed by a digit (-2 is a
// size). Returns the index of the first size.
int parse_options(int argc, char **argv) {
  int arg = 1;
  for (; arg < argc && argv[arg][0] == '-' && !is_digit(argv[arg][1]); ++arg) {
    for (const char *c = argv[arg] + 1; *c; ++c) {
      if (*c == 'r') {
        reverse_mode = true;
      } else if (*c == 'R') {
        // The resolution is the rest of this argument or the whole next one;
        // either way it ends the option argument.
        if (c[1]) {
          base_dpi = to_single(c + 1);
        } else if (arg + 1 < argc) {
          base_dpi = to_single(argv[++arg]);
        } else {
          report_invalid_option(texts, *c);
        }
        break;
      } else {
        report_invalid_option(texts, *c);
      }
    }
  }
  if (arg == argc) report_usage(texts);
  return arg;
}

void print_result(double value, char separator) { util::print("%f%c", value, separator); }
void print_result(int value, char separator) { util::print("%d%c", value, separator); }

// A resolution truncated toward zero. One that no int can hold (beyond
// its range, infinite, not a number) is written as the double it is.
void print_resolution(float step, char separator) {
  double resolution =
      std::pow(step_factor, static_cast<double>(step)) * static_cast<double>(base_dpi) +
      rounding_offset;
  if (resolution > -2147483649.0 && resolution < 2147483648.0) {
    print_result(static_cast<int>(resolution), separator);
  } else {
    print_result(resolution, separator);
  }
}

// The step rounded to tenths, halves away from zero; written with six
// decimals when its tenths digit is not zero, else as an integer. A step
// that is not finite is written in the standard formatter's form.
void print_step(float resolution, char separator) {
  double steps =
      (std::log(static_cast<double>(resolution)) - std::log(static_cast<double>(base_dpi))) /
      ln_step_factor;
  double rounded = steps >= 0
                       ? std::floor(tenths_factor * steps + rounding_offset) / tenths_factor
                       : -std::floor(rounding_offset - tenths_factor * steps) / tenths_factor;
  float step = static_cast<float>(rounded);
  if (!std::isfinite(step)) {
    print_result(static_cast<double>(step), separator);
    return;
  }
  // A finite step lies within about ±1100: single-precision logarithms
  // span no more, so both conversions to int are defined.
  int tenths = static_cast<int>(tenths_test_factor * step);
  if (tenths % 10 != 0) {
    print_result(static_cast<double>(step), separator);
  } else {
    print_result(static_cast<int>(step), separator);
  }
}

}  // namespace

int main(int argc, char **argv) {
  util::start({.name = texts.name, .write_failure_format = font_tool_write_failure});
  int first_size = parse_options(argc, argv);
  for (int arg = first_size; arg < argc; ++arg) {
    char separator = arg + 1 < argc ? ' ' : '\n';
    float size = to_single(argv[arg]);
    if (reverse_mode) {
      print_step(size, separator);
    } else {
      print_resolution(size, separator);
    }
  }
  return util::success();
}
