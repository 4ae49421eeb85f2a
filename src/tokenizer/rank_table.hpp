#pragma once
// Token bytes -> rank, parsed from a rank file ("<base64 token> <rank>" lines).
//
// Lookups dominate the encoder, so the table is built for them: one-byte
// tokens in a direct array; tokens of 2 to 7 bytes keyed by the bytes packed
// into one integer with the length on top, and tokens of 8 to 15 bytes by two
// such integers, so a key compare is an integer compare and needs no second
// memory access; longer tokens by a 64-bit hash whose upper half is kept in
// the slot as a tag, with the bytes in a blob. Keys and ranks are separate
// arrays: a count only asks whether a piece is a token and never touches the
// ranks. All arrays sit in one mapping backed by huge pages where the system
// allows, since lookups land all over them.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "util/result.hpp"

namespace velmora::tokenizer {

inline constexpr std::uint32_t kNoRank = 0xFFFFFFFFu;

class RankTable {
 public:
  // Parses the whole file; errors name the file and line.
  static Result<std::unique_ptr<RankTable>> parse(std::string_view file, std::string_view name);

  [[gnu::always_inline]] std::uint32_t find(const unsigned char* p, std::size_t n) const {
    if (n <= 7) {
      if (n == 1) return byte_rank_[p[0]];
      const std::int64_t i = short_slot(p, n);
      return i < 0 ? kNoRank : short_ranks_[i];
    }
    if (n <= 15) {
      const std::int64_t i = medium_slot(p, n);
      return i < 0 ? kNoRank : medium_ranks_[i];
    }
    return find_long(p, n);
  }
  // Whether p[0, n) is one token (n >= 1).
  [[gnu::always_inline]] bool contains(const unsigned char* p, std::size_t n) const {
    if (n <= 7) return n == 1 || short_slot(p, n) >= 0;
    if (n <= 15) return medium_slot(p, n) >= 0;
    return n <= max_token_len_ && find_long(p, n) != kNoRank;
  }

  // Starts fetching the slot a lookup of p[0, n) will read first, so that a
  // caller looking up many pieces waits for memory once, not once a piece.
  [[gnu::always_inline]] void prefetch(const unsigned char* p, std::size_t n) const {
    if (n <= 7) {
      if (n > 1) __builtin_prefetch(short_keys_ + short_index(pack_short(p, n)));
    } else if (n <= 15) {
      std::uint64_t lo, hi;
      pack_medium(p, n, lo, hi);
      __builtin_prefetch(medium_keys_ + 2 * medium_index(lo, hi));
    }
  }

  std::uint32_t size() const { return size_; }
  std::uint32_t max_rank() const { return max_rank_; }
  // No piece longer than this can be one token.
  std::size_t max_token_len() const { return max_token_len_; }
  // Bytes held by the table's own arrays.
  std::size_t memory_bytes() const;

  // Bytes 1..7 read into one integer (little end first), length in the top byte.
  // Two overlapping loads instead of a variable-length copy; the overlap
  // holds the same bytes, so or-ing them is exact.
  static std::uint64_t pack_short(const unsigned char* p, std::size_t n) {
    std::uint64_t v;
    if (n == 1) {
      v = p[0];
    } else if (n >= 4) {
      std::uint32_t lo, hi;
      std::memcpy(&lo, p, 4);
      std::memcpy(&hi, p + n - 4, 4);
      v = lo | (static_cast<std::uint64_t>(hi) << ((n - 4) * 8));
    } else {
      std::uint16_t lo;
      std::memcpy(&lo, p, 2);
      v = lo | (static_cast<std::uint64_t>(p[n - 1]) << ((n - 1) * 8));
    }
    return v | (static_cast<std::uint64_t>(n) << 56);
  }
  // Bytes 8..15: the first eight as one integer, the rest packed like a short key.
  static void pack_medium(const unsigned char* p, std::size_t n, std::uint64_t& lo, std::uint64_t& hi) {
    lo = load64(p);
    hi = (n > 8 ? load64(p + n - 8) >> (8 * (16 - n)) : 0) | (static_cast<std::uint64_t>(n) << 56);
  }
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
  RankTable() = default;
  static std::uint64_t load64(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  std::uint64_t short_index(std::uint64_t key) const {
    return (key * 0x9E3779B97F4A7C15ull) >> short_shift_;
  }
  std::uint64_t medium_index(std::uint64_t lo, std::uint64_t hi) const {
    return ((lo * 0x9E3779B97F4A7C15ull) ^ (hi * 0xC2B2AE3D27D4EB4Full)) >> medium_shift_;
  }
  // Slot of a token of 2 to 7 bytes, or -1.
  [[gnu::always_inline]] std::int64_t short_slot(const unsigned char* p, std::size_t n) const {
    const std::uint64_t key = pack_short(p, n);
    for (std::uint64_t i = short_index(key);; i = (i + 1) & short_mask_) {
      const std::uint64_t k = short_keys_[i];
      if (k == key) return static_cast<std::int64_t>(i);
      if (k == 0) return -1;
    }
  }
  // Slot of a token of 8 to 15 bytes, or -1.
  [[gnu::always_inline]] std::int64_t medium_slot(const unsigned char* p, std::size_t n) const {
    std::uint64_t lo, hi;
    pack_medium(p, n, lo, hi);
    for (std::uint64_t i = medium_index(lo, hi);; i = (i + 1) & medium_mask_) {
      const std::uint64_t* k = medium_keys_ + 2 * i;
      if (k[1] == hi && k[0] == lo) return static_cast<std::int64_t>(i);
      if (k[1] == 0) return -1;
    }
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

  std::uint32_t byte_rank_[256];
  Mapping mapping_;
  std::uint64_t* short_keys_ = nullptr;   // 0 = empty
  std::uint32_t* short_ranks_ = nullptr;
  std::uint64_t short_mask_ = 0;
  int short_shift_ = 64;
  std::uint64_t* medium_keys_ = nullptr;  // two words a slot; high word 0 = empty
  std::uint32_t* medium_ranks_ = nullptr;
  std::uint64_t medium_mask_ = 0;
  int medium_shift_ = 64;
  std::uint64_t* long_slots_ = nullptr;   // tag << 32 | blob offset; 0 = empty
  std::uint64_t long_mask_ = 0;
  std::unique_ptr<unsigned char[]> long_blob_;     // per token: u32 (len << 24 | rank), bytes
  std::size_t long_blob_size_ = 0;
  std::uint32_t size_ = 0;
  std::uint32_t max_rank_ = 0;
  std::size_t max_token_len_ = 1;
};

}  // namespace velmora::tokenizer
