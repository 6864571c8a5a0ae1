// The version banner shared by the string-pool lister's command line.
#pragma once

// Writes "<Program> <version><distribution tag>", the path-search library's
// version, the notice and the author line, then exits with status 0.
// `banner` has the shape "words Program, words version".
[[noreturn]] void printversionandexit(const char *banner, const char *copyright_holder,
                                      const char *author, const char *extra_info);
