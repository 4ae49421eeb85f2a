#pragma once
// Token counts of pieces that needed merging (and, over 15 bytes, of the
// tokens among them too: asking here first spares most of those a rank
// lookup), shared by every thread counting with one encoding.
//
// Text repeats its words: nine pieces in ten are one token already, and of
// the rest most were merged before. A hit here costs one cache line instead
// of a few dozen rank lookups.
//
// A fixed table of buckets of a few entries, so its memory is bounded
// whatever the text or the number of threads: kEntries * kEntryWords * 8
// bytes, mapped lazily, so pages are only resident once a piece hashed there.
// An entry is padded to a power of two of words, so none straddles two cache
// lines.
// Entries are guarded by a sequence number (a seqlock per entry): readers
// never wait and never write; a writer takes an entry by moving its sequence
// from even to odd and gives up if another writer holds it, since a lost
// insert only costs a later merge. A reader that sees the sequence change
// under it treats the entry as a miss, so a hit is always a whole entry and
// the bytes are compared exactly.
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <sys/mman.h>

namespace velmora::tokenizer {

// kWords: the longest piece held, in 8-byte words; kEntries: a power of two;
// kWays: entries a bucket, two or more.
template <std::size_t kWords, std::size_t kEntries, std::size_t kWays = 2>
class PieceMemo {
 public:
  static constexpr std::size_t kMaxLen = kWords * 8;
  static constexpr std::size_t kEntryWords = std::bit_ceil(kWords + 1);
  static constexpr std::size_t kBytes = kEntries * kEntryWords * 8;

  // A piece's bytes as words, zero past its end, and its hash.
  struct Key {
    std::uint64_t w[kWords];
    std::uint64_t hash;
    std::uint32_t len;
  };

  PieceMemo() {
    void* raw = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return;
    // Huge pages for the memos most pieces that need one go to, whose
    // lookups land all over them. Not for the longest pieces' memo: few
    // pieces in most text go there, and a huge page would make 2 MiB of it
    // resident for them.
    if (kBytes > (std::size_t{2} << 20)) madvise(raw, kBytes, MADV_HUGEPAGE);
    words_ = static_cast<std::uint64_t*>(raw);
  }
  ~PieceMemo() {
    if (words_) munmap(words_, kBytes);
  }
  PieceMemo(const PieceMemo&) = delete;
  PieceMemo& operator=(const PieceMemo&) = delete;

  // n must be at most kMaxLen. Reads only p[0, n).
  static Key key(const unsigned char* p, std::size_t n) {
    Key k{};
    std::memcpy(k.w, p, n);
    k.len = static_cast<std::uint32_t>(n);
    k.hash = hash_words(k.w, n);
    return k;
  }
  // A key from words already holding the piece, zero past its end (any fixed
  // packing, as long as one length is always packed the same way), and a
  // hash of them whose top bits are well mixed.
  static Key key(const std::uint64_t (&w)[kWords], std::size_t n, std::uint64_t hash) {
    Key k;
    std::memcpy(k.w, w, sizeof(k.w));
    k.len = static_cast<std::uint32_t>(n);
    k.hash = hash;
    return k;
  }

  void prefetch(std::uint64_t hash) const {
    if (words_) __builtin_prefetch(bucket_of(hash));
  }

  // The memoised count of the piece, or 0.
  std::uint32_t find(const Key& k) const {
    if (!words_) return 0;
    std::uint64_t* bucket = bucket_of(k);
    // Newest first: a bucket holding one piece holds it in the last way.
    for (std::size_t i = kWays; i-- > 0;) {
      std::uint64_t* e = bucket + kEntryWords * i;
      const std::uint64_t head = ref(e[0]).load(std::memory_order_acquire);
      if ((head & 1) || length_of(head) != k.len) continue;
      std::uint64_t w[kWords];
      for (std::size_t j = 0; j < kWords; ++j) w[j] = ref(e[1 + j]).load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (ref(e[0]).load(std::memory_order_relaxed) != head) continue;
      bool same = true;
      for (std::size_t j = 0; j < kWords; ++j) same &= w[j] == k.w[j];
      if (same) return count_of(head);
    }
    return 0;
  }

