#pragma once
// The JSON value of the whole system and its two text forms.
//
// Objects are std::map, so keys always iterate in byte order. Numbers keep
// their kind: unsigned 64-bit for non-negative integers, signed 64-bit for
// negative ones, double otherwise.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace velmora {

using Json = nlohmann::json;

// Deepest nesting accepted when JSON enters the system (parsed text, Python
// values). Keeping every value this shallow lets the recursive tree walks
// elsewhere run without any risk to the stack.
inline constexpr std::size_t kMaxJsonDepth = 512;

namespace json {

// Compact text: no blanks, keys sorted, non-ASCII written as UTF-8.
void write_compact(const Json& value, std::string& out);
std::string to_compact(const Json& value);

// Pretty text: two spaces per level, ": " after keys, [] and {} when empty.
void write_pretty(const Json& value, std::string& out);

// The shortest text that reads back as the same double ("1.5", "100.0",
// "1e16", "1.2e-7").
void write_double(double value, std::string& out);

// A decimal number text as a double, independent of the C locale; nullopt
// when it is malformed or overflows (underflow reads as zero).
std::optional<double> parse_double(std::string_view text);

// Exactly one JSON value, only white space after it. Errors read
// "<description> at line L column C".
Result<Json> parse(std::string_view text);

// Typed readers for integer fields (line numbers, node ids, counts).
// A non-negative integer (of either integer kind) that fits the given bound.
std::optional<std::uint64_t> as_uint(const Json& v);
std::optional<std::uint32_t> as_u32(const Json& v);

}  // namespace json
}  // namespace velmora
