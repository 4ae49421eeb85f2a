#pragma once
// Read-only queries on documents already in memory: summaries, structures,
// node contents selected by line-number and node-id specs, and the combined
// retrieve answer. Problems with the request come back as {"error": text};
// nothing here touches the disk except the prefix fallback of reconstruction.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pageindex/document_source.hpp"
#include "pageindex/node_file.hpp"
#include "pageindex/reconstruct.hpp"
#include "pageindex/types.hpp"
#include "util/json.hpp"

namespace velmora::pageindex {

using DocumentMap = std::map<std::string, SkillDocument>;

Json error_object(std::string message);

// Summary {doc_id, doc_name, frontmatter_fields, line_count, status, type}.
Json get_document(const DocumentMap& documents, std::string_view doc_id);
// The structure with every "text" removed.
Json get_document_structure(const DocumentMap& documents, std::string_view doc_id);

// Entries {content, line_num, node_id[, token_count]} of the selected nodes,
// ordered by line number (ties keep tree order); the first node per id wins.
Json get_line_content(const DocumentSource& source, std::string_view doc_id,
                      std::span<const std::string_view> line_num_specs,
                      std::span<const std::string_view> node_id_specs);
inline Json get_line_content(const SkillsIndex& index, std::string_view doc_id,
                             std::span<const std::string_view> line_num_specs,
                             std::span<const std::string_view> node_id_specs) {
  return get_line_content(document_source(index, doc_id), doc_id, line_num_specs, node_id_specs);
}

// {doc_id, matched_node_ids, node_ids, nodes, restored_markdown, restored_path}.
Json get_content_retrieve_result(const DocumentSource& source, std::string_view doc_id,
                                 std::span<const std::string_view> line_num_specs,
                                 std::span<const std::string_view> node_id_specs, const ReconstructOptions& options);
inline Json get_content_retrieve_result(const SkillsIndex& index, std::string_view doc_id,
                                        std::span<const std::string_view> line_num_specs,
                                        std::span<const std::string_view> node_id_specs,
                                        const ReconstructOptions& options) {
  return get_content_retrieve_result(document_source(index, doc_id), doc_id, line_num_specs, node_id_specs, options);
}

}  // namespace velmora::pageindex
