#include "tokenizer/encoder.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <functional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <sys/mman.h>
#include <unistd.h>

#include "tokenizer/rank_queue.hpp"
#include "tokenizer/scanner.hpp"
#include "util/text.hpp"

namespace velmora::tokenizer {
namespace {

using Ptr = const unsigned char*;

// Pieces up to this many bytes merge in small arrays with a linear search for
// the lowest rank; longer ones keep levels of minima over their pairs
// (MidMerge), or queue their pairs in rank buckets (merge_long) when that
// suits them better (suits_bucket_queue), and the longest, like those
// longer than a level-merge chunk that take the level merge, go in chunks
// (path_for), so no piece costs quadratic time. Past a couple of dozen bytes
// the linear search costs more than the levels: words of 50 random letters
// merge twice as fast in the level merge.
constexpr std::size_t kSmallPiece = 24;

// Parts of a piece after merging, as [start[i], start[i+1]) for i < parts.
// (Room for a whole kSmallPiece after any start: merge_small moves a fixed
// length, which the compiler turns into a few vector moves.)
struct SmallMerge {
  std::uint32_t start[2 * kSmallPiece + 2];
  std::size_t parts;
};

// The standard merge loop: rank[i] is the rank of parts i and i+1 joined.
// After a merge only the two pairs touching the new part change.
void merge_small(const RankTable& t, Ptr p, std::size_t n, Ptr limit, SmallMerge& m) {
  std::uint32_t rank[2 * kSmallPiece + 2];
  std::uint32_t* start = m.start;
  for (std::size_t i = 0; i <= n; ++i) start[i] = static_cast<std::uint32_t>(i);
  for (std::size_t i = 0; i + 1 < n; ++i) rank[i] = t.pair_rank(p + i);
  rank[n - 1] = kNoRank;
  std::size_t parts = n;
  while (parts > 1) {
    // The lowest rank, leftmost on a tie, without a branch per pair.
    std::uint64_t lowest = ~std::uint64_t{0};
    for (std::size_t i = 0; i + 1 < parts; ++i) lowest = std::min(lowest, std::uint64_t{rank[i]} << 32 | i);
    if ((lowest >> 32) == kNoRank) break;
    const auto at = static_cast<std::uint32_t>(lowest);
    // Everything after the join moves down one; what lies past the parts
    // moves too and is never read.
    std::memmove(start + at + 1, start + at + 2, kSmallPiece * sizeof(std::uint32_t));
    std::memmove(rank + at + 1, rank + at + 2, kSmallPiece * sizeof(std::uint32_t));
    --parts;
    rank[at] = at + 1 < parts ? t.find_part(p + start[at], start[at + 2] - start[at], limit) : kNoRank;
    if (at > 0) rank[at - 1] = t.find_part(p + start[at - 1], start[at + 1] - start[at - 1], limit);
  }
  m.parts = parts;
}

// Scratch memory of long pieces. Past a few megabytes it is mapped with a
// hint for huge pages: the merge reaches all over it, and with 4 KB pages
// most steps would miss the TLB as well as the cache.
template <class T>
class ScratchArray {
 public:
  explicit ScratchArray(std::size_t n) : bytes_(n * sizeof(T)) {
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    if (bytes_ >= 2 * kHuge) {
      map_bytes_ = bytes_ + kHuge;
      void* raw = mmap(nullptr, map_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (raw != MAP_FAILED) {
        map_ = raw;
        const std::uintptr_t aligned = (reinterpret_cast<std::uintptr_t>(raw) + kHuge - 1) & ~(kHuge - 1);
        madvise(reinterpret_cast<void*>(aligned), bytes_, MADV_HUGEPAGE);
        data_ = reinterpret_cast<T*>(aligned);
        return;
      }
    }
    owned_.reset(new T[n]);  // not zeroed: every element is written before it is read
    data_ = owned_.get();
  }
  ~ScratchArray() {
    if (map_) munmap(map_, map_bytes_);
  }
  ScratchArray(const ScratchArray&) = delete;
  ScratchArray& operator=(const ScratchArray&) = delete;
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }

