#include "tools/strunkel/printversion.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/fyndle/fyndle.h"
#include "lib/util/output.h"
#include "lib/util/program.h"
#include "suite_version.h"

namespace {

constexpr const char *distribution_tag = " (" SUITE_NAME " " SUITE_VERSION ")";
constexpr const char *copyright_year = "2026";

}  // namespace

void printversionandexit(const char *banner, const char *copyright_holder, const char *author,
                         const char *extra_info) {
  const char *name_end = std::strchr(banner, ',');
  const char *version = std::strrchr(banner, ' ');
  assert(name_end && version);
  ++version;

  // The program name is the last word before the comma.
  size_t length = static_cast<size_t>(name_end - banner);
  // For "This is Strunkel, Version 3.0" the copy is "This is Strunkel", so the name is "Strunkel"
  // and the version is "3.0".
  char *before_comma = static_cast<char *>(xmalloc(length + 1));
  std::memcpy(before_comma, banner, length);
  before_comma[length] = '\0';
  const char *name = std::strrchr(before_comma, ' ');
  assert(name);
  ++name;

  util::print("%s %s%s\n", name, version, distribution_tag);
  util::print("%s\n", fyndle_version_string);
  util::print("Copyright %s %s.\n", copyright_year, copyright_holder ? copyright_holder : author);
  util::print("%s",
              "There is NO warranty.  You may redistribute this software under the\n"
              "terms of the license that comes with the typesuite distribution.\n"
              "For more information about these matters, see the file named\n"
              "LICENSE in the typesuite sources.\n");
  util::print("Primary author of %s: %s.\n", name, author);
  if (extra_info) util::print("%s", extra_info);

  std::free(before_comma);
  util::succeed();
}
