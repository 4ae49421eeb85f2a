/*
 * Maps each encoding id to a static entry joining its name, split pattern, special tokens and the
 * rank file linked into the binary, and maps a name back to an id. The table is built once, on the
 * first call to encoding_info, and the references it returns stay valid for the rest of the
 * process. p50k_base shares r50k_base's pattern and special tokens but has its own rank file.
 */
#include "tokenizer/encodings.hpp"

// Begin and end of each rank file, from the .incbin object that
// cmake/encodings.cmake generates.
extern "C" {
// Each rank file is known only by its begin and end symbols; the distance between the two
// addresses is its length in bytes.
extern const char velmora_rank_r50k_base_begin[], velmora_rank_r50k_base_end[];
extern const char velmora_rank_p50k_base_begin[], velmora_rank_p50k_base_end[];
extern const char velmora_rank_cl100k_base_begin[], velmora_rank_cl100k_base_end[];
extern const char velmora_rank_o200k_base_begin[], velmora_rank_o200k_base_end[];
}

namespace velmora::tokenizer {
namespace {

constexpr std::string_view kR50kPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
constexpr std::string_view kCl100kPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
constexpr std::string_view kO200kPattern =
    R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

constexpr SpecialToken kR50kSpecials[] = {{"<|endoftext|>", 50256}};
constexpr SpecialToken kCl100kSpecials[] = {
    {"<|endoftext|>", 100257}, {"<|fim_prefix|>", 100258}, {"<|fim_middle|>", 100259},
    {"<|fim_suffix|>", 100260}, {"<|endofprompt|>", 100276}};
constexpr SpecialToken kO200kSpecials[] = {{"<|endoftext|>", 199999}, {"<|endofprompt|>", 200018}};

// Wraps the linked bytes in a view without copying them; the symbols have static storage, so the
// view never dangles.
std::string_view embedded(const char* begin, const char* end) {
  return {begin, static_cast<std::size_t>(end - begin)};
}

}  // namespace

const EncodingInfo& encoding_info(EncodingId id) {
  // Entries follow the enum's order, so indexing by the id's numeric value finds the matching one;
  // reordering either the enum or this list breaks the lookup.
  static const EncodingInfo kEncodings[kEncodingCount] = {
      {EncodingId::r50k_base, "r50k_base", kR50kPattern, kR50kSpecials,
       embedded(velmora_rank_r50k_base_begin, velmora_rank_r50k_base_end)},
      {EncodingId::p50k_base, "p50k_base", kR50kPattern, kR50kSpecials,
       embedded(velmora_rank_p50k_base_begin, velmora_rank_p50k_base_end)},
      {EncodingId::cl100k_base, "cl100k_base", kCl100kPattern, kCl100kSpecials,
       embedded(velmora_rank_cl100k_base_begin, velmora_rank_cl100k_base_end)},
      {EncodingId::o200k_base, "o200k_base", kO200kPattern, kO200kSpecials,
       embedded(velmora_rank_o200k_base_begin, velmora_rank_o200k_base_end)},
  };
  // The id must be one of the four enumerators.
  return kEncodings[static_cast<int>(id)];
}

std::optional<EncodingId> encoding_from_name(std::string_view name) {
  if (name == "cl100k_base") return EncodingId::cl100k_base;
  if (name == "o200k_base") return EncodingId::o200k_base;
  if (name == "p50k_base") return EncodingId::p50k_base;
  // Two names lead to r50k_base; matching is exact, so any difference in case or spacing returns
  // nullopt.
  if (name == "r50k_base" || name == "gpt2") return EncodingId::r50k_base;
  return std::nullopt;
}

}  // namespace velmora::tokenizer
