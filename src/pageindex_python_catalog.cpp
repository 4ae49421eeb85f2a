// Python faces of catalog building, writing and loading, and SkillsBuilder.
#include "pageindex_python.hpp"

namespace velmora::py {

std::vector<Entry> catalog_functions() { return {}; }

// Not built yet: None tells the registration to skip the class.
PyObject* make_skills_builder_type(PyObject*) { Py_RETURN_NONE; }

}  // namespace velmora::py
