// Tokenizer internals that Python cannot reach: malformed UTF-8, the merges
// against a plain reference merge and one another, the long merge's rank
// queue, and rank-file parsing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tokenizer/encoder.hpp"
#include "tokenizer/pcre2_splitter.hpp"
#include "tokenizer/rank_queue.hpp"
#include "tokenizer/rank_table.hpp"
#include "tokenizer/scanner.hpp"
#include "tokenizer/tokenizer.hpp"
#include "util/text.hpp"

namespace tk = velmora::tokenizer;

namespace {

// The pcre2 splitter cases run the published patterns through PCRE2.
[[maybe_unused]] const bool kPcre2Installed = (tk::install_pcre2_splitter(), true);

const tk::Encoder& encoder(tk::EncodingId id) {
  auto e = tk::Encoder::get(id);
  EXPECT_TRUE(e.has_value());
  return **e;
}

constexpr tk::EncodingId kAll[] = {tk::EncodingId::r50k_base, tk::EncodingId::p50k_base,
                                   tk::EncodingId::cl100k_base, tk::EncodingId::o200k_base};

// A rank file of the 256 single bytes, then `tokens` in rank order.
std::string rank_file_of(const std::vector<std::string>& tokens) {
  static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string file;
  std::uint32_t rank = 0;
  const auto add = [&](const std::string& token) {
    std::string enc;
    for (std::size_t i = 0; i < token.size(); i += 3) {
      std::uint32_t v = static_cast<unsigned char>(token[i]) << 16;
      if (i + 1 < token.size()) v |= static_cast<unsigned char>(token[i + 1]) << 8;
      if (i + 2 < token.size()) v |= static_cast<unsigned char>(token[i + 2]);
      enc += b64[(v >> 18) & 63];
      enc += b64[(v >> 12) & 63];
      enc += i + 1 < token.size() ? b64[(v >> 6) & 63] : '=';
      enc += i + 2 < token.size() ? b64[v & 63] : '=';
    }
    file += enc + " " + std::to_string(rank++) + "\n";
  };
  for (int b = 0; b < 256; ++b) add(std::string(1, static_cast<char>(b)));
  for (const std::string& t : tokens) add(t);
  return file;
}

// `count` distinct random strings of min_len to max_len bytes from
// `alphabet`, `first` among them, in random order: a made-up vocabulary
// whose ranks ignore how its tokens are built.
std::vector<std::string> random_vocabulary(std::mt19937& rng, const std::string& alphabet, std::size_t count,
                                           std::size_t min_len, std::size_t max_len,
                                           std::vector<std::string> first = {}) {
  std::vector<std::string> tokens = std::move(first);
  while (tokens.size() < count) {
    std::string t(min_len + rng() % (max_len - min_len + 1), ' ');
    for (char& c : t) c = alphabet[rng() % alphabet.size()];
    if (std::find(tokens.begin(), tokens.end(), t) == tokens.end()) tokens.push_back(t);
  }
  std::shuffle(tokens.begin(), tokens.end(), rng);
  return tokens;
}

// The textbook merge: join the lowest-ranked adjacent pair (leftmost on a
// tie), re-rank its two neighbours, repeat. The pairs wait in an ordered set
// of (rank, start), so pieces of tens of kilobytes stay quick to check.
std::vector<std::uint32_t> reference_merge(const tk::RankTable& t, const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::vector<std::size_t> next(n), prev(n);
  std::vector<std::uint32_t> rank(n, tk::kNoRank);  // of the pair starting at i
  std::set<std::pair<std::uint32_t, std::size_t>> pairs;
  const auto rerank = [&](std::size_t i) {
    if (rank[i] != tk::kNoRank) pairs.erase({rank[i], i});
    rank[i] = next[i] < n ? t.find(p + i, next[next[i]] - i) : tk::kNoRank;
    if (rank[i] != tk::kNoRank) pairs.insert({rank[i], i});
  };
  for (std::size_t i = 0; i < n; ++i) next[i] = i + 1, prev[i] = i - 1;
  for (std::size_t i = 0; i + 1 < n; ++i) rerank(i);
  while (!pairs.empty()) {
    const std::size_t i = pairs.begin()->second;
    const std::size_t j = next[i];
    if (rank[j] != tk::kNoRank) pairs.erase({rank[j], j});
    rank[j] = tk::kNoRank;
    next[i] = next[j];
    if (next[i] < n) prev[next[i]] = i;
    rerank(i);
    if (i > 0) rerank(prev[i]);
  }
  std::vector<std::uint32_t> ids;
  for (std::size_t i = 0; i < n; i = next[i]) ids.push_back(t.find(p + i, next[i] - i));
  return ids;
}

TEST(TokenizerMerge, AllPathsAgreeWithTheReferenceMerge) {
  std::mt19937 rng(7);
  const std::string alphabets[] = {"a", "ab", "abcdefghijklmnopqrstuvwxyz", " \n", "aeiou ", ".-_"};
  // Lengths on both sides of the small-array threshold, of a level merge's
  // chunk and of the level merge's upper bound, and long pieces of every
  // size. Pieces that repeat their pairs (mostly the one- and two-letter
  // alphabets) take the bucket queue past the small arrays, the others only
  // past the upper bound; the thread's queue is reused from piece to piece.
  // The others go in chunks past one chunk's length, two merged side by side
  // (1048: the second too short for the level merge; 3000: a third on its
  // own). A megabyte is too long for the reference; the piece after it
  // merges with a queue that has just let its buckets go.
  const std::size_t lengths[] = {2,    3,    17,   24,   25,   95,   96,    97, 256,     257,
                                 300,  1024, 1025, 1048, 2000, 3000, 8192, 8193, 17000, 98, 1 << 20, 8193};
  for (tk::EncodingId id : {tk::EncodingId::cl100k_base, tk::EncodingId::o200k_base}) {
    const tk::RankTable& t = encoder(id).ranks();
    for (const std::string& alphabet : alphabets) {
      for (std::size_t n : lengths) {
        std::string s(n, ' ');
        for (char& c : s) c = alphabet[rng() % alphabet.size()];
        const auto* p = reinterpret_cast<const unsigned char*>(s.data());
        std::vector<std::uint32_t> ids;
        tk::bpe_encode(t, p, n, ids);
        if (n > 20000) {
          EXPECT_EQ(tk::bpe_count(t, p, n), ids.size());
          continue;
        }
        const auto want = reference_merge(t, s);
        EXPECT_EQ(ids, want) << "alphabet '" << alphabet << "' length " << n;
        EXPECT_EQ(tk::bpe_count(t, p, n), want.size());
      }
    }
  }
}

// Long pieces merge in chunks joined at seams; here against the reference.
TEST(TokenizerMerge, ChunkedLongPiecesAgreeWithTheReferenceMerge) {
  std::mt19937 rng(11);
  // Words of real tokens with long runs of spaces and dashes, so tokens
  // straddle the chunks' seams; random letters; random bytes; spaces, whose
  // chunks repeat one another; runs of one letter of a few thousand each.
  const std::string words[] = {"the", "ing", " and", "tion", "                ", "--------", "\n\n", "ation", "er"};
  for (tk::EncodingId id : {tk::EncodingId::cl100k_base, tk::EncodingId::o200k_base}) {
    const tk::RankTable& t = encoder(id).ranks();
    for (int kind = 0; kind < 5; ++kind) {
      for (std::size_t n : {8193, 12289, 50000}) {
        std::string s;
        while (s.size() < n) {
          if (kind == 0) s += words[rng() % std::size(words)];
          else if (kind == 1) s += static_cast<char>('a' + rng() % 26);
          else if (kind == 2) s += static_cast<char>(rng() % 256);
          else if (kind == 3) s += ' ';
          else s += std::string(1000 + rng() % 8000, static_cast<char>('a' + rng() % 26));
        }
        s.resize(n);
        const auto* p = reinterpret_cast<const unsigned char*>(s.data());
        std::vector<std::uint32_t> got;
        tk::bpe_encode(t, p, n, got);
        const auto want = reference_merge(t, s);
        EXPECT_EQ(got, want) << "kind " << kind << " length " << n;
        EXPECT_EQ(tk::bpe_count(t, p, n), want.size());
      }
    }
  }
}

// Where the tokens around a seam change further than a few tokens out, the
// window around it widens. With every prefix (or every suffix) of the
// alphabet a token, a seam inside an alphabet leaves a run of single letters
// on one side that re-merging joins into one token with the other. With runs
// of x of every power of two up to 128 bytes, a run that starts out of step
// with the chunks never settles at a seam, so the rest of the piece is merged
// in one, and its last tokens before the seam change too; those pieces start
// with random letters, so their chunks are the level merge's.
TEST(TokenizerMerge, ChunkSeamsWidenUntilTheTokensAroundThemSettle) {
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  for (int vocabulary = 0; vocabulary < 3; ++vocabulary) {
    std::vector<std::string> tokens;
    for (std::size_t n = 2; n <= letters.size(); ++n) {
      if (vocabulary == 0) tokens.push_back(letters.substr(0, n));
      if (vocabulary == 1) tokens.push_back(letters.substr(letters.size() - n));
    }
    for (std::size_t n = 2; vocabulary == 2 && n <= 128; n *= 2) tokens.push_back(std::string(n, 'x'));
    auto table = tk::RankTable::parse(rank_file_of(tokens), "made-up");
    ASSERT_TRUE(table.has_value()) << table.error();
    std::mt19937 rng(5);
    for (int round = 0; round < 4; ++round) {
      std::string s;
      // Before the runs of x, 4 KB of random letters: the piece goes in the
      // level merge's smaller chunks, which the runs then fall back from.
      while (vocabulary == 2 && s.size() < 4096) s += letters[rng() % letters.size()];
      while (s.size() < 30000) {
        const std::size_t n = 1 + rng() % letters.size();
        if (vocabulary == 0) s += letters.substr(0, n) + (rng() % 4 ? "" : "-");
        if (vocabulary == 1) s += letters.substr(letters.size() - n) + (rng() % 4 ? "" : "-");
        if (vocabulary == 2) s += "y" + std::string(1000 + rng() % 20000, 'x');
      }
      const auto* p = reinterpret_cast<const unsigned char*>(s.data());
      std::vector<std::uint32_t> got;
      tk::bpe_encode(**table, p, s.size(), got);
      const auto want = reference_merge(**table, s);
      EXPECT_EQ(got, want) << "vocabulary " << vocabulary << ", round " << round;
      EXPECT_EQ(tk::bpe_count(**table, p, s.size()), want.size());
    }
  }
}

// Pieces whose chunk seam settles only when its window reaches back to the
// piece's start: a token T with TT a token, T repeated so that the second
// chunk pairs its T's out of step with the first. The window, up to the
// whole piece (or the first two chunks of a longer one), must be merged in
// one, not sent to the chunks again.
TEST(TokenizerMerge, SeamWindowsAsLongAsThePieceMergeInOne) {
  auto made_up = tk::RankTable::parse(rank_file_of({"ab", "abc", "abcd", "abcde", "abcdeabcde"}), "made-up");
  ASSERT_TRUE(made_up.has_value()) << made_up.error();
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";
  struct Case {
    const tk::RankTable* table;
    std::size_t alphabets;  // copies of the alphabet before the repeats
    std::string unit;
    std::size_t n;
  };
  const Case cases[] = {
      {&**made_up, 0, "abcde", 1800},
      {&**made_up, 0, "abcde", 2045},
      {&encoder(tk::EncodingId::cl100k_base).ranks(), 10, "plus", 1800},
      {&encoder(tk::EncodingId::cl100k_base).ranks(), 10, "plus", 20000},
      {&encoder(tk::EncodingId::o200k_base).ranks(), 10, "plus", 3000},
  };
  for (const Case& c : cases) {
    std::string s;
    for (std::size_t i = 0; i < c.alphabets; ++i) s += alphabet;
    while (s.size() < c.n) s += c.unit;
    s.resize(c.n);
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::vector<std::uint32_t> ids;
    tk::bpe_encode(*c.table, p, s.size(), ids);
    const auto want = reference_merge(*c.table, s);
    EXPECT_EQ(ids, want) << c.unit << " length " << c.n;
    EXPECT_EQ(tk::bpe_count(*c.table, p, s.size()), want.size());
  }
}

// A made-up vocabulary whose ranks ignore how its tokens are built, so joins
// often produce pairs ranked below the merge that made them; the published
// vocabularies rarely do that, but the merge order must hold regardless.
TEST(TokenizerMerge, AllPathsAgreeOnAVocabularyWithRankInversions) {
  std::mt19937 rng(3);
  const std::string alphabet = "abcd";
  auto table = tk::RankTable::parse(rank_file_of(random_vocabulary(rng, alphabet, 400, 2, 8)), "made-up");
  ASSERT_TRUE(table.has_value()) << table.error();
  for (std::size_t n : {40, 300, 3000, 20000}) {
    for (int round = 0; round < 3; ++round) {
      std::string s(n, 'a');
      for (char& c : s) c = alphabet[rng() % alphabet.size()];
      std::vector<std::uint32_t> ids;
      tk::bpe_encode(**table, reinterpret_cast<const unsigned char*>(s.data()), n, ids);
      EXPECT_EQ(ids, reference_merge(**table, s)) << "length " << n;
    }
  }
}

// Parts as long as a token may be (189 bytes): runs of "a" where every power
// of two up to 128 and then 160, 176, 184, 188 and 189 "a"s is a token built
// from the one before, through every merge path.
TEST(TokenizerMerge, PartsAsLongAsTheLongestTokenMergeExactly) {
  std::vector<std::string> tokens;
  for (std::size_t n : {2, 4, 8, 16, 32, 64, 128, 160, 176, 184, 188, 189}) tokens.push_back(std::string(n, 'a'));
  auto table = tk::RankTable::parse(rank_file_of(tokens), "made-up");
  ASSERT_TRUE(table.has_value()) << table.error();
  std::mt19937 rng(9);
  for (std::size_t n : {95, 189, 400, 3000, 9000}) {
    std::string s(n, 'a');
    for (int i = 0; i < 3; ++i) s[rng() % n] = 'b';  // runs of many lengths
    std::vector<std::uint32_t> ids;
    tk::bpe_encode(**table, reinterpret_cast<const unsigned char*>(s.data()), n, ids);
    EXPECT_EQ(ids, reference_merge(**table, s)) << "length " << n;
  }
  EXPECT_FALSE(tk::RankTable::parse(rank_file_of({std::string(190, 'a')}), "t").has_value());
}

// Long merges start from two-byte characters as parts where no token ranked
// before a character could take one of its bytes away or join the character
// early. Made-up vocabularies of random strings over two lead bytes, three
// continuation bytes, a letter and a space, ranked at random, so that every
// kind of such token turns up on both sides of the characters' ranks; the
// texts mix whole characters with stray lead and continuation bytes, at
// random or as a repeated motif, at lengths for each merge path. Then the
// published vocabularies on runs of Cyrillic, Greek and accented Latin
// letters with spaces before them.
TEST(TokenizerMerge, TwoByteCharactersStartAsPartsOnlyWhereThatIsExact) {
  std::mt19937 rng(17);
  const std::string bytes = "\xD0\xD1\xB0\xB1\x80x ";
  const std::string units[] = {"\xD0\xB0", "\xD0\xB1", "\xD1\x80", "\xD1\xB0", "x", " ", "\xD0", "\xB1"};
  for (int vocabulary = 0; vocabulary < 12; ++vocabulary) {
    const auto tokens = random_vocabulary(rng, bytes, 150, 2, 5, {units[0], units[1], units[2], units[3]});
    auto table = tk::RankTable::parse(rank_file_of(tokens), "made-up");
    ASSERT_TRUE(table.has_value()) << table.error();
    const std::size_t kinds = vocabulary % 2 ? 6 : std::size(units);  // with stray bytes or without
    for (std::size_t n : {30, 97, 300, 3000, 9000}) {
      // Units at random (the level merge), and a character with up to one
      // byte after it repeated (the bucket queue, for pairs that repeat).
      for (const bool repeated : {false, true}) {
        const std::string motif = units[rng() % 4] + (vocabulary % 3 ? units[4 + rng() % (kinds - 4)] : "");
        std::string s;
        while (s.size() < n) s += repeated ? motif : units[rng() % kinds];
        std::vector<std::uint32_t> ids;
        tk::bpe_encode(**table, reinterpret_cast<const unsigned char*>(s.data()), s.size(), ids);
        EXPECT_EQ(ids, reference_merge(**table, s))
            << "vocabulary " << vocabulary << ", length " << s.size() << (repeated ? ", repeated" : "");
      }
    }
  }
  const std::pair<char32_t, char32_t> alphabets[] = {{0x430, 0x450}, {0x3B1, 0x3CA}, {0xE0, 0x100}};
  for (tk::EncodingId id : kAll) {
    const tk::RankTable& t = encoder(id).ranks();
    for (const auto& [first, end] : alphabets) {
      for (std::size_t letters : {60, 300, 5000}) {
        std::string s = " ";
        for (std::size_t i = 0; i < letters; ++i) velmora::text::append_utf8(first + rng() % (end - first), s);
        std::vector<std::uint32_t> ids;
        tk::bpe_encode(t, reinterpret_cast<const unsigned char*>(s.data()), s.size(), ids);
        EXPECT_EQ(ids, reference_merge(t, s)) << "letters from " << static_cast<int>(first) << ", " << letters;
      }
    }
  }
}

// One queue, as a thread keeps it, through merges with rank spaces of many
// sizes, against a map of rank to starts: ranks at the edges of the bitmap's
// words and summary words, pushes right at the cursor, merges cut short.
TEST(TokenizerRankQueue, TakesRanksInOrderWithTheirSortedStarts) {
  std::mt19937 rng(5);
  tk::RankQueue queue;
  const std::uint32_t max_ranks[] = {0, 1, 63, 64, 65, 4095, 4096, 4097, 262143, 262144, 100255, 655};
  for (int merge = 0; merge < 2000; ++merge) {
    const std::uint32_t max_rank = max_ranks[merge % std::size(max_ranks)];
    const auto rank_from = [&](std::uint32_t low) {
      const std::uint32_t edges[] = {low, low | 63, (low | 63) + 1, low | 4095, (low | 4095) + 1, max_rank,
                                     low + static_cast<std::uint32_t>(rng() % (max_rank - low + 1))};
      return std::min(edges[rng() % std::size(edges)], max_rank);
    };
    std::map<std::uint32_t, std::vector<std::uint32_t>> want;
    const auto push = [&](std::uint32_t r) {
      const std::uint32_t at = static_cast<std::uint32_t>(rng() % 1000);
      queue.push(r, at);
      want[r].push_back(at);
    };
    queue.begin(max_rank);
    for (int i = rng() % 40; i > 0; --i) push(rank_from(0));
    const bool cut_short = merge % 7 == 0;
    for (std::uint32_t r; queue.take(r);) {
      ASSERT_FALSE(want.empty()) << "rank " << r << " taken from an empty queue";
      ASSERT_EQ(r, want.begin()->first) << "max rank " << max_rank;
      std::sort(want.begin()->second.begin(), want.begin()->second.end());
      ASSERT_EQ(queue.work(), want.begin()->second);
      want.erase(want.begin());
      if (cut_short && rng() % 3 == 0) break;
      if (r < max_rank) {
        for (int i = rng() % 3; i > 0; --i) push(rank_from(r + 1));
      }
    }
    if (cut_short) continue;  // no end(): the next begin() must start clean
    EXPECT_TRUE(want.empty()) << "max rank " << max_rank;
    queue.end();
    EXPECT_LE(queue.held_entries(), tk::RankQueue::kKeepEntries);
  }
}

// What a thread's queue keeps between merges stays bounded: after merges of
// one large bucket and of many small ones, in turn, and after a megabyte.
TEST(TokenizerRankQueue, KeepsBoundedRoomBetweenMerges) {
  tk::RankQueue queue;
  const auto merge = [&](std::uint32_t ranks, std::uint32_t per_rank) {
    queue.begin(100000);
    for (std::uint32_t r = 0; r < ranks; ++r) {
      for (std::uint32_t at = 0; at < per_rank; ++at) queue.push(r, at);
    }
    for (std::uint32_t r; queue.take(r);) {
    }
    queue.end();
    return queue.held_entries();
  };
  for (int round = 0; round < 50; ++round) {
    EXPECT_LE(merge(1, 16000), tk::RankQueue::kKeepEntries);
    EXPECT_LE(merge(8000, 1), tk::RankQueue::kKeepEntries);
  }
  EXPECT_LE(merge(1, 1 << 20), tk::RankQueue::kKeepEntries);
  EXPECT_LE(merge(300, 1), tk::RankQueue::kKeepEntries);
}

TEST(TokenizerScanner, MalformedUtf8SplitsIntoContiguousPieces) {
  const std::string cases[] = {
      std::string("\x80\x80 abc", 6),        // lone continuation bytes
      std::string("ab\xC3", 3),              // truncated at the end
      std::string("\xE2\x82 x", 4),          // truncated in the middle
      std::string("\xC0\xAF\xE0\x80\xAF", 5),  // overlong forms
      std::string("\xED\xA0\x80", 3),        // an encoded surrogate
      std::string("\xF4\x90\x80\x80", 4),    // past U+10FFFF
      std::string("\xFF\xFE a'\xC5", 6),     // a cut-off long s after an apostrophe
      std::string("<|endoftext|>\xC3", 14),
      std::string("\0\0 \0", 4),
  };
  std::mt19937 rng(11);
  std::vector<std::string> texts(std::begin(cases), std::end(cases));
  for (int i = 0; i < 2000; ++i) {
    std::string s(rng() % 24, '\0');
    for (char& c : s) c = static_cast<char>(rng() % 4 == 0 ? "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80 \n'a1"[rng() % 15] : rng());
    texts.push_back(std::move(s));
  }
  for (tk::EncodingId id : kAll) {
    const tk::Encoder& e = encoder(id);
    for (const std::string& text : texts) {
      auto pieces = e.split(text, tk::Splitter::scanner);
      ASSERT_TRUE(pieces.has_value());
      std::size_t at = 0;
      for (const auto& [b, end] : *pieces) {
        ASSERT_EQ(b, at);
        ASSERT_LT(b, end);
        at = end;
      }
      ASSERT_EQ(at, text.size());
      for (tk::Mode mode : {tk::Mode::ordinary, tk::Mode::special}) {
        std::vector<std::uint32_t> ids;
        e.encode(text, mode, ids);
        EXPECT_EQ(e.count(text, mode), ids.size());
        for (std::uint32_t id32 : ids) EXPECT_LE(id32, 200018u);
      }
    }
  }
}

// Text that is mostly not ASCII is counted with each piece looked up after
// the next one is found; the count must still be that of the ids. Pieces of
// every kind, long ones and special tokens among them, in texts long enough
// for the scanner's windows to keep failing.
TEST(TokenizerCount, MostlyNonAsciiTextCountsAsManyAsItsIds) {
  const std::string fragments[] = {
      "\xE4\xB8\xAD\xE6\x96\x87",          // CJK
      "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 ",  // a Cyrillic word
      "\xF0\x9F\x98\x80",                  // an emoji
      "caf\xC3\xA9 ", " word", "\n\n", "   ", "12345", "'s",
      "\xC3\xA9\xC3\xA8\xC3\xAA\xC3\xAB\xC3\xA0\xC3\xA2\xC3\xB4\xC3\xBB\xC3\xA7",  // a long accented run
      "supercalifragilisticexpialidocious", "<|endoftext|>", "\xFF\xFE",
  };
  std::mt19937 rng(13);
  for (int round = 0; round < 60; ++round) {
    std::string text;
    while (text.size() < 2000 + 100 * static_cast<std::size_t>(round)) {
      text += fragments[rng() % std::size(fragments)];
    }
    for (tk::EncodingId id : kAll) {
      const tk::Encoder& e = encoder(id);
      for (tk::Mode mode : {tk::Mode::ordinary, tk::Mode::special}) {
        std::vector<std::uint32_t> ids;
        e.encode(text, mode, ids);
        ASSERT_EQ(e.count(text, mode), ids.size()) << "round " << round;
      }
    }
  }
}

using Ptr = const unsigned char*;
using Pieces = std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>>;

template <tk::scan::window::Isa kIsa>
[[gnu::always_inline]] inline Pieces split_in_windows(tk::EncodingId id, const std::string& s) {
  Pieces out;
  const Ptr p = reinterpret_cast<Ptr>(s.data());
  const auto emit = [&](Ptr b, Ptr e) { out.emplace_back(b - p, e - p); };
  if (id == tk::EncodingId::o200k_base) {
    tk::scan::split_o200k<kIsa>(p, p + s.size(), emit);
  } else {
    tk::scan::split_cl100k<kIsa>(p, p + s.size(), emit);
  }
  return out;
}

#if defined(__x86_64__)
[[gnu::target("avx512f,avx512bw")]] tk::scan::window::Classes classify_avx512(bool o200k, Ptr p) {
  return o200k ? tk::scan::window::classify_avx512<true>(p) : tk::scan::window::classify_avx512<false>(p);
}
[[gnu::target("avx512f,avx512bw")]] Pieces split_in_avx512_windows(tk::EncodingId id, const std::string& s) {
  return split_in_windows<tk::scan::window::Isa::avx512>(id, s);
}
const bool kHasAvx512 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
}();
#endif

