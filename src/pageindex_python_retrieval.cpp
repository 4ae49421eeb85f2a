// Python faces of retrieval and reconstruction, and ReconstructOptions.
//
// Callers hand in whole index dicts (every document of a catalog plus its
// node files) for a question about one document. Converting all of that per
// call would dominate the cost, so the dict is first checked without copying
// anything: when it is made only of exact dicts, lists, tuples, str, int,
// float, bool and None that py_to_value is sure to accept, only the requested
// document is converted, and node files only when the query reads them.
// Anything else takes the full conversion, which then also produces the
// exact error text.
#include "pageindex_python.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pageindex/reconstruct.hpp"
#include "pageindex/retrieve.hpp"
#include "pageindex/spec_refs.hpp"
#include "pageindex/types.hpp"
#include "python/convert.hpp"
#include "python/faces.hpp"

namespace velmora::py {

namespace pi = velmora::pageindex;

namespace {

// ---- cheap convertibility check ----

bool utf8_ok(PyObject* s) {
  Py_ssize_t n = 0;
  if (PyUnicode_AsUTF8AndSize(s, &n)) return true;
  PyErr_Clear();
  return false;
}

// True only when py_to_value would convert `o` without error and without
// running Python code; false means "not sure" (never "wrong"). Mirrors the
// converter's depth count.
bool plain_json(PyObject* o, std::size_t depth) {
  if (depth > kMaxJsonDepth) return false;
  if (o == Py_None || PyBool_Check(o) || PyFloat_CheckExact(o)) return true;
  if (PyUnicode_CheckExact(o)) return utf8_ok(o);
  if (PyLong_CheckExact(o)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    if (overflow == 0) return true;
    if (overflow < 0) return false;
    const unsigned long long u = PyLong_AsUnsignedLongLong(o);
    if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    return true;
  }
  if (PyDict_CheckExact(o)) {
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &k, &v)) {
      if (!PyUnicode_CheckExact(k) || !utf8_ok(k) || !plain_json(v, depth + 1)) return false;
    }
    return true;
  }
  if (PyList_CheckExact(o)) {
    const Py_ssize_t n = PyList_Size(o);
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!plain_json(PyList_GetItem(o, i), depth + 1)) return false;
    }
    return true;
  }
  if (PyTuple_CheckExact(o)) {
    const Py_ssize_t n = PyTuple_Size(o);
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!plain_json(PyTuple_GetItem(o, i), depth + 1)) return false;
    }
    return true;
  }
  return false;
}

// ---- index_or_docs / documents ----

enum class Form { index_or_docs, documents };

PyObject* item(PyObject* dict, PyObject* key) {
  PyObject* v = PyDict_GetItemWithError(dict, key);  // borrowed
  if (!v && PyErr_Occurred()) propagate();
  return v;
}

PyObject* item(PyObject* dict, const char* key) {
  Ref k(check(PyUnicode_FromString(key)));
  return item(dict, k.get());
}

// The structure is moved out before reading, so the largest part of a
// document is never copied.
std::optional<pi::SkillDocument> read_document(PyObject* value) {
  auto json = py_to_value(value);
  if (!json) raise(PyExc_ValueError, json.error());
  std::optional<Json> structure;
  if (json->is_object()) {
    auto& obj = json->get_ref<Json::object_t&>();
    if (auto it = obj.find("structure"); it != obj.end()) {
      structure = std::move(it->second);
      obj.erase(it);
    }
  }
  auto doc = pi::SkillDocument::from_json(*json);
  if (doc && structure) doc->structure = std::move(*structure);
  return doc;
}

// A plain document map must hold documents only; the first bad doc_id in
// byte order is reported, as a walk over the converted (sorted) map would.
void check_documents(PyObject* dict) {
  Ref id_key(check(PyUnicode_FromString("id")));
  std::optional<std::string_view> bad;
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &k, &v)) {
    PyObject* id = PyDict_Check(v) ? item(v, id_key.get()) : nullptr;
    if (id && PyUnicode_Check(id)) continue;
    const std::string_view key = utf8_of(k);
    if (!bad || key < *bad) bad = key;
  }
  if (bad) raise(PyExc_ValueError, "invalid document " + std::string(*bad));
}

