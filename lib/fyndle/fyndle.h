/* The path-search library: file look-up, name completion, checked open and
   allocation, traced open and close. Programs link libfyndle.so.6.
   Valid C and C++; the interface is plain C. */
#ifndef FYNDLE_H
#define FYNDLE_H

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library's instance record; its first field is the name under which
   the program was invoked (last path component of argv[0]). */
typedef struct fynd_instance {
  const char *invocation_name;
  const char *program_name;
} fynd_instance;

extern fynd_instance *fynd_def;
extern const char *fyndle_version_string;

/* Format code of compiled translation-process files. */
enum { fynd_vrk_format = 19 };

void fynd_set_program_name(const char *argv0, const char *program_name);

/* Path of the file found for `name` in format `format`, newly allocated, or
   null when there is none. */
char *fynd_find_file(const char *name, int format, int must_exist);

/* `name` with "." and `suffix` appended when its last path component has no
   dot, else `name` itself. */
const char *extend_filename(const char *name, const char *suffix);

/* These return only with a usable result; on failure they write a fatal
   message naming the program and end it with status 1. */
FILE *xfopen(const char *name, const char *mode);
void *xmalloc(size_t size);

/* fopen and fclose, traced on standard error when FYNDLE_DEBUG is set. */
FILE *fynd_fopen_trace(const char *name, const char *mode);
int fynd_fclose_trace(FILE *stream);

#ifdef __cplusplus
}
#endif

#endif
