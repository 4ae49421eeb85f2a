/*
 * Declares the bodies behind the Python module's functions, classes and methods, grouped by the
 * file that defines them. A plain body gets the module as its first argument, or the instance for
 * a class method. It also gets an Args already matched against its row's signature. A make_*_type
 * function gets the module and the class's doc and method table, and returns the class object that
 * the module adds under the class name.
 */
#pragma once
// The bodies of the Python-facing functions, methods and classes, each
// defined next to its conversions in its own file; the module's table
// (module.cpp) is the one place that lists them, in public order.
#include "python/binding.hpp"

namespace velmora::py::faces {

// pageindex_python.cpp
PyObject* md_to_tree(PyObject*, Args&);
PyObject* parse_frontmatter_fields(PyObject*, Args&);
PyObject* frontmatter_field(PyObject*, Args&);

// pageindex_python_catalog.cpp
PyObject* build_skills_index(PyObject*, Args&);
PyObject* build_page_index_for_file(PyObject*, Args&);
PyObject* write_skills_index(PyObject*, Args&);
// Also registered under the public name skills_index_from_decomposed_dir.
PyObject* load_skills_index_from_dir(PyObject*, Args&);
PyObject* load_skills_index_from_entry(PyObject*, Args&);
PyObject* load_merged_skill_document_json(PyObject*, Args&);
PyObject* finalize_skill_document_json(PyObject*, Args&);
PyObject* update_skill_document_source_path(PyObject*, Args&);
PyObject* page_index_valid(PyObject*, Args&);
// Its class collects the five builder_* method rows, and those bodies get the instance as self.
PyObject* make_skills_builder_type(PyObject* module, const TypeParts& parts);
PyObject* builder_build_from_dirs(PyObject* self, Args&);
PyObject* builder_build_from_file(PyObject* self, Args&);
PyObject* builder_write_catalog(PyObject* self, Args&);
PyObject* builder_to_skills_index_json(PyObject* self, Args&);
PyObject* builder_to_skills_dict(PyObject* self, Args&);

// pageindex_python_repair.cpp
PyObject* repair_skill_nodes(PyObject*, Args&);

// pageindex_python_retrieval.cpp
PyObject* get_skill_document(PyObject*, Args&);
PyObject* get_skill_structure(PyObject*, Args&);
PyObject* get_skill_line_content_from_spec(PyObject*, Args&);
PyObject* get_skill_line_content(PyObject*, Args&);
PyObject* get_skill_content_retrieve_result(PyObject*, Args&);
PyObject* reconstruct_skill_markdown(PyObject*, Args&);
PyObject* write_reconstructed_skill(PyObject*, Args&);
PyObject* parse_skill_node_ids(PyObject*, Args&);
PyObject* token_count_from_decomposed_frontmatter(PyObject*, Args&);
// No method rows name ReconstructOptions, so its method table holds only the end entry.
PyObject* make_reconstruct_options_type(PyObject* module, const TypeParts& parts);

// python/tokens_python.cpp
PyObject* count_tokens(PyObject*, Args&);
PyObject* count_tokens_batch(PyObject*, Args&);
PyObject* count_json_tokens(PyObject*, Args&);
PyObject* configure_tokenizer_defaults(PyObject*, Args&);

// python/cache_python.cpp
PyObject* ensure_skills_registry(PyObject*, Args&);
PyObject* configure_memory_cache(PyObject*, Args&);

}  // namespace velmora::py::faces
