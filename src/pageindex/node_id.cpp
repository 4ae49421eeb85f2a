/*
 * Reads node_id and line_num out of structure-node JSON, with 0 standing for a non-object node, a
 * missing member or a value that does not convert.
 */
#include "pageindex/node_id.hpp"

#include <string>

#include "util/text.hpp"

namespace velmora::pageindex {
namespace {

const Json* member(const Json& node, const char* key) {
  if (!node.is_object()) return nullptr;
  const auto& obj = node.get_ref<const Json::object_t&>();
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &it->second;
}

}  // namespace

Result<std::uint32_t> parse_node_id_token(std::string_view token) {
  if (auto v = text::parse_u32(text::trim(token))) return *v;
  return fail("invalid node_id '" + std::string(token) + "'");
}

std::uint32_t read_node_id(const Json& node) {
  const Json* v = member(node, "node_id");
  if (!v) return 0;
  if (v->is_string()) {
    // A string id follows the same token rule as parse_node_id_token, and a failed parse also
    // gives 0, which is the id a node with no node_id reads as.
    return value_or_ignore(parse_node_id_token(v->get_ref<const std::string&>()), 0u,
                           "a node id that does not parse reads as 0");
  }
  return json::as_u32(*v).value_or(0);
}

std::uint32_t read_line_num(const Json& node) {
  const Json* v = member(node, "line_num");
  return v ? json::as_u32(*v).value_or(0) : 0;
}

}  // namespace velmora::pageindex
