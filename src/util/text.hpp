#pragma once
// UTF-8 text helpers shared by every subsystem: white-space trimming by the
// Unicode White_Space property, line splitting, lossy decoding, case mapping.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::text {

// Unicode White_Space property (not C isspace).
constexpr bool is_white_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
inline std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// True when the text is empty or white space only (ASCII or Unicode).
bool is_blank(std::string_view s);

// Lines: split at "\n", drop one trailing "\r" per line; a final empty piece
// after a trailing "\n" is not a line. The views point into `s`.
std::vector<std::string_view> split_lines(std::string_view s);

// The first index from i on where fewer than eight bytes of p[0, n) remain
// or the next eight hold one of 0x80 or above: ASCII passed over a word at
// a time.
inline std::size_t skip_ascii_words(const unsigned char* p, std::size_t i, std::size_t n) {
  for (std::uint64_t w; i + 8 <= n; i += 8) {
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ull) break;
  }
  return i;
}

bool is_valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD (one per maximal invalid subpart).
std::string lossy_utf8(std::string_view s);

std::string ascii_lower(std::string_view s);
// Full Unicode lowercase mapping, final sigma included.
std::string unicode_lower(std::string_view s);

// Optional leading "+", then ASCII digits only; nullopt on anything else or
// on overflow.
std::optional<std::uint64_t> parse_u64(std::string_view s);
std::optional<std::uint32_t> parse_u32(std::string_view s);

// Decodes one scalar value at s[i]; returns its length, or 0 when the bytes
// there are not valid UTF-8.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& out);
void append_utf8(char32_t c, std::string& out);

}  // namespace velmora::text
