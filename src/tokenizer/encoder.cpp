#include "tokenizer/encoder.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

#include "tokenizer/scanner.hpp"

namespace velmora::tokenizer {
namespace {

using Ptr = const unsigned char*;

// Pieces up to this many bytes merge in small arrays with a linear search for
// the lowest rank; longer ones use a heap, so no piece costs quadratic time.
constexpr std::size_t kSmallPiece = 96;

// Parts of a piece after merging, as [start[i], start[i+1]) for i < parts.
struct SmallMerge {
  std::uint32_t start[kSmallPiece + 1];
  std::size_t parts;
};

// The standard merge loop: rank[i] is the rank of parts i and i+1 joined.
// After a merge only the two pairs touching the new part change.
void merge_small(const RankTable& t, Ptr p, std::size_t n, SmallMerge& m) {
  std::uint32_t rank[kSmallPiece];
  std::uint32_t* start = m.start;
  for (std::size_t i = 0; i <= n; ++i) start[i] = static_cast<std::uint32_t>(i);
  for (std::size_t i = 0; i + 1 < n; ++i) rank[i] = t.find(p + i, 2);
  rank[n - 1] = kNoRank;
  std::size_t parts = n;
  while (parts > 1) {
    std::uint32_t best = kNoRank;
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < parts; ++i) {
      if (rank[i] < best) {
        best = rank[i];
        at = i;
      }
    }
    if (best == kNoRank) break;
    std::memmove(start + at + 1, start + at + 2, (parts - at - 1) * sizeof(std::uint32_t));
    std::memmove(rank + at + 1, rank + at + 2, (parts - at - 2) * sizeof(std::uint32_t));
    --parts;
    rank[at] = at + 1 < parts ? t.find(p + start[at], start[at + 2] - start[at]) : kNoRank;
    if (at > 0) rank[at - 1] = t.find(p + start[at - 1], start[at + 1] - start[at - 1]);
  }
  m.parts = parts;
}

// The same merge order with a min-heap of (rank, start) and a linked list of
// parts keyed by their start byte. A pair's bytes only grow as parts merge,
// so its rank always changes when it is recomputed: an entry whose rank no
// longer matches its part's current pair rank is stale and skipped.
struct HeapMerge {
  std::vector<std::uint32_t> next;  // start of the following part
  std::size_t parts = 0;
};

constexpr std::uint32_t kDead = 0xFFFFFFFEu;

void merge_heap(const RankTable& t, Ptr p, std::size_t n, HeapMerge& m) {
  std::vector<std::uint32_t>& next = m.next;
  next.resize(n + 1);
  std::vector<std::uint32_t> prev(n), rank(n);
  std::vector<std::uint64_t> heap;
  heap.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    next[i] = static_cast<std::uint32_t>(i + 1);
    prev[i] = static_cast<std::uint32_t>(i - 1);
    rank[i] = i + 1 < n ? t.find(p + i, 2) : kNoRank;
    if (rank[i] != kNoRank) heap.push_back(std::uint64_t{rank[i]} << 32 | i);
  }
  next[n] = static_cast<std::uint32_t>(n);
  const auto later = std::greater<std::uint64_t>();
  std::make_heap(heap.begin(), heap.end(), later);
  std::size_t parts = n;
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    const std::uint64_t top = heap.back();
    heap.pop_back();
    const std::uint32_t i = static_cast<std::uint32_t>(top);
    if (rank[i] != static_cast<std::uint32_t>(top >> 32)) continue;
    const std::uint32_t j = next[i];
    const std::uint32_t k = next[j];
    rank[j] = kDead;
    next[i] = k;
    if (k < n) prev[k] = i;
    --parts;
    rank[i] = k < n ? t.find(p + i, next[k] - i) : kNoRank;
    if (rank[i] != kNoRank) {
      heap.push_back(std::uint64_t{rank[i]} << 32 | i);
      std::push_heap(heap.begin(), heap.end(), later);
    }
    if (i > 0) {
      const std::uint32_t h = prev[i];
      rank[h] = t.find(p + h, k - h);
      if (rank[h] != kNoRank) {
        heap.push_back(std::uint64_t{rank[h]} << 32 | h);
        std::push_heap(heap.begin(), heap.end(), later);
      }
    }
  }
  m.parts = parts;
}

// Where the pieces go: counted, or turned into ids.
struct CountSink {
  const RankTable& t;
  std::uint64_t total = 0;
  void piece(Ptr b, Ptr e) {
    const std::size_t n = static_cast<std::size_t>(e - b);
    if (n <= t.max_token_len() && t.find(b, n) != kNoRank) {
      ++total;
    } else {
      total += bpe_count(t, b, n);
    }
  }
  void special(std::uint32_t) { ++total; }
};

