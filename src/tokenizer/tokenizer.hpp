#pragma once
// Token counting for the rest of the system: the process-wide tokenizer
// defaults, the tokenizer built for them, and counting of texts and JSON values.
//
// Two pieces of state live for the whole process, each behind its own
// readers-writer lock, never held together: the defaults (TiktokenConfig) and
// the built tokenizer. Everything here is safe to call from any thread.
#include <cstdint>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tokenizer/encoder.hpp"
#include "util/result.hpp"

namespace velmora::tokenizer {

struct TiktokenConfig {
  std::string encoding = "cl100k_base";
  bool allowed_special_none = false;  // on: ordinary encoding; off: all special tokens allowed
};

// A copy of the current defaults.
TiktokenConfig config_snapshot();

// Replaces the defaults and rebuilds the tokenizer. A build error is dropped:
// the previous tokenizer, if any, stays in use.
void configure_and_refresh(TiktokenConfig config);

// Builds the tokenizer of the configured encoding and makes it current.
// Fails with "unsupported tiktoken encoding: {name}" and leaves the current
// tokenizer alone.
Status refresh_bpe_cache();

// Token ids of the text under the current defaults; builds the tokenizer on
// first use.
Result<std::vector<std::uint32_t>> encode(std::string_view text);

// Number of tokens, without building the id list.
Result<std::uint64_t> count_tokens(std::string_view text);

// One count per text, in order; the first error ends the batch.
Result<std::vector<std::uint64_t>> count_tokens_batch(std::span<const std::string_view> texts);

// Tokens of the compact JSON text of the value (velmora::Json; only the
// forward declaration is pulled in here, to keep this header light).
Result<std::uint64_t> count_json_tokens(const nlohmann::json& value);

// Lower level: a named encoding ("gpt2" is r50k_base) and mode, bypassing the
// process-wide defaults. Errors: "unsupported tiktoken encoding: {name}", or
// the PCRE2 splitter's error for text that is not UTF-8.
Result<std::vector<std::uint32_t>> encode_with(std::string_view encoding, std::string_view text,
                                               Mode mode, Splitter splitter = Splitter::scanner);
Result<std::uint64_t> count_with(std::string_view encoding, std::string_view text, Mode mode,
                                 Splitter splitter = Splitter::scanner);
// Pre-tokenizer pieces of the text as byte ranges, special tokens not split out.
Result<std::vector<Piece>> split_with(std::string_view encoding, std::string_view text,
                                      Splitter splitter = Splitter::scanner);
// The built encoder of a name, for callers that count many texts.
Result<const Encoder*> encoder_for(std::string_view encoding);

}  // namespace velmora::tokenizer
