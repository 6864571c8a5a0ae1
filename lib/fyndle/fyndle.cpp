// The stand-in path-search library: just what the suite's programs call.
// Written in the C-compatible subset of C++ (no standard library types, no
// exceptions), so that the library needs nothing but the C library.

#include "lib/fyndle/fyndle.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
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
  fprintf(stderr, "%s: fatal: %s: %s.\n", invocation_name(), what, detail);
  exit(1);
}

bool ends_with(const char *text, size_t length, const char *tail) {
  size_t tail_length = strlen(tail);
  return length >= tail_length && memcmp(text + length - tail_length, tail, tail_length) == 0;
}

// The first `dir_length` bytes of `dir`, a slash unless the directory part
// is empty, `name` and `suffix`, as a new string.
char *join(const char *dir, size_t dir_length, const char *name, const char *suffix) {
  size_t name_length = strlen(name), suffix_length = strlen(suffix);
  size_t slash = dir_length ? 1 : 0;
  char *path = static_cast<char *>(xmalloc(dir_length + slash + name_length + suffix_length + 1));
  memcpy(path, dir, dir_length);
  if (slash) path[dir_length] = '/';
  memcpy(path + dir_length + slash, name, name_length);
  memcpy(path + dir_length + slash + name_length, suffix, suffix_length + 1);
  return path;
}

// The path of the readable file in the directory: the name as given, else
// with ".vrk" unless it already ends so; null when there is none.
char *readable_path_in(const char *dir, size_t dir_length, const char *name) {
  char *path = join(dir, dir_length, name, "");
  if (access(path, R_OK) == 0) return path;
  free(path);
  if (ends_with(name, strlen(name), ".vrk")) return nullptr;
  path = join(dir, dir_length, name, ".vrk");
  if (access(path, R_OK) == 0) return path;
  free(path);
  return nullptr;
}

// The default directory is the configured one while the library is in the
// library directory it was configured for, whatever way it was loaded by
// (/lib/<multiarch> when /lib links to usr/lib, say). In a tree installed
// elsewhere or moved, it is reached from the library's real directory by the
// way from the configured library directory to the configured data
// directory.
char *default_vrk_dir() {
  Dl_info info;
  if (dladdr(&default_instance, &info) == 0 || info.dli_fname == nullptr) return nullptr;
  char *library_dir = realpath(info.dli_fname, nullptr);
  if (!library_dir) return nullptr;
  *strrchr(library_dir, '/') = '\0';
  char *configured_dir = realpath(FYNDLE_LIBDIR, nullptr);
  bool in_place = configured_dir && strcmp(configured_dir, library_dir) == 0;
  free(configured_dir);
  char *vrk_dir = in_place ? join("", 0, FYNDLE_VRK_DIR, "")
                           : join(library_dir, strlen(library_dir), FYNDLE_LIBDIR_TO_VRK, "");
  free(library_dir);
  return vrk_dir;
}

}  // namespace

extern "C" {

FYNDLE_EXPORT fynd_instance *fynd_def = &default_instance;
FYNDLE_EXPORT const char *fyndle_version_string = "fyndle version " FYNDLE_VERSION;

FYNDLE_EXPORT void fynd_set_program_name(const char *argv0, const char *program_name) {
  const char *slash = argv0 ? strrchr(argv0, '/') : nullptr;
  default_instance.invocation_name = slash ? slash + 1 : argv0;
  default_instance.program_name = program_name;
}

FYNDLE_EXPORT char *fynd_find_file(const char *name, int format, int must_exist) {
  (void)must_exist;  // every look-up here checks the file system
  if (format != fynd_vrk_format || name == nullptr || *name == '\0') return nullptr;
  if (strchr(name, '/')) return readable_path_in("", 0, name);

  if (char *found = readable_path_in("", 0, name)) return found;
  if (const char *dirs = getenv("VRKINPUTS")) {
    while (true) {
      const char *colon = strchr(dirs, ':');
      size_t length = colon ? static_cast<size_t>(colon - dirs) : strlen(dirs);
      if (length != 0)
        if (char *found = readable_path_in(dirs, length, name)) return found;
      if (!colon) break;
      dirs = colon + 1;
    }
  }
  char *default_dir = default_vrk_dir();
  if (!default_dir) return nullptr;
  char *found = readable_path_in(default_dir, strlen(default_dir), name);
  free(default_dir);
  return found;
}

FYNDLE_EXPORT const char *extend_filename(const char *name, const char *suffix) {
  const char *slash = strrchr(name, '/');
  const char *last = slash ? slash + 1 : name;
  if (strchr(last, '.')) return name;
  size_t length = strlen(name);
  char *extended = static_cast<char *>(xmalloc(length + strlen(suffix) + 2));
  memcpy(extended, name, length);
  extended[length] = '.';
  strcpy(extended + length + 1, suffix);
  return extended;
}

FYNDLE_EXPORT FILE *xfopen(const char *name, const char *mode) {
  FILE *stream = fopen(name, mode);
  if (!stream) fatal(name, strerror(errno));
  return stream;
}

FYNDLE_EXPORT void *xmalloc(size_t size) {
  void *block = malloc(size ? size : 1);
  if (!block) {
    fprintf(stderr, "%s: fatal: memory exhausted (xmalloc of %zu bytes).\n", invocation_name(),
            size);
    exit(1);
  }
  return block;
}

FYNDLE_EXPORT FILE *fynd_fopen_trace(const char *name, const char *mode) {
  FILE *stream = fopen(name, mode);
  if (getenv("FYNDLE_DEBUG"))
    fprintf(stderr, "fyndle: fopen(%s, %s) => %s\n", name, mode, stream ? "ok" : "failed");
  return stream;
}

FYNDLE_EXPORT int fynd_fclose_trace(FILE *stream) {
  int result = fclose(stream);
  if (getenv("FYNDLE_DEBUG")) fprintf(stderr, "fyndle: fclose => %d\n", result);
  return result;
}

}  // extern "C"
