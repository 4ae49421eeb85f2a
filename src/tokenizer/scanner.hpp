#pragma once
// Hand-written pre-tokenizers: each walks the text once and reports the same
// pieces as the encoding's published split pattern, without a regex engine.
// Every alternative of a pattern is tried in its order, with the backtracking
// it would do worked out by hand; the differential tests against PCRE2 and
// tiktoken keep these in line with the patterns.
#include <algorithm>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tokenizer/ascii_window.hpp"
#include "tokenizer/char_class.hpp"

namespace velmora::tokenizer::scan {

using Ptr = const unsigned char*;

namespace detail {

// ASCII letters ('a'-'z' and, unless kLowerOnly, 'A'-'Z') from p on, sixteen
// bytes at a time while sixteen remain: how many of them lead the text at p.
// Returns 16 when all sixteen are, and 0 when fewer than sixteen bytes remain.
template <bool kLowerOnly>
[[gnu::always_inline]] inline unsigned ascii_letters16(Ptr p, Ptr end) {
#if defined(__SSE2__)
  if (end - p < 16) return 0;
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  if (!kLowerOnly) v = window::detail::folded(v);  // upper case folds onto lower
  const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(window::detail::in_range<'a', 26>(v)));
  return static_cast<unsigned>(std::countr_one(mask));
#else
  (void)p;
  (void)end;
  return 0;
#endif
}

[[gnu::always_inline]] inline bool is_ascii_lower(unsigned c) { return c - 'a' < 26u; }
// An ASCII character that is neither white space, letter nor number.
[[gnu::always_inline]] inline bool is_ascii_other(unsigned c) {
  return c < 0x80 && !(unicode::kStage2[c] & (kSpace | kLetter | kNumber));
}
[[gnu::always_inline]] inline bool is_ascii_upper(unsigned c) { return c - 'A' < 26u; }
[[gnu::always_inline]] inline bool is_ascii_letter(unsigned c) { return (c | 0x20u) - 'a' < 26u; }

}  // namespace detail

[[gnu::always_inline]] inline CharInfo peek(Ptr p, Ptr end) { return p < end ? char_at(p, end) : CharInfo{0, 0}; }

// Run of letters (kLetter), or of lower-case-like characters (kLowerish):
// ASCII letters are skipped sixteen at a time, any other character goes
// through the class tables one at a time. Same result as run_of.
template <std::uint8_t kBits>
[[gnu::always_inline]] inline Ptr run_of_letters(Ptr p, Ptr end) {
  static_assert(kBits == kLetter || kBits == kLowerish);
  while (p < end) {
    const unsigned n = detail::ascii_letters16<kBits == kLowerish>(p, end);
    p += n;
    if (n == 16) continue;
    if (p == end) break;
    // The sixteen-byte step stopped here on every ASCII character it does not
    // take, so only a multi-byte character can go on with the run.
    if (n != 0 && *p < 0x80) break;
    const CharInfo c = char_at(p, end);
    if (!(c.cls & kBits)) break;
    p += c.len;
  }
  return p;
}

// Run of characters having any of `bits`.
[[gnu::always_inline]] inline Ptr run_of(Ptr p, Ptr end, std::uint8_t bits) {
  while (p < end) {
    const CharInfo c = char_at(p, end);
    if (!(c.cls & bits)) break;
    p += c.len;
  }
  return p;
}

// \p{N}{1,3} after its first character: at most two more.
[[gnu::always_inline]] inline Ptr up_to_two_more_numbers(Ptr p, Ptr end) {
  for (int k = 1; k < 3 && p < end; ++k) {
    const CharInfo d = char_at(p, end);
    if (!(d.cls & kNumber)) break;
    p += d.len;
  }
  return p;
}

// Run of characters that are neither white space, letter nor number.
[[gnu::always_inline]] inline Ptr run_of_others(Ptr p, Ptr end) {
  while (p < end) {
    const CharInfo c = char_at(p, end);
    if (c.cls & (kSpace | kLetter | kNumber)) break;
    p += c.len;
  }
  return p;
}

