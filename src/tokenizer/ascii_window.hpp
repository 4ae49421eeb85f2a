#pragma once
// Splitting 64 bytes of ASCII text at once for cl100k_base and o200k_base.
// Each byte of the window is classed into bit masks (bit i is the window's
// byte i; SSE2, or AVX-512BW where the processor has it), and the piece starts
// follow from the masks with shifts and a few additions, so a window of a
// dozen pieces costs no branch per piece. Non-ASCII punctuation, symbols
// and most letters are split in the window too (see take_chars).
//
// A window always begins at a piece start. What the patterns match from a
// piece start depends on the text from there on only (they look ahead, never
// back), so the bytes before the window are never needed. Whether a position
// starts a piece depends on at most two bytes after it, except in a run of
// spaces and tabs, whose split depends on the character after the run; so
// only starts below the window's `cut` are known: two bytes before its first
// other non-ASCII byte or its end, and never inside a run of spaces that reaches
// that far. The caller goes on from the last known start.
//
// The rules, for ASCII, with H = space, tab, vertical tab, form feed; NL = \r
// and \n; O = any other character that is not a letter or digit:
//  - an O piece (` ?O+` with its trail of [\r\n]*, or [\r\n/]* in o200k)
//    starts at an O that follows neither an O nor a space, or that follows
//    its trail; a space before an O starts that piece;
//  - a run of letters starts a piece, unless the character before it is an H
//    or the first O of a piece (the optional prefix of a word); o200k also
//    starts one where an upper-case letter follows a lower-case one;
//  - digits start a piece every three from the start of their run;
//  - a run of white space starts a piece; after its last newline the rest
//    starts one; of that rest (or of a run without newlines) the last
//    character starts a piece of its own when two or more come before a
//    non-space, and goes with a following word (or, a space, with a following
//    O piece) as above;
//  - contractions: in cl100k an apostrophe starting a piece takes 's 't 're
//    've 'm 'll 'd (any case) as a piece of its own; in o200k a word takes
//    one as its end.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "tokenizer/char_class.hpp"

namespace velmora::tokenizer::scan::window {

using Ptr = const unsigned char*;
inline constexpr std::ptrdiff_t kWidth = 64;

// Bit masks of a window's bytes.
struct Classes {
  std::uint64_t non_ascii;
  std::uint64_t letter;
  std::uint64_t lower;  // o200k only
  std::uint64_t upper;  // o200k only
  std::uint64_t digit;
  std::uint64_t space;
  std::uint64_t white;    // \t \n \v \f \r
  std::uint64_t newline;  // \r \n
  std::uint64_t apostrophe;
  std::uint64_t slash;  // o200k only
  // Bytes after the first of the non-ASCII characters taken as O (see
  // take_chars); classify leaves it empty.
  std::uint64_t tail;
  bool operator==(const Classes&) const = default;
};

// Contraction letters, any case: masks of s t m d, of r v, of e and of l.
struct ContractionLetters {
  std::uint64_t stmd, rv, e, l;
};

// One byte at a time: for processors without SSE2, and the reference the
// vector forms are tested against.
template <bool kO200k>
inline Classes classify_plain(Ptr p) {
  Classes c{};
  for (int i = 0; i < kWidth; ++i) {
    const unsigned b = p[i];
    const std::uint64_t bit = std::uint64_t{1} << i;
    const bool lower = b - 'a' < 26u, upper = b - 'A' < 26u;
    if (b >= 0x80) c.non_ascii |= bit;
    if (lower || upper) c.letter |= bit;
    if (kO200k && lower) c.lower |= bit;
    if (kO200k && upper) c.upper |= bit;
    if (kO200k && b == '/') c.slash |= bit;
    if (b - '0' < 10u) c.digit |= bit;
    if (b == ' ') c.space |= bit;
    if (b - '\t' < 5u) c.white |= bit;
    if (b == '\n' || b == '\r') c.newline |= bit;
    if (b == '\'') c.apostrophe |= bit;
  }
  return c;
}

inline ContractionLetters contraction_letters_plain(Ptr p) {
  ContractionLetters k{};
  for (int i = 0; i < kWidth; ++i) {
    const unsigned f = p[i] | 0x20u;
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (f == 's' || f == 't' || f == 'm' || f == 'd') k.stmd |= bit;
    if (f == 'r' || f == 'v') k.rv |= bit;
    if (f == 'e') k.e |= bit;
    if (f == 'l') k.l |= bit;
  }
  return k;
}

#if defined(__SSE2__)

namespace detail {

struct Block {
  __m128i v[4];
  explicit Block(Ptr p) {
    v[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    v[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    v[2] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    v[3] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
  }
  template <class Test>
  [[gnu::always_inline]] std::uint64_t mask(Test test) const {
    const auto bits = [](__m128i m) { return std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(m))}; };
    return bits(test(v[0])) | bits(test(v[1])) << 16 | bits(test(v[2])) << 32 | bits(test(v[3])) << 48;
  }
};

// Bytes in [lo, lo + n): moved to the bottom of the signed range, one compare
// tests both ends.
template <unsigned char kLo, unsigned char kCount>
[[gnu::always_inline]] inline __m128i in_range(__m128i v) {
  const __m128i shifted = _mm_sub_epi8(v, _mm_set1_epi8(static_cast<char>(kLo + 128)));
  return _mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(-128 + kCount)));
}

