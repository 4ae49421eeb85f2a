#pragma once
// YAML frontmatter fields: the mapping of a "---" block as an ordered list of
// one-entry JSON objects.
#include <optional>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace velmora::pageindex {

// Nesting deeper than this inside a frontmatter block makes it unreadable.
inline constexpr std::size_t kMaxYamlDepth = 128;

std::optional<std::vector<Json>> parse_frontmatter_fields(std::string_view content);

// The field list of a frontmatter text, a field array or an object; with a
// key, the value of the first field holding it.
std::optional<Json> frontmatter_field(const Json& value, const std::optional<std::string_view>& key);

}  // namespace velmora::pageindex