 private:
  std::size_t bytes_;
  std::size_t map_bytes_ = 0;
  void* map_ = nullptr;
  std::unique_ptr<T[]> owned_;
  T* data_ = nullptr;
};

// Long pieces: a linked list of parts keyed by their start byte, where
// rank[i] is the rank of part i joined with the part after it. A pair's bytes
// only grow as parts merge, so its rank changes whenever it is recomputed;
// a queued (rank, start) whose rank no longer matches rank[start] is stale.
struct LongMerge {
  // One record of 8 bytes per start byte, so a join touches a cache line or
  // two. A part is one byte or a token, so the distances to the neighbouring
  // parts' starts fit in a byte each.
  static_assert(RankTable::kMaxTokenBytes <= 255);
  struct Part {
    std::uint32_t rank;
    std::uint8_t to_next;  // from this part's start to the next one's (n after the last)
    std::uint8_t to_prev;
  };
  explicit LongMerge(std::size_t n) : part(n + 1) {}
  std::uint32_t next(std::uint32_t i) const { return i + part[i].to_next; }
  std::uint32_t prev(std::uint32_t i) const { return i - part[i].to_prev; }
  ScratchArray<Part> part;
  std::size_t parts = 0;
};

// The rank of a byte that is no part's start: merged into its left
// neighbour, or the second byte of a character that starts as one part.
constexpr std::uint32_t kDead = 0xFFFFFFFEu;

// Joins part i with the next one and re-ranks the new part's two pairs,
// handing each that is a token to push(rank, start).
template <class Push>
[[gnu::always_inline]] inline void join(const RankTable& t, Ptr p, std::uint32_t n, Ptr limit, LongMerge& m,
                                        std::uint32_t i, Push&& push) {
  auto& part = m.part;
  const std::uint32_t j = m.next(i);
  const std::uint32_t k = m.next(j);
  part[j].rank = kDead;
  part[i].to_next = static_cast<std::uint8_t>(k - i);  // the joined part is a token
  if (k < n) part[k].to_prev = static_cast<std::uint8_t>(k - i);
  --m.parts;
  const auto rank_of = [&](std::uint32_t from, std::uint32_t to) {
    return t.find_long_merge_part(p + from, to - from, limit);
  };
  const std::uint32_t r = k < n ? rank_of(i, m.next(k)) : kNoRank;
  part[i].rank = r;
  if (r != kNoRank) push(r, i);
  if (i > 0) {
    const std::uint32_t h = m.prev(i);
    const std::uint32_t rh = rank_of(h, k);
    part[h].rank = rh;
    if (rh != kNoRank) push(rh, h);
  }
}

// Whether p[0, n) holds a two-byte character that is a token. A lead byte
// is 0x80 or above, so ASCII is passed over eight bytes at a time.
bool has_char_tokens(const RankTable& t, Ptr p, std::uint32_t n) {
  for (std::size_t i = text::skip_ascii_words(p, 0, n); i + 1 < n; i = text::skip_ascii_words(p, i + 1, n)) {
    if (t.is_char_token(p + i)) return true;
  }
  return false;
}

// Calls start(i, size, rank) for each part a long merge starts from, in
// order, with the rank of the part joined with the next, and returns how
// many parts there are: bytes, except that a two-byte character the merge
// would form before anything touches it is one part
// (RankTable::forms_char_first). In Cyrillic or Greek text that spares most
// of the joins.
template <class Start>
std::uint32_t for_each_first_part(const RankTable& t, Ptr p, std::uint32_t n, Ptr limit, Start&& start) {
  if (!has_char_tokens(t, p, n)) {  // bytes only, the common case
    for (std::uint32_t i = 0; i + 1 < n; ++i) start(i, 1u, t.pair_rank(p + i));
    start(n - 1, 1u, kNoRank);
    return n;
  }
  const auto size_at = [&](std::uint32_t i) -> std::uint32_t {
    return i + 1 < n && t.forms_char_first(p, n, i) ? 2 : 1;
  };
  std::uint32_t parts = 0;
  for (std::uint32_t i = 0, size = size_at(0); i < n; ++parts) {
    const std::uint32_t j = i + size;
    std::uint32_t rank = kNoRank, after = 0;
    if (j < n) {
      after = size_at(j);
      rank = t.find_long_merge_part(p + i, size + after, limit);
    }
    start(i, size, rank);
    i = j;
    size = after;
  }
  return parts;
}

void init_long(const RankTable& t, Ptr p, std::uint32_t n, Ptr limit, LongMerge& m) {
  auto& part = m.part;
  std::uint8_t before = 1;
  m.parts = for_each_first_part(t, p, n, limit, [&](std::uint32_t i, std::uint32_t size, std::uint32_t rank) {
    part[i] = {rank, static_cast<std::uint8_t>(size), before};
    if (size == 2) part[i + 1] = {kDead, 1, 1};  // inside a part: never queued
    before = static_cast<std::uint8_t>(size);
  });
  part[n] = {kNoRank, 0, before};
}

// The calling thread's queue. In a shared library, finding a thread_local
// is a call, which the compiler repeats at every use in the function that
// names it; behind this call, the merge finds it once.
[[gnu::noinline]] RankQueue& thread_queue() {
  thread_local RankQueue queue;
  return queue;
}

// Pieces longer than kSmallPiece. Pairs wait in their rank's bucket; a
// bucket is worked in start order when its rank comes up: that is the
// (rank, start) order. A join usually yields pairs of higher rank, which wait
// in their buckets; one of rank at or below the current one (a token ranked
// before one of its parts) goes to a small heap instead, which is merged with
// the rest of the bucket in (rank, start) order.
void merge_long(const RankTable& t, Ptr p, std::size_t size, Ptr limit, LongMerge& m) {
  const auto n = static_cast<std::uint32_t>(size);
  init_long(t, p, n, limit, m);
  RankQueue& queue = thread_queue();
  queue.begin(t.max_rank());
  for (std::uint32_t i = 0; i + 1 < n; ++i) {
    if (m.part[i].rank < kDead) queue.push(m.part[i].rank, i);  // not inside a part
  }
  std::vector<std::uint64_t>& early = queue.early();
  const auto earlier_first = std::greater<std::uint64_t>();
  const std::vector<std::uint32_t>& work = queue.work();
  std::uint32_t r;
  while (queue.take(r)) {
    const auto push_here = [&](std::uint32_t r2, std::uint32_t at) __attribute__((always_inline)) {
      if (r2 > r) {
        queue.push(r2, at);
      } else {
        early.push_back(std::uint64_t{r2} << 32 | at);
        std::push_heap(early.begin(), early.end(), earlier_first);
      }
    };
    for (std::size_t w = 0; w < work.size() || !early.empty();) {
      std::uint32_t i, want;
      if (!early.empty() && (w == work.size() || early.front() < (std::uint64_t{r} << 32 | work[w]))) {
        std::pop_heap(early.begin(), early.end(), earlier_first);
        i = static_cast<std::uint32_t>(early.back());
        want = static_cast<std::uint32_t>(early.back() >> 32);
        early.pop_back();
      } else {
        // Starts are sorted but sparse in a text with many distinct pairs:
        // fetch their part records and bytes a few entries ahead.
        if (w + 8 < work.size()) {
          __builtin_prefetch(&m.part[work[w + 8]]);
          __builtin_prefetch(p + work[w + 8]);
        }
        i = work[w++];
        want = r;
      }
      if (m.part[i].rank != want) continue;
      join(t, p, n, limit, m, i, push_here);
    }
  }
  queue.end();
}

// Pieces of up to kMidPiece bytes whose pairs are mostly distinct: the
// textbook loop again, with each pair as one word, rank << 32 | start, so the
// lowest word is the pair to join (lowest rank, leftmost on a tie) and its
// start comes with it. Above the pairs sit levels of minima, each entry the
// lowest of the four below it, up to a level of at most four: a join redoes
// the one to three entries it changed on each level, and the top level's
// lowest word is the next pair to join. It all stays in the first- and
// second-level caches, where the bucket queue below would touch a bucket per
// pair.
constexpr std::size_t kMidPiece = 8192;

class MidMerge {
 public:
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};  // no pair starts here

