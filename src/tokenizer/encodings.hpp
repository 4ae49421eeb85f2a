#pragma once
// The published encodings: names, split patterns, special tokens and the
// embedded rank files.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace velmora::tokenizer {

enum class EncodingId : std::uint8_t { r50k_base, p50k_base, cl100k_base, o200k_base };
inline constexpr int kEncodingCount = 4;

struct SpecialToken {
  std::string_view text;
  std::uint32_t id;
};

struct EncodingInfo {
  EncodingId id;
  std::string_view name;
  std::string_view pattern;  // the published split pattern, verbatim
  std::span<const SpecialToken> specials;
  std::string_view rank_file;  // embedded at build time
};

const EncodingInfo& encoding_info(EncodingId id);

// Exact, case-sensitive names; "gpt2" is r50k_base.
std::optional<EncodingId> encoding_from_name(std::string_view name);

}  // namespace velmora::tokenizer
