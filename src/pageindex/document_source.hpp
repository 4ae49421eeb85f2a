#pragma once
// One document as a retrieval query sees it: the document (null when the
// index has none under the requested id) and its node files by node id. A
// SkillsIndex is one source; the Python layer reads straight from the
// caller's dict, so only the files a query touches are ever converted.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pageindex/types.hpp"

namespace velmora::pageindex {

struct DocumentSource {
  const SkillDocument* document = nullptr;
  std::function<const std::string*(std::uint32_t node_id)> node_file;
};

DocumentSource document_source(const SkillsIndex& index, std::string_view doc_id);

// The text of a node's file in index.files, or null.
const std::string* find_node_file(const SkillsIndex& index, std::uint32_t node_id);

}  // namespace velmora::pageindex