template <unsigned char kByte>
[[gnu::always_inline]] inline __m128i is(__m128i v) {
  return _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(kByte)));
}

[[gnu::always_inline]] inline __m128i folded(__m128i v) { return _mm_or_si128(v, _mm_set1_epi8(0x20)); }

}  // namespace detail

template <bool kO200k>
[[gnu::always_inline]] inline Classes classify(Ptr p) {
  using namespace detail;
  const Block b(p);
  Classes c;
  c.tail = 0;
  c.non_ascii = b.mask([](__m128i v) { return v; });
  if (kO200k) {
    c.lower = b.mask([](__m128i v) { return in_range<'a', 26>(v); });
    c.upper = b.mask([](__m128i v) { return in_range<'A', 26>(v); });
    c.letter = c.lower | c.upper;
    c.slash = b.mask([](__m128i v) { return is<'/'>(v); });
  } else {
    c.lower = c.upper = c.slash = 0;
    c.letter = b.mask([](__m128i v) { return in_range<'a', 26>(folded(v)); });
  }
  c.digit = b.mask([](__m128i v) { return in_range<'0', 10>(v); });
  c.space = b.mask([](__m128i v) { return is<' '>(v); });
  c.white = b.mask([](__m128i v) { return in_range<'\t', 5>(v); });
  c.newline = b.mask([](__m128i v) { return _mm_or_si128(is<'\n'>(v), is<'\r'>(v)); });
  c.apostrophe = b.mask([](__m128i v) { return is<'\''>(v); });
  return c;
}

inline ContractionLetters contraction_letters(Ptr p) {
  using namespace detail;
  const Block b(p);
  ContractionLetters k;
  k.stmd = b.mask([](__m128i v) {
    const __m128i f = folded(v);
    return _mm_or_si128(_mm_or_si128(is<'s'>(f), is<'t'>(f)), _mm_or_si128(is<'m'>(f), is<'d'>(f)));
  });
  k.rv = b.mask([](__m128i v) {
    const __m128i f = folded(v);
    return _mm_or_si128(is<'r'>(f), is<'v'>(f));
  });
  k.e = b.mask([](__m128i v) { return is<'e'>(folded(v)); });
  k.l = b.mask([](__m128i v) { return is<'l'>(folded(v)); });
  return k;
}

#else

template <bool kO200k>
inline Classes classify(Ptr p) {
  return classify_plain<kO200k>(p);
}

inline ContractionLetters contraction_letters(Ptr p) { return contraction_letters_plain(p); }

#endif

#if defined(__x86_64__)

// The same with AVX-512BW, the whole window in one register and each class
// straight into a mask register. Only called where the processor has it.
namespace detail {

[[gnu::target("avx512f,avx512bw"), gnu::always_inline]] inline std::uint64_t in_range512(__m512i v, char lo, char count) {
  return _mm512_cmplt_epu8_mask(_mm512_sub_epi8(v, _mm512_set1_epi8(lo)), _mm512_set1_epi8(count));
}
[[gnu::target("avx512f,avx512bw"), gnu::always_inline]] inline std::uint64_t is512(__m512i v, char byte) {
  return _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(byte));
}

}  // namespace detail

template <bool kO200k>
[[gnu::target("avx512f,avx512bw")]] inline Classes classify_avx512(Ptr p) {
  using namespace detail;
  const __m512i v = _mm512_loadu_si512(p);
  Classes c;
  c.tail = 0;
  c.non_ascii = _mm512_movepi8_mask(v);
  if (kO200k) {
    c.lower = in_range512(v, 'a', 26);
    c.upper = in_range512(v, 'A', 26);
    c.letter = c.lower | c.upper;
    c.slash = is512(v, '/');
  } else {
    c.lower = c.upper = c.slash = 0;
    c.letter = in_range512(_mm512_or_si512(v, _mm512_set1_epi8(0x20)), 'a', 26);
  }
  c.digit = in_range512(v, '0', 10);
  c.space = is512(v, ' ');
  c.white = in_range512(v, '\t', 5);
  c.newline = is512(v, '\n') | is512(v, '\r');
  c.apostrophe = is512(v, '\'');
  return c;
}

