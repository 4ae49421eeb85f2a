#pragma once
// Restoring the node files an entry has lost, from what is still known: the
// node files held by the loaded index (a cached copy may predate the loss),
// the node texts in the stored structure, and failing both the heading line.
// Present files are never touched.
#include <string>

#include "pageindex/config.hpp"
#include "pageindex/types.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace velmora::pageindex {

// Sets "text" of every node with a "node_id" from its node file in
// index.files, where that file has a non-empty body.
void populate_node_text(Json& value, const SkillsIndex& index);

// Writes the missing node files of `doc_id` below `entry_dir`; `index` is
// the entry as loaded (through the hot cache, by the caller). `config` is
// accepted for symmetry with the build functions and not used.
Status repair_skill_nodes(const std::string& entry_dir, const std::string& doc_id, const SkillsIndex& index,
                          const PageIndexConfig& config);

}  // namespace velmora::pageindex
