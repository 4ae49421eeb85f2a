// Python faces of the page-index operations, and the registration of every
// page-index, catalog and retrieval function in its public order.
#include "pageindex_python.hpp"

#include <string_view>

#include "pageindex/frontmatter.hpp"
#include "pageindex/tree.hpp"
#include "python/convert.hpp"
#include "python/structure_py.hpp"

namespace velmora::py {

using pageindex::PageIndexConfig;

PageIndexConfig config_arg(Args& a, std::size_t i) {
  if (!a.present(i)) return PageIndexConfig{};
  return PageIndexConfig::from_value(a.json(i));
}

namespace {

PyObject* md_to_tree(PyObject*, Args& a) {
  const std::string_view markdown = a.str(0);
  const std::string_view source_path = a.str(1);
  const PageIndexConfig config = config_arg(a, 2);
  const pageindex::FlatStructure flat = pageindex::md_to_flat(markdown, source_path, config);
  Ref dict(check(PyDict_New()));
  Ref name(check(str_to_py(flat.doc_name)));
  Ref count(check(PyLong_FromUnsignedLong(flat.line_count)));
  Ref structure(check(flat_structure_to_py(flat)));
  if (PyDict_SetItemString(dict.get(), "doc_name", name.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "line_count", count.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "structure", structure.get()) < 0)
    propagate();
  return dict.release();
}

PyObject* parse_frontmatter_fields(PyObject*, Args& a) {
  const std::string_view content = a.str(0);
  auto fields = pageindex::parse_frontmatter_fields(content);
  if (!fields) Py_RETURN_NONE;
  return check(value_to_py(Json(std::move(*fields))));
}

PyObject* frontmatter_field(PyObject*, Args& a) {
  const std::string_view content = a.str(0);
  const std::string_view key = a.str(1);
  auto value = pageindex::frontmatter_field(Json(std::string(content)), key);
  if (!value || value->is_null()) Py_RETURN_NONE;
  return check(value_to_py(*value));
}

constexpr FunctionDef kMdToTree{"md_to_tree(markdown_content, source_path, config)", nullptr, md_to_tree};
constexpr FunctionDef kParseFrontmatterFields{"parse_frontmatter_fields(content)", nullptr, parse_frontmatter_fields};
constexpr FunctionDef kFrontmatterField{"frontmatter_field(content, key)", nullptr, frontmatter_field};

// The public order of the functions added by this step.
constexpr std::string_view kOrder[] = {
    "build_skills_index",
    "write_skills_index",
    "load_skills_index_from_dir",
    "load_skills_index_from_entry",
    "repair_skill_nodes",
    "build_page_index_only",
    "build_page_index_for_file",
    "page_index_valid",
    "load_merged_skill_document_json",
    "finalize_skill_document_json",
    "update_skill_document_source_path",
    "skills_index_from_decomposed_dir",
    "md_to_tree",
    "get_skill_document",
    "get_skill_structure",
    "get_skill_line_content_from_spec",
    "get_skill_line_content",
    "get_skill_content_retrieve_result",
    "reconstruct_skill_markdown",
    "write_reconstructed_skill",
    "parse_skill_node_ids",
    "token_count_from_decomposed_frontmatter",
    "parse_frontmatter_fields",
    "frontmatter_field",
};

}  // namespace

bool register_pageindex(ModuleBuilder& b) {
  std::vector<Entry> entries = {
      {"md_to_tree", method_def<kMdToTree>()},
      {"parse_frontmatter_fields", method_def<kParseFrontmatterFields>()},
      {"frontmatter_field", method_def<kFrontmatterField>()},
  };
  for (auto& e : catalog_functions()) entries.push_back(e);
  for (auto& e : retrieval_functions()) entries.push_back(e);
  for (auto& e : repair_functions()) entries.push_back(e);
  for (std::string_view name : kOrder) {
    for (const Entry& e : entries) {
      if (name == e.name && !b.add_function(e.def)) return false;
    }
  }
  PyObject* module = b.module();
  if (PyObject* t = make_reconstruct_options_type(module); t != Py_None) {
    if (!b.add_object("ReconstructOptions", t)) return false;
  } else {
    Py_DECREF(t);
  }
  if (PyObject* t = make_skills_builder_type(module); t != Py_None) {
    if (!b.add_object("SkillsBuilder", t)) return false;
  } else {
    Py_DECREF(t);
  }
  return true;
}

}  // namespace velmora::py
