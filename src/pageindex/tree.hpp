#pragma once
// The page-index structure: nested heading nodes numbered in pre-order,
// preceded by the frontmatter (id 0) and preamble (id 1) nodes.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pageindex/config.hpp"
#include "pageindex/parse.hpp"
#include "util/json.hpp"

namespace velmora::pageindex {

struct MdIndexResult {
  std::string doc_name;
  Json structure;
  std::uint32_t line_count = 1;
};

// Everything md_to_tree computes, kept for callers that need the prefix too
// (the catalog builder) so the text is split and scanned once.
struct ParsedMarkdown {
  MdIndexResult index;
  SkillPrefix prefix;
};

// The structure in flat form: prefix nodes, then headings in text order,
// which is also pre-order (a heading's subtree is the run of later headings
// with a deeper level). Texts are views into the markdown where the source
// bytes can be reused, so the markdown must outlive this value.
struct FlatNode {
  enum class Kind : std::uint8_t { heading, frontmatter, preamble };
  Kind kind = Kind::heading;
  bool has_node_id = true;
  std::uint32_t node_id = 0;
  std::uint32_t subtree_end = 0;  // index one past the node's last descendant
  std::uint64_t line_num = 0;
  std::string_view title;
  std::string_view text;
};

struct FlatStructure {
  std::vector<FlatNode> nodes;
  std::vector<std::unique_ptr<std::string>> owned;  // texts that are not views
  std::string doc_name;
  std::uint32_t line_count = 1;
  SkillPrefix prefix;

  // Children of node i (or the top level for i == npos) in order.
  template <class F>
  void for_each_child(std::size_t i, F&& f) const {
    std::size_t j = i == npos ? 0 : i + 1;
    const std::size_t end = i == npos ? nodes.size() : nodes[i].subtree_end;
    while (j < end) {
      f(j);
      j = nodes[j].subtree_end;
    }
  }
  Json to_json() const;
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
};

FlatStructure md_to_flat(std::string_view markdown, std::string_view source_path, const PageIndexConfig& config);

MdIndexResult md_to_tree(std::string_view markdown, std::string_view source_path, const PageIndexConfig& config);
ParsedMarkdown parse_markdown(std::string_view markdown, std::string_view source_path, const PageIndexConfig& config);


Json prefix_node(std::string_view kind, std::uint32_t node_id, std::uint32_t line_num, std::string text);

Json format_structure(const Json& value, std::span<const std::string_view> keep_keys);
Json format_structure_for_output(const Json& value, bool include_text);

// Every node object in pre-order, as pointers into `value`.
void collect_node_ptrs(const Json& value, std::vector<const Json*>& out);

Json remove_fields(const Json& value, std::span<const std::string_view> keys);

// Last path component without its last extension ("" when there is none).
std::string file_stem(std::string_view path);

}  // namespace velmora::pageindex