// One document of index_or_docs / documents, and its node files read from
// the caller's "files" dict on first use.
class LoadedDocument {
 public:
  LoadedDocument(PyObject* obj, std::string_view doc_id, Form form) {
    PyObject* src = obj;
    if (!plain_json(obj, 0)) {
      auto json = py_to_value(obj);
      if (!json) raise(PyExc_ValueError, json.error());
      holder_ = Ref(check(value_to_py(*json)));
      src = holder_.get();
    }
    if (!PyDict_Check(src)) raise(PyExc_ValueError, "documents must be an object");
    Ref key(check(PyUnicode_FromStringAndSize(doc_id.data(), static_cast<Py_ssize_t>(doc_id.size()))));
    PyObject* docs = form == Form::index_or_docs ? item(src, "documents") : nullptr;
    PyObject* files = form == Form::index_or_docs ? item(src, "files") : nullptr;
    if (docs || files) {
      if (docs && PyDict_Check(docs)) {
        if (PyObject* value = item(docs, key.get())) document_ = read_document(value);
      }
      if (files && PyDict_Check(files)) files_ = Ref::borrow(files);
    } else {
      check_documents(src);
      if (PyObject* value = item(src, key.get())) document_ = read_document(value);
    }
  }

  // Runs a query on the document and its node files. A node-file lookup that
  // failed inside the core left its exception pending; it is raised here,
  // before the query's result is looked at.
  template <class Query>
  auto answer(Query&& query) const {
    auto result = query(source());
    if (lookup_failed_) propagate();
    return result;
  }

  pi::DocumentMap take_documents(std::string_view doc_id) {
    pi::DocumentMap out;
    if (document_) out.emplace(std::string(doc_id), std::move(*document_));
    return out;
  }

 private:
  pi::DocumentSource source() const {
    return {document_ ? &*document_ : nullptr, [this](std::uint32_t id) { return node_file(id); }};
  }

  // Called from core code, so it never throws: a failure is remembered and
  // raised by answer() once the core has returned.
  const std::string* node_file(std::uint32_t id) const noexcept {
    if (!files_ || lookup_failed_) return nullptr;
    try {
      auto [it, fresh] = cache_.try_emplace(id);
      if (fresh) {
        const std::string key = pi::node_file_key(id);
        PyObject* text = PyDict_GetItemString(files_.get(), key.c_str());  // borrowed, never raises
        if (text && PyUnicode_Check(text)) it->second = std::string(utf8_of(text));
      }
      return it->second ? &*it->second : nullptr;
    } catch (const PythonError&) {
    } catch (...) {
      PyErr_NoMemory();
    }
    lookup_failed_ = true;
    return nullptr;
  }

  Ref holder_;  // the converted copy, when the caller's value needed one
  Ref files_;
  std::optional<pi::SkillDocument> document_;
  mutable std::unordered_map<std::uint32_t, std::optional<std::string>> cache_;
  mutable bool lookup_failed_ = false;
};

pi::OwnedSpecRefs spec_args(Args& a, std::size_t line_slot, std::size_t node_slot) {
  pi::OwnedSpecRefs refs;
  if (auto v = a.opt_str_list(line_slot)) refs.line_num_specs = std::move(*v);
  if (auto v = a.opt_str_list(node_slot)) refs.node_id_specs = std::move(*v);
  return refs;
}

// ---- ReconstructOptions ----

struct OptionsObject {
  PyObject_HEAD
  bool keep_all_headers;
};

bool bool_value(PyObject* value) {
  if (PyBool_Check(value)) return value == Py_True;
  if (is_numpy_bool(value)) {
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) propagate();
    return truth != 0;
  }
  raise_type_mismatch(value, "bool");
}

PyObject* options_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature& sig = constructor_signature("ReconstructOptions");
    Args a(sig);
    if (!a.match(args, kwargs)) return nullptr;
    const bool keep = a.boolean(0);
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = check(alloc(type, 0));
    reinterpret_cast<OptionsObject*>(self)->keep_all_headers = keep;
    return self;
  });
}

