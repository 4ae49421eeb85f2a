#pragma once
// One built encoding: its rank table, pre-tokenizers and byte-pair merge.
// Immutable once built, so any number of threads may use it at once.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "tokenizer/encodings.hpp"
#include "tokenizer/pattern_splitter.hpp"
#include "tokenizer/piece_memo.hpp"
#include "tokenizer/rank_table.hpp"
#include "util/result.hpp"

namespace velmora::tokenizer {

// ordinary: special-token text is plain text; special: every special token of
// the encoding found in the text is one token.
enum class Mode : std::uint8_t { ordinary, special };

// scanner: the hand-written pre-tokenizer (the default, and exact against the
// reference library); pcre2: the published pattern run by the installed
// pattern engine (PCRE2, in the test builds; see pattern_splitter.hpp).
enum class Splitter : std::uint8_t { scanner, pcre2 };

class Encoder {
 public:
  // The process-wide encoder of `id`, parsed from the embedded rank file on
  // first use and kept until the process ends.
  static Result<const Encoder*> get(EncodingId id);

  const EncodingInfo& info() const { return info_; }
  const RankTable& ranks() const { return *ranks_; }

  // Scanner paths: cannot fail.
  std::uint64_t count(std::string_view text, Mode mode) const;
  void encode(std::string_view text, Mode mode, std::vector<std::uint32_t>& out) const;

  // Either splitter; the PCRE2 one fails on text that is not UTF-8.
  Result<std::uint64_t> count(std::string_view text, Mode mode, Splitter splitter) const;
  Result<std::vector<std::uint32_t>> encode(std::string_view text, Mode mode, Splitter splitter) const;
  // Pre-tokenizer pieces of the whole text (no special-token handling).
  Result<std::vector<Piece>> split(std::string_view text, Splitter splitter) const;

 private:
  Encoder(const EncodingInfo& info, std::unique_ptr<RankTable> ranks)
      : info_(info), ranks_(std::move(ranks)) {}
  Result<const PatternSplitter*> pcre2() const;
  template <class Sink>
  void scan(const unsigned char* p, const unsigned char* end, Sink& sink) const;
  template <class Sink>
  Status run(std::string_view text, Mode mode, Splitter splitter, Sink& sink) const;

  const EncodingInfo& info_;
  std::unique_ptr<RankTable> ranks_;
  // Counts of merged pieces, shared by all threads; see piece_memo.hpp.
  mutable PieceMemos memos_;
  mutable std::once_flag pcre2_once_;
  mutable std::unique_ptr<PatternSplitter> pcre2_;
  mutable std::string pcre2_error_;
};

// Byte-pair merge of one piece that is not itself a token: lowest rank first,
// leftmost on ties. Lookups may read up to limit (>= p + n; null: p + n).
// Exposed for tests.
std::size_t bpe_count(const RankTable& t, const unsigned char* p, std::size_t n,
                      const unsigned char* limit = nullptr);
void bpe_encode(const RankTable& t, const unsigned char* p, std::size_t n,
                std::vector<std::uint32_t>& out, const unsigned char* limit = nullptr);

}  // namespace velmora::tokenizer
