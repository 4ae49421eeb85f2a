#pragma once
// Rebuilds a smaller Markdown document from the nodes selected by specs plus
// their ancestors, after the document's frontmatter and preamble; optionally
// keeps the heading line of every other node as an outline.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pageindex/document_source.hpp"
#include "pageindex/types.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace velmora::pageindex {

struct ReconstructOptions {
  bool keep_all_headers = false;
};

struct ReconstructResult {
  std::string markdown;
  std::vector<std::uint32_t> matched_node_ids;  // ascending
  std::vector<std::uint32_t> node_ids;          // matched plus ancestors, ascending
  std::string output_rel_path;
};

using NodeIdSet = std::unordered_set<std::uint32_t>;
using ParentMap = std::unordered_map<std::uint32_t, std::uint32_t>;

// Ids of the nodes whose line number or node id the specs name. Spec errors
// come back unchanged; specs that select nothing at all are an error.
Result<NodeIdSet> collect_matched_node_ids(const SkillDocument& document,
                                           std::span<const std::string_view> line_num_specs,
                                           std::span<const std::string_view> node_id_specs);

// child id -> parent id over a whole structure; a later record for a repeated
// id replaces the earlier one.
void walk_parent_map(const Json& value, bool has_parent, std::uint32_t parent_id, ParentMap& parent_map);

// Copy holding only kept nodes; a dropped node takes its subtree with it.
Json prune_structure(const Json& value, const NodeIdSet& keep);

// The node's non-empty "text", else the body of its node file, else "".
// The view points into `node` or into the node file.
std::string_view resolve_node_body(const DocumentSource& source, const Json& node);
std::string_view resolve_node_body(const SkillsIndex& index, const Json& node);

// "{parent dir name}/{file name}" of the document's path, or just the file
// name; "{doc_name}.md" stands in for a missing file name.
std::string output_rel_path(const SkillDocument& document);

Result<ReconstructResult> reconstruct_skill_markdown(const DocumentSource& source, std::string_view doc_id,
                                                     std::span<const std::string_view> line_num_specs,
                                                     std::span<const std::string_view> node_id_specs,
                                                     const ReconstructOptions& options);
inline Result<ReconstructResult> reconstruct_skill_markdown(const SkillsIndex& index, std::string_view doc_id,
                                                            std::span<const std::string_view> line_num_specs,
                                                            std::span<const std::string_view> node_id_specs,
                                                            const ReconstructOptions& options) {
  return reconstruct_skill_markdown(document_source(index, doc_id), doc_id, line_num_specs, node_id_specs, options);
}

// Writes the reconstruction to catalog_dir/skills/retrieve/{output_rel_path}
// and returns that path. The relative part comes from caller data, so any
// component that could leave the retrieve folder ("", ".", "..", or one
// holding "\" or NUL) is refused first: "unsafe output path: {}". A NUL in
// catalog_dir would silently shorten the path the system call sees, so it
// fails like an OS error: "file name contained an unexpected NUL byte".
Result<std::string> write_reconstructed_skill(std::string_view catalog_dir, const DocumentSource& source,
                                              std::string_view doc_id,
                                              std::span<const std::string_view> line_num_specs,
                                              std::span<const std::string_view> node_id_specs,
                                              const ReconstructOptions& options);
inline Result<std::string> write_reconstructed_skill(std::string_view catalog_dir, const SkillsIndex& index,
                                                     std::string_view doc_id,
                                                     std::span<const std::string_view> line_num_specs,
                                                     std::span<const std::string_view> node_id_specs,
                                                     const ReconstructOptions& options) {
  return write_reconstructed_skill(catalog_dir, document_source(index, doc_id), doc_id, line_num_specs, node_id_specs,
                                   options);
}

}  // namespace velmora::pageindex
