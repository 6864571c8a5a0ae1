/* A client of libfyndle: finds "sample" in the format of compiled
   translation-process files, opens and closes it, and prints its path and
   the library's version text. */
#include <fyndle.h>
#include <stdlib.h>

int main(int argc, char **argv) {
  (void)argc;
  fynd_set_program_name(argv[0], "client");
  char *path = fynd_find_file("sample", fynd_vrk_format, 1);
  if (path == NULL) return 1;
  fynd_fclose_trace(xfopen(path, "rb"));
  printf("%s %s\n", path, fyndle_version_string);
  free(path);
  return 0;
}
