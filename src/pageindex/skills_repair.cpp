/*
 * Recreates node files missing from an entry directory. repair_skill_nodes clears dead
 * temporaries, copies the stored structure, fills each node's "text" from index.files via
 * populate_node_text, then walks every node and writes a file only where none exists, taking the
 * body from that text or else a heading built from the title. Parent directories are created
 * before each write; the first failing filesystem call ends the repair with its status, and files
 * already written stay in place.
 */
#include "pageindex/skills_repair.hpp"

#include <vector>

#include "pageindex/cache_layout.hpp"
#include "pageindex/node_file.hpp"
#include "pageindex/decompose.hpp"
#include "pageindex/node_id.hpp"
#include "pageindex/retrieve.hpp"
#include "pageindex/tree.hpp"
#include "util/fs.hpp"

namespace velmora::pageindex {

// Recurses through arrays and each object's "nodes" array, so children are visited even under an
// object lacking "node_id". A node file whose body is empty leaves any existing "text" unchanged.
void populate_node_text(Json& value, const SkillsIndex& index) {
  if (value.is_array()) {
    for (auto& item : value.get_ref<Json::array_t&>()) populate_node_text(item, index);
    return;
  }
  if (!value.is_object()) return;
  auto& obj = value.get_ref<Json::object_t&>();
  if (obj.count("node_id")) {
    auto file = index.files.find(node_file_key(read_node_id(value)));
    if (file != index.files.end()) {
      const std::string_view body = strip_decomposed_frontmatter(file->second);
      if (!body.empty()) obj.insert_or_assign("text", Json(std::string(body)));
    }
  }
  if (auto it = obj.find("nodes"); it != obj.end() && it->second.is_array()) {
    for (auto& child : it->second.get_ref<Json::array_t&>()) populate_node_text(child, index);
  }
}

Status repair_skill_nodes(const std::string& entry_dir, const std::string& doc_id, const SkillsIndex& index,
                          const PageIndexConfig&) {
  remove_dead_entry_temporaries(entry_dir);
  auto doc = index.documents.find(doc_id);
  if (doc == index.documents.end()) return fail("skill document not found: " + doc_id);
  // Filled on a copy because the index is const and its stored structure must not change.
  Json structure = doc->second.structure;
  populate_node_text(structure, index);
  std::vector<const Json*> nodes;
  collect_node_ptrs(structure, nodes);
  for (const Json* node : nodes) {
    const std::uint32_t id = read_node_id(*node);
    const std::string file = node_md_path(entry_dir, id);
    // Any regular file already present is kept as is, whatever its content.
    if (fs::is_regular_file(file)) continue;
    const auto& obj = node->get_ref<const Json::object_t&>();
    std::uint64_t line_num = 0;
    // A missing line_num, or one that is not an unsigned integer, is written as 0.
    if (auto it = obj.find("line_num"); it != obj.end()) line_num = json::as_uint(it->second).value_or(0);
    std::string title;
    if (auto it = obj.find("title"); it != obj.end() && it->second.is_string()) title = it->second.get<std::string>();
    // Unlike decomposition, the kind is not consulted: a prefix node without
    // text also gets a heading line.
    std::string body;
    // json::empty() is false for every string, "" included: test the text itself.
    if (auto it = obj.find("text");
        it != obj.end() && it->second.is_string() && !it->second.get_ref<const std::string&>().empty()) {
      body = it->second.get<std::string>();
    } else {
      // A node with no title string gets "# \n".
      body = "# " + title + "\n";
    }
    if (auto parent = fs::parent(file); parent) {
      if (auto r = fs::create_dir_all(*parent); !r) return r;
    }
    // The token count is taken from the exact body being written.
    if (auto r = fs::write_file(file, format_node_file(doc_id, id, line_num, node_token_count(body), body)); !r) return r;
  }
  return ok();
}

}  // namespace velmora::pageindex
