// ostrel: print, in octal, the permission bits that a file would have after
// a symbolic mode were applied to it.  Nothing on disk is changed.
//
// The mode is one or more comma-separated clauses of who letters, one
// operator and permission letters.  Bits named in "+" clauses are added and
// bits named in "-" clauses removed, all at once after the whole mode is
// read, so removal wins whatever the order; "=" clauses are accepted and
// have no effect.

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "lib/util/output.h"
#include "lib/util/program.h"
#include "suite_version.h"

namespace {

constexpr const char *fallback_name = "ostrel";
constexpr const char *library_banner = "fyndle version " FYNDLE_VERSION;
constexpr const char *bug_address = "typesuite-bugs@example.org";

constexpr unsigned permission_bits = 07777;

struct Letter {
  char letter;
  unsigned bits;
};

// Who letters and the bits each covers.
constexpr std::array<Letter, 4> who_letters = {{
    {'u', 04700},
    {'g', 02070},
    {'o', 01007},
    {'a', 07777},
}};

// Permission letters and the bits each selects within the who mask.
constexpr std::array<Letter, 5> permission_letters = {{
    {'r', 0444},
    {'w', 0222},
    {'x', 0111},
    {'s', 06000},
    {'t', 01000},
}};

// The bits of `letter` in `table`, or -1 when it is not one of them.
template <size_t n>
int bits_of(const std::array<Letter, n> &table, char letter) {
  for (const Letter &entry : table)
    if (entry.letter == letter) return static_cast<int>(entry.bits);
  return -1;
}

constexpr const char *help_text =
    "Usage: %s MODE FILE\n"
    "  Print octal permissions of FILE as modified by MODE on standard output.\n"
    "  MODE is a subset of the symbolic permissions accepted by chmod.\n"
    "  Use MODE = to obtain the unchanged permissions.\n"
    "\n"
    "--help      display this help and exit\n"
    "--version   output version information and exit\n"
    "\n";

constexpr const char *version_text =
    "%s (%s)\n"
    "Copyright 2026 The typesuite authors.\n"
    "There is NO warranty.  You may redistribute this software under the\n"
    "terms of the license that comes with the typesuite distribution.\n"
    "Primary author of ostrel: The typesuite authors.\n";

// argv[0] as given, path and all, in every message.
const char *program_name = fallback_name;

[[noreturn]] void fail(const char *message) {
  util::fail(util::exit_failure, "%s: %s\n", program_name, message);
}

[[noreturn]] void fail_need_two_arguments() {
  util::fail(util::exit_failure,
             "%s: Need exactly two arguments.\nTry `%s --help' for more information.\n",
             program_name, program_name);
}

struct Change {
  unsigned added = 0;
  unsigned removed = 0;
};

// Parses the whole mode; returns only when it is valid.
Change parse_mode(const char *mode) {
  Change change;
  const char *p = mode;
  while (true) {
    unsigned who = 0;
    bool who_given = false;
    for (int bits; (bits = bits_of(who_letters, *p)) >= 0; ++p) {
      who |= static_cast<unsigned>(bits);
      who_given = true;
    }
    if (!who_given) who = permission_bits;  // no umask is consulted

    char operation = *p;
    if (operation == '\0') fail("Invalid mode");
    ++p;

    unsigned selected = 0;
    for (int bits; (bits = bits_of(permission_letters, *p)) >= 0; ++p)
      selected |= static_cast<unsigned>(bits) & who;

    if (operation == '-') {
      change.removed |= selected;
    } else if (operation == '+') {
      change.added |= selected;
    } else if (operation != '=') {
      fail("Invalid mode");
    }

    if (*p == '\0') return change;
    if (*p != ',') fail("Invalid mode.");
    ++p;
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 0 && argv[0]) program_name = argv[0];
  util::start({.name = program_name});
  if (argc < 2) fail_need_two_arguments();
  std::string_view first_argument = argv[1];
  if (first_argument == "--help") {
    util::print(help_text, program_name);
    util::print("Email bug reports to %s.\n", bug_address);
    return util::success();
  }
  if (first_argument == "--version") {
    util::print(version_text, program_name, library_banner);
    return util::success();
  }
  if (argc != 3) fail_need_two_arguments();

  Change change = parse_mode(argv[1]);
  const char *file = argv[2];
  struct stat status;
  if (stat(file, &status) != 0) {
    // The reason as perror writes it: an empty name gets no ": " either.
    util::fail(util::exit_failure, "%s: %s%s%s\n", program_name, file, *file ? ": " : "",
               std::strerror(errno));
  }
  unsigned result = ((status.st_mode & permission_bits) | change.added) & ~change.removed;
  util::print("%o\n", result);
  return util::success();
}