void options_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

PyObject* options_get_keep(PyObject* self, void*) {
  return guarded([&]() -> PyObject* { return PyBool_FromLong(reinterpret_cast<OptionsObject*>(self)->keep_all_headers); });
}

int options_set_keep(PyObject* self, PyObject* value, void*) {
  PyObject* done = guarded([&]() -> PyObject* {
    if (!value) raise(PyExc_TypeError, "can't delete attribute");
    try {
      reinterpret_cast<OptionsObject*>(self)->keep_all_headers = bool_value(value);
    } catch (const PythonError&) {
      add_note("keep_all_headers");
      throw;
    }
    return Py_None;
  });
  return done ? 0 : -1;
}

// Instances are recognised by their constructor, which stays right even if
// the module (and with it the type) is created more than once.
bool is_options(PyObject* obj) {
  return PyType_GetSlot(Py_TYPE(obj), Py_tp_new) == reinterpret_cast<void*>(&options_new);
}

pi::ReconstructOptions options_arg(PyObject* obj) {
  pi::ReconstructOptions out;
  if (!obj || obj == Py_None) return out;
  if (is_options(obj)) {
    out.keep_all_headers = reinterpret_cast<OptionsObject*>(obj)->keep_all_headers;
    return out;
  }
  auto json = py_to_value(obj);
  if (!json) raise(PyExc_ValueError, json.error());
  if (!json->is_object()) return out;
  const auto& m = json->get_ref<const Json::object_t&>();
  auto it = m.find("keep_all_headers");
  if (it == m.end()) it = m.find("keepAllHeaders");
  out.keep_all_headers = it != m.end() && it->second.is_boolean() && it->second.get<bool>();
  return out;
}

// ---- functions ----

PyObject* to_py(const Json& value) { return check(value_to_py(value)); }

PyObject* u32_list_to_py(const std::vector<std::uint32_t>& ids) {
  Ref list(check(PyList_New(static_cast<Py_ssize_t>(ids.size()))));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), check(PyLong_FromUnsignedLong(ids[i])));
  }
  return list.release();
}

// The shape of the queries on index_or_docs: the arguments are taken, the
// document is loaded, then the query runs (converting its own remaining
// arguments, such as options, first) and its result is converted.
template <class Query, class Convert>
PyObject* query_document(PyObject* source, std::string_view doc_id, Query&& query, Convert&& convert) {
  const LoadedDocument loaded(source, doc_id, Form::index_or_docs);
  return convert(loaded.answer(std::forward<Query>(query)));
}

PyObject* reconstruct_result_to_py(const pi::ReconstructResult& result) {
  Ref dict(check(PyDict_New()));
  Ref markdown(check(str_to_py(result.markdown)));
  Ref matched(u32_list_to_py(result.matched_node_ids));
  Ref kept(u32_list_to_py(result.node_ids));
  Ref rel(check(str_to_py(result.output_rel_path)));
  if (PyDict_SetItemString(dict.get(), "markdown", markdown.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "matched_node_ids", matched.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "node_ids", kept.get()) < 0 ||
      PyDict_SetItemString(dict.get(), "output_rel_path", rel.get()) < 0)
    propagate();
  return dict.release();
}

}  // namespace

