// Python faces of catalog building, writing and loading, and SkillsBuilder.
#include <memory>

#include "pageindex/build.hpp"
#include "pageindex/cache_layout.hpp"
#include "pageindex_python.hpp"
#include "python/convert.hpp"
#include "python/faces.hpp"
#include "python/converted_cache.hpp"
#include "skills_builder.hpp"
#include "skills_io.hpp"

namespace velmora::py {

using pageindex::SkillDocument;
using pageindex::SkillsIndex;

namespace {

// Both references are owned here and released on return, since PyDict_SetItem does not steal them.
// A null from a failed conversion propagates the pending error.
void set_item(PyObject* dict, PyObject* key, PyObject* value) {
  Ref k(key), v(value);
  if (!k || !v || PyDict_SetItem(dict, k.get(), v.get()) < 0) propagate();
}

// Turns a Result's error message into a ValueError; otherwise moves the value out.
template <class T>
T value_or_raise(Result<T> r) {
  if (!r) raise(PyExc_ValueError, r.error());
  return std::move(*r);
}

void ok_or_raise(const Status& r) {
  if (!r) raise(PyExc_ValueError, r.error());
}

}  // namespace

// Builds the dict field by field from the struct, with the same keys and omissions as
// SkillDocument::to_json.
PyObject* document_to_py(const SkillDocument& d) {
  Ref dict(check(PyDict_New()));
  PyObject* o = dict.get();
  // Keys go in sorted order, as for every JSON object.
  set_item(o, key_to_py("doc_name"), str_to_py(d.doc_name));
  if (d.frontmatter) set_item(o, key_to_py("frontmatter"), str_to_py(*d.frontmatter));
  if (d.frontmatter_fields) {
    Ref list(check(PyList_New(static_cast<Py_ssize_t>(d.frontmatter_fields->size()))));
    for (std::size_t i = 0; i < d.frontmatter_fields->size(); ++i) {
      // PyList_SetItem steals each converted item, so the list owns them.
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), check(value_to_py((*d.frontmatter_fields)[i])));
    }
    // release hands the list's reference to set_item, which drops it after the insert.
    set_item(o, key_to_py("frontmatter_fields"), list.release());
  }
  set_item(o, key_to_py("id"), str_to_py(d.id));
  set_item(o, key_to_py("line_count"), PyLong_FromUnsignedLong(d.line_count));
  set_item(o, key_to_py("path"), str_to_py(d.path));
  if (d.preamble) set_item(o, key_to_py("preamble"), str_to_py(*d.preamble));
  set_item(o, key_to_py("structure"), value_to_py(d.structure));
  set_item(o, key_to_py("type"), str_to_py(d.type));
  return dict.release();
}

// Unlike SkillsIndex::to_skills_index_json, this includes the "files" map as well as the
// documents.
PyObject* skills_index_to_py(const SkillsIndex& index) {
  Ref documents(check(PyDict_New()));
  for (const auto& [id, doc] : index.documents) set_item(documents.get(), str_to_py(id), document_to_py(doc));
  Ref files(check(PyDict_New()));
  for (const auto& [key, text] : index.files) set_item(files.get(), str_to_py(key), str_to_py(text));
  Ref dict(check(PyDict_New()));
  set_item(dict.get(), key_to_py("documents"), documents.release());
  set_item(dict.get(), key_to_py("files"), files.release());
  return dict.release();
}

namespace {

// Loaded indexes come from the hot cache, shared and immutable: their
// converted forms are kept as long as the indexes themselves.
PyObject* cached_index_to_py(const cache::IndexPtr& index) {
  static auto* converted = new ConvertedCache<SkillsIndex>(64);  // never destroyed: outlives the interpreter
  // check raises if the lookup or the conversion returns null.
  return check(converted->get(index, [](const SkillsIndex& i) { return skills_index_to_py(i); }));
}

}  // namespace

