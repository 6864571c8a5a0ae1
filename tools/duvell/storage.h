// duvell's storage: everything read, kept for the whole run, with the
// entries of equal keys merged as they are read.  When memory runs out the
// run ends (see exits.h).
//
// A distinct key has one record: its key, and the program and references
// of the first read of its first entry.  The further pieces of that entry,
// one per read, and the pieces of later entries of the key hang from the
// record in a chain, newest first.  Records and pieces are packed into
// arenas and named by 32-bit references, so that the table that finds a
// key's record and the sort cost 8 and 12 bytes per distinct key.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace store {

// Where a record or piece lies: its arena and its place there, in units of
// 4 bytes.  Reference 0 names nothing.
using Ref = uint32_t;

constexpr size_t unit = 4;
constexpr int units_per_arena_bits = 20;  // 4 MiB arenas
constexpr size_t max_arenas = size_t{1} << (32 - units_per_arena_bits);
extern std::array<char *, max_arenas> arenas;

inline const char *at(Ref ref) {
  constexpr Ref place_mask = (Ref{1} << units_per_arena_bits) - 1;
  return arenas[ref >> units_per_arena_bits] + (ref & place_mask) * unit;
}

// Ends the run as out of room for strings when the string cannot be stored.
std::string_view store_string(std::string_view string);

// What one read of a line, at most 99 bytes, can hold.
constexpr size_t max_key_length = 97;
constexpr size_t max_piece_length = 99;

// The table that finds the records grows at once to hold `count` more
// keys, rather than double, and hash every key again, on the way.
void expect_keys(size_t count);

// An entry is given as its key (type code, "{", entry text, closing "}"),
// its program's number (from 1 on) and the references of its first read,
// then each further read's piece; it counts once ended.  An entry begun
// and not ended is dropped.  begin_entry returns its copy of the key, which
// stays until the entry is ended or dropped.
std::string_view begin_entry(std::string_view key, uint32_t program, std::string_view first_piece);
void continue_entry(std::string_view piece);
void end_entry();

// The record of a distinct key; the sort keeps the key's leading weights
// beside it.
struct [[gnu::packed]] SortEntry {
  uint64_t leading_weights;
  Ref record;
};

// The records of the distinct keys, in the order their keys were first read.
std::span<SortEntry> finish_merging();

// A record begins with its key's length, in the low seven bits, and bytes.
inline std::string_view key_of(Ref record) {
  const char *bytes = at(record);
  return {bytes + 1, static_cast<unsigned char>(bytes[0]) & 0x7fu};
}

// Fetches the cache lines that hold a record's first `size` bytes.  Most
// records are short, and a fetch of a line not needed would delay others.
constexpr size_t usual_key_size = 24;
constexpr size_t usual_record_size = 48;

inline void prefetch_record(Ref record, size_t size) {
  constexpr uintptr_t line = 64;
  const char *first = at(record);
  __builtin_prefetch(first);
  if ((reinterpret_cast<uintptr_t>(first) & (line - 1)) + size > line)
    __builtin_prefetch(first + size - 1);
}

// One piece of a key's references, and the one read after it (0: none).
// The program is the one whose entry the piece begins, or 0 for a piece
// that continues the entry of the piece before.
struct Piece {
  std::string_view text;
  uint32_t program;
  Ref next;
};

// The first piece of a record's key.  It turns the record's chain around,
// so that the pieces follow in reading order: one call for each record.
Piece first_piece(Ref record);
Piece piece_at(Ref piece);

}  // namespace store