// A window's byte classes are written out by hand for ASCII. They must agree
// with the class tables the one-piece path reads, for every ASCII byte, and
// the vector forms with the byte-at-a-time one on any bytes.
TEST(TokenizerScanner, WindowClassesAgreeWithTheClassTables) {
  namespace w = tk::scan::window;
  unsigned char window[w::kWidth];
  const auto all = [](std::uint64_t m) { return m == ~std::uint64_t{0}; };
  for (unsigned b = 0; b < 128; ++b) {
    std::memset(window, static_cast<int>(b), sizeof(window));
    const w::Classes c = w::classify_plain<true>(window);
    const std::uint8_t cls = tk::unicode::class_of(b);
    EXPECT_EQ(c.non_ascii, 0u) << b;
    EXPECT_EQ(all(c.letter), (cls & tk::kLetter) != 0) << b;
    EXPECT_EQ(all(c.upper), (cls & tk::kUpperish) != 0) << b;
    EXPECT_EQ(all(c.lower), (cls & tk::kLowerish) != 0) << b;
    EXPECT_EQ(all(c.digit), (cls & tk::kNumber) != 0) << b;
    EXPECT_EQ(all(c.space | c.white), (cls & tk::kSpace) != 0) << b;
    EXPECT_EQ(all(c.space), (cls & tk::kAsciiSpace) != 0) << b;
    EXPECT_EQ(all(c.newline), (cls & tk::kCrLf) != 0) << b;
    EXPECT_EQ(all(c.apostrophe), (cls & tk::kApostrophe) != 0) << b;
  }
  std::mt19937_64 rng(9);
  for (int i = 0; i < 20000; ++i) {
    for (unsigned char& x : window) x = static_cast<unsigned char>(rng() % 4 ? rng() % 128 : rng());
    for (bool o200k : {false, true}) {
      const w::Classes want = o200k ? w::classify_plain<true>(window) : w::classify_plain<false>(window);
      EXPECT_EQ(o200k ? w::classify<true>(window) : w::classify<false>(window), want);
#if defined(__x86_64__)
      if (kHasAvx512) EXPECT_EQ(classify_avx512(o200k, window), want);
#endif
    }
    const auto k = w::contraction_letters(window), plain = w::contraction_letters_plain(window);
    EXPECT_TRUE(k.stmd == plain.stmd && k.rv == plain.rv && k.e == plain.e && k.l == plain.l);
  }
}

