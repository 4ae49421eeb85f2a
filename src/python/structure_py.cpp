#include "python/structure_py.hpp"

#include "python/convert.hpp"

namespace velmora::py {
namespace {

using pageindex::FlatNode;
using pageindex::FlatStructure;

// Interned keys, created once: every node dict uses the same few.
struct Keys {
  PyObject *kind, *line_num, *node_id, *nodes, *text, *title, *frontmatter, *preamble;
};

const Keys* keys() {
  static const Keys* k = [] {
    auto* out = new Keys{PyUnicode_InternFromString("kind"),     PyUnicode_InternFromString("line_num"),
                         PyUnicode_InternFromString("node_id"),  PyUnicode_InternFromString("nodes"),
                         PyUnicode_InternFromString("text"),     PyUnicode_InternFromString("title"),
                         PyUnicode_InternFromString("frontmatter"), PyUnicode_InternFromString("preamble")};
    return out;
  }();
  return k;
}

bool set(PyObject* dict, PyObject* key, PyObject* value) {
  if (!value) return false;
  const int r = PyDict_SetItem(dict, key, value);
  Py_DECREF(value);
  return r == 0;
}

PyObject* node_to_py(const FlatStructure& s, std::size_t i, const Keys& k) {
  const FlatNode& n = s.nodes[i];
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  PyObject* d = dict.get();
  if (n.kind != FlatNode::Kind::heading) {
    PyObject* kind = n.kind == FlatNode::Kind::frontmatter ? k.frontmatter : k.preamble;
    Py_INCREF(kind);
    if (!set(d, k.kind, kind) || !set(d, k.line_num, PyLong_FromUnsignedLongLong(n.line_num)) ||
        !set(d, k.node_id, PyLong_FromUnsignedLong(n.node_id)) || !set(d, k.text, str_to_py(n.text)))
      return nullptr;
    return dict.release();
  }
  if (!set(d, k.line_num, PyLong_FromUnsignedLongLong(n.line_num))) return nullptr;
  if (n.has_node_id && !set(d, k.node_id, PyLong_FromUnsignedLong(n.node_id))) return nullptr;
  if (n.subtree_end > i + 1) {
    Ref kids(PyList_New(0));
    if (!kids) return nullptr;
    bool ok = true;
    s.for_each_child(i, [&](std::size_t c) {
      if (!ok) return;
      PyObject* child = node_to_py(s, c, k);
      ok = child && PyList_Append(kids.get(), child) == 0;
      Py_XDECREF(child);
    });
    if (!ok || PyDict_SetItem(d, k.nodes, kids.get()) < 0) return nullptr;
  }
  if (!set(d, k.text, str_to_py(n.text)) || !set(d, k.title, str_to_py(n.title))) return nullptr;
  return dict.release();
}

}  // namespace

PyObject* flat_structure_to_py(const FlatStructure& s) {
  const GcPause pause;
  const Keys* k = keys();
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  bool ok = true;
  s.for_each_child(FlatStructure::npos, [&](std::size_t i) {
    if (!ok) return;
    PyObject* node = node_to_py(s, i, *k);
    ok = node && PyList_Append(list.get(), node) == 0;
    Py_XDECREF(node);
  });
  return ok ? list.release() : nullptr;
}

}  // namespace velmora::py
