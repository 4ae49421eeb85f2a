#pragma once
// Direct conversion of a flat page-index structure to Python lists and dicts.
#include <string_view>

#include "pageindex/tree.hpp"
#include "python/binding.hpp"

namespace velmora::py {

// The list of top-level structure nodes (new reference; nullptr on error).
// `source` is the str the structure was parsed from and `source_utf8` its
// UTF-8 form (the bytes the structure's views point into): texts lying in it
// are cut from that str instead of being decoded again. `source` may be
// null, then every text is decoded.
PyObject* flat_structure_to_py(const pageindex::FlatStructure& s, PyObject* source, std::string_view source_utf8);

// {"doc_name", "line_count", "structure"} of the structure, as md_to_tree
// returns it (new reference; nullptr on error).
PyObject* flat_index_to_py(const pageindex::FlatStructure& s, PyObject* source, std::string_view source_utf8);

}  // namespace velmora::py
