#include "tokenizer/rank_table.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <string>

#include <sys/mman.h>

namespace velmora::tokenizer {
namespace {

constexpr std::uint8_t kBad = 0xFF;

struct Base64Table {
  std::uint8_t v[256];
  constexpr Base64Table() : v{} {
    for (auto& x : v) x = kBad;
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
};
constexpr Base64Table kBase64;

// Decodes standard padded base64 into out (room for 3/4 of the input); returns
// the decoded length or -1.
int decode_base64(std::string_view in, unsigned char* out) {
  if (in.empty() || in.size() % 4 != 0) return -1;
  int n = 0;
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const std::uint8_t a = kBase64.v[static_cast<unsigned char>(in[i])];
    const std::uint8_t b = kBase64.v[static_cast<unsigned char>(in[i + 1])];
    if ((a | b) == kBad || a == kBad || b == kBad) return -1;
    out[n++] = static_cast<unsigned char>((a << 2) | (b >> 4));
    const bool last = i + 4 == in.size();
    if (last && in[i + 2] == '=') {
      if (in[i + 3] != '=') return -1;
      break;
    }
    const std::uint8_t c = kBase64.v[static_cast<unsigned char>(in[i + 2])];
    if (c == kBad) return -1;
    out[n++] = static_cast<unsigned char>((b << 4) | (c >> 2));
    if (last && in[i + 3] == '=') break;
    const std::uint8_t d = kBase64.v[static_cast<unsigned char>(in[i + 3])];
    if (d == kBad) return -1;
    out[n++] = static_cast<unsigned char>((c << 6) | d);
  }
  return n;
}

struct Line {
  std::string_view token;  // base64
  std::uint32_t rank;
};

// Splits off one "<base64> <rank>" line at pos.
Result<Line> read_line(std::string_view file, std::size_t& pos, std::size_t line_no,
                       std::string_view name) {
  const std::size_t eol = file.find('\n', pos);
  std::string_view line = file.substr(pos, eol == std::string_view::npos ? file.size() - pos : eol - pos);
  pos = eol == std::string_view::npos ? file.size() : eol + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::size_t sp = line.find(' ');
  Line out{};
  if (sp != std::string_view::npos) {
    out.token = line.substr(0, sp);
    const char* first = line.data() + sp + 1;
    const char* last = line.data() + line.size();
    const auto r = std::from_chars(first, last, out.rank);
    if (r.ec == std::errc() && r.ptr == last && first != last && out.rank < (1u << 24)) return out;
  }
  return fail("invalid rank file " + std::string(name) + ": bad line " + std::to_string(line_no));
}

}  // namespace

// The tokens that may keep a two-byte character from being a part of its
// own from the start of a merge (see forms_char_first), gathered while the
// rank file is read, before the characters' own ranks are all known.
struct RankTable::CharThreats {
  enum Kind : std::uint8_t { ends_with_lead, starts_with_continuation, ends_with_char, starts_with_char };
  struct Token {
    Kind kind;
    std::uint16_t key;    // the lead byte - C2, the continuation byte - 80, or the character (char_at)
    std::int16_t from;    // where the token starts, from the character's lead byte
    std::uint8_t len;
    std::uint32_t rank;
    std::uint32_t at;     // its bytes in `bytes`
  };
  std::vector<Token> tokens;
  std::vector<unsigned char> bytes;

