#pragma once
// Token bytes -> rank, parsed from a rank file ("<base64 token> <rank>" lines).
//
// Lookups dominate the encoder, so the table is built for them. Tokens of 1 to
// 15 bytes (all but a few hundred) share one open-addressing table keyed by
// a `Key`: the bytes in two words, zero past the end, the length in the top
// byte. Making a key takes two loads and two masks whatever the length, so a
// lookup has no branch that depends on the piece, and a key compare is two
// integer compares. Longer tokens are keyed by a 64-bit hash whose upper half
// is kept in the slot as a tag, with the bytes in a blob. Keys and ranks are
// separate arrays: a count only asks whether a piece is a token and never
// touches the ranks. All arrays sit in one mapping backed by huge pages where
// the system allows, since lookups land all over them.
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace velmora::tokenizer {

inline constexpr std::uint32_t kNoRank = 0xFFFFFFFFu;

class RankTable {
 public:
  // Longest token a rank file may hold (the merges keep a part's length in
  // a byte).
  static constexpr std::size_t kMaxTokenBytes = 189;
  // Longest token held in the packed-key table.
  static constexpr std::size_t kMaxPacked = 15;
  // Longest token also held in the short-key table, whose key is one word.
  static constexpr std::size_t kMaxShort = 7;
  static_assert(kMaxShort <= 7, "the length takes the key's top byte");

  // p[0, n) for n in 1..kMaxPacked: bytes 0-7 in lo, 8-14 in hi, zero past
  // the end, n in the top byte of hi (so no key is all zero).
  struct Key {
    std::uint64_t lo;
    std::uint64_t hi;
    bool operator==(const Key&) const = default;
  };

  // Parses the whole file; errors name the file and line.
  static Result<std::unique_ptr<RankTable>> parse(std::string_view file, std::string_view name);

  // The key of p[0, n), 1 <= n <= kMaxPacked. Reads whole words when at least
  // sixteen bytes from p on are readable (p + 16 <= limit), so pass the end
  // of the buffer the piece lies in, not the piece's end, when it is known.
  [[gnu::always_inline]] static Key key(const unsigned char* p, std::size_t n, const unsigned char* limit) {
    std::uint64_t lo, hi;
    if (limit - p >= 16) [[likely]] {
      lo = load64(p);
      hi = load64(p + 8);
    } else {
      unsigned char buf[16] = {};
      std::memcpy(buf, p, n);
      lo = load64(buf);
      hi = load64(buf + 8);
    }
    return {lo & kLowMask[n], (hi & kHighMask[n]) | (static_cast<std::uint64_t>(n) << 56)};
  }

  // Slot of a packed key, or -1 when it is no token.
  [[gnu::always_inline]] std::int64_t slot(const Key& k) const { return slot_from(hash(k) >> shift_, k); }

  // The same from the key's hash, which a caller may use for tables of its
  // own (its top bits are well mixed): slot_by_hash(hash_of(k), k) ==
  // slot(k). prefetch_slot(h) starts the fetch, for a caller that has other
  // work to do while the slot comes in from memory.
  [[gnu::always_inline]] static std::uint64_t hash_of(const Key& k) { return hash(k); }
  [[gnu::always_inline]] std::int64_t slot_by_hash(std::uint64_t h, const Key& k) const {
    return slot_from(h >> shift_, k);
  }
  [[gnu::always_inline]] void prefetch_slot(std::uint64_t h) const { __builtin_prefetch(keys_ + 2 * (h >> shift_)); }

  // Rank of the two bytes at p, or kNoRank.
  [[gnu::always_inline]] std::uint32_t pair_rank(const unsigned char* p) const {
    return pair_ranks_[p[0] | (static_cast<unsigned>(p[1]) << 8)];
  }

  // find() for the merge loops, where most lookups are of parts joined with
  // their neighbours, and most of those are no token: pairs come from a
  // direct table, and other keys first ask a bitmap of the tokens' hashes
  // that stays in the cache, so a miss rarely touches the key table.
  [[gnu::always_inline]] std::uint32_t find_part(const unsigned char* p, std::size_t n,
                                                 const unsigned char* limit) const {
    return find_part_with<false>(p, n, limit);
  }
  // The same for merges of long pieces, which look up many more distinct
  // short parts: those of up to kMaxShort bytes come from the short-key
  // table, a quarter of the packed one's size, which a long merge keeps in
  // the cache. (Short pieces' merges keep to the packed table, which counting
  // keeps in the cache already.)
  [[gnu::always_inline]] std::uint32_t find_long_merge_part(const unsigned char* p, std::size_t n,
                                                            const unsigned char* limit) const {
    return find_part_with<true>(p, n, limit);
  }

  std::uint32_t rank_at(std::int64_t slot) const { return slot < 0 ? kNoRank : ranks_[slot]; }

  // Two-byte characters: a lead byte C2-DF, then a continuation byte.
  static constexpr unsigned kCharLeads = 0xE0 - 0xC2;
  static constexpr unsigned kChars = kCharLeads * 64;
  static bool is_char_lead(unsigned char b) { return b - 0xC2u < kCharLeads; }
  static bool is_continuation(unsigned char b) { return b - 0x80u < 64u; }
  // The index of the two-byte character p[0, 2), below kChars, or kChars.
  static unsigned char_at(const unsigned char* p) {
    return is_char_lead(p[0]) && is_continuation(p[1]) ? (p[0] - 0xC2u) * 64 + (p[1] - 0x80u) : kChars;
  }
  // Whether p[0, 2) is a two-byte character that is a token.
  [[gnu::always_inline]] bool is_char_token(const unsigned char* p) const {
    return char_at(p) != kChars && pair_rank(p) != kNoRank;
  }

  // Whether the merge of p[0, n) may start with the two bytes at s as one
  // part: a two-byte character that is a token, where no token ranked before
  // it matches the bytes around it in any of these ways:
  //  - ending with its lead byte or starting with its continuation byte (a
  //    join that takes one of its bytes away from the other);
  //  - ending or starting with the whole character (a join of the character
  //    with a neighbour).
  // Then the merge joins the two bytes before anything else touches either,
  // and a join next to the character, made earlier than it would have been,
  // still comes after every join that the character's own would have come
  // after: so the merge ends with the same parts. (That needs each rank to
  // belong to one token, which parse() makes sure of.) Needs s + 1 < n.
  [[gnu::always_inline]] bool forms_char_first(const unsigned char* p, std::size_t n, std::size_t s) const {
    if (!is_char_token(p + s)) return false;
    const unsigned c = char_at(p + s);
    for (std::uint32_t k = char_threats_begin_[c]; k < char_threats_begin_[c + 1]; ++k) {
      const CharThreat& th = char_threats_[k];
      const std::ptrdiff_t from = static_cast<std::ptrdiff_t>(s) + th.from;
      if (from >= 0 && static_cast<std::size_t>(from) + th.len <= n &&
          std::memcmp(p + from, char_threat_bytes_.data() + th.at, th.len) == 0) {
        return false;
      }
    }
    return true;
  }

  // Rank of p[0, n), or kNoRank; reads nothing at or past limit (>= p + n).
  [[gnu::always_inline]] std::uint32_t find(const unsigned char* p, std::size_t n,
                                            const unsigned char* limit) const {
    if (n <= kMaxPacked) [[likely]] return rank_at(slot(key(p, n, limit)));
    return n <= max_token_len_ ? find_long(p, n) : kNoRank;
  }
  std::uint32_t find(const unsigned char* p, std::size_t n) const { return find(p, n, p + n); }
  // Whether p[0, n) is one token (n >= 1).
  [[gnu::always_inline]] bool contains(const unsigned char* p, std::size_t n, const unsigned char* limit) const {
    if (n <= kMaxPacked) [[likely]] return slot(key(p, n, limit)) >= 0;
    return n <= max_token_len_ && find_long(p, n) != kNoRank;
  }
  bool contains(const unsigned char* p, std::size_t n) const { return contains(p, n, p + n); }

  std::uint32_t size() const { return size_; }
  std::uint32_t max_rank() const { return max_rank_; }
  // No piece longer than this can be one token.
  std::size_t max_token_len() const { return max_token_len_; }
  // Bytes held by the table's own arrays.
  std::size_t memory_bytes() const;

  static std::uint64_t hash_long(const unsigned char* p, std::size_t n) {
    std::uint64_t h = n * 0x9E3779B97F4A7C15ull;
    std::size_t i = 0;
    for (; i + 8 < n; i += 8) h = (h ^ load64(p + i)) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ load64(p + n - 8)) * 0x94D049BB133111EBull;
    h ^= h >> 31;
    h *= 0xD6E8FEB86659FD93ull;
    return h ^ (h >> 32);
  }

 private:
  // kLowMask[n] keeps bytes 0..n-1 of the first word, kHighMask[n] bytes
  // 8..n-1 of the second (none of its top byte: n <= 15).
  static constexpr auto kLowMask = [] {
    std::array<std::uint64_t, kMaxPacked + 1> m{};
    for (std::size_t n = 0; n <= kMaxPacked; ++n) m[n] = n >= 8 ? ~0ull : (1ull << (8 * n)) - 1;
    return m;
  }();
  static constexpr auto kHighMask = [] {
    std::array<std::uint64_t, kMaxPacked + 1> m{};
    for (std::size_t n = 9; n <= kMaxPacked; ++n) m[n] = (1ull << (8 * (n - 8))) - 1;
    return m;
  }();

  // A token that, placed `from` bytes after a character's lead byte, matches
  // in one of the ways forms_char_first() lists; its bytes are at `at` in
  // char_threat_bytes_.
  struct CharThreat {
    std::int16_t from;
    std::uint8_t len;
    std::uint32_t at;
  };
  static_assert(kMaxTokenBytes <= 255, "a threat's length fits in a byte");
  struct CharThreats;
  void index_char_threats(CharThreats& found);

  RankTable() = default;
  template <bool kShortTable>
  [[gnu::always_inline]] std::uint32_t find_part_with(const unsigned char* p, std::size_t n,
                                                      const unsigned char* limit) const {
    if (n == 2) return pair_rank(p);
    if (n <= kMaxPacked) [[likely]] {
      const Key k = key(p, n, limit);
      const std::uint64_t h = hash(k);
      const std::uint64_t bit = h >> filter_shift_;
      if (!(filter_[bit >> 6] >> (bit & 63) & 1)) return kNoRank;
      if (kShortTable && n <= kMaxShort) return short_rank(h, k.lo | k.hi);
      return rank_at(slot_from(h >> shift_, k));
    }
    return n <= max_token_len_ ? find_long(p, n) : kNoRank;
  }
  // The rank of a token of up to kMaxShort bytes, from the short-key table,
  // whose key is one word: the bytes, then the length in the top byte.
  [[gnu::always_inline]] std::uint32_t short_rank(std::uint64_t h, std::uint64_t key) const {
    for (std::uint64_t i = h >> short_shift_;; i = (i + 1) & short_mask_) {
      const std::uint64_t s = short_keys_[i];
      if (s == key) return short_ranks_[i];
      if (s == 0) return kNoRank;
    }
  }
  // Linear probing from slot i.
  [[gnu::always_inline]] std::int64_t slot_from(std::uint64_t i, const Key& k) const {
    for (;; i = (i + 1) & mask_) {
      const std::uint64_t* s = keys_ + 2 * i;
      if (s[1] == k.hi && s[0] == k.lo) return static_cast<std::int64_t>(i);
      if (s[1] == 0) return -1;
    }
  }
  static std::uint64_t load64(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  // The key table's index is the top bits of this; the filter's, a few more.
  static std::uint64_t hash(const Key& k) {
    return (k.lo * 0x9E3779B97F4A7C15ull) ^ (k.hi * 0xC2B2AE3D27D4EB4Full);
  }
  std::uint32_t find_long(const unsigned char* p, std::size_t n) const {
    const std::uint64_t h = hash_long(p, n);
    const std::uint32_t tag = static_cast<std::uint32_t>(h >> 32);
    for (std::uint64_t i = h & long_mask_;; i = (i + 1) & long_mask_) {
      const std::uint64_t slot = long_slots_[i];
      if (slot == 0) return kNoRank;
      if (static_cast<std::uint32_t>(slot >> 32) != tag) continue;
      const unsigned char* e = long_blob_.get() + static_cast<std::uint32_t>(slot);
      std::uint32_t head;
      std::memcpy(&head, e, 4);
      if ((head >> 24) == n && std::memcmp(e + 4, p, n) == 0) return head & 0xFFFFFFu;
    }
  }

  // One mapping holding the key, rank and slot arrays below.
  struct Mapping {
    void* base = nullptr;
    std::size_t bytes = 0;
    bool allocate(std::size_t n);
    ~Mapping();
  };

  Mapping mapping_;
  Mapping short_mapping_;
  std::uint64_t* keys_ = nullptr;  // two words a slot (Key); high word 0 = empty
  std::uint32_t* ranks_ = nullptr;
  std::uint64_t mask_ = 0;
  int shift_ = 64;
  std::uint32_t* pair_ranks_ = nullptr;   // 65536: rank of bytes b0 b1 at [b0 | b1 << 8]
  std::uint64_t* short_keys_ = nullptr;   // tokens of up to kMaxShort bytes: lo | hi of their Key; 0 = empty
  std::uint32_t* short_ranks_ = nullptr;
  std::uint64_t short_mask_ = 0;
  int short_shift_ = 64;
  std::uint64_t* filter_ = nullptr;       // one bit per top-bits value of a token's hash
  int filter_shift_ = 64;
  std::uint64_t* long_slots_ = nullptr;   // tag << 32 | blob offset; 0 = empty
  std::uint64_t long_mask_ = 0;
  std::unique_ptr<unsigned char[]> long_blob_;     // per token: u32 (len << 24 | rank), bytes
  std::size_t long_blob_size_ = 0;
  // The tokens forms_char_first() checks for each two-byte character c
  // (char_at), those ranked before it, at
  // [char_threats_begin_[c], char_threats_begin_[c + 1]).
  std::vector<std::uint32_t> char_threats_begin_;
  std::vector<CharThreat> char_threats_;
  std::vector<unsigned char> char_threat_bytes_;
  std::uint32_t size_ = 0;
  std::uint32_t max_rank_ = 0;
  std::size_t max_token_len_ = 1;
};

}  // namespace velmora::tokenizer
