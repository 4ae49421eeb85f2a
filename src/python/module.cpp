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

constexpr Row kRows[] = {
    function("get_version()", get_version, R"(Return the version of the velmora package, e.g. "1.0.7".)"),
    function("build_skills_index(skill_dirs, config)", build_skills_index, R"(Index every Markdown file below the given directories, in memory.

Args:
  skill_dirs: directories to walk ("~/" is expanded); a list of str, not a str.
  config: None for the defaults, or a dict such as {"if_add_node_text": True}
    (keep each node's text) or {"if_add_node_id": False}.

Returns:
  The index dict {"documents": {doc_id: document}, "files": {path: text}}; files
  holds each document's nodes/page_index.json and nodes/n<id>.md texts (when
  several documents share a path, the last one indexed wins).

Raises:
  TypeError: an argument of the wrong type.
  ValueError: a directory or file that cannot be read, or a config that is
    not JSON-like.)"),
    function("write_skills_index(index, output_dir)", write_skills_index, R"(Write the files of an index dict below a directory.

Args:
  index: an index dict; only its "files" (relative path -> text) are written.
  output_dir: the directory, created when missing.

Returns:
  None. Every file is replaced atomically; other files there are left alone.

Raises:
  TypeError: output_dir is not a str.
  ValueError: the index is not JSON-like, or a file cannot be written.)"),
    function("load_skills_index_from_dir(catalog_dir)", load_skills_index_from_dir, R"(Load the index of a catalog directory (or catalog entry) whose doc_id is unknown.

Args:
  catalog_dir: a directory holding nodes/page_index.json and node files.

Returns:
  The index dict, with the document under the id its page index names.

Raises:
  TypeError: catalog_dir is not a str.
  ValueError: no readable page index with a string "id", or an unreadable file.)"),
    function("load_skills_index_from_entry(entry_dir, doc_id)", load_skills_index_from_entry, R"(Load the index of one catalog entry, through the in-memory cache.

Args:
  entry_dir: the entry directory (a registry result's "entry_dir").
  doc_id: the id to file the document under.

Returns:
  The index dict {"documents": {doc_id: ...}, "files": {...}}: what the
  retrieval functions take. A cached copy is served until it leaves the cache.

Raises:
  TypeError: an argument is not a str.
  ValueError: the entry's page index or a node file cannot be read.

Example:
  >>> e = ensure_skills_registry(["skills/pdf/SKILL.md"], "~/.cache/skills-catalog", None, None)[0]
  >>> index = load_skills_index_from_entry(e["entry_dir"], e["doc_id"])
  >>> get_skill_line_content(index, e["doc_id"], node_id_specs=["2"]))"),
    function("repair_skill_nodes(entry_dir, doc_id, config)", repair_skill_nodes, R"(Restore the node files a catalog entry has lost.

Only missing nodes/n<id>.md files are written, from the cached index, the
node texts in the page index, or the node's title; nothing present is changed.

Args:
  entry_dir: the entry directory.
  doc_id: the document's id (the registry result's "doc_id").
  config: accepted for symmetry with the builders; None is fine.

Returns:
  None.

Raises:
  TypeError: an argument of the wrong type.
  ValueError: the entry cannot be loaded, the doc_id is not in it, or a file
    cannot be written.

Example:
  >>> repair_skill_nodes(e["entry_dir"], e["doc_id"], None)
  >>> page_index_valid(e["entry_dir"], e["content_sha256"])
  True)"),
    function("build_page_index_only(skill_dirs, config)", build_skills_index, R"(Index every Markdown file below the given directories; the same as build_skills_index.

Args:
  skill_dirs: directories to walk; a list of str.
  config: None, or a page-index config dict.

Returns:
  The index dict {"documents": ..., "files": ...}.

Raises:
  TypeError: an argument of the wrong type.
  ValueError: a directory or file that cannot be read, or a bad config.)"),
    function("build_page_index_for_file(source_path, config)", build_page_index_for_file, R"(Index one Markdown file, in memory.

Args:
  source_path: the file; its stem (lower-cased) becomes the doc_id.
  config: None, or a page-index config dict.

Returns:
  The index dict of that one document, node files included.

Raises:
  TypeError: an argument of the wrong type.
  ValueError: the file cannot be read or is not UTF-8, or a bad config.)"),
    function("page_index_valid(entry_dir, content_sha256)", page_index_valid, R"(Tell whether a catalog entry is complete and belongs to the given content.

Args:
  entry_dir: the entry directory.
  content_sha256: the content's SHA-256 in hex, which must name the directory;
    "" skips that test.

Returns:
  True when the page index reads and every node file it names exists; never
  raises for a broken entry.

Raises:
  TypeError: an argument is not a str.)"),
    function("load_merged_skill_document_json(entry_dir, doc_id)", load_merged_skill_document_json, R"(Read the page index of a catalog entry.

Args:
  entry_dir: the entry directory.
  doc_id: must be a str; the entry alone decides what is read.

Returns:
  The page index (the document without node texts) as read from disk.

Raises:
  TypeError: an argument is not a str.
  ValueError: nodes/page_index.json is missing or not JSON.)"),
    function("finalize_skill_document_json(entry_dir, doc_id, *, pipeline, index_params, source_path, "
             "content_sha256=None, built_at=None)",
             finalize_skill_document_json, R"(Write an entry's metadata.json, then read its page index back.

Args:
  entry_dir: the entry directory.
  doc_id: must be a str; not used.
  pipeline: a label stored in the metadata ("" for none).
  index_params: any JSON-like value stored in the metadata (None for none).
  source_path: the source file's path, stored with the home directory as "~/".
  content_sha256, built_at: str or None; checked, not stored.

Returns:
  The entry's page index.

Raises:
  TypeError: an argument of the wrong type.
  ValueError: index_params is not JSON-like, the metadata cannot be written, or
    the page index cannot be read (the metadata is then already written).)"),
    function("update_skill_document_source_path(entry_dir, doc_id, source_path)", update_skill_document_source_path,
             R"(Record a new source path in an entry's page index and metadata.

Args:
  entry_dir: the entry directory.
  doc_id: must be a str; not used.
  source_path: the new path, stored with the home directory as "~/".

Returns:
  The updated page index, as read back from disk.

Raises:
  TypeError: an argument is not a str.
  ValueError: no home directory, or the page index is unreadable, not an
    object, or cannot be written.)"),
    function("skills_index_from_decomposed_dir(dir)", load_skills_index_from_dir, R"(Load the index of a catalog directory; the same as load_skills_index_from_dir.

Args:
  dir: a directory holding nodes/page_index.json and node files.

Returns:
  The index dict.

Raises:
  TypeError: dir is not a str.
  ValueError: no readable page index with a string "id", or an unreadable file.)"),
    function("md_to_tree(markdown_content, source_path, config)", md_to_tree, R"(Build the page-index tree of one Markdown text.

Args:
  markdown_content: the text (may open with a YAML frontmatter block).
  source_path: a path whose file stem names the document; not read.
  config: None, or a dict such as {"if_add_node_text": True}.

Returns:
  {"doc_name": str, "line_count": int, "structure": [node, ...]}: nodes are
  dicts with "line_num", "node_id", "title" or "kind" ("frontmatter",
  "preamble"), optional "text" and child "nodes"; ids run 0 (frontmatter),
  1 (preamble), then 2, 3, ... for headings in document order.

Raises:
  TypeError: an argument of the wrong type.
  ValueError: config is not JSON-like.)"),
    function("get_skill_document(documents, doc_id)", get_skill_document, R"(Summarise one document of a document map.

Args:
  documents: a dict from doc_id to document (an index dict's "documents").
  doc_id: the document to describe.

Returns:
  {"doc_id", "doc_name", "frontmatter_fields", "line_count", "status", "type"},
  or {"error": "Document <doc_id> not found"}.

Raises:
  TypeError: doc_id is not a str.
  ValueError: documents is not a dict of valid documents.

Example:
  >>> get_skill_document(index["documents"], "pdf")["line_count"]
  42)"),
    function("get_skill_structure(documents, doc_id)", get_skill_structure, R"(Return a document's heading tree without the node texts.

Args:
  documents: a dict from doc_id to document.
  doc_id: the document.

Returns:
  The list of structure nodes, or {"error": "Document <doc_id> not found"}.

Raises:
  TypeError: doc_id is not a str.
  ValueError: documents is not a dict of valid documents.

Example:
  >>> [n["node_id"] for n in get_skill_structure(index["documents"], "pdf")]
  [0, 2])"),
    function("get_skill_line_content_from_spec(index_or_docs, doc_id, line_num_spec)",
             get_skill_line_content_from_spec, R"(Return the sections starting on the given lines; get_skill_line_content with one line spec.

Args:
  index_or_docs: an index dict, or a dict from doc_id to document.
  doc_id: the document.
  line_num_spec: a spec such as "12", "5-7" or "3,8".

Returns:
  A list of {"content", "line_num", "node_id", "token_count"} sorted by line,
  or {"error": ...} for an unknown document or a bad spec.

Raises:
  TypeError: an argument of the wrong type.
  ValueError: index_or_docs is not a valid index or document map.

Example:
  >>> get_skill_line_content_from_spec(index, "pdf", "12")[0]["content"]
  '## Merging\n...')"),
    function("get_skill_line_content(index_or_docs, doc_id, *, line_num_specs=None, node_id_specs=None)",
             get_skill_line_content, R"(Return the sections selected by node ids or by the lines they start on.

Args:
  index_or_docs: an index dict, or a dict from doc_id to document.
  doc_id: the document.
  line_num_specs: specs such as ["12"]: the nodes starting on those lines.
  node_id_specs: specs such as ["5-7", "3,8"]: the nodes with those ids.

Returns:
  A list of {"content", "line_num", "node_id"} dicts (plus "token_count" when
  the node file records one), sorted by line; or {"error": ...} for an unknown
  document, a bad spec, or no spec at all.

Raises:
  TypeError: an argument of the wrong type (a str instead of a list of specs).
  ValueError: index_or_docs is not a valid index or document map.

Example:
  >>> for s in get_skill_line_content(index, "pdf", node_id_specs=["3-4"]):
  ...     print(s["node_id"], s["token_count"], s["content"].splitlines()[0]))"),
    function("get_skill_content_retrieve_result(index_or_docs, doc_id, *, line_num_specs=None, node_id_specs=None, "
             "options=None)",
             get_skill_content_retrieve_result, R"(Answer a content query in one dict: the pruned Markdown and the kept sections.

Args:
  index_or_docs: an index dict, or a dict from doc_id to document.
  doc_id: the document.
  line_num_specs, node_id_specs: lists of specs, as for get_skill_line_content.
  options: a ReconstructOptions, a dict {"keep_all_headers": bool}, or None.

Returns:
  {"doc_id", "matched_node_ids", "node_ids", "nodes": [{"content", "line_num",
  "node_id"}], "restored_markdown", "restored_path"}, or {"error": ...}.

Raises:
  TypeError: an argument of the wrong type.
  ValueError: index_or_docs or options is not valid.

Example:
  >>> r = get_skill_content_retrieve_result(index, "pdf", node_id_specs=["4"])
  >>> r["node_ids"], r["restored_path"]
  ([2, 4], 'skills/retrieve/pdf/SKILL.md'))"),
    function("reconstruct_skill_markdown(index_or_docs, doc_id, *, line_num_specs=None, node_id_specs=None, "
             "options=None)",
             reconstruct_skill_markdown, R"(Rebuild a smaller Markdown document from the selected sections and their ancestors.

Args:
  index_or_docs: an index dict, or a dict from doc_id to document.
  doc_id: the document.
  line_num_specs, node_id_specs: lists of specs, as for get_skill_line_content.
  options: ReconstructOptions(keep_all_headers=True) also keeps every other
    heading line; a dict {"keep_all_headers": bool} or None work too.

Returns:
  {"markdown": str, "matched_node_ids": [int], "node_ids": [int],
  "output_rel_path": str}: the frontmatter and preamble, then the kept sections
  in document order.

Raises:
  TypeError: an argument of the wrong type.
  ValueError: unknown document, bad spec, no spec, or invalid index_or_docs.

Example:
  >>> reconstruct_skill_markdown(index, "pdf", line_num_specs=["12"])["markdown"])"),
    function("write_reconstructed_skill(catalog_dir, index_or_docs, doc_id, *, line_num_specs=None, "
             "node_id_specs=None, options=None)",
             write_reconstructed_skill, R"(Reconstruct the selected sections (as reconstruct_skill_markdown) and write them to a file.

Args:
  catalog_dir: the file goes to <catalog_dir>/skills/retrieve/<dir>/<file name>.
  index_or_docs, doc_id, line_num_specs, node_id_specs, options: as for
    reconstruct_skill_markdown.

Returns:
  The path of the written file.

Raises:
  TypeError: an argument of the wrong type.
  ValueError: as reconstruct_skill_markdown, or the file cannot be written.

Example:
  >>> write_reconstructed_skill("out", index, "pdf", node_id_specs=["4"])
  'out/skills/retrieve/pdf/SKILL.md')"),
    function("parse_skill_node_ids(spec)", parse_skill_node_ids, R"(Parse a node-id spec into a sorted list of ids.

Args:
  spec: comma-separated ids and ranges, e.g. "3,1-2".

Returns:
  The ids, ascending, without duplicates; "" gives [].

Raises:
  TypeError: spec is not a str.
  ValueError: the spec is malformed (the message says where).

Example:
  >>> parse_skill_node_ids("3,1-2,3")
  [1, 2, 3])"),
    function("token_count_from_decomposed_frontmatter(content)", token_count_from_decomposed_frontmatter,
             R"(Read the token count a node file records in its header.

Args:
  content: the text of a node file (nodes/n<id>.md).

Returns:
  The token_count value, or None when the text has no such header line.

Raises:
  TypeError: content is not a str.

Example:
  >>> token_count_from_decomposed_frontmatter(index["files"]["nodes/n2.md"])
  57)"),
    function("parse_frontmatter_fields(content)", parse_frontmatter_fields, R"(Parse the YAML frontmatter at the top of a Markdown text.

Args:
  content: the Markdown text.

Returns:
  A list of one-key dicts in the order of the YAML mapping, e.g.
  [{"name": "pdf"}, {"tags": ["a"]}]; None when there is no readable frontmatter.

Raises:
  TypeError: content is not a str.)"),
    function("frontmatter_field(content, key)", frontmatter_field, R"(Return one field of a Markdown text's YAML frontmatter.

Args:
  content: the Markdown text.
  key: the field name (case-sensitive).

Returns:
  The field's value (str, int, list, dict, ...), or None when there is no
  readable frontmatter, no such field, or its value is null.

Raises:
  TypeError: an argument is not a str.)"),
    type("ReconstructOptions(*, keep_all_headers=False)", make_reconstruct_options_type, R"(Options of reconstruct_skill_markdown and get_skill_content_retrieve_result.

Args:
  keep_all_headers: also keep the first line (the heading) of every section
    that was not selected, so the document's outline stays visible.

Raises:
  TypeError: keep_all_headers is not a bool (NumPy booleans are accepted).)"),
    type("SkillsBuilder(memory_only=True, output_dir=None)", make_skills_builder_type, R"(Build an index in memory and, optionally, write it as a catalog directory.

Args:
  memory_only: when True, write_catalog writes nothing.
  output_dir: where write_catalog writes; None means ".catalog".

Raises:
  TypeError: memory_only is not a bool, or output_dir not a str or None.
  RuntimeError: a method is called while another call on the same builder
    is still running ("Already borrowed").)"),
    method("SkillsBuilder", "build_from_dirs($self, skill_dirs, config)", builder_build_from_dirs,
           R"(Index every Markdown file below the directories and hold the result.

Args:
  skill_dirs: directories to walk; a list of str.
  config: None, or a page-index config dict.

Returns:
  The index dict of the new index (the old one is replaced).

Raises:
  TypeError: an argument of the wrong type.
  ValueError: a file cannot be read; the held index is then unchanged.)"),
    method("SkillsBuilder", "build_from_file($self, source_path, config)", builder_build_from_file,
           R"(Index one Markdown file and hold the result.

Args:
  source_path: the file.
  config: None, or a page-index config dict.

Returns:
  The index dict of the new index.

Raises:
  TypeError: an argument of the wrong type.
  ValueError: the file cannot be read; the held index is then unchanged.)"),
    method("SkillsBuilder", "write_catalog($self)", builder_write_catalog, R"(Write the held index to the output directory (unless memory_only).

Returns:
  The index dict of the held index.

Raises:
  ValueError: nothing built yet, or a file cannot be written.)"),
    method("SkillsBuilder", "to_skills_index_json($self)", builder_to_skills_index_json,
           R"(Return the held documents as {"documents": {doc_id: document}}.

Raises:
  ValueError: nothing built yet ("index not built").)"),
    method("SkillsBuilder", "to_skills_dict($self)", builder_to_skills_dict, R"(Return the held documents as {doc_id: document}.

Raises:
  ValueError: nothing built yet ("index not built").)"),
    function("count_tokens(text)", count_tokens, R"(Count the tokens of a text with the configured encoding (cl100k_base by default).

Other Python threads run while it counts.

Args:
  text: the text.

Returns:
  The number of tokens (special-token text counts as one token unless
  configure_tokenizer_defaults(allowed_special="none") was called).

Raises:
  TypeError: text is not a str.
  ValueError: the configured encoding is not supported.)"),
    function("count_tokens_batch(texts)", count_tokens_batch, R"(Count the tokens of several texts, in parallel.

Other Python threads run while it counts.

Args:
  texts: a list (any sequence) of str; a str itself is refused.

Returns:
  One count per text, in order.

Raises:
  TypeError: texts is a str or holds a non-str.
  ValueError: the configured encoding is not supported.)"),
    function("count_json_tokens(obj)", count_json_tokens, R"(Count the tokens of a value's compact JSON text (keys sorted).

Args:
  obj: any JSON-like value: dicts, lists, tuples, str, int, float, bool, None,
    dataclasses.

Returns:
  The number of tokens.

Raises:
  ValueError: obj is not JSON-like, or the encoding is not supported.)"),
    function("configure_tokenizer_defaults(encoding=None, allowed_special=None)", configure_tokenizer_defaults,
             R"(Choose the encoding and the handling of special tokens for every later count.

Args:
  encoding: "cl100k_base", "o200k_base", "p50k_base", "r50k_base" or "gpt2";
    None keeps the current one. An unknown name is accepted here and fails
    the next count if no tokenizer was built before.
  allowed_special: "none" (any case) encodes special-token text like other
    text; any other str counts each special token as one token; None keeps
    the current setting.

Returns:
  None.

Raises:
  TypeError: an argument is neither a str nor None.)"),
    function("ensure_skills_registry(source_paths, catalog_root, pageindex_config, policy)", ensure_skills_registry,
             R"(Make sure every source has a catalog entry, building the missing ones, and return them.

Each source is named by the SHA-256 of its content under <catalog_root>/entries;
valid entries are reused ("hit"), missing ones are built under a cross-process
lock and written ("miss"); where the catalog cannot be written, or under the
"memory" policy, sources are indexed in memory ("memory_fallback").

Args:
  source_paths: a list of paths, or of {"path": ..., "content": ...,
    "content_sha256": ...} dicts; missing files are skipped.
  catalog_root: the catalog directory ("~/" is expanded).
  pageindex_config: None, or a page-index config dict.
  policy: None (default), "disk" or "memory" (also "force_disk", "force_memory").

Returns:
  One dict per usable source, in order: "entry_dir", "doc_id",
  "content_sha256", "disk_backed", "cache_status", "source_path", "nodes_dir",
  "document" (the page index), "lazy_pending".

Raises:
  TypeError: an argument of the wrong type.
  ValueError: source_paths or pageindex_config is not JSON-like.
  RuntimeError: a source cannot be read or built, a lock is not obtained
    within 5 s, an entry cannot be written, or a source dict has no "path".

Example:
  >>> entries = ensure_skills_registry(["skills/pdf/SKILL.md"], "~/.cache/skills-catalog", None, None)
  >>> entries[0]["cache_status"]
  'miss')"),
    function("configure_memory_cache(config)", configure_memory_cache, R"(Set the in-memory cache settings; unset keys come from the environment.

Args:
  config: a dict such as {"lru_skills_index": 64, "lru_merged_documents": 128,
    "lazy_registry": False, "async_disk": True}, or None to reset to the
    environment's values (QNT_CACHE_* variables). Capacities are fixed when
    the caches are first used.

Returns:
  None.

Raises:
  ValueError: config is not JSON-like.)"),
};

// The module's own docstring.
constexpr const char* kModuleDoc = R"(Page indexes, catalogs, retrieval and token counts for skill Markdown files.

A skill file (Markdown, optionally opening with YAML frontmatter) becomes a page
index: a tree of heading nodes with ids, line numbers and texts. The registry
(ensure_skills_registry) keeps one catalog entry per content on disk; the
retrieval functions (get_skill_line_content, reconstruct_skill_markdown, ...)
select sections by node-id or line-number specs; count_tokens and its siblings
count tokens with the published byte-pair encodings.

The velmora command line (python -m velmora) offers the same to people.)";
constexpr std::size_t kRowCount = std::size(kRows);

