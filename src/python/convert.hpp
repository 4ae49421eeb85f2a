#pragma once
// Python objects <-> JSON values.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "util/json.hpp"
#include "util/result.hpp"

namespace velmora::py {

// Python to JSON by the fixed order of type tests (None, bool, int, list or
// tuple, dict, str, bytes, bytearray, float, set, Sequence, Mapping,
// dataclass). Errors are the message texts raised as ValueError; nothing is
// left pending in the interpreter.
Result<Json> py_to_value(PyObject* obj);

// The cyclic garbage collector paused while a result is built: every
// container created would otherwise count towards a collection, and a full
// collection walks every object the caller holds. Restores the state found
// (also when the build fails); nests.
class GcPause {
 public:
  GcPause() : was_enabled_(PyGC_Disable() == 1) {}
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  bool was_enabled_;
};

// JSON to new Python objects; nullptr with the host's exception set.
PyObject* value_to_py(const Json& value);
// A str from UTF-8 bytes (invalid bytes replaced, never failing on content).
PyObject* str_to_py(std::string_view s);
// A cached, interned str for common dict keys, else a new one (new reference).
PyObject* key_to_py(std::string_view s);

// isinstance checks against collections.abc; false on any error.
bool is_sequence(PyObject* obj);
bool is_mapping(PyObject* obj);

}  // namespace velmora::py
