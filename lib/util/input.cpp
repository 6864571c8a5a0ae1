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
  if (end - pos >= limit) {
    const unsigned char *from = data.data() + pos;
    size_t take = piece(from, limit);
    pos += take;
    return {reinterpret_cast<const char *>(from), take};
  }
  size_t n = 0;
  while (n < limit && (pos < end || fill())) {
    size_t take = piece(data.data() + pos, std::min(limit - n, end - pos));
    std::memcpy(spare + n, data.data() + pos, take);
    n += take;
    pos += take;
    if (spare[n - 1] == '\n') break;
  }
  return {spare, n};
}

size_t InputBuffer::read(void *to, size_t size) {
  auto *into = static_cast<unsigned char *>(to);
  size_t got = 0;
  while (got < size) {
    if (pos == end) {
      // What would fill the buffer anyway goes straight to its place.
      if (size - got >= capacity && !at_end) {
        size_t wanted = size - got;
        size_t n = fread_unlocked(into + got, 1, wanted, stream);
        got += n;
        if (n < wanted) {
          at_end = true;
          if (ferror_unlocked(stream)) error = errno;
        }
        continue;
      }
      if (!fill()) break;
    }
    size_t take = std::min(size - got, end - pos);
    std::memcpy(into + got, data.data() + pos, take);
    pos += take;
    got += take;
  }
  return got;
}

unsigned char *InputBuffer::take(size_t size, unsigned char *spare) {
  if (end - pos >= size) {
    unsigned char *in_place = data.data() + pos;
    pos += size;
    return in_place;
  }
  return read(spare, size) == size ? spare : nullptr;
}

}  // namespace util