consteval bool rows_fit_args() {
  for (const Row& row : kRows) {
    if (parameter_count(row.signature) > Args::kMax) return false;
  }
  return true;
}
static_assert(rows_fit_args(), "a signature has more parameters than Args holds; raise Args::kMax");

std::string name_of(const Row& row) {
  const std::string_view text = row.signature;
  return std::string(text.substr(0, text.find('(')));
}

// The rows parsed once per process, with the method tables of the classes.
struct Table {
  std::vector<Signature> signatures;          // by row
  std::vector<PyMethodDef> functions;         // by row; used for function rows
  std::map<std::string, std::vector<PyMethodDef>> methods;  // by class, each ending in an empty entry
  std::string error;                          // why the table cannot be used
};

using FastCall = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

template <std::size_t I>
PyObject* call_row(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

template <std::size_t... I>
constexpr std::array<FastCall, kRowCount> entry_points(std::index_sequence<I...>) {
  return {&call_row<I>...};
}

PyMethodDef method_def(const Signature& sig, FastCall call) {
  return {sig.name.c_str(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(call)),
          METH_FASTCALL | METH_KEYWORDS, sig.doc.c_str()};
}

Table parse_table() {
  Table t;
  static constexpr auto calls = entry_points(std::make_index_sequence<kRowCount>{});
  t.signatures.reserve(kRowCount);
  for (const Row& row : kRows) {
    const std::string name = name_of(row);
    Result<Signature> sig = row.kind == Row::Kind::type ? parse_signature(row.signature, name.c_str(), "__new__", row.doc)
                                                        : parse_signature(row.signature, row.owner, nullptr, row.doc);
    if (!sig) {
      t.error = sig.error();
      return t;
    }
    if (row.kind == Row::Kind::type) t.methods[name];  // a class may have no methods
    t.signatures.push_back(std::move(*sig));
  }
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
  for (auto& [name, defs] : t.methods) defs.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  return t;
}

// Built on first use and never destroyed: the function and type objects point
// into it for as long as the process runs.
const Table& table() {
  static const Table* t = new Table(parse_table());
  return *t;
}

template <std::size_t I>
PyObject* call_row(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Args a(table().signatures[I]);
    if (!a.match(args, nargs, kwnames)) return nullptr;
    return kRows[I].body(self, a);
  });
}