  // Notes the token p[0, n) if it is of one of the kinds above.
  void note(const unsigned char* p, int n, std::uint32_t rank) {
    if (n < 2) return;
    const auto add = [&](Kind kind, unsigned key, int from) {
      tokens.push_back({kind, static_cast<std::uint16_t>(key), static_cast<std::int16_t>(from),
                        static_cast<std::uint8_t>(n), rank, static_cast<std::uint32_t>(bytes.size())});
      bytes.insert(bytes.end(), p, p + n);
    };
    if (is_char_lead(p[n - 1])) add(ends_with_lead, p[n - 1] - 0xC2u, 1 - n);
    if (is_continuation(p[0])) add(starts_with_continuation, p[0] - 0x80u, 1);
    if (n == 2) return;
    if (const unsigned last = char_at(p + n - 2); last != kChars) add(ends_with_char, last, 2 - n);
    if (const unsigned first = char_at(p); first != kChars) add(starts_with_char, first, 0);
  }
};

Result<std::unique_ptr<RankTable>> RankTable::parse(std::string_view file, std::string_view name) {
  // First pass: count tokens by size class and the blob bytes, so every array
  // is allocated once at its final size.
  std::size_t n_packed = 0, n_short = 0, n_long = 0, blob_bytes = 4, line_no = 0;
  std::uint32_t max_rank = 0;
  for (std::size_t pos = 0; pos < file.size();) {
    if (file[pos] == '\n') {  // tolerate blank lines
      ++pos;
      continue;
    }
    auto line = read_line(file, pos, ++line_no, name);
    if (!line) return fail(line.error());
    const std::size_t len = line->token.size() / 4 * 3;  // upper bound
    const std::size_t pad = line->token.ends_with("==") ? 2 : line->token.ends_with('=') ? 1 : 0;
    const std::size_t bytes = len - pad;
    if (bytes <= kMaxPacked) {
      ++n_packed;
      if (bytes <= kMaxShort) ++n_short;
    } else {
      ++n_long;
      blob_bytes += 4 + bytes;
    }
    if (line->rank > max_rank) max_rank = line->rank;
  }
  if (line_no == 0) return fail("invalid rank file " + std::string(name) + ": empty");

  std::unique_ptr<RankTable> t(new RankTable());
  // Load factor at most 0.6 for packed keys (one in ten pieces looked up is no
  // token, and a miss walks to an empty slot) and 0.8 for long ones (rarer,
  // and their tags reject a wrong slot without touching the blob).
  const std::size_t cap = std::bit_ceil(std::max<std::size_t>(16, n_packed * 5 / 3 + 1));
  const std::size_t long_cap = std::bit_ceil(std::max<std::size_t>(16, n_long * 5 / 4 + 1));
  // About ten filter bits a token: one key in ten that is no token passes.
  const std::size_t filter_bits = std::bit_ceil(std::max<std::size_t>(64, n_packed * 10));
  constexpr std::size_t kPairs = 65536;
  const std::size_t short_cap = std::bit_ceil(std::max<std::size_t>(16, n_short * 5 / 3 + 1));
  const std::size_t words = 2 * cap + long_cap + filter_bits / 64 + kPairs / 2 + (cap + 1) / 2;
  // The short-key table has a mapping of its own: only long merges read it,
  // and the arrays counting reads keep their places and pages.
  if (!t->mapping_.allocate(words * 8) || !t->short_mapping_.allocate((short_cap + (short_cap + 1) / 2) * 8)) {
    return fail("invalid rank file " + std::string(name) + ": out of memory");
  }
  std::uint64_t* w = static_cast<std::uint64_t*>(t->mapping_.base);
  t->keys_ = w;
  t->long_slots_ = w += 2 * cap;
  t->filter_ = w += long_cap;
  t->pair_ranks_ = reinterpret_cast<std::uint32_t*>(w += filter_bits / 64);
  t->ranks_ = reinterpret_cast<std::uint32_t*>(w += kPairs / 2);
  t->short_keys_ = static_cast<std::uint64_t*>(t->short_mapping_.base);
  t->short_ranks_ = reinterpret_cast<std::uint32_t*>(t->short_keys_ + short_cap);
  t->short_mask_ = short_cap - 1;
  t->short_shift_ = 64 - std::countr_zero(short_cap);
  t->filter_shift_ = 64 - std::countr_zero(filter_bits);
  std::fill(t->pair_ranks_, t->pair_ranks_ + kPairs, kNoRank);
  t->mask_ = cap - 1;
  t->shift_ = 64 - std::countr_zero(cap);
  t->long_mask_ = long_cap - 1;
  t->long_blob_ = std::make_unique<unsigned char[]>(blob_bytes);
  t->long_blob_size_ = blob_bytes;
  t->max_rank_ = max_rank;

  const auto duplicate = [&](std::size_t no) {
    return fail("invalid rank file " + std::string(name) + ": duplicate token on line " +
                std::to_string(no));
  };
  std::size_t blob_pos = 4;  // offset 0 would read as an empty slot
  unsigned char buf[256];
  CharThreats char_threats;
  std::vector<bool> rank_seen(std::size_t{max_rank} + 1);
  line_no = 0;
  for (std::size_t pos = 0; pos < file.size();) {
    if (file[pos] == '\n') {
      ++pos;
      continue;
    }
    auto line = read_line(file, pos, ++line_no, name);
    if (!line) return fail(line.error());
    if (line->token.size() > (kMaxTokenBytes + 2) / 3 * 4) {
      return fail("invalid rank file " + std::string(name) + ": token too long on line " +
                  std::to_string(line_no));
    }
    const int n = decode_base64(line->token, buf);
    if (n <= 0) {
      return fail("invalid rank file " + std::string(name) + ": bad token on line " +
                  std::to_string(line_no));
    }
    if (rank_seen[line->rank]) {
      return fail("invalid rank file " + std::string(name) + ": duplicate rank on line " + std::to_string(line_no));
    }
    rank_seen[line->rank] = true;
    t->max_token_len_ = std::max<std::size_t>(t->max_token_len_, n);
    char_threats.note(buf, n, line->rank);
    if (n <= static_cast<int>(kMaxPacked)) {
      const Key key = RankTable::key(buf, n, buf + sizeof(buf));
      const std::uint64_t h = hash(key);
      std::uint64_t i = h >> t->shift_;
      while (t->keys_[2 * i + 1] != 0) {
        if (t->keys_[2 * i] == key.lo && t->keys_[2 * i + 1] == key.hi) return duplicate(line_no);
        i = (i + 1) & t->mask_;
      }
      t->keys_[2 * i] = key.lo;
      t->keys_[2 * i + 1] = key.hi;
      t->ranks_[i] = line->rank;
      if (n <= static_cast<int>(kMaxShort)) {
        std::uint64_t j = h >> t->short_shift_;
        while (t->short_keys_[j] != 0) j = (j + 1) & t->short_mask_;
        t->short_keys_[j] = key.lo | key.hi;
        t->short_ranks_[j] = line->rank;
      }
      const std::uint64_t bit = h >> t->filter_shift_;
      t->filter_[bit >> 6] |= std::uint64_t{1} << (bit & 63);
      if (n == 2) t->pair_ranks_[buf[0] | (static_cast<unsigned>(buf[1]) << 8)] = line->rank;
    } else {
      if (t->find(buf, n) != kNoRank) return duplicate(line_no);
      if (blob_pos + 4 + n > blob_bytes) {
        return fail("invalid rank file " + std::string(name) + ": bad token on line " +
                    std::to_string(line_no));
      }
      const std::uint64_t h = hash_long(buf, n);
      std::uint64_t i = h & t->long_mask_;
      while (t->long_slots_[i] != 0) i = (i + 1) & t->long_mask_;
      const std::uint32_t head = line->rank | (static_cast<std::uint32_t>(n) << 24);
      std::memcpy(t->long_blob_.get() + blob_pos, &head, 4);
      std::memcpy(t->long_blob_.get() + blob_pos + 4, buf, n);
      t->long_slots_[i] = (h >> 32 << 32) | blob_pos;
      blob_pos += 4 + n;
    }
  }
  t->size_ = static_cast<std::uint32_t>(line_no);
  t->index_char_threats(char_threats);
  return t;
}

void RankTable::index_char_threats(CharThreats& found) {
  using Token = CharThreats::Token;
  const auto char_rank = [&](unsigned c) { return pair_ranks_[(c / 64 + 0xC2) | ((c % 64 + 0x80) << 8)]; };
  // A token concerns the characters with its lead byte, those with its
  // continuation byte, or one character; it matters to those ranked after it.
  std::uint32_t after_lead[kCharLeads] = {}, after_cont[64] = {};
  for (unsigned c = 0; c < kChars; ++c) {
    if (const std::uint32_t r = char_rank(c); r != kNoRank) {
      after_lead[c / 64] = std::max(after_lead[c / 64], r);
      after_cont[c % 64] = std::max(after_cont[c % 64], r);
    }
  }
  std::erase_if(found.tokens, [&](const Token& th) {
    switch (th.kind) {
      case CharThreats::ends_with_lead: return th.rank >= after_lead[th.key];
      case CharThreats::starts_with_continuation: return th.rank >= after_cont[th.key];
      default: return char_rank(th.key) == kNoRank || th.rank >= char_rank(th.key);
    }
  });
  std::sort(found.tokens.begin(), found.tokens.end(), [](const Token& a, const Token& b) { return a.rank < b.rank; });
  char_threats_begin_.assign(kChars + 1, 0);
  for (unsigned c = 0; c < kChars; ++c) {
    char_threats_begin_[c] = static_cast<std::uint32_t>(char_threats_.size());
    const std::uint32_t rank = char_rank(c);
    if (rank == kNoRank) continue;  // never a part of its own
    for (const Token& th : found.tokens) {
      if (th.rank >= rank) break;
      const bool concerns = th.kind == CharThreats::ends_with_lead            ? th.key == c / 64
                            : th.kind == CharThreats::starts_with_continuation ? th.key == c % 64
                                                                              : th.key == c;
      if (!concerns) continue;
      char_threats_.push_back({th.from, th.len, static_cast<std::uint32_t>(char_threat_bytes_.size())});
      char_threat_bytes_.insert(char_threat_bytes_.end(), found.bytes.begin() + th.at,
                                found.bytes.begin() + th.at + th.len);
    }
  }
  char_threats_begin_[kChars] = static_cast<std::uint32_t>(char_threats_.size());
}

std::size_t RankTable::memory_bytes() const {
  return sizeof(*this) + mapping_.bytes + short_mapping_.bytes + long_blob_size_ +
         char_threats_begin_.capacity() * sizeof(std::uint32_t) + char_threats_.capacity() * sizeof(CharThreat) +
         char_threat_bytes_.capacity();
}

// Anonymous memory, zero-filled, in whole huge pages when it spans one or more.
bool RankTable::Mapping::allocate(std::size_t n) {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  bytes = n >= kHuge ? (n + kHuge - 1) & ~(kHuge - 1) : n;
  void* raw = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return false;
  if (bytes >= kHuge) madvise(raw, bytes, MADV_HUGEPAGE);
  base = raw;
  return true;
}

RankTable::Mapping::~Mapping() {
  if (base) munmap(base, bytes);
}

}  // namespace velmora::tokenizer
