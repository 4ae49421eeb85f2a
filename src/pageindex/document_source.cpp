/*
 * Looks up one document and its node files by id in a SkillsIndex.
 */
#include "pageindex/document_source.hpp"

#include "pageindex/node_file.hpp"

namespace velmora::pageindex {

DocumentSource document_source(const SkillsIndex& index, std::string_view doc_id) {
  auto it = index.documents.find(std::string(doc_id));
  // The lambda holds `index` by reference, so the index must outlive the returned source.
  return {it == index.documents.end() ? nullptr : &it->second,
          [&index](std::uint32_t node_id) { return find_node_file(index, node_id); }};
}

const std::string* find_node_file(const SkillsIndex& index, std::uint32_t node_id) {
  // An empty map returns before node_file_key builds a key.
  if (index.files.empty()) return nullptr;
  auto it = index.files.find(node_file_key(node_id));
  return it == index.files.end() ? nullptr : &it->second;
}

}  // namespace velmora::pageindex
