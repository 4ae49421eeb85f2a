#pragma once
// Character classes of the split patterns, one byte per code point, and the
// UTF-8 reader the hand-written pre-tokenizers step with.
#include <cstddef>
#include <cstdint>

namespace velmora::tokenizer {

// Bits of a character class. Written by scripts/gen_unicode_tables.py.
enum : std::uint8_t {
  kLetter = 1,       // \p{L}
  kNumber = 2,       // \p{N}
  kSpace = 4,        // \s, the White_Space property
  kUpperish = 8,     // [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]
  kLowerish = 16,    // [\p{Ll}\p{Lm}\p{Lo}\p{M}]
  kCrLf = 32,        // \r or \n
  kApostrophe = 64,  // '
  kAsciiSpace = 128  // the space character
};

namespace unicode {
inline constexpr int kBlockShift = 7;
extern const std::uint16_t kStage1[];
extern const std::uint8_t kStage2[];

inline std::uint8_t class_of(std::uint32_t cp) {
  if (cp > 0x10FFFF) return 0;
  return kStage2[(std::size_t{kStage1[cp >> kBlockShift]} << kBlockShift) |
                 (cp & ((1u << kBlockShift) - 1))];
}
}  // namespace unicode

struct CharInfo {
  std::uint8_t cls;  // class bits
  std::uint8_t len;  // bytes taken, 1 to 4
};

// The character starting at p (p < end). A byte that does not begin a valid,
// complete, shortest-form UTF-8 sequence is taken as one character of no class,
// so malformed input still splits deterministically and never reads past end.
[[gnu::always_inline]] inline CharInfo char_at(const unsigned char* p, const unsigned char* end) {
  const unsigned b0 = p[0];
  if (b0 < 0x80) return {unicode::kStage2[b0], 1};  // block 0 is ASCII
  const std::ptrdiff_t room = end - p;
  if (b0 < 0xC2) return {0, 1};
  if (b0 < 0xE0) {
    if (room < 2 || (p[1] & 0xC0) != 0x80) return {0, 1};
    return {unicode::class_of(((b0 & 0x1Fu) << 6) | (p[1] & 0x3Fu)), 2};
  }
  if (b0 < 0xF0) {
    if (room < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return {0, 1};
    const std::uint32_t cp = ((b0 & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 1};
    return {unicode::class_of(cp), 3};
  }
  if (b0 < 0xF5) {
    if (room < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80)
      return {0, 1};
    const std::uint32_t cp = ((b0 & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) |
                             ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
    if (cp < 0x10000 || cp > 0x10FFFF) return {0, 1};
    return {unicode::class_of(cp), 4};
  }
  return {0, 1};
}

}  // namespace velmora::tokenizer