namespace faces {

// ---- module functions ----

PyObject* build_skills_index(PyObject*, Args& a) {
  const std::vector<std::string> dirs = a.str_list(0);
  const auto config = config_arg(a, 1);
  // A build failure is raised as ValueError with the build's message.
  const SkillsIndex index = value_or_raise(pageindex::build_skills_index_with_options(dirs, config));
  return skills_index_to_py(index);
}

PyObject* build_page_index_for_file(PyObject*, Args& a) {
  const std::string path(a.str(0));
  const auto config = config_arg(a, 1);
  const SkillsIndex index = value_or_raise(pageindex::build_page_index_for_file(path, config));
  return skills_index_to_py(index);
}

// Only the "files" mapping of the given value is written. Documents are ignored, non-string file
// values are skipped, and a non-object value writes an empty index.
PyObject* write_skills_index(PyObject*, Args& a) {
  PyObject* index_obj = a.get(0);
  const std::string output_dir(a.str(1));
  auto value = py_to_value(index_obj);
  if (!value) {
    set_error(PyExc_ValueError, value.error());
    // The conversion error is reported against argument 0.
    a.fail_with_note(0);
  }
  SkillsIndex index;
  if (value->is_object()) {
    const auto& obj = value->get_ref<const Json::object_t&>();
    if (auto it = obj.find("files"); it != obj.end() && it->second.is_object()) {
      for (auto& [key, text] : it->second.get_ref<const Json::object_t&>()) {
        if (text.is_string()) index.files.emplace(key, text.get<std::string>());
      }
    }
  }
  ok_or_raise(skills_io::write_skills_index(index, output_dir));
  Py_RETURN_NONE;
}

PyObject* load_skills_index_from_dir(PyObject*, Args& a) {
  const std::string dir(a.str(0));
  // Loaded indexes go through the shared conversion cache rather than being converted on each
  // call.
  return cached_index_to_py(value_or_raise(skills_io::load_skills_index_from_dir(dir)));
}

PyObject* load_skills_index_from_entry(PyObject*, Args& a) {
  const std::string entry_dir(a.str(0));
  const std::string doc_id(a.str(1));
  return cached_index_to_py(value_or_raise(skills_io::load_skills_index_from_entry(entry_dir, doc_id)));
}

PyObject* load_merged_skill_document_json(PyObject*, Args& a) {
  const std::string entry_dir(a.str(0));
  a.str(1);  // doc_id must be a str; the entry alone decides what is read
  const Json value = value_or_raise(pageindex::load_merged_document_from_entry(entry_dir));
  return check(value_to_py(value));
}

PyObject* finalize_skill_document_json(PyObject*, Args& a) {
  const std::string entry_dir(a.str(0));
  // doc_id is checked to be a str and otherwise unused.
  a.str(1);
  const std::string pipeline(a.str(2));
  PyObject* index_params = a.get(3);
  const std::string source_path(a.str(4));
  a.opt_str(5);  // content_sha256 and built_at are checked, not used
  a.opt_str(6);
  auto params = py_to_value(index_params);
  if (!params) {
    set_error(PyExc_ValueError, params.error());
    a.fail_with_note(3);
  }
  // Metadata is written before the merged document is read back, so the result reflects what was
  // just written.
  pageindex::EntryMetadata metadata{source_path, pipeline, std::move(*params)};
  ok_or_raise(pageindex::write_entry_metadata(entry_dir, metadata));
  const Json value = value_or_raise(pageindex::load_merged_document_from_entry(entry_dir));
  return check(value_to_py(value));
}

PyObject* update_skill_document_source_path(PyObject*, Args& a) {
  const std::string entry_dir(a.str(0));
  const std::string doc_id(a.str(1));
  const std::string source_path(a.str(2));
  const Json value = value_or_raise(pageindex::update_document_source_path(entry_dir, doc_id, source_path));
  return check(value_to_py(value));
}

PyObject* page_index_valid(PyObject*, Args& a) {
  const std::string entry_dir(a.str(0));
  const std::string_view sha = a.str(1);
  // True or False depending on whether page_index_valid accepts the entry for this sha.
  return PyBool_FromLong(pageindex::page_index_valid(entry_dir, sha));
}

}  // namespace faces