  // Remembers count (1 to 255) for the piece; may drop it instead.
  void insert(const Key& k, std::uint32_t count) {
    if (!words_ || count == 0 || count > 255) return;
    std::uint64_t* bucket = bucket_of(k);
    if constexpr (kWays == 2) {
      // The second way takes newcomers, the first keeps what the second
      // held, so a piece seen twice survives one newcomer.
      std::uint64_t* first = bucket;
      std::uint64_t* second = bucket + kEntryWords;
      const std::uint64_t second_head = ref(second[0]).load(std::memory_order_acquire);
      if (length_of(second_head) != 0 && !(second_head & 1)) {
        std::uint64_t w[kWords];
        for (std::size_t j = 0; j < kWords; ++j) w[j] = ref(second[1 + j]).load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (ref(second[0]).load(std::memory_order_relaxed) == second_head) {
          store(first, w, length_of(second_head), count_of(second_head));
        }
      }
      store(second, k.w, k.len, count);
    } else {
      // An empty way takes the newcomer, the last first (lookups read the
      // ways from the last); in a full bucket, a way picked at random does.
      // Shifting the ways, as with two, would lose each of the pieces that
      // come round in turn through a bucket one more than it holds before
      // it came again; at random, most stay.
      for (std::size_t i = kWays; i-- > 0;) {
        std::uint64_t* e = bucket + kEntryWords * i;
        if (length_of(ref(e[0]).load(std::memory_order_relaxed)) == 0) {
          store(e, k.w, k.len, count);
          return;
        }
      }
      thread_local std::uint64_t state = 0x9E3779B97F4A7C15ull;
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      store(bucket + kEntryWords * (state % kWays), k.w, k.len, count);
    }
  }

 private:
  static std::uint64_t hash_words(const std::uint64_t* w, std::size_t n) {
    std::uint64_t h = n * 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i < kWords; ++i) {
      h = (h ^ (h >> 29) ^ w[i]) * 0xBF58476D1CE4E5B9ull;
      if (8 * (i + 1) >= n) break;
    }
    h = (h ^ (h >> 32)) * 0x94D049BB133111EBull;
    return h ^ (h >> 31);
  }
  // head word: sequence (bits 0-31, odd while written), length (32-39), count (40-47).
  static std::uint32_t length_of(std::uint64_t head) { return static_cast<std::uint32_t>(head >> 32) & 0xFF; }
  static std::uint32_t count_of(std::uint64_t head) { return static_cast<std::uint32_t>(head >> 40) & 0xFF; }
  static std::atomic_ref<std::uint64_t> ref(std::uint64_t& w) { return std::atomic_ref<std::uint64_t>(w); }
  // Buckets are picked by the hash's top bits.
  static constexpr int kBucketShift = 64 - std::countr_zero(kEntries / kWays);
  std::uint64_t* bucket_of(std::uint64_t hash) const { return words_ + (hash >> kBucketShift) * kWays * kEntryWords; }
  std::uint64_t* bucket_of(const Key& k) const { return bucket_of(k.hash); }

  static void store(std::uint64_t* e, const std::uint64_t* w, std::uint32_t len, std::uint32_t count) {
    std::uint64_t head = ref(e[0]).load(std::memory_order_relaxed);
    if (head & 1) return;
    const std::uint32_t seq = static_cast<std::uint32_t>(head);
    if (!ref(e[0]).compare_exchange_strong(head, (head & ~0xFFFFFFFFull) | (seq + 1),
                                           std::memory_order_acq_rel, std::memory_order_relaxed)) {
      return;
    }
    std::atomic_thread_fence(std::memory_order_release);
    for (std::size_t j = 0; j < kWords; ++j) ref(e[1 + j]).store(w[j], std::memory_order_relaxed);
    ref(e[0]).store(std::uint64_t{seq + 2} | std::uint64_t{len} << 32 | std::uint64_t{count} << 40,
                    std::memory_order_release);
  }

  std::uint64_t* words_ = nullptr;  // kEntries entries of kEntryWords words, kWays to a bucket
};

// Pieces of up to 15 bytes (nine in ten of those merged in Markdown text),
// keyed by the rank table's packed key, 8 MiB (two entries a cache line).
using ShortPieceMemo = PieceMemo<2, std::size_t{1} << 18>;
// Pieces of 16 to 56 bytes (long words, paths, tables' rules; in CJK text
// most runs up to the next punctuation), one cache line an entry, 4 MiB.
// Four ways a bucket, where two would lose more of the pieces of a text that
// hash alike, and merging one costs far more than the extra lines a lookup
// may read.
using MidPieceMemo = PieceMemo<7, std::size_t{1} << 16, 4>;
// Longer ones up to 120 bytes, 2 MiB: rare in English, but a run of CJK or
// kana is often this long.
using LongPieceMemo = PieceMemo<15, std::size_t{1} << 14, 4>;

// The memos of one encoding, by piece length.
struct PieceMemos {
  ShortPieceMemo short_pieces;
  MidPieceMemo mid;
  LongPieceMemo longer;
};

}  // namespace velmora::tokenizer
