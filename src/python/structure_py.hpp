#pragma once
// Direct conversion of a flat page-index structure to Python lists and dicts.
#include "pageindex/tree.hpp"
#include "python/binding.hpp"

namespace velmora::py {

// The list of top-level structure nodes (new reference; nullptr on error).
PyObject* flat_structure_to_py(const pageindex::FlatStructure& s);

}  // namespace velmora::py