namespace {

// ---- SkillsBuilder ----

struct PyBuilder {
  PyObject_HEAD
  SkillsBuilder* builder;
  int borrow;  // 0 free, > 0 shared uses, -1 exclusive use
};

// Refuses overlapping use of one builder, e.g. from a sequence argument whose
// iteration calls back into the same builder.
class Borrow {
 public:
  // Exclusive use needs a count of 0 and sets it to -1; shared use needs a non-negative count and
  // increments it. When raise fires in the constructor, the destructor never runs, so the count is
  // left untouched.
  Borrow(PyObject* self, bool exclusive) : b_(reinterpret_cast<PyBuilder*>(self)), exclusive_(exclusive) {
    if (exclusive_) {
      if (b_->borrow != 0) raise(PyExc_RuntimeError, "Already borrowed");
      b_->borrow = -1;
    } else {
      if (b_->borrow < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
      ++b_->borrow;
    }
  }
  ~Borrow() {
    // Restores the state that the constructor set up.
    if (exclusive_) b_->borrow = 0;
    else --b_->borrow;
  }
  SkillsBuilder& operator*() const { return *b_->builder; }
  SkillsBuilder* operator->() const { return b_->builder; }

 private:
  PyBuilder* b_;
  bool exclusive_;
};

const SkillsIndex& built_index(const Borrow& b) {
  // Reading before any build raises ValueError instead of dereferencing an empty index.
  if (!b->index()) raise(PyExc_ValueError, "index not built");
  return *b->index();
}

PyObject* builder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const Signature& sig = constructor_signature("SkillsBuilder");
    Args a(sig);
    // On a signature mismatch, nullptr is returned with the Python error already set.
    if (!a.match(args, kwargs)) return nullptr;
    const bool memory_only = a.boolean(0);
    std::optional<std::string> output_dir;
    if (auto dir = a.opt_str(1)) output_dir.emplace(*dir);
    // Allocation goes through the type's own tp_alloc slot, as needed for a heap type made from a
    // spec.
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = check(alloc(type, 0));
    auto* b = reinterpret_cast<PyBuilder*>(self);
    // borrow starts free, so the first method call can take either kind of borrow.
    b->borrow = 0;
    b->builder = new (std::nothrow) SkillsBuilder(memory_only, std::move(output_dir));
    if (!b->builder) {
      // Dropping the half-built object runs builder_dealloc, which deletes a null builder and is
      // harmless.
      Py_DECREF(self);
      return PyErr_NoMemory();
    }
    return self;
  });
}

// Frees the builder and then the object through tp_free. The final Py_DECREF releases the
// reference that each heap-type instance holds on its type.
void builder_dealloc(PyObject* self) {
  delete reinterpret_cast<PyBuilder*>(self)->builder;
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

}  // namespace

namespace faces {

PyObject* builder_build_from_dirs(PyObject* self, Args& a) {
  // Building changes the builder, so it needs an exclusive borrow; the result pointer is
  // dereferenced only after value_or_raise succeeds.
  Borrow b(self, true);
  const std::vector<std::string> dirs = a.str_list(0);
  const auto config = config_arg(a, 1);
  return skills_index_to_py(*value_or_raise(b->build_from_dirs(dirs, config)));
}

PyObject* builder_build_from_file(PyObject* self, Args& a) {
  Borrow b(self, true);
  const std::string path(a.str(0));
  const auto config = config_arg(a, 1);
  return skills_index_to_py(*value_or_raise(b->build_from_file(path, config)));
}

PyObject* builder_write_catalog(PyObject* self, Args&) {
  Borrow b(self, true);
  return skills_index_to_py(*value_or_raise(b->write_catalog()));
}

PyObject* builder_to_skills_index_json(PyObject* self, Args&) {
  // Reading takes a shared borrow, so several reads may overlap but no build may run during them.
  Borrow b(self, false);
  const SkillsIndex& index = built_index(b);
  Ref documents(check(PyDict_New()));
  // Only "documents" is emitted here; the generated files are left out.
  for (const auto& [id, doc] : index.documents) set_item(documents.get(), str_to_py(id), document_to_py(doc));
  Ref dict(check(PyDict_New()));
  set_item(dict.get(), key_to_py("documents"), documents.release());
  return dict.release();
}

PyObject* builder_to_skills_dict(PyObject* self, Args&) {
  Borrow b(self, false);
  const SkillsIndex& index = built_index(b);
  Ref documents(check(PyDict_New()));
  for (const auto& [id, doc] : index.documents) set_item(documents.get(), str_to_py(id), document_to_py(doc));
  // Returns the bare documents dict, with no wrapping key.
  return documents.release();
}

PyObject* make_skills_builder_type(PyObject* module, const TypeParts& parts) {
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(&builder_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&builder_dealloc)},
      {Py_tp_methods, parts.methods},
      {Py_tp_doc, const_cast<char*>(parts.doc)},
      {0, nullptr},
  };
  // The basic size is that of PyBuilder, with no item size. Without Py_TPFLAGS_BASETYPE, the type
  // cannot be subclassed from Python.
  PyType_Spec spec = {"velmora._native.SkillsBuilder", static_cast<int>(sizeof(PyBuilder)), 0, Py_TPFLAGS_DEFAULT,
                      slots};
  return PyType_FromModuleAndSpec(module, &spec, nullptr);
}

}  // namespace faces

}  // namespace velmora::py
