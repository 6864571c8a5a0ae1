// duvell's storage: the strings and reference pieces of a run, kept for the
// whole run, and the merging of entries of equal keys as they are read.
// When memory runs out the run ends (see exits.h).
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace store {

// Strings are stored with their length, so that a NUL byte read from a file
// is kept like any other character.  A stored string never moves.
using StoredString = const char *;

constexpr size_t max_string_length = 8191;
StoredString store_string(std::string_view text);  // at most max_string_length

inline std::string_view text_of(StoredString string) {
  uint16_t length;
  std::memcpy(&length, string - sizeof length, sizeof length);
  return {string, length};
}

// One piece of an entry's references, what one read contributed, its text
// stored right after it.  Packed: most texts are a few bytes, and padding
// would cost more than the text.
struct [[gnu::packed]] RefPiece {
  RefPiece *next;    // the piece read before this one; null on the first
  uint32_t program;  // the program's number on an entry's first piece, else 0
  uint8_t length;    // of the text
};

constexpr size_t max_piece_length = UINT8_MAX;
// The entry's pieces run newest first, `before` being the one read before.
RefPiece *new_piece(uint32_t program, RefPiece *before, std::string_view text);

inline std::string_view piece_text(const RefPiece *piece) {
  return {reinterpret_cast<const char *>(piece + 1), piece->length};
}

// While merging, the entry's place in its bucket's chain and its key's hash.
struct BucketLink {
  uint32_t next;  // the next entry's index plus one; 0 ends the chain
  uint32_t hash;
};

// The entry of one key, holding the pieces of every entry read with it.
struct MergedEntry {
  StoredString key;       // type code, "{", entry text, closing "}"
  RefPiece *newest_piece;  // its pieces run newest first
  // Once merging is over the link is no longer needed, and the sort keeps
  // the key's leading weights there.
  union {
    BucketLink link;
    uint64_t leading_weights;
  };
};

constexpr size_t max_key_length = 97;
// A later entry of a key gives its pieces to the key's entry, after those
// of the entries read before it.
void add_entry(std::string_view key, RefPiece *newest_piece);  // key: at most max_key_length

// The entries of the distinct keys, in the order their keys were first read.
std::span<MergedEntry> finish_merging();

}  // namespace store
