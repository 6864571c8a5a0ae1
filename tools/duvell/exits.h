// How a run of duvell ends: its exit statuses and the ends for memory that
// ran out, kept together so that they can move to a frame shared by every
// program.  A failed write of standard output ends the run with status 1
// through lib/util.
#pragma once

#include "lib/util/util.h"

enum ExitStatus {
  exit_ok = 0,
  exit_no_room_for_nodes = 254,
  exit_no_room_for_strings = 255,
};

// Memory ran out: the run ends with the status and message of what was
// being stored.
[[noreturn]] inline void no_room_for_nodes() {
  util::fail(exit_no_room_for_nodes, "duvell: Not enough room for nodes!\n");
}

[[noreturn]] inline void no_room_for_strings() {
  util::fail(exit_no_room_for_strings, "duvell: Not enough room for strings!\n");
}