#endif

// Which instructions classify a window: the baseline's (SSE2 on x86-64), or
// AVX-512BW, which callers choose only where the processor has it.
enum class Isa { base, avx512 };

template <bool kO200k, Isa kIsa>
[[gnu::always_inline]] inline Classes classify_with(Ptr p) {
#if defined(__x86_64__)
  if constexpr (kIsa == Isa::avx512) return classify_avx512<kO200k>(p);
#endif
  return classify<kO200k>(p);
}

// Non-ASCII characters that are neither letters, marks, numbers nor white
// space (dashes, arrows, box drawing, most symbols) split as a run of ASCII
// O bytes of the same length would: the patterns ask of them only that they
// are O, and count them only as the one-character prefix of a word, which
// starts() handles with `tail`. Letters split as ASCII letters would: in
// cl100k any letter, since the pattern asks only that it is one; in o200k a
// letter of one case (Latin, Greek, Cyrillic...), as a capital or small
// one, but no letter of both classes (kana, CJK, Arabic), which the pattern
// splits otherwise. Not the long s, which the contractions take for an s.
// Such characters held whole by the window are taken out of non_ascii, up
// to the first other non-ASCII byte, which still cuts the window.
template <bool kO200k>
[[gnu::always_inline]] inline void take_chars(Ptr p, Classes& c) {
  std::uint64_t rest = c.non_ascii;
  do {
    const unsigned i = static_cast<unsigned>(std::countr_zero(rest));
    const CharInfo ch = char_at(p + i, p + kWidth);
    // A byte that begins no whole, valid character is one character of
    // no class too, but stays for the one-piece path.
    if (ch.len < 2) return;
    const std::uint64_t bytes = ((std::uint64_t{1} << ch.len) - 1) << i;
    const bool long_s = p[i] == 0xC5 && p[i + 1] == 0xBF;
    if (ch.cls == 0) {
      c.tail |= bytes & (bytes << 1);
    } else if ((ch.cls & (kLetter | kNumber | kSpace)) == kLetter && !long_s) {
      if (kO200k) {
        const unsigned cased = ch.cls & (kUpperish | kLowerish);
        if (cased == kUpperish) {
          c.upper |= bytes;
        } else if (cased == kLowerish) {
          c.lower |= bytes;
        } else {
          return;
        }
      }
      c.letter |= bytes;
    } else {
      return;
    }
    c.non_ascii &= ~bytes;
    rest &= ~bytes;
  } while (rest);
}

// The bits of `m` reachable from a bit of `seeds` through consecutive bits of
// `m`, upwards (seeds within m).
[[gnu::always_inline]] inline std::uint64_t spread(std::uint64_t seeds, std::uint64_t m) {
  if (!seeds) return 0;
  seeds |= (seeds << 1) & m;
  m &= m << 1;
  seeds |= (seeds << 2) & m;
  m &= m << 2;
  seeds |= (seeds << 4) & m;
  m &= m << 4;
  seeds |= (seeds << 8) & m;
  m &= m << 8;
  seeds |= (seeds << 16) & m;
  m &= m << 16;
  return seeds | ((seeds << 32) & m);
}

// Where the run of `m` holding bit i - 1 begins (0 if it reaches bit 0);
// 1 <= i <= 63.
[[gnu::always_inline]] inline unsigned run_start_below(std::uint64_t m, unsigned i) {
  const std::uint64_t outside = ~m & ((std::uint64_t{1} << i) - 1);
  return outside ? 64u - static_cast<unsigned>(std::countl_zero(outside)) : 0u;
}