  explicit MidMerge(std::size_t n) : n_(static_cast<std::uint32_t>(n)), words_(layout(n)), links_(2 * (n + 1)) {}

  void run(const RankTable& t, Ptr p, Ptr limit) {
    begin(t, p, limit);
    while (step(t, p, limit)) {
    }
  }
  // The same in steps: begin(), then step() until it returns false, each
  // step one join. Two merges stepped in turns overlap one's waits for the
  // rank table with the other's work (merge_two).
  void begin(const RankTable& t, Ptr p, Ptr limit);
  [[gnu::always_inline]] inline bool step(const RankTable& t, Ptr p, Ptr limit);

  std::size_t parts() const { return parts_; }
  std::uint32_t next(std::uint32_t i) const { return links_[i]; }

 private:
  // The parts and pairs the merge starts from.
  void start(const RankTable& t, Ptr p, Ptr limit);
  static constexpr unsigned kFanBits = 2;
  static constexpr std::size_t kFan = std::size_t{1} << kFanBits;
  static constexpr int kMaxLevels = 8;  // kFan^8 starts
  static_assert(kMidPiece <= std::size_t{1} << (kFanBits * kMaxLevels));

  // Places the levels, each padded to whole fans; returns the words taken.
  std::size_t layout(std::size_t n) {
    std::size_t count = n;
    std::size_t at = 0;
    for (levels_ = 0;; ++levels_) {
      offset_[levels_] = at;
      count_[levels_] = count;
      if (count <= kFan) break;
      at += (count + kFan - 1) / kFan * kFan;
      count = (count + kFan - 1) / kFan;
    }
    return at + kFan;
  }
  static std::uint64_t word(std::uint32_t rank, std::uint32_t start) {
    return rank == kNoRank ? kNone : std::uint64_t{rank} << 32 | start;
  }
  static std::uint64_t lowest(const std::uint64_t* a) { return std::min(std::min(a[0], a[2]), std::min(a[1], a[3])); }
  static_assert(kFan == 4, "lowest() compares four words");

  std::uint32_t n_;
  int levels_ = 0;  // above the pairs
  std::size_t offset_[kMaxLevels + 1];
  std::size_t count_[kMaxLevels + 1];
  // Laid out by layout(), which the constructor calls on the way to them.
  ScratchArray<std::uint64_t> words_;  // the pairs by start, then each level above
  ScratchArray<std::uint32_t> links_;  // next part's start, then previous part's start
  std::size_t parts_ = 0;
  std::uint64_t* level_[kMaxLevels + 1];  // where each level starts in words_
};

void MidMerge::start(const RankTable& t, Ptr p, Ptr limit) {
  std::uint64_t* const pair = &words_[0];
  std::uint32_t* const next = &links_[0];
  std::uint32_t* const prev = next + n_ + 1;
  std::uint32_t before = 1;
  parts_ = for_each_first_part(t, p, n_, limit, [&](std::uint32_t i, std::uint32_t size, std::uint32_t rank) {
    next[i] = i + size;
    prev[i] = i - before;
    pair[i] = word(rank, i);
    if (size == 2) pair[i + 1] = kNone;
    before = size;
  });
}

void MidMerge::begin(const RankTable& t, Ptr p, Ptr limit) {
  start(t, p, limit);
  std::uint64_t* const pair = &words_[0];
  for (int l = 0; l <= levels_; ++l) level_[l] = pair + offset_[l];
  for (int l = 0; l < levels_; ++l) {
    std::fill(level_[l] + count_[l], level_[l + 1], kNone);
    for (std::size_t x = 0; x < count_[l + 1]; ++x) level_[l + 1][x] = lowest(level_[l] + kFan * x);
  }
}

inline bool MidMerge::step(const RankTable& t, Ptr p, Ptr limit) {
  const std::uint32_t n = n_;
  const int levels = levels_;
  std::uint64_t* const pair = level_[0];
  std::uint32_t* const next = &links_[0];
  std::uint32_t* const prev = next + n + 1;
  const std::uint64_t* const top = level_[levels];
  const std::size_t top_count = count_[levels];
  std::uint64_t best = top[0];
  for (std::size_t x = 1; x < top_count; ++x) best = std::min(best, top[x]);
  if (best == kNone) return false;
  const auto i = static_cast<std::uint32_t>(best);
  const std::uint32_t j = next[i];
  const std::uint32_t k = next[j];
  pair[j] = kNone;
  next[i] = k;
  if (k < n) prev[k] = i;
  --parts_;
  pair[i] = k < n ? word(t.find_long_merge_part(p + i, next[k] - i, limit), i) : kNone;
  std::uint32_t h = i;
  if (i > 0) {
    h = prev[i];
    pair[h] = word(t.find_long_merge_part(p + h, k - h, limit), h);
  }
  // The pairs at h <= i < j changed: on each level, the entries above them.
  // Once the three lie under one entry, they lie under one on every level
  // above it.
  std::uint32_t a = h, b = i, c = j;
  int l = 0;
  for (; l < levels && (a != b || c != b); ++l) {
    a >>= kFanBits;
    b >>= kFanBits;
    c >>= kFanBits;
    level_[l + 1][b] = lowest(level_[l] + kFan * b);
    if (a != b) level_[l + 1][a] = lowest(level_[l] + kFan * a);
    if (c != b) level_[l + 1][c] = lowest(level_[l] + kFan * c);
  }
  for (; l < levels; ++l) {
    b >>= kFanBits;
    level_[l + 1][b] = lowest(level_[l] + kFan * b);
  }
  return true;
}

// Merges the bytes at p in `first` and those at q in `second` (each as
// long as its merge was made for), a join of each in turn: each merge waits
// for the rank table at every join, and the other's join fills the wait.
void merge_two(const RankTable& t, Ptr p, MidMerge& first, Ptr q, MidMerge& second, Ptr limit) {
  first.begin(t, p, limit);
  second.begin(t, q, limit);
  bool more_first = true, more_second = true;
  while (more_first && more_second) {
    more_first = first.step(t, p, limit);
    more_second = second.step(t, q, limit);
  }
  while (more_first && first.step(t, p, limit)) {
  }
  while (more_second && second.step(t, q, limit)) {
  }
}

// Whether a piece merges faster in the bucket queue, which works all the
// pairs of one rank in a pass, than in the level merge: when most of its
// pairs of bytes repeat one of the three pairs before them (runs of a byte,
// short periods), or when more than a sixth of its bytes are 0xE0 or above,
// the lead bytes of characters of three or four bytes (half its bytes in
// CJK characters, say), whose first joins are a few ranks many times over.
// (Two-byte characters mostly start as parts of their own: see
// for_each_first_part.)
bool suits_bucket_queue(Ptr p, std::size_t n) {
  std::size_t same = 0, wide = 0;
  std::size_t i = 3;
#if defined(__SSE2__)
  // Sixteen pairs at a time: the pair at i repeats the one d bytes before
  // when bytes i and i + 1 equal bytes i - d and i + 1 - d.
  const auto at = [p](std::size_t k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k)); };
  const auto bits = [](__m128i m) { return std::popcount(static_cast<unsigned>(_mm_movemask_epi8(m))); };
  for (; i + 17 <= n; i += 16) {
    const __m128i b = at(i), next = at(i + 1), back1 = at(i - 1), back2 = at(i - 2), back3 = at(i - 3);
    const __m128i d1 = _mm_and_si128(_mm_cmpeq_epi8(b, back1), _mm_cmpeq_epi8(next, b));
    const __m128i d2 = _mm_and_si128(_mm_cmpeq_epi8(b, back2), _mm_cmpeq_epi8(next, back1));
    const __m128i d3 = _mm_and_si128(_mm_cmpeq_epi8(b, back3), _mm_cmpeq_epi8(next, back2));
    same += bits(_mm_or_si128(_mm_or_si128(d1, d2), d3));
    wide += bits(_mm_cmpeq_epi8(_mm_max_epu8(b, _mm_set1_epi8(static_cast<char>(0xE0))), b));
  }