// ASCII text is split 64 bytes at a time from bit masks (classed with SSE2,
// or AVX-512 where the processor has it); anything else one piece at a time.
// All must give the same pieces for any text: texts long enough for several
// windows, built from the fragments where the patterns' alternatives meet,
// with every ASCII byte and some non-ASCII characters.
TEST(TokenizerScanner, WindowsSplitAsOnePieceAtATime) {
  const std::vector<std::string> fragments = {
      " ", "  ", "\t", "\n", "\r\n", " \n", "\n ", "\n  ", "\x0b", "\x0c", "'", "'s", "'S", "'re", "'LL",
      "'ve", "'d", "'m", "'t", "'x", "don't", "it's", "a", "Z", "Hello", "HTTPServer", "fooBar", "1", "1234",
      "12345", ".", "/", "./", "(", "--", "**", "\x1c", "\x7f", "\x01", "_", " word", " Word", ".\n", "/\n",
      "\xC3\xA9", "\xE4\xB8\xAD", " \xC3\xA9", "\xC2\xA0", "\xC5\xBF",
      // Characters split in windows as O bytes: a dash, an arrow, box
      // drawing, a section sign, an emoji, a zero-width space; and beside
      // them ones that are not O: a combining mark, a fraction, a line
      // separator, and bytes that begin no whole character.
      "\xE2\x80\x94", " \xE2\x80\x94", "\xE2\x80\x94word", "\xE2\x86\x92", "\xE2\x94\x80\xE2\x94\x80",
      "\xC2\xA7", "\xF0\x9F\x98\x80", "\xE2\x80\x8B", "\xCC\x81", "\xC2\xBD", "\xE2\x80\xA8", "\xE2\x80",
      "\xFF",
      // Letters, split in cl100k windows as letters: accented, Cyrillic, CJK,
      // kana, next to contractions and word prefixes; and the long s, which
      // cl100k's contractions take for an s.
      "caf\xC3\xA9", " \xD0\xBF\xD1\x80\xD0\xB8", "\xE3\x81\x82\xE4\xB8\xAD", "(\xC3\xA9t\xC3\xA9", "'s\xC3\xA9",
      "\xC3\xA9's", "'\xC5\xBF", "\xC5\xBFt", "\xC3\x89T\xC3\x89",
      // Letters of both classes in o200k (CJK, kana, a modifier letter)
      // beside small letters and capitals, which split their runs otherwise.
      "\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD" "Bc", "A\xE4\xB8\xAD", "\xE3\x81\x82's", "\xCA\xB0", "ABC"};
  const auto one_at_a_time = [](tk::EncodingId id, const std::string& s) {
    Pieces out;
    const Ptr p = reinterpret_cast<Ptr>(s.data());
    for (Ptr q = p, end = p + s.size(); q < end;) {
      const Ptr e = id == tk::EncodingId::o200k_base ? tk::scan::o200k_piece(q, end) : tk::scan::cl100k_piece(q, end);
      out.emplace_back(q - p, e - p);
      q = e;
    }
    return out;
  };
  std::mt19937_64 rng(5);
  for (int i = 0; i < 40000; ++i) {
    std::string s;
    const std::size_t length = 64 + rng() % 200;
    const bool ascii = rng() % 4 != 0;
    while (s.size() < length) {
      if (rng() % 8 == 0) {
        s += static_cast<char>(rng() % 128);
        continue;
      }
      const std::string& f = fragments[rng() % fragments.size()];
      if (!ascii || static_cast<unsigned char>(f[0]) < 0x80) s += f;
    }
    for (tk::EncodingId id : {tk::EncodingId::cl100k_base, tk::EncodingId::o200k_base}) {
      const Pieces want = one_at_a_time(id, s);
      ASSERT_EQ(split_in_windows<tk::scan::window::Isa::base>(id, s), want) << testing::PrintToString(s);
#if defined(__x86_64__)
      if (kHasAvx512) ASSERT_EQ(split_in_avx512_windows(id, s), want) << testing::PrintToString(s);
#endif
    }
  }
}

