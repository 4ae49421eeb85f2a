// The registry and memory-cache functions.
#include "cache/config.hpp"
#include "cache/skills_registry.hpp"
#include "python/binding.hpp"
#include "python/convert.hpp"
#include "python/faces.hpp"
#include "util/text.hpp"

namespace velmora::py {
namespace {

using cache::Policy;

// The text is trimmed and lower-cased, so " Force_Disk " gives disk. Absent, None or any
// unrecognised text falls back to standard.
Policy policy_from(std::optional<std::string_view> text) {
  if (!text) return Policy::standard;
  const std::string p = text::ascii_lower(text::trim(*text));
  if (p == "disk" || p == "force_disk") return Policy::disk;
  if (p == "memory" || p == "force_memory") return Policy::memory;
  return Policy::standard;
}

Json converted(Args& a, std::size_t i) { return a.json(i); }

// Anything other than an array yields no sources. If any element is an object, the whole list goes
// to the spec parser and its error becomes a RuntimeError. Otherwise each string becomes a spec
// with both optional fields empty, and non-strings are skipped.
std::vector<cache::SkillSourceSpec> sources_from(const Json& value) {
  std::vector<cache::SkillSourceSpec> specs;
  if (!value.is_array()) return specs;
  const auto& items = value.get_ref<const Json::array_t&>();
  const bool has_objects = std::any_of(items.begin(), items.end(), [](const Json& v) { return v.is_object(); });
  if (has_objects) {
    auto parsed = cache::parse_skill_source_specs_json(items);
    if (!parsed) raise(PyExc_RuntimeError, parsed.error());
    return std::move(*parsed);
  }
  for (const Json& item : items) {
    if (item.is_string()) specs.push_back({item.get<std::string>(), std::nullopt, std::nullopt});
  }
  return specs;
}

// Takes ownership of value even when it is null from a failed constructor, in which case the
// pending error is propagated.
void set(PyObject* dict, const char* key, PyObject* value) {
  Ref v(value);
  if (!v || PyDict_SetItemString(dict, key, v.get()) < 0) propagate();
}

PyObject* entry_to_py(const cache::SkillEntryRef& e) {
  Ref dict(check(PyDict_New()));
  PyObject* d = dict.get();
  set(d, "entry_dir", str_to_py(e.entry_dir));
  set(d, "doc_id", str_to_py(e.doc_id));
  set(d, "content_sha256", str_to_py(e.content_sha256));
  set(d, "disk_backed", PyBool_FromLong(e.disk_backed));
  set(d, "cache_status", PyUnicode_FromString(cache::cache_status_text(e.cache_status)));
  set(d, "source_path", str_to_py(e.source_path));
  // nodes_dir is always present, as a str or None, while "document" is added only when the entry
  // carries one.
  if (e.nodes_dir) {
    set(d, "nodes_dir", str_to_py(*e.nodes_dir));
  } else {
    // set steals a reference, so None needs one of its own first.
    Py_INCREF(Py_None);
    set(d, "nodes_dir", Py_None);
  }
  if (e.document) set(d, "document", value_to_py(*e.document));
  set(d, "lazy_pending", PyBool_FromLong(e.lazy_pending));
  return dict.release();
}

}  // namespace

namespace faces {

PyObject* ensure_skills_registry(PyObject*, Args& a) {
  // catalog_root (slot 1) is converted first, so a bad catalog_root is reported before any error
  // in the sources (slot 0) or config (slot 2).
  const std::string catalog_root(a.str(1));
  const bool default_config = !a.present(2);
  const Policy policy = policy_from(a.opt_str(3));
  const std::vector<cache::SkillSourceSpec> specs = sources_from(converted(a, 0));
  const auto config = default_config ? pageindex::PageIndexConfig{} : pageindex::PageIndexConfig::from_value(converted(a, 2));
  auto entries = cache::ensure_skills_registry_from_specs(specs, catalog_root, config, policy);
  // Registry failures reach Python as RuntimeError with the registry's message.
  if (!entries) raise(PyExc_RuntimeError, entries.error());
  const GcPause pause;
  Ref list(check(PyList_New(static_cast<Py_ssize_t>(entries->size()))));
  for (std::size_t i = 0; i < entries->size(); ++i) {
    // PyList_SetItem steals the new dict. If entry_to_py throws, the partly filled list is
    // released by the Ref.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), entry_to_py((*entries)[i]));
  }
  return list.release();
}

PyObject* configure_memory_cache(PyObject*, Args& a) {
  // None or an absent argument reaches the cache as JSON null.
  cache::configure_memory_cache(a.json(0));
  Py_RETURN_NONE;
}

}  // namespace faces

}  // namespace velmora::py
