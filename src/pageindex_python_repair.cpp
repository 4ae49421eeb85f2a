// Python face of node repair.
#include "pageindex/skills_repair.hpp"
#include "pageindex_python.hpp"
#include "python/faces.hpp"

namespace velmora::py::faces {

// Arguments are read by slot: the entry directory and the document id are copied into owned
// strings, then the config is read from slot 2.
PyObject* repair_skill_nodes(PyObject*, Args& a) {
  const std::string entry_dir(a.str(0));
  const std::string doc_id(a.str(1));
  const auto config = config_arg(a, 2);
  // A failed repair's error text becomes a ValueError. Success returns None, so callers learn the
  // outcome only from whether an exception was raised.
  if (auto r = pageindex::repair_skill_nodes(entry_dir, doc_id, config); !r) raise(PyExc_ValueError, r.error());
  Py_RETURN_NONE;
}

}  // namespace velmora::py::faces