// Special tokens cut the text into stretches split as if each were the whole
// text. Texts long enough for many of the scanner's windows, with special
// tokens, near misses ("<|" that starts none, a token cut short) and '<' at
// every offset of a window, must give the same ids with the scanner as with
// the PCRE2 splitter, and counts equal to the number of ids.
TEST(TokenizerScanner, SpecialTokensCutLongTextsAsWithPcre2) {
  const std::vector<std::string> fragments = {
      "<|endoftext|>", "<|fim_prefix|>", "<|endofprompt|>", "<|endoftext", "<|", "<", "|>", "<<|endoftext|>",
      " ", "   ", "\n", "\n\n", " word", "Word", "1234", ".", "'s", "(", "\xE2\x80\x94", "\xC3\xA9"};
  std::mt19937_64 rng(21);
  for (int i = 0; i < 6000; ++i) {
    std::string s;
    const std::size_t length = rng() % 400;
    while (s.size() < length) s += fragments[rng() % fragments.size()];
    for (tk::EncodingId id : kAll) {
      const tk::Encoder& e = encoder(id);
      auto want = e.encode(s, tk::Mode::special, tk::Splitter::pcre2);
      ASSERT_TRUE(want.has_value()) << want.error();
      std::vector<std::uint32_t> ids;
      e.encode(s, tk::Mode::special, ids);
      ASSERT_EQ(ids, *want) << testing::PrintToString(s);
      ASSERT_EQ(e.count(s, tk::Mode::special), ids.size()) << testing::PrintToString(s);
    }
  }
}

