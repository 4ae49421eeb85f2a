#pragma once
// The thin binding layer over the limited C API.
//
// Every Python-facing function is one row: its text signature and its body.
// From the signature alone come argument matching (with the exact TypeError
// texts), the docstring that yields __text_signature__, and the name under
// which the function is registered. Bodies take their arguments through Args
// converters, which raise TypeError with the note "while processing '<name>'".
// Inside the binding layer a pending Python error travels as PythonError;
// every entry point catches it, and turns any other C++ exception into an
// InternalFault (a BaseException) so that no input can take the process down.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace velmora::py {

// A Python exception is set; unwind to the entry point.
struct PythonError {};

[[noreturn]] void raise(PyObject* type, const std::string& message);
[[noreturn]] inline void propagate() { throw PythonError{}; }
inline PyObject* check(PyObject* obj) {
  if (!obj) propagate();
  return obj;
}

// Owned reference holder.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* obj) : obj_(obj) {}
  static Ref borrow(PyObject* obj) {
    Py_XINCREF(obj);
    return Ref(obj);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : obj_(o.obj_) { o.obj_ = nullptr; }
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(obj_);
      obj_ = o.obj_;
      o.obj_ = nullptr;
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(obj_); }
  PyObject* get() const { return obj_; }
  PyObject* release() {
    PyObject* o = obj_;
    obj_ = nullptr;
    return o;
  }
  explicit operator bool() const { return obj_ != nullptr; }

 private:
  PyObject* obj_ = nullptr;
};

// Parsed text signature.
struct Signature {
  std::string name;       // "md_to_tree", or the method name
  std::string display;    // "md_to_tree()" / "SkillsBuilder.build_from_dirs()"
  std::string doc;        // "<signature>\n--\n\n"
  std::vector<std::string> params;
  std::vector<bool> required;
  std::size_t positional = 0;           // positional-or-keyword parameters
  std::size_t required_positional = 0;  // leading ones without a default
};

Signature parse_signature(std::string_view text, const char* owner, const char* method_name = nullptr);

class Args {
 public:
  static constexpr std::size_t kMax = 8;

  explicit Args(const Signature& sig) : sig_(sig) {}

  // Fast-call matching; false with TypeError set on a mismatch.
  bool match(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
  // Tuple/dict matching (type constructors).
  bool match(PyObject* args, PyObject* kwargs);

  PyObject* get(std::size_t i) const { return slots_[i]; }
  bool present(std::size_t i) const { return slots_[i] != nullptr && slots_[i] != Py_None; }
  const char* name(std::size_t i) const { return sig_.params[i].c_str(); }

  // Converters; on failure they raise (TypeError with the note) and throw.
  std::string_view str(std::size_t i);
  std::optional<std::string_view> opt_str(std::size_t i);
  std::vector<std::string> str_list(std::size_t i);
  std::optional<std::vector<std::string>> opt_str_list(std::size_t i);
  bool boolean(std::size_t i, bool fallback);
  // py_to_value; ValueError on failure. None or absent gives null.
  Json json(std::size_t i);

  // Attaches the note naming parameter i to the pending exception.
  [[noreturn]] void fail_with_note(std::size_t i);

 private:
  bool take_positional(PyObject* const* args, std::size_t n);
  bool place_keyword(PyObject* name, PyObject* value, std::size_t nargs);
  bool finish();

  const Signature& sig_;
  PyObject* slots_[kMax] = {};
};

// Conversion helpers usable outside Args.
std::string_view utf8_of(PyObject* str);  // str -> UTF-8 view (object keeps it alive)
std::string type_name(PyObject* obj);     // qualified name of the object's type
[[noreturn]] void raise_type_mismatch(PyObject* given, const char* expected);
bool is_numpy_bool(PyObject* obj);
void add_note(const char* param);  // to the pending exception, best effort

// The entry-point guard: C++ exceptions never cross into Python.
void raise_internal_fault(const char* what);
template <class F>
PyObject* guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const PythonError&) {
    return nullptr;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_internal_fault(e.what());
    return nullptr;
  } catch (...) {
    raise_internal_fault("unknown internal fault");
    return nullptr;
  }
}

using Body = PyObject* (*)(PyObject* self, Args& args);

struct FunctionDef {
  const char* signature;  // e.g. "md_to_tree(markdown_content, source_path, config)"
  const char* owner;      // class name for methods, nullptr for module functions
  Body body;
};

template <const FunctionDef& Def>
const Signature& signature_of() {
  static const Signature sig = parse_signature(Def.signature, Def.owner);
  return sig;
}

template <const FunctionDef& Def>
PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    Args a(signature_of<Def>());
    if (!a.match(args, nargs, kwnames)) return nullptr;
    return Def.body(self, a);
  });
}

// A PyMethodDef with static lifetime for one row.
template <const FunctionDef& Def>
PyMethodDef* method_def() {
  static PyMethodDef def = {signature_of<Def>().name.c_str(),
                            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&fastcall<Def>)),
                            METH_FASTCALL | METH_KEYWORDS, signature_of<Def>().doc.c_str()};
  return &def;
}

// Adds functions and classes to the module and its __all__ in call order.
class ModuleBuilder {
 public:
  explicit ModuleBuilder(PyObject* module) : module_(module) {}
  bool add_function(PyMethodDef* def);
  bool add_object(const char* name, PyObject* obj);  // steals obj
  PyObject* module() const { return module_; }

 private:
  bool append_all(const char* name);
  PyObject* module_;
};

// Registration steps of the Python-facing files, run in this order by the
// module's execution step.
bool register_pageindex(ModuleBuilder& builder);
bool register_tokens(ModuleBuilder& builder);
bool register_cache(ModuleBuilder& builder);

}  // namespace velmora::py
