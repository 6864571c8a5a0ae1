// The stand-in path-search library: just what the suite's programs call.

#include "lib/fyndle/fyndle.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>

#include "suite_version.h"

#define FYNDLE_EXPORT __attribute__((visibility("default")))

namespace {

fynd_instance default_instance{nullptr, nullptr};

const char *invocation_name() {
  return default_instance.invocation_name ? default_instance.invocation_name
                                          : program_invocation_short_name;
}

[[noreturn]] void fatal(const char *what, const char *detail) {
  std::fprintf(stderr, "%s: fatal: %s: %s.\n", invocation_name(), what, detail);
  std::exit(1);
}

bool readable(const std::string &path) {
  return access(path.c_str(), R_OK) == 0;
}

// The name as given, then with ".vrk" unless it already ends so.
char *try_in(const std::string &dir, const char *name) {
  std::string path = dir.empty() ? std::string(name) : dir + "/" + name;
  if (readable(path)) return strdup(path.c_str());
  std::string_view view(path);
  if (!view.ends_with(".vrk")) {
    path += ".vrk";
    if (readable(path)) return strdup(path.c_str());
  }
  return nullptr;
}

}  // namespace

extern "C" {

FYNDLE_EXPORT fynd_instance *fynd_def = &default_instance;
FYNDLE_EXPORT const char *fyndle_version_string = "fyndle version " FYNDLE_VERSION;

FYNDLE_EXPORT void fynd_set_program_name(const char *argv0, const char *program_name) {
  const char *slash = argv0 ? std::strrchr(argv0, '/') : nullptr;
  default_instance.invocation_name = slash ? slash + 1 : argv0;
  default_instance.program_name = program_name;
}

FYNDLE_EXPORT char *fynd_find_file(const char *name, int format, int must_exist) {
  (void)must_exist;  // every look-up here checks the file system
  if (format != fynd_vrk_format || name == nullptr || *name == '\0') return nullptr;
  if (std::strchr(name, '/')) return try_in("", name);

  if (char *found = try_in("", name)) return found;
  if (const char *dirs = std::getenv("VRKINPUTS")) {
    std::string_view rest(dirs);
    while (true) {
      size_t colon = rest.find(':');
      std::string dir(rest.substr(0, colon));
      if (!dir.empty())
        if (char *found = try_in(dir, name)) return found;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return try_in(FYNDLE_DEFAULT_VRK_DIR, name);
}

FYNDLE_EXPORT const char *extend_filename(const char *name, const char *suffix) {
  const char *slash = std::strrchr(name, '/');
  const char *last = slash ? slash + 1 : name;
  if (std::strchr(last, '.')) return name;
  size_t length = std::strlen(name);
  char *extended = static_cast<char *>(xmalloc(length + std::strlen(suffix) + 2));
  std::memcpy(extended, name, length);
  extended[length] = '.';
  std::strcpy(extended + length + 1, suffix);
  return extended;
}

FYNDLE_EXPORT FILE *xfopen(const char *name, const char *mode) {
  FILE *stream = std::fopen(name, mode);
  if (!stream) fatal(name, std::strerror(errno));
  return stream;
}

FYNDLE_EXPORT void *xmalloc(size_t size) {
  void *block = std::malloc(size ? size : 1);
  if (!block) {
    std::fprintf(stderr, "%s: fatal: memory exhausted (xmalloc of %zu bytes).\n",
                 invocation_name(), size);
    std::exit(1);
  }
  return block;
}

FYNDLE_EXPORT FILE *fynd_fopen_trace(const char *name, const char *mode) {
  FILE *stream = std::fopen(name, mode);
  if (std::getenv("FYNDLE_DEBUG"))
    std::fprintf(stderr, "fyndle: fopen(%s, %s) => %s\n", name, mode,
                 stream ? "ok" : "failed");
  return stream;
}

FYNDLE_EXPORT int fynd_fclose_trace(FILE *stream) {
  int result = std::fclose(stream);
  if (std::getenv("FYNDLE_DEBUG"))
    std::fprintf(stderr, "fyndle: fclose => %d\n", result);
  return result;
}

}  // extern "C"