#endif
  const auto pair = [p](std::size_t at) {
    std::uint16_t v;
    std::memcpy(&v, p + at, 2);
    return v;
  };
  for (; i + 1 < n; ++i) {
    const std::uint16_t v = pair(i);
    same += (v == pair(i - 1)) | (v == pair(i - 2)) | (v == pair(i - 3));
    wide += p[i] >= 0xE0;
  }
  return same * 2 > n || wide * 6 > n;
}

// Pieces whose first kChunk bytes (below) suit the level merge go in chunks
// of this size instead: with smaller arrays its joins are faster (a megabyte
// of random letters merges 6 to 9% faster), where the bucket queue gains
// nothing from smaller chunks. A piece of up to kMidPiece bytes that takes
// the level merge goes in such chunks too once it is longer than one: the
// chunks are merged two side by side (merge_two), which makes words of a
// few thousand random letters about a tenth faster.
constexpr std::size_t kLevelChunk = 1024;

// The merge a piece of n bytes takes. A long piece goes in chunks (below)
// unless `whole`.
enum class Path { small, levels, queue, chunks };
Path path_for(Ptr p, std::size_t n, bool whole) {
  if (n <= kSmallPiece) return Path::small;
  if (n > kMidPiece) return whole ? Path::queue : Path::chunks;
  if (suits_bucket_queue(p, n)) return Path::queue;
  return whole || n <= kLevelChunk ? Path::levels : Path::chunks;
}

// The starts of the parts p[0, n) merges into, each plus `base`, to `out`.
void append_starts(const RankTable& t, Ptr p, std::size_t n, Ptr limit, std::uint32_t base,
                   std::vector<std::uint32_t>& out, bool whole = false);

// Long pieces are merged a chunk at a time, each chunk in the first- and
// second-level caches (a chunk that repeats the one before is not merged
// again), and the chunks' encodings are joined at the seams. That is exact:
//  - any run of consecutive tokens of an encoding is the encoding of its
//    bytes (no part ever crossed its ends, so merging those bytes alone
//    makes the same joins);
//  - a sequence of tokens, each the encoding of its own bytes, whose every
//    adjacent pair is the encoding of the pair's bytes, is the encoding of
//    all its bytes (within each token the joins are those of the token
//    alone, two neighbours' joins come in the same order as when the pair is
//    merged alone, and a pair's boundary is never the lowest, or merging the
//    pair alone would join across it).
// So two encodings join exactly when re-merging a few tokens on each side of
// the seam gives back the outermost of those tokens, whose pairs with the
// tokens beyond come from one encoding; otherwise the window widens.
constexpr std::size_t kChunk = 4096;
// A seam whose window passes this many bytes (a run of one byte whose chunks
// split its tokens out of step with the run's start, say) ends the chunking:
// the rest of the piece is merged in one.
constexpr std::size_t kMaxSeam = 2048;

// Whether `window`, the encoding of the bytes from the first of the last
// `left` tokens of `starts` (the encoding of [0, c)) to `to`, begins with that
// same token, or reaches back to the piece's start.
bool keeps_first(const std::vector<std::uint32_t>& starts, std::size_t left, const std::vector<std::uint32_t>& window,
                 std::size_t c, std::size_t to) {
  if (left == starts.size()) return true;
  const std::size_t first_end = left > 1 ? starts[starts.size() - left + 1] : c;
  return (window.size() > 1 ? window[1] : to) == first_end;
}

