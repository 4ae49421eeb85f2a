#pragma once
// Shared pieces of the page-index, catalog and retrieval wrappers.
#include <vector>

#include "pageindex/config.hpp"
#include "pageindex/types.hpp"
#include "python/binding.hpp"

namespace velmora::py {

// A function row as offered by one wrapper file; register_pageindex adds them
// to the module in the fixed public order.
struct Entry {
  const char* name;
  PyMethodDef* def;
};

std::vector<Entry> catalog_functions();    // pageindex_python_catalog.cpp
std::vector<Entry> retrieval_functions();  // pageindex_python_retrieval.cpp
std::vector<Entry> repair_functions();     // pageindex_python_repair.cpp

// Class objects (new references), nullptr with an exception set on failure.
PyObject* make_reconstruct_options_type(PyObject* module);  // pageindex_python_retrieval.cpp
PyObject* make_skills_builder_type(PyObject* module);       // pageindex_python_catalog.cpp

// The index dict {"documents": {...}, "files": {...}} of a skills index.
PyObject* skills_index_to_py(const pageindex::SkillsIndex& index);
// A document's JSON form as a dict (keys in sorted order).
PyObject* document_to_py(const pageindex::SkillDocument& document);

// The `config` argument of the indexing functions: None means the defaults,
// anything else goes through py_to_value (ValueError on failure).
pageindex::PageIndexConfig config_arg(Args& a, std::size_t i);

}  // namespace velmora::py