// The rest of `[^\s\p{L}\p{N}]+` from p, then a run of kTrail: ASCII
// characters one table lookup each, others through run_of_others.
template <char... kTrail>
[[gnu::always_inline]] inline Ptr others_then_trail(Ptr p, Ptr end) {
  while (p < end && detail::is_ascii_other(*p)) ++p;
  if (p < end && *p >= 0x80) p = run_of_others(p, end);
  while (p < end && ((*p == kTrail) || ...)) ++p;
  return p;
}

// 's 't 're 've 'm 'll 'd at p (p[0] is the apostrophe); end of it or null.
// The case-insensitive form also takes the long s (U+017F), which folds to s.
template <bool kCaseless>
inline Ptr contraction(Ptr p, Ptr end) {
  if (end - p < 2) return nullptr;
  const unsigned c = p[1];
  const unsigned lower = kCaseless ? (c | 0x20u) : c;
  switch (lower) {
    case 's': case 't': case 'm': case 'd':
      return p + 2;
    case 'r': case 'v':
      if (end - p >= 3 && (kCaseless ? (p[2] | 0x20u) : p[2]) == 'e') return p + 3;
      return nullptr;
    case 'l':
      if (end - p >= 3 && (kCaseless ? (p[2] | 0x20u) : p[2]) == 'l') return p + 3;
      return nullptr;
    default:
      break;
  }
  if (kCaseless && c == 0xC5 && end - p >= 3 && p[2] == 0xBF) return p + 3;
  return nullptr;
}

// A white space run at p: `\s*[\r\n]+` (when kNewlineRule), then `\s+(?!\S)`,
// then `\s+`. The first takes the run up to its last \r or \n; the second
// leaves the run's last character for the next piece unless the text ends.
template <bool kNewlineRule>
inline Ptr whitespace(Ptr p, Ptr end) {
  Ptr q = p;
  Ptr last_start = p;
  Ptr after_newline = nullptr;
  while (q < end) {
    const CharInfo c = char_at(q, end);
    if (!(c.cls & kSpace)) break;
    last_start = q;
    q += c.len;
    if (kNewlineRule && (c.cls & kCrLf)) after_newline = q;
  }
  if (kNewlineRule && after_newline) return after_newline;
  if (q == end || last_start == p) return q;
  return last_start;
}

// r50k_base and p50k_base:
// 's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
template <class Emit>
inline void split_r50k(Ptr p, Ptr end, Emit&& emit) {
  while (p < end) {
    const Ptr start = p;
    CharInfo c = char_at(p, end);
    if (c.cls & kApostrophe) {
      if (Ptr q = contraction<false>(p, end)) {
        emit(start, q);
        p = q;
        continue;
      }
    }
    Ptr q = p;
    if (c.cls & kAsciiSpace) {
      const CharInfo n = peek(p + 1, end);
      if (n.len && !(n.cls & kSpace)) {
        q = p + 1;
        c = n;
      }
    }
    if (c.cls & kLetter) {
      p = run_of_letters<kLetter>(q + c.len, end);
    } else if (c.cls & kNumber) {
      p = run_of(q + c.len, end, kNumber);
    } else if (!(c.cls & kSpace)) {
      p = run_of_others(q + c.len, end);
    } else {
      p = whitespace<false>(p, end);
    }
    emit(start, p);
  }
}

// cl100k_base:
// (?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}|
//  ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+
// The end of the piece starting at p (p < end).
[[gnu::always_inline]] inline Ptr cl100k_piece(Ptr p, Ptr end) {
  // " word", the most common piece: no class lookups for it.
  if (p[0] == ' ' && end - p > 1 && detail::is_ascii_letter(p[1])) return run_of_letters<kLetter>(p + 2, end);
  // ASCII punctuation, after a space or not: "(word", " **", ".\n".
  if (end - p > 1 && p[1] < 0x80) {
    if (p[0] == ' ' && detail::is_ascii_other(p[1])) return others_then_trail<'\r', '\n'>(p + 2, end);
    if (p[0] != '\'' && detail::is_ascii_other(p[0])) {
      return detail::is_ascii_letter(p[1]) ? run_of_letters<kLetter>(p + 2, end)
                                           : others_then_trail<'\r', '\n'>(p + 1, end);
    }
  }
  const CharInfo c = char_at(p, end);
  if (c.cls & kLetter) return run_of_letters<kLetter>(p + c.len, end);
  if (c.cls & kApostrophe) {
    if (Ptr q = contraction<true>(p, end)) return q;
  }
  const Ptr next = p + c.len;
  const CharInfo n = peek(next, end);
  if (!(c.cls & (kNumber | kCrLf)) && (n.cls & kLetter)) return run_of_letters<kLetter>(next + n.len, end);
  if (c.cls & kNumber) return up_to_two_more_numbers(next, end);
  if (!(c.cls & kSpace) || ((c.cls & kAsciiSpace) && n.len && !(n.cls & (kSpace | kLetter | kNumber)))) {
    return others_then_trail<'\r', '\n'>((c.cls & kSpace) ? next + n.len : next, end);
  }
  return whitespace<true>(p, end);
}

