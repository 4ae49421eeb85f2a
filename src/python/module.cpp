// Placeholder module init; replaced by the binding layer.
#include <Python.h>

static PyModuleDef_Slot kSlots[] = {{0, nullptr}};
static PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_native", nullptr, 0, nullptr, kSlots, nullptr, nullptr, nullptr};
PyMODINIT_FUNC PyInit__native(void) { return PyModuleDef_Init(&kModule); }
