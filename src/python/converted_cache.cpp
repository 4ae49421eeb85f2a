/*
 * Copies a converted tree so each caller gets containers of its own. Exact dicts and lists are
 * rebuilt recursively, and every other object, including subclasses of dict and list, is shared
 * with a new reference.
 */
#include "python/converted_cache.hpp"

namespace velmora::py {

PyObject* fresh_copy(PyObject* tree) {
  if (PyDict_CheckExact(tree)) {
    Ref out(PyDict_New());
    if (!out) return nullptr;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(tree, &pos, &key, &value)) {
      Ref copy(fresh_copy(value));
      if (!copy || PyDict_SetItem(out.get(), key, copy.get()) < 0) return nullptr;
    }
    return out.release();
  }
  if (PyList_CheckExact(tree)) {
    const Py_ssize_t n = PyList_Size(tree);
    Ref out(PyList_New(n));
    if (!out) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* copy = fresh_copy(PyList_GetItem(tree, i));
      if (!copy) return nullptr;
      // PyList_SetItem takes over the copy's reference.
      PyList_SetItem(out.get(), i, copy);
    }
    return out.release();
  }
  Py_INCREF(tree);
  return tree;
}

}  // namespace velmora::py