// Puts `window`, the encoding from the first of the last `left` tokens of
// `starts` on, in their place.
void replace_last(std::vector<std::uint32_t>& starts, std::size_t left, const std::vector<std::uint32_t>& window) {
  starts.resize(starts.size() - left);
  starts.insert(starts.end(), window.begin(), window.end());
}

// Joins `chunk`, the encoding of [c, e), to `starts`, the encoding of [0, c);
// false, changing nothing, when the seam does not settle within kMaxSeam.
bool join_at_seam(const RankTable& t, Ptr p, Ptr limit, std::size_t c, std::size_t e,
                  std::vector<std::uint32_t>& starts, const std::vector<std::uint32_t>& chunk,
                  std::vector<std::uint32_t>& window) {
  for (std::size_t side = 4;; side *= 2) {
    // The last `left` tokens before the seam and the first `right` after it.
    const std::size_t left = std::min(side, starts.size());
    const std::size_t right = std::min(side, chunk.size());
    const std::uint32_t from = starts[starts.size() - left];
    const std::size_t to = right < chunk.size() ? chunk[right] : e;
    if (to - from > kMaxSeam) return false;
    window.clear();
    // Windows and chunks are merged whole: a window may span the whole
    // piece, which in chunks would meet this same seam again.
    append_starts(t, p + from, to - from, limit, from, window, /*whole=*/true);
    const bool right_kept = right == chunk.size() || window.back() == chunk[right - 1];
    if (keeps_first(starts, left, window, c, to) && right_kept) {
      replace_last(starts, left, window);
      starts.insert(starts.end(), chunk.begin() + static_cast<std::ptrdiff_t>(right), chunk.end());
      return true;
    }
  }
}

// The encodings of the chunks [c, e) and [e, next_end), to `chunk` and
// `ahead`, merged side by side when both take the level merge; otherwise
// only the first, and false.
bool append_two_chunks(const RankTable& t, Ptr p, Ptr limit, std::size_t c, std::size_t e, std::size_t next_end,
                       std::vector<std::uint32_t>& chunk, std::vector<std::uint32_t>& ahead) {
  if (path_for(p + c, e - c, true) != Path::levels || path_for(p + e, next_end - e, true) != Path::levels) {
    append_starts(t, p + c, e - c, limit, static_cast<std::uint32_t>(c), chunk, /*whole=*/true);
    return false;
  }
  MidMerge first(e - c), second(next_end - e);
  merge_two(t, p + c, first, p + e, second, limit);
  for (std::uint32_t i = 0; i < e - c; i = first.next(i)) chunk.push_back(static_cast<std::uint32_t>(c + i));
  for (std::uint32_t i = 0; i < next_end - e; i = second.next(i)) ahead.push_back(static_cast<std::uint32_t>(e + i));
  return true;
}

// The encoding of p[0, n), n > kLevelChunk, into `starts`.
void merge_in_chunks(const RankTable& t, Ptr p, std::size_t n, Ptr limit, std::vector<std::uint32_t>& starts) {
  starts.clear();
  const std::size_t size = suits_bucket_queue(p, std::min(n, kChunk)) ? kChunk : kLevelChunk;
  const auto repeats = [&](std::size_t c, std::size_t e) {  // [c, e) holds the same bytes as the chunk before
    return c > 0 && e - c == size && std::memcmp(p + c - size, p + c, size) == 0;
  };
  std::vector<std::uint32_t> chunk;  // the encoding of the last chunk's bytes alone
  std::vector<std::uint32_t> ahead;  // the next chunk's, when the two were merged side by side
  bool have_ahead = false;
  std::vector<std::uint32_t> window;
  for (std::size_t c = 0; c < n; c += size) {
    const std::size_t e = std::min(n, c + size);
    if (have_ahead) {
      chunk.swap(ahead);
      have_ahead = false;
    } else if (repeats(c, e)) {
      for (std::uint32_t& s : chunk) s += static_cast<std::uint32_t>(size);
    } else {
      chunk.clear();
      // Level-merge chunks go in pairs; a piece cut for the bucket queue has
      // its chunks merged one at a time, without asking each twice.
      const std::size_t next_end = std::min(n, e + size);
      if (size == kLevelChunk && e < n && !repeats(e, next_end)) {
        ahead.clear();
        have_ahead = append_two_chunks(t, p, limit, c, e, next_end, chunk, ahead);
      } else {
        append_starts(t, p + c, e - c, limit, static_cast<std::uint32_t>(c), chunk, /*whole=*/true);
      }
    }
    if (c == 0) {
      starts = chunk;
      continue;
    }
    if (join_at_seam(t, p, limit, c, e, starts, chunk, window)) continue;
    // The rest in one, from a few tokens before the seam; it joins when the
    // first of those tokens comes back.
    for (std::size_t side = 4;; side *= 2) {
      const std::size_t left = std::min(side, starts.size());
      const std::uint32_t from = starts[starts.size() - left];
      window.clear();
      append_starts(t, p + from, n - from, limit, from, window, /*whole=*/true);
      if (keeps_first(starts, left, window, c, n)) {
        replace_last(starts, left, window);
        return;
      }
    }
  }
}

void append_starts(const RankTable& t, Ptr p, std::size_t n, Ptr limit, std::uint32_t base,
                   std::vector<std::uint32_t>& out, bool whole) {
  const auto linked = [&](const auto& m) {
    for (std::uint32_t i = 0; i < n; i = m.next(i)) out.push_back(base + i);
  };
  switch (path_for(p, n, whole)) {
    case Path::small: {
      SmallMerge m;
      merge_small(t, p, n, limit, m);
      for (std::size_t i = 0; i < m.parts; ++i) out.push_back(base + m.start[i]);
      return;
    }
    case Path::levels: {
      MidMerge m(n);
      m.run(t, p, limit);
      linked(m);
      return;
    }
    case Path::queue: {
      LongMerge m(n);
      merge_long(t, p, n, limit, m);
      linked(m);
      return;
    }
    case Path::chunks: {
      std::vector<std::uint32_t> starts;
      merge_in_chunks(t, p, n, limit, starts);
      for (std::uint32_t s : starts) out.push_back(base + s);
      return;
    }
  }
}