// Counts share one memo of merged pieces across threads. Threads counting
// texts of many distinct words keep replacing its entries under each other;
// every count must still equal the number of ids (encoding does not use the
// memo), however the threads interleave.
TEST(TokenizerMemo, CountsStayExactWhileThreadsReplaceEntries) {
  for (tk::EncodingId id : {tk::EncodingId::cl100k_base, tk::EncodingId::o200k_base}) {
    const tk::Encoder& e = encoder(id);
    constexpr int kThreads = 4;
    std::vector<std::string> texts[kThreads];
    std::vector<std::size_t> want[kThreads];
    std::mt19937 rng(5);
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < 60; ++i) {
        std::string text;
        for (int w = 0; w < 400; ++w) {
          // Mostly words up to 25 letters, some up to 121 (across the three
          // memo sizes: up to 15, 56 and 120 bytes) and a few longer still.
          const std::size_t len = 2 + rng() % (w % 10 == 0 ? (w % 50 == 0 ? 200 : 120) : 24);
          text += ' ';
          for (std::size_t k = 0; k < len; ++k) text += static_cast<char>('a' + rng() % (w % 3 == 0 ? 4 : 26));
        }
        std::vector<std::uint32_t> ids;
        e.encode(text, tk::Mode::ordinary, ids);
        want[t].push_back(ids.size());
        texts[t].push_back(std::move(text));
      }
    }
    std::atomic<int> wrong{0};
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int pass = 0; pass < 2; ++pass) {
            // Each thread also counts its neighbour's texts, so pieces are shared.
            for (int u : {t, (t + 1) % kThreads}) {
              for (std::size_t i = 0; i < texts[u].size(); ++i) {
                if (e.count(texts[u][i], tk::Mode::ordinary) != want[u][i]) ++wrong;
              }
            }
          }
        });
      }
    }
    EXPECT_EQ(wrong.load(), 0);
  }
}

