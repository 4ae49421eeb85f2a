#pragma once
// Shared pieces of the page-index, catalog and retrieval wrappers.
#include <vector>

#include "pageindex/config.hpp"
#include "pageindex/types.hpp"
#include "python/binding.hpp"

namespace velmora::py {

// The index dict {"documents": {...}, "files": {...}} of a skills index.
PyObject* skills_index_to_py(const pageindex::SkillsIndex& index);
// A document's JSON form as a dict (keys in sorted order).
PyObject* document_to_py(const pageindex::SkillDocument& document);

// The `config` argument of the indexing functions: None means the defaults,
// anything else goes through py_to_value (ValueError on failure).
pageindex::PageIndexConfig config_arg(Args& a, std::size_t i);

}  // namespace velmora::py