// Where the pieces go: counted, or turned into ids. `limit` is the end of
// the text the pieces lie in: lookups may read up to it, not past it.
class CountSink {
 public:
  CountSink(const RankTable& t, PieceMemos& memos, Ptr limit) : t_(t), memos_(memos), limit_(limit) {}
  [[gnu::always_inline]] void piece(Ptr b, Ptr e) {
    const std::size_t n = static_cast<std::size_t>(e - b);
    if (n <= RankTable::kMaxPacked) [[likely]] {
      const RankTable::Key k = RankTable::key(b, n, limit_);
      const std::uint64_t h = RankTable::hash_of(k);
      count_short(b, n, k, h, t_.slot_by_hash(h, k));
    } else {
      total_ += count_long(b, n);
    }
  }
  // Pieces the scanner finds one at a time (text that is not ASCII) come
  // slower than its windows' pieces, each after a wait for the rank table
  // that the processor cannot overlap with the next piece's scan. A count
  // does not depend on the order of the pieces, so each such piece is looked
  // up kHeld pieces later, its slot fetched meanwhile.
  [[gnu::always_inline]] void piece_alone(Ptr b, Ptr e) {
    const std::size_t n = static_cast<std::size_t>(e - b);
    if (n <= RankTable::kMaxPacked) [[likely]] {
      const RankTable::Key k = RankTable::key(b, n, limit_);
      const std::uint64_t h = RankTable::hash_of(k);
      t_.prefetch_slot(h);
      Held& slot = held_[held_next_];  // the oldest piece once all are taken
      if (held_count_ == kHeld) {
        look_up(slot);
      } else {
        ++held_count_;
      }
      slot = {b, n, k, h};
      held_next_ = (held_next_ + 1) % kHeld;
    } else {
      total_ += count_long(b, n);
    }
  }
  // A window's pieces at once: from p, each ends at the next start in `bits`
  // (the last start begins a piece the window does not end). Their slots
  // are all fetched before the first is looked at, so the waits for memory
  // overlap instead of following one another.
  [[gnu::always_inline]] void window(Ptr p, std::uint64_t bits) {
    struct Found {
      RankTable::Key key;
      std::uint64_t hash;
      Ptr b;
      std::size_t n;
    };
    Found found[64];
    std::size_t count = 0;
    unsigned from = 0;
    do {
      const unsigned at = static_cast<unsigned>(std::countr_zero(bits));
      const std::size_t n = at - from;
      Ptr b = p + from;
      if (n <= RankTable::kMaxPacked) [[likely]] {
        Found& f = found[count++];
        f.key = RankTable::key(b, n, limit_);
        f.hash = RankTable::hash_of(f.key);
        f.b = b;
        f.n = n;
        t_.prefetch_slot(f.hash);
      } else {
        total_ += count_long(b, n);
      }
      from = at;
      bits &= bits - 1;
    } while (bits);
    for (std::size_t i = 0; i < count; ++i) {
      const Found& f = found[i];
      count_short(f.b, f.n, f.key, f.hash, t_.slot_by_hash(f.hash, f.key));
    }
  }
  void special(std::uint32_t) { ++total_; }
  std::uint64_t total() {
    for (std::size_t i = 0; i < held_count_; ++i) look_up(held_[i]);
    held_count_ = 0;
    flush();
    return total_;
  }

 private:
  static constexpr std::size_t kBatch = 16;

  // A piece of up to 15 bytes with key k, whose hash is h and whose slot
  // in the rank table is `slot`.
  [[gnu::always_inline]] void count_short(Ptr b, std::size_t n, const RankTable::Key& k, std::uint64_t h,
                                          std::int64_t slot) {
    if (slot >= 0) [[likely]] {
      ++total_;
    } else {
      queue(b, n, k, h);
    }
  }

  // A short piece whose slot was fetched when it was found.
  struct Held {
    Ptr b;
    std::size_t n;
    RankTable::Key key;
    std::uint64_t hash;
  };
  static constexpr std::size_t kHeld = 4;
  [[gnu::always_inline]] void look_up(const Held& h) {
    count_short(h.b, h.n, h.key, h.hash, t_.slot_by_hash(h.hash, h.key));
  }

  // One piece in ten is no token. Their memo entries lie in a table far
  // larger than the cache, so they are fetched as the pieces are found and
  // read a batch at a time: the waits for memory overlap. The memo finds
  // them by the rank table's hash of their key.
  [[gnu::noinline]] void queue(Ptr b, std::size_t n, const RankTable::Key& k, std::uint64_t h) {
    const std::uint64_t words[2] = {k.lo, k.hi};
    keys_[queued_] = ShortPieceMemo::key(words, n, h);
    memos_.short_pieces.prefetch(h);
    begin_[queued_] = b;
    if (++queued_ == kBatch) flush();
  }

  void flush() {
    for (std::size_t i = 0; i < queued_; ++i) {
      std::uint32_t c = memos_.short_pieces.find(keys_[i]);
      if (c == 0) {
        c = static_cast<std::uint32_t>(bpe_count(t_, begin_[i], keys_[i].len, limit_));
        memos_.short_pieces.insert(keys_[i], c);
      }
      total_ += c;
    }
    queued_ = 0;
  }