TEST(TokenizerBatch, SpreadOverThreadsKeepsCountsInOrder) {
  std::mt19937 rng(9);
  std::vector<std::string> texts;
  std::vector<std::uint64_t> want;
  // Sizes from empty to half a megabyte, so threads finish out of order.
  for (int i = 0; i < 200; ++i) {
    std::string text(i % 17 == 0 ? 500000 : rng() % 9000, 'x');
    for (char& c : text) c = "abc de\n'1.é"[rng() % 11];
    auto n = tk::count_tokens(text);
    ASSERT_TRUE(n.has_value()) << n.error();
    want.push_back(*n);
    texts.push_back(std::move(text));
  }
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  auto got = tk::count_tokens_batch(views);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(*got, want);
}

TEST(TokenizerScanner, Pcre2RefusesMalformedUtf8) {
  auto n = tk::count_with("cl100k_base", std::string("ok \xC3", 4), tk::Mode::ordinary, tk::Splitter::pcre2);
  ASSERT_FALSE(n.has_value());
  EXPECT_NE(n.error().find("UTF-8"), std::string::npos) << n.error();
}

TEST(TokenizerRankFile, ParsesAndReportsBadLines) {
  // Tokens on both sides of the short (2-7), medium (8-15) and long key forms:
  // "a", "b", "ab", then "abcdefgh" cut to 7, 8, 15 and 16 bytes.
  auto ok = tk::RankTable::parse(
      "YQ== 0\nYg== 1\nYWI= 2\nYWJjZGVmZ2g= 3\nYWJjZGVm 4\nYWJjZGVmZ2hpamtsbW5v 5\n"
      "YWJjZGVmZ2hpamtsbW5vcA== 6\n", "t");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  const auto* ab = reinterpret_cast<const unsigned char*>("abcdefghijklmnopq");
  const std::pair<std::size_t, std::uint32_t> lengths[] = {
      {1, 0}, {2, 2}, {3, tk::kNoRank}, {6, 4}, {7, tk::kNoRank}, {8, 3}, {9, tk::kNoRank},
      {14, tk::kNoRank}, {15, 5}, {16, 6}, {17, tk::kNoRank}};
  for (const auto& [n, rank] : lengths) {
    EXPECT_EQ((*ok)->find(ab, n), rank) << n;
    EXPECT_EQ((*ok)->contains(ab, n), rank != tk::kNoRank) << n;
  }
  for (const char* near : {"abcdefghijklmnX", "Xbcdefghijklmno", "abcdefgX"}) {
    EXPECT_FALSE((*ok)->contains(reinterpret_cast<const unsigned char*>(near), std::strlen(near))) << near;
  }
  EXPECT_EQ((*ok)->max_token_len(), 16u);

  const std::pair<const char*, const char*> bad[] = {
      {"YQ== 0\nYg==\n", "invalid rank file t: bad line 2"},
      {"YQ== x\n", "invalid rank file t: bad line 1"},
      {"YQ== 0\n!!!! 1\n", "invalid rank file t: bad token on line 2"},
      {"YWI= 0\nYWI= 1\n", "invalid rank file t: duplicate token on line 2"},
      {"YWJjZGVmZ2g= 0\nYWJjZGVmZ2g= 1\n", "invalid rank file t: duplicate token on line 2"},
      {"YQ== 0\nYg== 1\nYWI= 1\n", "invalid rank file t: duplicate rank on line 3"},
      {"", "invalid rank file t: empty"},
  };
  for (const auto& [file, message] : bad) {
    auto r = tk::RankTable::parse(file, "t");
    ASSERT_FALSE(r.has_value()) << file;
    EXPECT_EQ(r.error(), message);
  }
}

}  // namespace
