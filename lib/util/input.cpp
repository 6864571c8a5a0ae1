/*
 * Reads a FILE through a fixed buffer with unlocked stdio calls; start must come first, and every
 * other method shares the pos/end window, the at_end flag and the saved errno. line and take hand
 * back bytes in place when the buffer already holds enough of them, and otherwise gather them into
 * the caller's spare buffer, refilling as they go.
 */
#include "lib/util/input.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace util {

void InputBuffer::start(FILE *file) {
  stream = file;
  pos = end = 0;
  at_end = false;
  error = 0;
}

bool InputBuffer::fill() {
  // The window is emptied before at_end is checked, so a call after the end leaves nothing stale;
  // only a non-empty read returns true.
  pos = end = 0;
  if (at_end) return false;
  end = fread_unlocked(data.data(), 1, capacity, stream);
  if (end < capacity) {
    at_end = true;
    if (ferror_unlocked(stream)) error = errno;
  }
  return end != 0;
}

std::string_view InputBuffer::line(size_t limit, char *spare) {
  // The bytes up to and including the first newline among `span` bytes at
  // `from`, or all of them.
  auto piece = [](const unsigned char *from, size_t span) {
    const void *newline = std::memchr(from, '\n', span);
    return newline ? static_cast<size_t>(static_cast<const unsigned char *>(newline) - from) + 1
                   : span;
  };
  // Here the view points into the buffer and holds only until the next fill. Otherwise spare must
  // hold limit bytes: with limit 10 and 4 bytes buffered, it takes the copy path.
  if (end - pos >= limit) {
    const unsigned char *from = data.data() + pos;
    size_t length = piece(from, limit);
    pos += length;
    return {reinterpret_cast<const char *>(from), length};
  }
  size_t copied = 0;
  while (copied < limit && (pos < end || fill())) {
    size_t length = piece(data.data() + pos, std::min(limit - copied, end - pos));
    std::memcpy(spare + copied, data.data() + pos, length);
    copied += length;
    pos += length;
    if (spare[copied - 1] == '\n') break;
  }
  return {spare, copied};
}

size_t InputBuffer::read(void *to, size_t size) {
  auto *into = static_cast<unsigned char *>(to);
  size_t got = 0;
  while (got < size) {
    if (pos == end) {
      // What would fill the buffer anyway goes straight to its place.
      if (size - got >= capacity && !at_end) {
        size_t wanted = size - got;
        size_t direct = fread_unlocked(into + got, 1, wanted, stream);
        got += direct;
        if (direct < wanted) {
          at_end = true;
          if (ferror_unlocked(stream)) error = errno;
        }
        continue;
      }
      if (!fill()) break;
    }
    size_t count = std::min(size - got, end - pos);
    std::memcpy(into + got, data.data() + pos, count);
    pos += count;
    got += count;
  }
  return got;
}

unsigned char *InputBuffer::take(size_t size, unsigned char *spare) {
  if (end - pos >= size) {
    unsigned char *in_place = data.data() + pos;
    pos += size;
    return in_place;
  }
  // On a short read, take gives null, and spare must hold size bytes.
  return read(spare, size) == size ? spare : nullptr;
}

}  // namespace util
