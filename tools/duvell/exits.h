// duvell's own ends: memory that ran out, with a status that tells what was
// being stored.  Every other end is the frame's (lib/util/program.h); a
// failed write of standard output ends the run with status 1.
#pragma once

#include "lib/util/program.h"

constexpr util::ExitStatus exit_no_room_for_nodes{254};
constexpr util::ExitStatus exit_no_room_for_strings{255};

[[noreturn]] inline void no_room_for_nodes() {
  util::fail(exit_no_room_for_nodes, "duvell: Not enough room for nodes!\n");
}

[[noreturn]] inline void no_room_for_strings() {
  util::fail(exit_no_room_for_strings, "duvell: Not enough room for strings!\n");
}
