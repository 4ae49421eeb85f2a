/*
 * UTF-8 text helpers built around decode_utf8, which checks and decodes one scalar value and
 * reports its byte length, or 0 when the bytes there are not valid UTF-8. Trimming, validation,
 * lossy repair and lowercasing all step through the text with it. Trimming returns subviews of the
 * input, so the result lives only as long as the caller's buffer. The lossy and lowercase paths
 * build new strings and copy each valid sequence as it is unless it is replaced or case-mapped.
 * The number parsers stand apart and accept plain decimal only.
 */
#include "util/text.hpp"

#include <algorithm>
#include <cstring>

#include "util/lowercase_table.hpp"

namespace velmora::text {

// Requires i < s.size(), because p[i] is read unchecked. Lead bytes C0, C1 and F5 to FF fall
// through to return 0. Example: E2 82 AC decodes as (2<<12)|(2<<6)|0x2C = 0x20AC.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  const unsigned char c = p[i];
  if (c < 0x80) {
    out = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF) {
    if (i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
      out = ((c & 0x1Fu) << 6) | (p[i + 1] & 0x3Fu);
      return 2;
    }
    return 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    // Needs bytes i+1 and i+2 inside the view, so a sequence cut off at the end yields 0.
    if (i + 2 >= n) return 0;
    const unsigned char c1 = p[i + 1], c2 = p[i + 2];
    if ((c1 & 0xC0) != 0x80 || (c2 & 0xC0) != 0x80) return 0;
    // E0 followed by a byte below A0 would encode a value under U+0800 in three bytes (overlong),
    // and ED followed by A0 or above would encode a surrogate (U+D800 to U+DFFF).
    if (c == 0xE0 && c1 < 0xA0) return 0;
    if (c == 0xED && c1 >= 0xA0) return 0;
    out = ((c & 0x0Fu) << 12) | ((c1 & 0x3Fu) << 6) | (c2 & 0x3Fu);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (i + 3 >= n) return 0;
    const unsigned char c1 = p[i + 1], c2 = p[i + 2], c3 = p[i + 3];
    if ((c1 & 0xC0) != 0x80 || (c2 & 0xC0) != 0x80 || (c3 & 0xC0) != 0x80) return 0;
    // F0 below 90 would be an overlong form under U+10000, and F4 at 90 or above would go past
    // U+10FFFF.
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 >= 0x90) return 0;
    out = ((c & 0x07u) << 18) | ((c1 & 0x3Fu) << 12) | ((c2 & 0x3Fu) << 6) | (c3 & 0x3Fu);
    return 4;
  }
  return 0;
}

// The byte count comes from the magnitude of c alone. For example, 0x3C2 is below 0x800, so it
// becomes the two bytes CF 82.
void append_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

namespace {

// Length of a white-space character starting at s[i], or 0.
inline std::size_t space_at(std::string_view s, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return is_white_space(c) ? 1 : 0;
  // Non-ASCII white space begins with only these lead bytes: C2 for U+0085 and U+00A0, E1 for
  // U+1680, E2 for U+2000 to U+205F, and E3 for U+3000. Any other lead skips the decode.
  if (c != 0xC2 && c != 0xE1 && c != 0xE2 && c != 0xE3) return 0;
  char32_t cp;
  const std::size_t len = decode_utf8(s, i, cp);
  return (len && is_white_space(cp)) ? len : 0;
}

// Length of a white-space character ending at s[end-1], or 0.
inline std::size_t space_before(std::string_view s, std::size_t end) {
  const unsigned char c = static_cast<unsigned char>(s[end - 1]);
  if (c < 0x80) return is_white_space(c) ? 1 : 0;
  // Non-ASCII white space is two (U+0085, U+00A0) or three bytes long.
  for (std::size_t len = 2; len <= 3 && len <= end; ++len) {
    const unsigned char lead = static_cast<unsigned char>(s[end - len]);
    if ((lead & 0xC0) == 0x80) continue;
    char32_t cp;
    return (decode_utf8(s, end - len, cp) == len && is_white_space(cp)) ? len : 0;
  }
  return 0;
}

}  // namespace

// Stops at the first byte that does not start white space, including invalid UTF-8, so such bytes
// are kept.
std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t len = space_at(s, i);
    if (!len) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  // Each pass strips one whole white-space character, so end only drops to the start of a
  // character.
  while (end > 0) {
    const std::size_t len = space_before(s, end);
    if (!len) break;
    end -= len;
  }
  return s.substr(0, end);
}

// Trimming one side is enough, because the view is blank exactly when nothing is left after it.
bool is_blank(std::string_view s) { return trim_start(s).empty(); }