namespace detail {

// (?i:'s|'t|'re|'ve|'m|'ll|'d)? after a word.
inline Ptr optional_contraction(Ptr p, Ptr end) {
  if (p < end && *p == '\'') {
    if (Ptr q = contraction<true>(p, end)) return q;
  }
  return p;
}

// The two word alternatives of o200k_base, with U = [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}],
// W = [\p{Ll}\p{Lm}\p{Lo}\p{M}], P = [^\r\n\p{L}\p{N}] and C the contractions:
//   P? U* W+ C?   then   P? U+ W* C?
// Each is tried with the prefix character first and then without it, as the
// regex backtracks; marks are in U and W but not in \p{L}, so a mark can be
// the prefix. Returns the end of the word, or null when neither matches.
inline Ptr o200k_word(Ptr p, Ptr end, CharInfo c) {
  const bool can_prefix = !(c.cls & (kLetter | kNumber | kCrLf));
  for (int pass = can_prefix ? 0 : 1; pass < 2; ++pass) {
    Ptr q = pass == 0 ? p + c.len : p;
    Ptr after_last_both = nullptr;  // end of the last char in U and W
    while (q < end) {
      const CharInfo d = char_at(q, end);
      if (!(d.cls & kUpperish)) break;
      q += d.len;
      if (d.cls & kLowerish) after_last_both = q;
    }
    if (q < end && (char_at(q, end).cls & kLowerish)) {
      return optional_contraction(run_of_letters<kLowerish>(q, end), end);
    }
    // U* gives back characters until W+ can start on one of them.
    if (after_last_both) return optional_contraction(after_last_both, end);
  }
  for (int pass = can_prefix ? 0 : 1; pass < 2; ++pass) {
    const Ptr from = pass == 0 ? p + c.len : p;
    const Ptr q = run_of(from, end, kUpperish);
    if (q == from) continue;
    return optional_contraction(run_of_letters<kLowerish>(q, end), end);
  }
  return nullptr;
}

// A word from the ASCII capital at p: its capitals, then its lower-case
// characters and a contraction. Both word alternatives give that whenever the
// capitals are followed by an ASCII character or nothing; after them a
// character of U or W could join either part, so null sends that case to
// o200k_word.
inline Ptr o200k_ascii_capital_word(Ptr p, Ptr end) {
  Ptr q = p + 1;
  while (q < end && is_ascii_upper(*q)) ++q;
  if (q < end && *q >= 0x80) return nullptr;
  return optional_contraction(run_of_letters<kLowerish>(q, end), end);
}

}  // namespace detail

