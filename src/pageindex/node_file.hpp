#pragma once
// The nodes/ directory of a catalog entry, the one place its file names and
// the node-file format are written down:
//   nodes/page_index.json   the document's JSON form, "chunks" stripped
//   nodes/n<id>.md          one node file per structure node, a header
//                           block naming the document, the node, its line
//                           and its size in tokens, then the node's text:
//     ---\ndoc_id: D\nnode_id: N\nline_num: L\ntoken_count: T\n---\n<body>
// Keys of SkillsIndex::files are these paths relative to the entry.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::pageindex {

inline constexpr std::string_view kNodesDir = "nodes";
inline constexpr std::string_view kPageIndexFile = "page_index.json";
// kPageIndexFile inside kNodesDir, as a files key.
inline constexpr std::string_view kPageIndexKey = "nodes/page_index.json";
static_assert(kPageIndexKey.substr(0, kNodesDir.size()) == kNodesDir && kPageIndexKey[kNodesDir.size()] == '/' &&
              kPageIndexKey.substr(kNodesDir.size() + 1) == kPageIndexFile);

std::string node_file_name(std::uint32_t node_id);  // "n<id>.md"
std::string node_file_key(std::uint32_t node_id);   // "nodes/n<id>.md"
std::string node_md_path(std::string_view entry_dir, std::uint32_t node_id);
std::string page_index_path(std::string_view entry_dir);  // "<entry_dir>/nodes/page_index.json"
// "page_index.json not readable at <nodes_dir>: <error>"
std::string page_index_unreadable(std::string_view nodes_dir, std::string_view error);

std::string format_node_file(std::string_view doc_id, std::uint32_t node_id, std::uint64_t line_num,
                             std::uint64_t token_count, std::string_view body);

// The body: everything after the closing fence, leading white space removed;
// a text without both fences is returned whole. The view points into `content`.
std::string_view strip_decomposed_frontmatter(std::string_view content);
// The header's first "token_count:" line, read as an unsigned 64-bit number.
std::optional<std::uint64_t> token_count_from_decomposed_frontmatter(std::string_view content);

}  // namespace velmora::pageindex
