// Linked into every program of the fuzz build: an allocation over 256 MiB
// fails instead of being made, so that a header asking for gigabytes meets
// the program's own memory message in every tool that runs the program
// (afl-fuzz, afl-cmin, afl-showmap, a replay), whatever ASAN_OPTIONS they set.

extern "C" const char *__asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=256";
}