// o200k_base:
// [^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:...)?|
// [^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:...)?|
// \p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+
// The end of the piece starting at p (p < end).
[[gnu::always_inline]] inline Ptr o200k_piece(Ptr p, Ptr end) {
  // " word" in lower case, the most common piece: P is the space, no U.
  if (p[0] == ' ' && end - p > 1 && detail::is_ascii_lower(p[1])) {
    return detail::optional_contraction(run_of_letters<kLowerish>(p + 2, end), end);
  }
  // ASCII punctuation, after a space or not: "(word", " **", ".\n".
  if (end - p > 1 && p[1] < 0x80) {
    if (p[0] == ' ' && detail::is_ascii_other(p[1])) return others_then_trail<'\r', '\n', '/'>(p + 2, end);
    if (detail::is_ascii_other(p[0])) {
      if (detail::is_ascii_lower(p[1])) {
        return detail::optional_contraction(run_of_letters<kLowerish>(p + 2, end), end);
      }
      if (!detail::is_ascii_upper(p[1])) return others_then_trail<'\r', '\n', '/'>(p + 1, end);
    }
  }
  // "Word", " Word", "(Word": U is the capitals, W the rest.
  if (const Ptr cap = p + (p[0] == ' ' || detail::is_ascii_other(p[0])); cap < end && detail::is_ascii_upper(*cap)) {
    if (const Ptr q = detail::o200k_ascii_capital_word(cap, end)) return q;
  }
  const CharInfo c = char_at(p, end);
  // Lower-case ASCII words are most of the text: P? U* W+ with no P, no U.
  if (c.cls & kLowerish && c.len == 1) {
    return detail::optional_contraction(run_of_letters<kLowerish>(p + 1, end), end);
  }
  const Ptr next = p + c.len;
  const CharInfo n = peek(next, end);
  if ((c.cls & (kUpperish | kLowerish)) ||
      (!(c.cls & (kLetter | kNumber | kCrLf)) && (n.cls & (kUpperish | kLowerish)))) {
    if (Ptr q = detail::o200k_word(p, end, c)) return q;
  }
  if (c.cls & kNumber) return up_to_two_more_numbers(next, end);
  if (!(c.cls & kSpace) || ((c.cls & kAsciiSpace) && n.len && !(n.cls & (kSpace | kLetter | kNumber)))) {
    return others_then_trail<'\r', '\n', '/'>((c.cls & kSpace) ? next + n.len : next, end);
  }
  return whitespace<true>(p, end);
}

// Text is taken for mostly not ASCII once windows have failed three times
// running (the hand-over below has grown to this many bytes).
inline constexpr std::ptrdiff_t kApart = 96;

// Splits [p, end) with `piece` (one of the above): 64-byte windows of ASCII
// text are split at once, anything else one piece at a time.
template <bool kO200k, window::Isa kIsa, class Piece, class Emit>
[[gnu::always_inline]] inline void split_by_windows(Ptr p, Ptr end, Piece piece, Emit& emit) {
  // Bytes to take one piece at a time beyond a failed window: none at first,
  // more while windows keep failing (text that is mostly not ASCII).
  std::ptrdiff_t slow = 0;
  const auto one_at_a_time = [&](Ptr until) {
    // Text where windows keep failing goes to an emitter that takes such
    // pieces apart, if it has a way to.
    const bool apart = slow >= kApart;
    for (Ptr e; p < until; p = e) {
      e = piece(p, end);
      if constexpr (requires { emit.alone(p, e); }) {
        if (apart) {
          emit.alone(p, e);
          continue;
        }
      }
      emit(p, e);
    }
  };
  while (end - p >= window::kWidth) {
    Ptr past = p;
    if (const Ptr q = window::split<kO200k, kIsa>(p, emit, past); q != p) {
      p = q;
      slow = 0;
      continue;
    }
    // A piece longer than the window, or non-ASCII text: one piece at a time
    // past the window's first non-ASCII character, or further.
    const Ptr until = std::max(past, p + std::min(slow, end - p));
    one_at_a_time(until);
    slow = std::min<std::ptrdiff_t>(2 * slow + 32, 4096);
  }
  one_at_a_time(end);
}

// kIsa other than the baseline's only where the processor has it.
template <window::Isa kIsa = window::Isa::base, class Emit>
[[gnu::always_inline]] inline void split_cl100k(Ptr p, Ptr end, Emit&& emit) {
  split_by_windows<false, kIsa>(p, end, [](Ptr q, Ptr e) { return cl100k_piece(q, e); }, emit);
}

template <window::Isa kIsa = window::Isa::base, class Emit>
[[gnu::always_inline]] inline void split_o200k(Ptr p, Ptr end, Emit&& emit) {
  split_by_windows<true, kIsa>(p, end, [](Ptr q, Ptr e) { return o200k_piece(q, e); }, emit);
}

}  // namespace velmora::tokenizer::scan