std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  // The reserve is a guess of one line per 32 bytes. It only affects reallocations.
  lines.reserve(s.size() / 32 + 1);
  std::size_t start = 0;
  while (start < s.size()) {
    const void* nl = std::memchr(s.data() + start, '\n', s.size() - start);
    std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - s.data()) : s.size();
    std::size_t stop = end;
    // Because of the stop > start check, a line that is just "\r" becomes empty, and the step
    // never reaches back into the previous line.
    if (stop > start && s[stop - 1] == '\r') --stop;
    lines.emplace_back(s.data() + start, stop - start);
    // Once the final "\n" is passed, start equals s.size() and the loop ends, so "a\n" gives one
    // line and "\n\n" gives two empty lines.
    start = end + 1;
  }
  return lines;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // Whole 8-byte runs of ASCII are passed at once. The remaining ASCII bytes, including a tail
    // shorter than eight bytes, are stepped one at a time below.
    i = skip_ascii_words(reinterpret_cast<const unsigned char*>(s.data()), i, n);
    if (i >= n) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t len = decode_utf8(s, i, cp);
    if (!len) return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  // Valid input is copied without any scan for replacements.
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    const std::size_t len = decode_utf8(s, i, cp);
    if (len) {
      out.append(s.data() + i, len);
      i += len;
      continue;
    }
    // Skip the maximal prefix of a valid sequence, then emit one U+FFFD.
    const unsigned char c = p[i];
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // need is the number of continuation bytes the lead expects. lo and hi narrow only the first
    // continuation byte, using the same limits as decode_utf8. Any other lead, or a stray
    // continuation byte, leaves need at 0, so one byte is replaced.
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    std::size_t j = i + 1;
    for (std::size_t k = 0; k < need && j < s.size(); ++k, ++j) {
      const unsigned char b = p[j];
      // The byte that breaks the pattern is not consumed, so the next pass examines it again.
      // Example: E2 82 41 gives one U+FFFD and then 'A'.
      if (k == 0 ? (b < lo || b > hi) : ((b & 0xC0) != 0x80)) break;
    }
    out.append("\xEF\xBF\xBD");
    i = j;
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of 0x80 and above never fall in 'A'..'Z', so UTF-8 sequences pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

// Returns false for any character that is neither cased nor ignorable, which ends the sigma scans
// below. cased is set only for letters.
bool is_cased_or_ignorable(char32_t c, bool& cased) {
  // Enough for the final-sigma context: letters count as cased, combining
  // marks and a few punctuation marks as case-ignorable.
  cased = false;
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
    cased = true;
    return true;
  }
  if (c == '\'' || c == '.' || c == ':' || c == 0xB7 || c == 0x2019 || (c >= 0x300 && c <= 0x36F)) return true;
  if (lowercase::is_cased(c)) {
    cased = true;
    return true;
  }
  return false;
}

}  // namespace

std::string unicode_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back((b >= 'A' && b <= 'Z') ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b));
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t len = decode_utf8(s, i, cp);
    if (!len) {  // not UTF-8: keep the byte as it is
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // Capital sigma is mapped by context. "AΣ" gives final ς, while "AΣB" and a lone "Σ" give σ.
    if (cp == 0x3A3) {
      // Final sigma: preceded by a cased letter (skipping case-ignorables)
      // and not followed by one.
      bool before = false, after = false;
      {
        std::size_t j = i;
        while (j > 0) {
          // k backs up over continuation bytes to the start of the previous character. A failed
          // decode there stops the scan and leaves before false.
          std::size_t k = j - 1;
          while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
          char32_t c2;
          if (!decode_utf8(s, k, c2)) break;
          bool cased;
          if (!is_cased_or_ignorable(c2, cased)) break;
          if (cased) {
            before = true;
            break;
          }
          j = k;
        }
      }
      {
        std::size_t j = i + len;
        while (j < s.size()) {
          char32_t c2;
          std::size_t l2 = decode_utf8(s, j, c2);
          if (!l2) break;
          bool cased;
          if (!is_cased_or_ignorable(c2, cased)) break;
          if (cased) {
            after = true;
            break;
          }
          j += l2;
        }
      }
      append_utf8((before && !after) ? 0x3C2 : 0x3C3, out);
      i += len;
      continue;
    }
    // append_lower reports false when it has no mapping, and then the original bytes are kept.
    if (!lowercase::append_lower(cp, out)) out.append(s.data() + i, len);
    i += len;
  }
  return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // This checks whether v*10+d would exceed UINT64_MAX. Take v = 1844674407370955161: with d = 5
    // the value reaches exactly the maximum, but with d = 6 the result is nullopt. There is no
    // white-space trimming, and leading zeros are accepted.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  auto v = parse_u64(s);
  // The value is first parsed as 64-bit, so "4294967296" parses and is then refused here by the
  // range check.
  if (!v || *v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

}  // namespace velmora::text