struct EncodeSink {
  const RankTable& t;
  std::vector<std::uint32_t>& out;
  void piece(Ptr b, Ptr e) {
    const std::size_t n = static_cast<std::size_t>(e - b);
    const std::uint32_t r = n <= t.max_token_len() ? t.find(b, n) : kNoRank;
    if (r != kNoRank) {
      out.push_back(r);
    } else {
      bpe_encode(t, b, n, out);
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

}  // namespace

std::size_t bpe_count(const RankTable& t, Ptr p, std::size_t n) {
  if (n == 0) return 0;
  if (n <= kSmallPiece) {
    SmallMerge m;
    merge_small(t, p, n, m);
    return m.parts;
  }
  HeapMerge m;
  merge_heap(t, p, n, m);
  return m.parts;
}

void bpe_encode(const RankTable& t, Ptr p, std::size_t n, std::vector<std::uint32_t>& out) {
  if (n == 0) return;
  if (n <= kSmallPiece) {
    SmallMerge m;
    merge_small(t, p, n, m);
    for (std::size_t i = 0; i < m.parts; ++i) {
      out.push_back(t.find(p + m.start[i], m.start[i + 1] - m.start[i]));
    }
    return;
  }
  HeapMerge m;
  merge_heap(t, p, n, m);
  out.reserve(out.size() + m.parts);
  for (std::uint32_t i = 0; i < n; i = m.next[i]) out.push_back(t.find(p + i, m.next[i] - i));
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
    const EncodingSpec& spec = encoding_spec(id);
    auto table = RankTable::parse(spec.rank_file, spec.name);
    if (!table) {
      slot.error = std::move(table.error());
      return;
    }
    slot.encoder.reset(new Encoder(spec, std::move(*table)));
  });
  if (!slot.encoder) return fail(slot.error);
  return slot.encoder.get();
}

Result<const Pcre2Splitter*> Encoder::pcre2() const {
  std::call_once(pcre2_once_, [&] {
    auto compiled = Pcre2Splitter::compile(spec_.pattern);
    if (compiled) {
      pcre2_ = std::move(*compiled);
    } else {
      pcre2_error_ = std::move(compiled.error());
    }
  });
  if (!pcre2_) return fail(pcre2_error_);
  return pcre2_.get();
}

template <class Sink>
void Encoder::scan(Ptr p, Ptr end, Sink& sink) const {
  const auto emit = [&sink](Ptr b, Ptr e) { sink.piece(b, e); };
  switch (spec_.id) {
    case EncodingId::r50k_base:
    case EncodingId::p50k_base:
      scan::split_r50k(p, end, emit);
      break;
    case EncodingId::cl100k_base:
      scan::split_cl100k(p, end, emit);
      break;
    case EncodingId::o200k_base:
      scan::split_o200k(p, end, emit);
      break;
  }
}

template <class Sink>
Status Encoder::run(std::string_view text, Mode mode, Splitter splitter, Sink& sink) const {
  const Ptr begin = reinterpret_cast<Ptr>(text.data());
  const Ptr end = begin + text.size();
  if (splitter == Splitter::scanner) {
    for_each_segment(
        begin, end, mode, spec_.specials, [&](Ptr b, Ptr e) { scan(b, e, sink); },
        [&](std::uint32_t id) { sink.special(id); });
    return ok();
  }
  auto re = pcre2();
  if (!re) return fail(re.error());
  Status status;
  for_each_segment(
      begin, end, mode, spec_.specials,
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
  CountSink sink{*ranks_};
  (void)run(text, mode, Splitter::scanner, sink);
  return sink.total;
}

void Encoder::encode(std::string_view text, Mode mode, std::vector<std::uint32_t>& out) const {
  EncodeSink sink{*ranks_, out};
  (void)run(text, mode, Splitter::scanner, sink);
}

Result<std::uint64_t> Encoder::count(std::string_view text, Mode mode, Splitter splitter) const {
  CountSink sink{*ranks_};
  if (auto st = run(text, mode, splitter, sink); !st) return fail(st.error());
  return sink.total;
}

Result<std::vector<std::uint32_t>> Encoder::encode(std::string_view text, Mode mode,
                                                   Splitter splitter) const {
  std::vector<std::uint32_t> out;
  out.reserve(text.size() / 4 + 1);
  EncodeSink sink{*ranks_, out};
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
