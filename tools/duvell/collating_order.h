// The order of duvell's master index: keys are ordered by their texts (the
// key from its fourth byte on, closing "}" included) in a collating order
// of their own, then byte by byte, then by type code.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace collating_order {

// Every character that has a place in the order, lowest first.  "}" closes
// every entry text, so a text sorts before its extensions; upper-case letters
// share the weights of their lower-case forms.
constexpr std::string_view collating_sequence =
    "} "
    "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"
    "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f"
    "!\"#$%&'()*+,-./:;<=>?@[\\]^`{|~_abcdefghijklmnopqrstuvwxyz0123456789";
static_assert(collating_sequence.size() == 100);

constexpr unsigned char weight_of_0x80 = 101;

constexpr std::array<unsigned char, 256> make_weight_table() {
  std::array<unsigned char, 256> weights{};  // NUL, DEL and 0x81-0xFF stay 0
  for (size_t i = 0; i < collating_sequence.size(); ++i)
    weights[static_cast<unsigned char>(collating_sequence[i])] = static_cast<unsigned char>(i + 1);
  weights[0x80] = weight_of_0x80;
  for (int c = 'A'; c <= 'Z'; ++c) weights[c] = weights[c - 'A' + 'a'];
  return weights;
}

constexpr std::array<unsigned char, 256> weight_table = make_weight_table();
static_assert(weight_table['}'] == 1 && weight_table[' '] == 2 && weight_table['_'] == 64);
static_assert(weight_table['a'] == 65 && weight_table['Z'] == 90 && weight_table['9'] == 100);

constexpr unsigned weight(char c) { return weight_table[static_cast<unsigned char>(c)]; }

// The number of leading bytes, of the first `size`, that a and b share;
// eight bytes are compared at a time.
inline size_t common_prefix(const char *a, const char *b, size_t size) {
  size_t i = 0;
  for (uint64_t word_a, word_b; i + sizeof word_a <= size; i += sizeof word_a) {
    std::memcpy(&word_a, a + i, sizeof word_a);
    std::memcpy(&word_b, b + i, sizeof word_b);
    uint64_t differing = word_a ^ word_b;
    if (differing != 0) {
      int bits = std::endian::native == std::endian::little ? std::countr_zero(differing)
                                                            : std::countl_zero(differing);
      return i + static_cast<size_t>(bits) / 8;
    }
  }
  while (i < size && a[i] == b[i]) ++i;
  return i;
}

// A text sorts before its extensions whatever bytes follow, so no byte, not
// even one of weight 0, makes the comparison look past the end of a text.
// Only identical keys compare equal.
inline int compare_keys(std::string_view key_a, std::string_view key_b) {
  std::string_view text_a = key_a.substr(3);
  std::string_view text_b = key_b.substr(3);
  size_t common = std::min(text_a.size(), text_b.size());
  size_t i = common_prefix(text_a.data(), text_b.data(), common);
  size_t first_difference = i;
  for (; i < common; ++i) {
    int difference = static_cast<int>(weight(text_a[i])) - static_cast<int>(weight(text_b[i]));
    if (difference != 0) return difference;
  }
  if (text_a.size() != text_b.size()) return text_a.size() < text_b.size() ? -1 : 1;
  if (first_difference < common)
    return static_cast<unsigned char>(text_a[first_difference]) -
           static_cast<unsigned char>(text_b[first_difference]);
  if (key_a[0] != key_b[0])
    return static_cast<signed char>(key_a[0]) - static_cast<signed char>(key_b[0]);
  return static_cast<signed char>(key_a[1]) - static_cast<signed char>(key_b[1]);
}

// The weights of eight bytes of a text from `offset` on, as one number: the
// first weight in the highest byte, 0 past the end of the text.  Keys that
// agree in the weights before `offset` and whose numbers differ sort as
// their numbers (no text is the start of another with only weights 0 after
// it: its closing "}" would have closed the other).
constexpr size_t weights_per_word = 8;

inline uint64_t weight_word(std::string_view key, size_t offset) {
  std::string_view text = key.substr(3);
  uint64_t weights = 0;
  for (size_t i = offset; i < offset + weights_per_word; ++i)
    weights = weights << 8 | (i < text.size() ? weight(text[i]) : 0);
  return weights;
}

}  // namespace collating_order
