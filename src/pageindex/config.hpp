#pragma once
// The two switches that shape a structure, read forgivingly from JSON.
#include "util/json.hpp"

namespace velmora::pageindex {

struct PageIndexConfig {
  bool if_add_node_id = true;
  bool if_add_node_text = false;

  static PageIndexConfig from_value(const Json& value);
};

// Booleans as they are; strings "1", "yes", "true" (ASCII case-insensitive)
// are on and every other string off; anything else keeps the default.
bool parse_bool(const Json& value, bool fallback);

}  // namespace velmora::pageindex