bool register_rows(ModuleBuilder& builder) {
  const Table& t = table();
  for (std::size_t i = 0; i < kRowCount; ++i) {
    const Row& row = kRows[i];
    if (row.kind == Row::Kind::function) {
      if (!builder.add_function(const_cast<PyMethodDef*>(&t.functions[i]))) return false;
    } else if (row.kind == Row::Kind::type) {
      const std::string name = name_of(row);
      const TypeParts parts{t.signatures[i].doc.c_str(), const_cast<PyMethodDef*>(t.methods.at(name).data())};
      if (!builder.add_object(name.c_str(), row.make(builder.module(), parts))) return false;
    }
  }
  return true;
}

int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    return guarded([&]() -> PyObject* { raise_type_mismatch(module, "module"); }) ? 0 : -1;
  }
  if (!table().error.empty()) {
    set_error(PyExc_SystemError, table().error);
    return -1;
  }
  ModuleBuilder builder(module);
  return register_rows(builder) ? 0 : -1;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_native", kModuleDoc, 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace

const Signature& constructor_signature(std::string_view class_name) {
  for (std::size_t i = 0; i < kRowCount; ++i) {
    if (kRows[i].kind == Row::Kind::type && name_of(kRows[i]) == class_name) return table().signatures[i];
  }
  throw std::logic_error("no class row " + std::string(class_name));
}

}  // namespace velmora::py

PyMODINIT_FUNC PyInit__native(void) { return PyModuleDef_Init(&velmora::py::kModule); }
