// The entity engine that sorvane, quiddle and bramlet share.  The three
// programs differ only in the Variant they hand to run_entity_engine.

#pragma once

#include <span>

namespace preprocessors {

// The bytes first..last (inclusive) start a two-byte character.
struct LeadRange {
  unsigned char first;
  unsigned char last;
};

struct Variant {
  const char *name;    // the program's name in its own messages
  const char *banner;  // the argument of the header definition
  // At most two ranges; none for a variant without two-byte characters.
  std::span<const LeadRange> lead_ranges;
};

// Writes the header, then copies standard input to standard output with
// every entity expanded and every two-byte character coded.  Returns the
// exit status.
int run_entity_engine(const Variant &variant);

}  // namespace preprocessors
