/*
 * Splits a document into its page index and one node file per structure node, stored in
 * SkillsIndex::files under their keys. The page index is the document JSON with chunks removed;
 * each node file carries the document id, node id, line number, token count and a body.
 */
#include "pageindex/decompose.hpp"

#include <vector>

#include "pageindex/cache_layout.hpp"
#include "pageindex/node_id.hpp"
#include "pageindex/tree.hpp"
#include "tokenizer/tokenizer.hpp"

namespace velmora::pageindex {
namespace {

const std::string* string_member(const Json::object_t& obj, const char* key) {
  auto it = obj.find(key);
  return (it != obj.end() && it->second.is_string()) ? &it->second.get_ref<const std::string&>() : nullptr;
}

}  // namespace

std::uint64_t node_token_count(std::string_view body) {
  auto count = tokenizer::count_tokens(body);
  if (!count || *count == 0) return 1;
  return *count;
}

Json decompose_page_index(SkillsIndex& index, const SkillDocument& document, const Json& structure) {
  Json page_index = build_page_index_json_value(document);
  index.files.insert_or_assign(std::string(kPageIndexKey), serialize_document_json(page_index));
  std::vector<const Json*> nodes;
  collect_node_ptrs(structure, nodes);
  // Kept outside the loop because `body` may view it until format_node_file has read it.
  std::string heading;
  for (const Json* node : nodes) {
    const auto& obj = node->get_ref<const Json::object_t&>();
    const std::uint32_t id = read_node_id(*node);
    std::uint64_t line_num = 0;
    // A missing or non-integer line_num gives 0.
    if (auto it = obj.find("line_num"); it != obj.end()) line_num = json::as_uint(it->second).value_or(0);
    const std::string* text = string_member(obj, "text");
    const std::string* kind = string_member(obj, "kind");
    std::string_view body;
    // Frontmatter and preamble keep their text even when empty; other nodes use a non-empty text,
    // else "# " + title + "\n": title "Intro" gives "# Intro\n", no title gives "# \n".
    if (kind && (*kind == "frontmatter" || *kind == "preamble")) {
      body = text ? std::string_view(*text) : std::string_view();
    } else if (text && !text->empty()) {
      body = *text;
    } else {
      const std::string* title = string_member(obj, "title");
      heading = "# " + (title ? *title : std::string()) + "\n";
      body = heading;
    }
    index.files.insert_or_assign(node_file_key(id),
                                 format_node_file(document.id, id, line_num, node_token_count(body), body));
  }
  return page_index;
}

}  // namespace velmora::pageindex