  // Pieces over 15 bytes: most are no token, so the memo (which holds the
  // tokens among them too, as 1) is asked before the rank table.
  [[gnu::noinline]] std::uint64_t count_long(Ptr b, std::size_t n) {
    if (n <= MidPieceMemo::kMaxLen) return memoised(memos_.mid, b, n);
    if (n <= LongPieceMemo::kMaxLen) return memoised(memos_.longer, b, n);
    return t_.contains(b, n, limit_) ? 1 : bpe_count(t_, b, n, limit_);
  }

  template <class Memo>
  std::uint32_t memoised(Memo& memo, Ptr b, std::size_t n) {
    const typename Memo::Key key = Memo::key(b, n);
    std::uint32_t c = memo.find(key);
    if (c == 0) {
      c = t_.contains(b, n, limit_) ? 1 : static_cast<std::uint32_t>(bpe_count(t_, b, n, limit_));
      memo.insert(key, c);
    }
    return c;
  }

  const RankTable& t_;
  PieceMemos& memos_;
  Ptr limit_;
  std::uint64_t total_ = 0;
  Held held_[kHeld];  // the short pieces not looked up yet, held_count_ of them
  std::size_t held_count_ = 0;
  std::size_t held_next_ = 0;  // where the next piece goes
  std::size_t queued_ = 0;
  Ptr begin_[kBatch];
  ShortPieceMemo::Key keys_[kBatch];
};

struct EncodeSink {
  const RankTable& t;
  std::vector<std::uint32_t>& out;
  Ptr limit;
  void piece(Ptr b, Ptr e) {
    const std::size_t n = static_cast<std::size_t>(e - b);
    const std::uint32_t r = t.find(b, n, limit);
    if (r != kNoRank) {
      out.push_back(r);
    } else {
      bpe_encode(t, b, n, out, limit);
    }
  }
  void special(std::uint32_t id) { out.push_back(id); }
};

struct SplitSink {
  Ptr base;
  std::vector<Piece>& out;
  void piece(Ptr b, Ptr e) { out.emplace_back(b - base, e - base); }
  void special(std::uint32_t) {}
};

Ptr end_of(std::string_view text) { return reinterpret_cast<Ptr>(text.data()) + text.size(); }

// Splits the text at special tokens (special mode) and hands each stretch in
// between to `segment`. All special tokens start with "<|", so one memchr
// finds every candidate.
template <class Segment, class Special>
void for_each_segment(Ptr p, Ptr end, Mode mode, std::span<const SpecialToken> specials,
                      Segment&& segment, Special&& special) {
  if (mode == Mode::ordinary) {
    segment(p, end);
    return;
  }
  Ptr from = p;
  Ptr search = p;
  while (search < end) {
    const void* hit = std::memchr(search, '<', static_cast<std::size_t>(end - search));
    if (!hit) break;
    Ptr q = static_cast<Ptr>(hit);
    search = q + 1;
    if (search == end || *search != '|') continue;
    for (const SpecialToken& s : specials) {
      if (static_cast<std::size_t>(end - q) >= s.text.size() &&
          std::memcmp(q, s.text.data(), s.text.size()) == 0) {
        if (q > from) segment(from, q);
        special(s.id);
        from = search = q + s.text.size();
        break;
      }
    }
  }
  if (end > from) segment(from, end);
}

// The embedded rank file is read once, by the parse above. Its pages are clean
// and file-backed, so they can leave this process's resident set; should they
// ever be read again they fault back in from the page cache.
void release_pages(std::string_view bytes) {
  const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(bytes.data()) + page - 1) & ~(page - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(bytes.data()) + bytes.size()) & ~(page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

}  // namespace

std::size_t bpe_count(const RankTable& t, Ptr p, std::size_t n, Ptr limit) {
  if (n == 0) return 0;
  if (!limit) limit = p + n;
  // The parts' count, without a list of their starts where a merge has it.
  switch (path_for(p, n, /*whole=*/false)) {
    case Path::small: {
      SmallMerge m;
      merge_small(t, p, n, limit, m);
      return m.parts;
    }
    case Path::levels: {
      MidMerge m(n);
      m.run(t, p, limit);
      return m.parts();
    }
    case Path::queue: {
      LongMerge m(n);
      merge_long(t, p, n, limit, m);
      return m.parts;
    }
    case Path::chunks:
      break;
  }
  std::vector<std::uint32_t> starts;
  merge_in_chunks(t, p, n, limit, starts);
  return starts.size();
}

void bpe_encode(const RankTable& t, Ptr p, std::size_t n, std::vector<std::uint32_t>& out, Ptr limit) {
  if (n == 0) return;
  if (!limit) limit = p + n;
  const auto emit = [&](std::uint32_t from, std::uint32_t to) { out.push_back(t.find(p + from, to - from, limit)); };
  if (n <= kSmallPiece) {  // most merged pieces: no list of starts to allocate
    SmallMerge m;
    merge_small(t, p, n, limit, m);
    for (std::size_t i = 0; i < m.parts; ++i) emit(m.start[i], m.start[i + 1]);
    return;
  }
  std::vector<std::uint32_t> starts;
  append_starts(t, p, n, limit, 0, starts);
  out.reserve(out.size() + starts.size());
  for (std::size_t i = 0; i < starts.size(); ++i) {
    emit(starts[i], i + 1 < starts.size() ? starts[i + 1] : static_cast<std::uint32_t>(n));
  }
}

Result<const Encoder*> Encoder::get(EncodingId id) {
  struct Slot {
    std::once_flag once;
    std::unique_ptr<Encoder> encoder;
    std::string error;
  };
  static Slot slots[kEncodingCount];
  Slot& slot = slots[static_cast<int>(id)];
  std::call_once(slot.once, [&] {
    const EncodingInfo& info = encoding_info(id);
    auto table = RankTable::parse(info.rank_file, info.name);
    if (!table) {
      slot.error = std::move(table.error());
      return;
    }
    slot.encoder.reset(new Encoder(info, std::move(*table)));
    release_pages(info.rank_file);
  });
  if (!slot.encoder) return fail(slot.error);
  return slot.encoder.get();
}

