// Module initialisation and the module's table.
//
// kRows lists every function, class and method of the module once, in public
// order: the execution step registers the functions and classes in exactly
// this order (so __all__ follows it), and a class collects the method rows
// that name it. The module keeps no state of its own (m_size 0): caches,
// tokenizer defaults and the disk writer are process-wide, and the class
// objects are created anew for each module object.
#include <array>
#include <stdexcept>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "python/binding.hpp"
#include "python/faces.hpp"

namespace velmora::py {
namespace {

// VELMORA_VERSION comes from pyproject.toml, through the build.
PyObject* get_version(PyObject*, Args&) { return PyUnicode_FromString(VELMORA_VERSION); }

using namespace faces;

// The text before '(' is the public name, so one body can serve several names: build_skills_index
// also backs build_page_index_only. A method row's owner must equal the name of some type row
// anywhere in the table; otherwise parsing records an error and the import fails.
constexpr Row kRows[] = {
    function("get_version()", get_version, ""),
    function("build_skills_index(skill_dirs, config)", build_skills_index, ""),
    function("write_skills_index(index, output_dir)", write_skills_index, ""),
    function("load_skills_index_from_dir(catalog_dir)", load_skills_index_from_dir, ""),
    function("load_skills_index_from_entry(entry_dir, doc_id)", load_skills_index_from_entry, ""),
    function("repair_skill_nodes(entry_dir, doc_id, config)", repair_skill_nodes, ""),
    function("build_page_index_only(skill_dirs, config)", build_skills_index, ""),
    function("build_page_index_for_file(source_path, config)", build_page_index_for_file, ""),
    function("page_index_valid(entry_dir, content_sha256)", page_index_valid, ""),
    function("load_merged_skill_document_json(entry_dir, doc_id)", load_merged_skill_document_json, ""),
    function("finalize_skill_document_json(entry_dir, doc_id, *, pipeline, index_params, source_path, "
             "content_sha256=None, built_at=None)",
             finalize_skill_document_json, ""),
    function("update_skill_document_source_path(entry_dir, doc_id, source_path)", update_skill_document_source_path,
             ""),
    function("skills_index_from_decomposed_dir(dir)", load_skills_index_from_dir, ""),
    function("md_to_tree(markdown_content, source_path, config)", md_to_tree, ""),
    function("get_skill_document(documents, doc_id)", get_skill_document, ""),
    function("get_skill_structure(documents, doc_id)", get_skill_structure, ""),
    function("get_skill_line_content_from_spec(index_or_docs, doc_id, line_num_spec)",
             get_skill_line_content_from_spec, ""),
    function("get_skill_line_content(index_or_docs, doc_id, *, line_num_specs=None, node_id_specs=None)",
             get_skill_line_content, ""),
    function("get_skill_content_retrieve_result(index_or_docs, doc_id, *, line_num_specs=None, node_id_specs=None, "
             "options=None)",
             get_skill_content_retrieve_result, ""),
    function("reconstruct_skill_markdown(index_or_docs, doc_id, *, line_num_specs=None, node_id_specs=None, "
             "options=None)",
             reconstruct_skill_markdown, ""),
    function("write_reconstructed_skill(catalog_dir, index_or_docs, doc_id, *, line_num_specs=None, "
             "node_id_specs=None, options=None)",
             write_reconstructed_skill, ""),
    function("parse_skill_node_ids(spec)", parse_skill_node_ids, ""),
    function("token_count_from_decomposed_frontmatter(content)", token_count_from_decomposed_frontmatter, ""),
    function("parse_frontmatter_fields(content)", parse_frontmatter_fields, ""),
    function("frontmatter_field(content, key)", frontmatter_field, ""),
    type("ReconstructOptions(*, keep_all_headers=False)", make_reconstruct_options_type, ""),
    type("SkillsBuilder(memory_only=True, output_dir=None)", make_skills_builder_type, ""),
    method("SkillsBuilder", "build_from_dirs($self, skill_dirs, config)", builder_build_from_dirs, ""),
    method("SkillsBuilder", "build_from_file($self, source_path, config)", builder_build_from_file, ""),
    method("SkillsBuilder", "write_catalog($self)", builder_write_catalog, ""),
    method("SkillsBuilder", "to_skills_index_json($self)", builder_to_skills_index_json, ""),
    method("SkillsBuilder", "to_skills_dict($self)", builder_to_skills_dict, ""),
    function("count_tokens(text)", count_tokens, ""),
    function("count_tokens_batch(texts)", count_tokens_batch, ""),
    function("count_json_tokens(obj)", count_json_tokens, ""),
    function("configure_tokenizer_defaults(encoding=None, allowed_special=None)", configure_tokenizer_defaults, ""),
    function("ensure_skills_registry(source_paths, catalog_root, pageindex_config, policy)", ensure_skills_registry,
             ""),
    function("configure_memory_cache(config)", configure_memory_cache, ""),
};
// Sizes the entry point array, which holds one call_row instantiation per row.
constexpr std::size_t kRowCount = std::size(kRows);

// Evaluated at compile time, so a signature with more parameters than Args::kMax stops the build
// rather than reaching a call.
consteval bool rows_fit_args() {
  for (const Row& row : kRows) {
    if (parameter_count(row.signature) > Args::kMax) return false;
  }
  return true;
}
static_assert(rows_fit_args(), "a signature has more parameters than Args holds; raise Args::kMax");

// For example, "count_tokens(text)" gives "count_tokens". With no '(' the whole text is kept,
// because find then returns npos and substr(0, npos) takes everything.
std::string name_of(const Row& row) {
  const std::string_view text = row.signature;
  return std::string(text.substr(0, text.find('(')));
}

// The rows parsed once per process, with the method tables of the classes.
struct Table {
  std::vector<Signature> signatures;          // by row
  // Entries of non-function rows stay null, so that index i always matches row i.
  std::vector<PyMethodDef> functions;         // by row; used for function rows
  std::map<std::string, std::vector<PyMethodDef>> methods;  // by class, each ending in an empty entry
  std::string error;                          // why the table cannot be used
};

using FastCall = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// Declared before use so entry_points can take its address for every row; its body calls table(),
// which is defined further down.
template <std::size_t I>
PyObject* call_row(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Expands into one distinct C function per row index. A fast-call function receives only self, the
// arguments and kwnames, so the row index baked into each instantiation is how a call finds its
// row.
template <std::size_t... I>
constexpr std::array<FastCall, kRowCount> entry_points(std::index_sequence<I...>) {
  return {&call_row<I>...};
}

// The name and doc pointers point into sig's strings, so the signatures vector must be complete
// before this runs. A later reallocation could move short strings and leave these pointers
// dangling. The METH_FASTCALL | METH_KEYWORDS flags tell Python to call back with the fast-call
// arguments.
PyMethodDef method_def(const Signature& sig, FastCall call) {
  return {sig.name.c_str(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(call)),
          METH_FASTCALL | METH_KEYWORDS, sig.doc.c_str()};
}

// Works in two passes. The first parses every signature, so every class entry exists before the
// second pass files any method row under its owner. The first failure stops the work and sets
// error, leaving the other members partial; exec_module refuses such a table.
Table parse_table() {
  Table t;
  static constexpr auto calls = entry_points(std::make_index_sequence<kRowCount>{});
  t.signatures.reserve(kRowCount);
  for (const Row& row : kRows) {
    const std::string name = name_of(row);
    // A type row is parsed as its class's __new__, with the class name as owner. Other rows pass
    // their own owner.
    Result<Signature> sig = row.kind == Row::Kind::type ? parse_signature(row.signature, name.c_str(), "__new__", row.doc)
                                                        : parse_signature(row.signature, row.owner, nullptr, row.doc);
    if (!sig) {
      t.error = sig.error();
      return t;
    }
    if (row.kind == Row::Kind::type) t.methods[name];  // a class may have no methods
    t.signatures.push_back(std::move(*sig));
  }
  // Sized to all rows with null entries so indexing stays by row.
  t.functions.resize(kRowCount, PyMethodDef{nullptr, nullptr, 0, nullptr});
  for (std::size_t i = 0; i < kRowCount; ++i) {
    const Row& row = kRows[i];
    if (row.kind == Row::Kind::function) t.functions[i] = method_def(t.signatures[i], calls[i]);
    if (row.kind != Row::Kind::method) continue;
    auto cls = t.methods.find(row.owner);
    if (cls == t.methods.end()) {
      t.error = "method " + std::string(row.signature) + " names no class row " + row.owner;
      return t;
    }
    cls->second.push_back(method_def(t.signatures[i], calls[i]));
  }
  // Python reads a method table up to the entry with a null name, so each class table ends in one.
  for (auto& [name, defs] : t.methods) defs.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  return t;
}

// Built on first use and never destroyed: the function and type objects point
// into it for as long as the process runs.
const Table& table() {
  // A function-local static, so parsing runs once even when module objects are created again. A
  // parse error is kept in error rather than thrown, so every caller sees the same result.
  static const Table* t = new Table(parse_table());
  return *t;
}

// Each call builds a fresh Args from the row's parsed signature. The body runs only when the
// fast-call arguments match that signature; otherwise nullptr is returned at once.
template <std::size_t I>
PyObject* call_row(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Args a(table().signatures[I]);
    if (!a.match(args, nargs, kwnames)) return nullptr;
    return kRows[I].body(self, a);
  });
}

// Registers in row order, which makes the public order. Method rows are skipped here because their
// definitions already sit in their class's table. The first failed add stops registration and
// makes the exec step fail.
bool register_rows(ModuleBuilder& builder) {
  const Table& t = table();
  for (std::size_t i = 0; i < kRowCount; ++i) {
    const Row& row = kRows[i];
    if (row.kind == Row::Kind::function) {
      if (!builder.add_function(const_cast<PyMethodDef*>(&t.functions[i]))) return false;
    } else if (row.kind == Row::Kind::type) {
      const std::string name = name_of(row);
      // at() finds the class because parse_table gave every type row an entry, and exec_module has
      // already refused a table with an error.
      const TypeParts parts{t.signatures[i].doc.c_str(), const_cast<PyMethodDef*>(t.methods.at(name).data())};
      if (!builder.add_object(name.c_str(), row.make(builder.module(), parts))) return false;
    }
  }
  return true;
}

// Runs for each module object the import system creates from kModule. A non-module argument is
// reported as a type mismatch.
int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    return guarded([&]() -> PyObject* { raise_type_mismatch(module, "module"); }) ? 0 : -1;
  }
  // The table is parsed once per process, so a parse error makes this and every later exec fail
  // with the same SystemError.
  if (!table().error.empty()) {
    set_error(PyExc_SystemError, table().error);
    return -1;
  }
  ModuleBuilder builder(module);
  return register_rows(builder) ? 0 : -1;
}

// Multi-phase initialisation with only an exec step; the list ends in a zero slot.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

// The name "_native" matches the PyInit__native entry point. m_size 0 keeps no per-module state,
// and the method list is null because exec_module adds the functions.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_native", nullptr, 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace

// Looks up a class's constructor signature by scanning for the type row with that name. It throws
// logic_error when no type row has that name.
const Signature& constructor_signature(std::string_view class_name) {
  for (std::size_t i = 0; i < kRowCount; ++i) {
    if (kRows[i].kind == Row::Kind::type && name_of(kRows[i]) == class_name) return table().signatures[i];
  }
  throw std::logic_error("no class row " + std::string(class_name));
}

}  // namespace velmora::py

// PyModuleDef_Init returns the definition itself. The import system then creates the module and
// runs the exec slot.
PyMODINIT_FUNC PyInit__native(void) { return PyModuleDef_Init(&velmora::py::kModule); }
