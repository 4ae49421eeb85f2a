#pragma once
// Node files: every structure node as a small Markdown file headed by a
// frontmatter block naming the document, the node, its line and its size in
// tokens:
//   ---\ndoc_id: D\nnode_id: N\nline_num: L\ntoken_count: T\n---\n<body>
#include <cstdint>
#include <string>
#include <string_view>

#include "pageindex/types.hpp"
#include "util/json.hpp"

namespace velmora::pageindex {

std::string format_node_file(std::string_view doc_id, std::uint32_t node_id, std::uint64_t line_num,
                             std::uint64_t token_count, std::string_view body);

// Token count recorded for a body: the count under the current tokenizer
// defaults, never 0 (1 when counting fails or gives 0).
std::uint64_t node_token_count(std::string_view body);

// Adds the document's page index and one file per node of `structure` (the
// full tree, texts included) to index.files, replacing earlier values.
void decompose_page_index(SkillsIndex& index, const SkillDocument& document, const Json& structure);

}  // namespace velmora::pageindex