namespace {

std::atomic<PatternCompiler>& pattern_compiler() {
  static std::atomic<PatternCompiler> compiler{nullptr};
  return compiler;
}

}  // namespace

void install_pattern_compiler(PatternCompiler compiler) { pattern_compiler().store(compiler); }

Result<const PatternSplitter*> Encoder::pcre2() const {
  std::call_once(pcre2_once_, [&] {
    const PatternCompiler compile = pattern_compiler().load();
    if (!compile) {
      pcre2_error_ = "the pcre2 splitter is not built into this module";
      return;
    }
    auto compiled = compile(info_.pattern);
    if (compiled) {
      pcre2_ = std::move(*compiled);
    } else {
      pcre2_error_ = std::move(compiled.error());
    }
  });
  if (!pcre2_) return fail(pcre2_error_);
  return pcre2_.get();
}

namespace {

// Hands the scanner's pieces to a sink: sink.piece, and sink.piece_alone
// for pieces found one at a time where the sink has it.
template <class Sink>
struct Emitter {
  Sink& sink;
  [[gnu::always_inline]] void operator()(Ptr b, Ptr e) const { sink.piece(b, e); }
  // A window's pieces, for a sink that takes them together.
  [[gnu::always_inline]] void window(Ptr p, std::uint64_t bits) const
    requires requires(Sink& s) { s.window(p, bits); }
  {
    sink.window(p, bits);
  }
  // Pieces found one at a time, for a sink that takes them apart.
  [[gnu::always_inline]] void alone(Ptr b, Ptr e) const
    requires requires(Sink& s) { s.piece_alone(b, e); }
  {
    sink.piece_alone(b, e);
  }
};

// The pieces of [p, end) under the encoding's pattern, to the sink.
template <scan::window::Isa kIsa, class Sink>
[[gnu::always_inline]] inline void split_with(EncodingId id, Ptr p, Ptr end, Sink& sink) {
  const Emitter<Sink> emit{sink};
  switch (id) {
    case EncodingId::r50k_base:
    case EncodingId::p50k_base:
      scan::split_r50k(p, end, emit);
      break;
    case EncodingId::cl100k_base:
      scan::split_cl100k<kIsa>(p, end, emit);
      break;
    case EncodingId::o200k_base:
      scan::split_o200k<kIsa>(p, end, emit);
      break;
  }
}

#if defined(__x86_64__)
// The same compiled for AVX-512BW, for processors that have it.
template <class Sink>
[[gnu::target("avx512f,avx512bw")]] void split_avx512(EncodingId id, Ptr p, Ptr end, Sink& sink) {
  split_with<scan::window::Isa::avx512>(id, p, end, sink);
}

// Set while this file's statics are initialised: a scan from another file's
// static initialisers, before that, takes the baseline path, which gives the
// same pieces.
const bool kHasAvx512 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
}();
#endif

}  // namespace

template <class Sink>
void Encoder::scan(Ptr p, Ptr end, Sink& sink) const {
#if defined(__x86_64__)
  if (kHasAvx512) {
    split_avx512(info_.id, p, end, sink);
    return;
  }
#endif
  split_with<scan::window::Isa::base>(info_.id, p, end, sink);
}

template <class Sink>
Status Encoder::run(std::string_view text, Mode mode, Splitter splitter, Sink& sink) const {
  const Ptr begin = reinterpret_cast<Ptr>(text.data());
  const Ptr end = begin + text.size();
  if (splitter == Splitter::scanner) {
    for_each_segment(
        begin, end, mode, info_.specials, [&](Ptr b, Ptr e) { scan(b, e, sink); },
        [&](std::uint32_t id) { sink.special(id); });
    return ok();
  }
  auto re = pcre2();
  if (!re) return fail(re.error());
  Status status;
  for_each_segment(
      begin, end, mode, info_.specials,
      [&](Ptr b, Ptr e) {
        if (!status) return;
        auto pieces = (*re)->split({reinterpret_cast<const char*>(b), static_cast<std::size_t>(e - b)});
        if (!pieces) {
          status = fail(pieces.error());
          return;
        }
        for (const Piece& piece : *pieces) sink.piece(b + piece.first, b + piece.second);
      },
      [&](std::uint32_t id) { sink.special(id); });
  return status;
}

std::uint64_t Encoder::count(std::string_view text, Mode mode) const {
  CountSink sink(*ranks_, memos_, end_of(text));
  ignore(run(text, mode, Splitter::scanner, sink), "only the PCRE2 splitter can fail");
  return sink.total();
}

void Encoder::encode(std::string_view text, Mode mode, std::vector<std::uint32_t>& out) const {
  EncodeSink sink{*ranks_, out, end_of(text)};
  ignore(run(text, mode, Splitter::scanner, sink), "only the PCRE2 splitter can fail");
}

Result<std::uint64_t> Encoder::count(std::string_view text, Mode mode, Splitter splitter) const {
  CountSink sink(*ranks_, memos_, end_of(text));
  if (auto st = run(text, mode, splitter, sink); !st) return fail(st.error());
  return sink.total();
}

Result<std::vector<std::uint32_t>> Encoder::encode(std::string_view text, Mode mode,
                                                   Splitter splitter) const {
  std::vector<std::uint32_t> out;
  out.reserve(text.size() / 4 + 1);
  EncodeSink sink{*ranks_, out, end_of(text)};
  if (auto st = run(text, mode, splitter, sink); !st) return fail(st.error());
  return out;
}

Result<std::vector<Piece>> Encoder::split(std::string_view text, Splitter splitter) const {
  std::vector<Piece> out;
  SplitSink sink{reinterpret_cast<Ptr>(text.data()), out};
  if (auto st = run(text, Mode::ordinary, splitter, sink); !st) return fail(st.error());
  return out;
}

}  // namespace velmora::tokenizer
