#pragma once
// Node ids and line numbers as stored in structure nodes, and the one rule
// for reading a node id out of a string.
#include <cstdint>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace velmora::pageindex {

// Trimmed, optional "+", ASCII digits, at most 4294967295. The error quotes
// the token as given: "invalid node_id '{}'".
Result<std::uint32_t> parse_node_id_token(std::string_view token);

// `node_id` of a structure node: a string read as a token, or a non-negative
// integer below 2^32; anything else (including a failed token) reads as 0.
std::uint32_t read_node_id(const Json& node);

// `line_num` of a structure node: a non-negative integer below 2^32, else 0.
std::uint32_t read_line_num(const Json& node);

}  // namespace velmora::pageindex
