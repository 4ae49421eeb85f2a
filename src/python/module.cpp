// Module initialisation: multi-phase, no per-module state. The execution
// step registers every function and class in a fixed order; __all__ follows
// that order.
#include "python/binding.hpp"

namespace velmora::py {
namespace {

// VELMORA_VERSION comes from pyproject.toml, through the build.
PyObject* get_version(PyObject*, Args&) { return PyUnicode_FromString(VELMORA_VERSION); }
constexpr FunctionDef kGetVersion{"get_version()", nullptr, get_version};

int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    return guarded([&]() -> PyObject* { raise_type_mismatch(module, "module"); }) ? 0 : -1;
  }
  ModuleBuilder builder(module);
  if (!builder.add_function(method_def<kGetVersion>())) return -1;
  if (!register_pageindex(builder)) return -1;
  if (!register_tokens(builder)) return -1;
  if (!register_cache(builder)) return -1;
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_native", nullptr, 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace velmora::py

PyMODINIT_FUNC PyInit__native(void) { return PyModuleDef_Init(&velmora::py::kModule); }
