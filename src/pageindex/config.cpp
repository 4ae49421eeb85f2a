/*
 * Reads the two structure switches from a JSON object; absent keys keep the struct's defaults.
 */
#include "pageindex/config.hpp"

#include "util/text.hpp"

namespace velmora::pageindex {

// A number such as 1 keeps the fallback; "YES" is true, "on" false.
bool parse_bool(const Json& value, bool fallback) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_string()) {
    const std::string s = text::ascii_lower(value.get_ref<const std::string&>());
    return s == "1" || s == "yes" || s == "true";
  }
  return fallback;
}

PageIndexConfig PageIndexConfig::from_value(const Json& value) {
  PageIndexConfig config;
  if (!value.is_object()) return config;
  const auto& obj = value.get_ref<const Json::object_t&>();
  // Each fallback equals the field's default, so non-bool, non-string values change nothing.
  if (auto it = obj.find("if_add_node_id"); it != obj.end()) config.if_add_node_id = parse_bool(it->second, true);
  if (auto it = obj.find("if_add_node_text"); it != obj.end()) config.if_add_node_text = parse_bool(it->second, false);
  return config;
}

}  // namespace velmora::pageindex
