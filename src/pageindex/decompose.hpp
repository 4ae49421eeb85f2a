#pragma once
// Decomposition: a document's page index and one node file per structure
// node (format in node_file.hpp), as entries of SkillsIndex::files.
#include <cstdint>
#include <string>
#include <string_view>

#include "pageindex/node_file.hpp"
#include "pageindex/types.hpp"
#include "util/json.hpp"

namespace velmora::pageindex {

// Token count recorded for a body: the count under the current tokenizer
// defaults, never 0 (1 when counting fails or gives 0).
std::uint64_t node_token_count(std::string_view body);

// Adds the document's page index and one file per node of `structure` (the
// full tree, texts included) to index.files, replacing earlier values.
// Returns the page index value its file was serialized from.
Json decompose_page_index(SkillsIndex& index, const SkillDocument& document, const Json& structure);

}  // namespace velmora::pageindex
