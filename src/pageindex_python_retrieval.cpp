// Python faces of retrieval and reconstruction, and ReconstructOptions.
#include "pageindex_python.hpp"

namespace velmora::py {

std::vector<Entry> retrieval_functions() { return {}; }

// Not built yet: None tells the registration to skip the class.
PyObject* make_reconstruct_options_type(PyObject*) { Py_RETURN_NONE; }

}  // namespace velmora::py