// The window's known piece starts after its first byte (itself a start), as
// bits below the cut.
template <bool kO200k>
[[gnu::always_inline]] inline std::uint64_t starts(const Classes& c, Ptr p) {
  const std::uint64_t nl = c.newline;
  const std::uint64_t h = c.space | (c.white & ~nl);
  const std::uint64_t letter = c.letter;
  const std::uint64_t digit = c.digit;
  const std::uint64_t other = ~(letter | digit | c.space | c.white | c.non_ascii);

  // Known positions: two bytes short of the first non-ASCII byte or the end.
  const unsigned known = static_cast<unsigned>(std::countr_zero(c.non_ascii));
  unsigned cut = known > 2 ? known - 2 : 0;
  // A run of spaces reaching the unknown part splits by what follows it.
  if (known > 0 && (h >> (known - 1) & 1)) cut = std::min(cut, run_start_below(h, known - 1));

  // O pieces and their trails.
  const std::uint64_t trail = spread(nl & (other << 1), kO200k ? (nl | c.slash) : nl);
  std::uint64_t other_start = other & ~trail & (~((other | c.space) << 1) | (trail << 1));

  // White space.
  const std::uint64_t white = (h | nl) & ~trail;
  const std::uint64_t run_start = white & ~(white << 1);
  const std::uint64_t h_start = h & ~(h << 1);
  std::uint64_t after_newline = h_start & ((nl & white) << 1);
  const std::uint64_t h_end = ~h & (h << 1);
  const std::uint64_t last_of_two = ((h_end & ~nl) >> 1) & h & (h << 1);
  // A run of spaces between newlines belongs to the newline piece.
  for (std::uint64_t inner = h_end & nl; after_newline && inner; inner &= inner - 1) {
    const unsigned e = static_cast<unsigned>(std::countr_zero(inner));
    after_newline &= ~(std::uint64_t{1} << run_start_below(h, e));
  }

  // Digits, three at a time from the start of their run.
  std::uint64_t numbers = digit & ~(digit << 1);
  const std::uint64_t third = digit & (digit << 1) & (digit << 2);
  for (std::uint64_t g = numbers; (g = (g << 3) & third);) numbers |= g;

  // Words: the character before a run of letters joins it when it is an H or
  // an O that starts a piece; a letter after such a character's last byte
  // starts no piece.
  std::uint64_t prefix = h | other_start;
  if (c.tail) [[unlikely]] prefix = h | (spread(other_start, other_start | c.tail) & ~(c.tail >> 1));
  std::uint64_t words = letter & ~(letter << 1) & ~(prefix << 1);
  if (kO200k) words |= c.upper & (c.lower << 1);

  std::uint64_t bits = run_start | after_newline | last_of_two | numbers | words | other_start;

  if (c.apostrophe) {
    const ContractionLetters k = contraction_letters(p);
    const std::uint64_t at = kO200k ? c.apostrophe & (letter << 1) : c.apostrophe & other_start;
    const std::uint64_t two = at & (k.stmd >> 1);
    const std::uint64_t three = at & (((k.rv >> 1) & (k.e >> 2)) | ((k.l >> 1) & (k.l >> 2)));
    const std::uint64_t ends = (two << 2) | (three << 3);
    bits = (bits | ends) & ~((two | three) << 1) & ~(three << 2);
    if (kO200k) {
      bits &= ~(two | three);
      // A word takes one contraction: an apostrophe right after one is left
      // to the one-piece-at-a-time path.
      if (const std::uint64_t again = c.apostrophe & ends) {
        cut = std::min(cut, static_cast<unsigned>(std::countr_zero(again)));
      }
    }
  }
  const std::uint64_t below_cut = (std::uint64_t{1} << cut) - 1;
  return bits & below_cut & ~std::uint64_t{1};
}

// Emits the pieces of the window at p whose ends are known, and returns where
// the last of them ends: the start of a piece not yet emitted. When it is p
// (a piece longer than the window, or non-ASCII text near p), `past` is set to
// just after the window's first non-ASCII byte, or to p + 1 if it has none:
// the caller takes pieces one at a time up to there. Needs kWidth bytes at p.
// An emitter with a window(p, bits) member gets the window's pieces in one
// call, as the starts that end them.
template <bool kO200k, Isa kIsa, class Emit>
[[gnu::always_inline]] inline Ptr split(Ptr p, Emit& emit, Ptr& past) {
  Classes c = classify_with<kO200k, kIsa>(p);
  if (c.non_ascii) [[unlikely]] take_chars<kO200k>(p, c);
  std::uint64_t bits = starts<kO200k>(c, p);
  if (!bits) [[unlikely]] {
    past = p + (c.non_ascii ? std::countr_zero(c.non_ascii) + 1 : 1);
    return p;
  }
  if constexpr (requires { emit.window(p, bits); }) {
    emit.window(p, bits);
    return p + (63 - std::countl_zero(bits));
  }
  unsigned from = 0;
  do {
    const unsigned at = static_cast<unsigned>(std::countr_zero(bits));
    emit(p + from, p + at);
    from = at;
    bits &= bits - 1;
  } while (bits);
  return p + from;
}

}  // namespace velmora::tokenizer::scan::window