namespace faces {

PyObject* get_skill_document(PyObject*, Args& a) {
  PyObject* documents = a.get(0);
  const std::string_view doc_id = a.str(1);
  LoadedDocument loaded(documents, doc_id, Form::documents);
  return to_py(pi::get_document(loaded.take_documents(doc_id), doc_id));
}

PyObject* get_skill_structure(PyObject*, Args& a) {
  PyObject* documents = a.get(0);
  const std::string_view doc_id = a.str(1);
  LoadedDocument loaded(documents, doc_id, Form::documents);
  return to_py(pi::get_document_structure(loaded.take_documents(doc_id), doc_id));
}

PyObject* get_skill_line_content_from_spec(PyObject*, Args& a) {
  PyObject* source = a.get(0);
  const std::string_view doc_id = a.str(1);
  const std::string_view spec = a.str(2);
  return query_document(
      source, doc_id,
      [&](const pi::DocumentSource& src) { return pi::get_line_content(src, doc_id, std::span(&spec, 1), {}); }, to_py);
}

PyObject* get_skill_line_content(PyObject*, Args& a) {
  PyObject* source = a.get(0);
  const std::string_view doc_id = a.str(1);
  const pi::OwnedSpecRefs refs = spec_args(a, 2, 3);
  return query_document(
      source, doc_id,
      [&](const pi::DocumentSource& src) {
        return pi::get_line_content(src, doc_id, refs.line_refs(), refs.node_refs());
      },
      to_py);
}

PyObject* get_skill_content_retrieve_result(PyObject*, Args& a) {
  PyObject* source = a.get(0);
  const std::string_view doc_id = a.str(1);
  const pi::OwnedSpecRefs refs = spec_args(a, 2, 3);
  return query_document(
      source, doc_id,
      [&](const pi::DocumentSource& src) {
        const pi::ReconstructOptions options = options_arg(a.get(4));
        return pi::get_content_retrieve_result(src, doc_id, refs.line_refs(), refs.node_refs(), options);
      },
      to_py);
}

PyObject* reconstruct_skill_markdown(PyObject*, Args& a) {
  PyObject* source = a.get(0);
  const std::string_view doc_id = a.str(1);
  const pi::OwnedSpecRefs refs = spec_args(a, 2, 3);
  return query_document(
      source, doc_id,
      [&](const pi::DocumentSource& src) {
        const pi::ReconstructOptions options = options_arg(a.get(4));
        return pi::reconstruct_skill_markdown(src, doc_id, refs.line_refs(), refs.node_refs(), options);
      },
      [](const Result<pi::ReconstructResult>& result) {
        if (!result) raise(PyExc_ValueError, result.error());
        return reconstruct_result_to_py(*result);
      });
}

PyObject* write_reconstructed_skill(PyObject*, Args& a) {
  const std::string_view catalog_dir = a.str(0);
  PyObject* source = a.get(1);
  const std::string_view doc_id = a.str(2);
  const pi::OwnedSpecRefs refs = spec_args(a, 3, 4);
  return query_document(
      source, doc_id,
      [&](const pi::DocumentSource& src) {
        const pi::ReconstructOptions options = options_arg(a.get(5));
        return pi::write_reconstructed_skill(catalog_dir, src, doc_id, refs.line_refs(), refs.node_refs(), options);
      },
      [](const auto& path) {
        if (!path) raise(PyExc_ValueError, path.error());
        return check(str_to_py(*path));
      });
}

PyObject* parse_skill_node_ids(PyObject*, Args& a) {
  auto ids = pi::parse_node_ids(a.str(0));
  if (!ids) raise(PyExc_ValueError, ids.error());
  return u32_list_to_py(*ids);
}

PyObject* token_count_from_decomposed_frontmatter(PyObject*, Args& a) {
  auto count = pi::token_count_from_decomposed_frontmatter(a.str(0));
  if (!count) Py_RETURN_NONE;
  return check(PyLong_FromUnsignedLongLong(*count));
}

}  // namespace faces

namespace {

PyGetSetDef kOptionsGetSet[] = {
    {"keep_all_headers", options_get_keep, options_set_keep, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

namespace faces {

PyObject* make_reconstruct_options_type(PyObject* module, const TypeParts& parts) {
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(&options_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&options_dealloc)},
      {Py_tp_getset, kOptionsGetSet},
      {Py_tp_methods, parts.methods},
      {Py_tp_doc, const_cast<char*>(parts.doc)},
      {0, nullptr},
  };
  PyType_Spec spec = {
      "velmora._native.ReconstructOptions",
      static_cast<int>(sizeof(OptionsObject)),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
      slots,
  };
  return PyType_FromModuleAndSpec(module, &spec, nullptr);
}

}  // namespace faces

}  // namespace velmora::py
