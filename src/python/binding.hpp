#pragma once
// The thin binding layer over the limited C API.
//
// Every Python-facing function, method and class is one row of the module's
// table (module.cpp): its text signature, its body and its docstring. From the
// signature alone come argument matching (with the exact TypeError texts), the
// defaults the body receives, the "<signature>\n--\n\n<doc>" text that yields
// __text_signature__ and help(), and the name under which it is registered.
// Bodies take their arguments through Args converters, which raise TypeError
// with the note "while processing '<name>'".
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
#include "util/result.hpp"

namespace velmora::py {

// A Python exception is set; unwind to the entry point.
struct PythonError {};

// Sets the pending exception from a sized text: messages may quote input
// holding NUL characters, which a C string would cut.
void set_error(PyObject* type, std::string_view message) noexcept;
[[noreturn]] void raise(PyObject* type, std::string_view message);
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
  std::string doc;        // "<signature>\n--\n\n<docstring>"
  std::vector<std::string> params;
  std::vector<PyObject*> defaults;      // borrowed None/True/False; nullptr: required
  std::size_t positional = 0;           // positional-or-keyword parameters
  std::size_t required_positional = 0;  // leading ones without a default
};

// Parses "name(a, b, *, c=None)"; owner names the class of a method (or of a
// constructor, then method_name is "__new__"). Defaults may be None, True or
// False; anything else is an error, as is a signature with more parameters
// than Args can hold.
Result<Signature> parse_signature(std::string_view text, const char* owner, const char* method_name,
                                  std::string_view docstring);

// The parameter count of a signature text, for the compile-time check of the
// table ("$self" and "*" are not parameters).
consteval std::size_t parameter_count(std::string_view text) {
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  std::size_t count = 0;
  std::string_view inner = text.substr(open + 1, close - open - 1);
  while (!inner.empty()) {
    const auto comma = inner.find(',');
    std::string_view piece = inner.substr(0, comma);
    while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
    inner = comma == std::string_view::npos ? std::string_view() : inner.substr(comma + 1);
    if (!piece.empty() && piece != "$self" && piece != "*") ++count;
  }
  return count;
}

class Args {
 public:
  // Enough for the longest signature; the table is checked against it when
  // compiled and again when the module is initialised.
  static constexpr std::size_t kMax = 8;

  explicit Args(const Signature& sig) : sig_(sig) {}

  // Fast-call matching; false with TypeError set on a mismatch.
  bool match(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
  // Tuple/dict matching (type constructors).
  bool match(PyObject* args, PyObject* kwargs);

  PyObject* get(std::size_t i) const { return slots_[i]; }
  // Absent optional parameters hold their default, so only None is "absent".
  bool present(std::size_t i) const { return slots_[i] != nullptr && slots_[i] != Py_None; }
  const char* name(std::size_t i) const { return sig_.params[i].c_str(); }

  // Converters; on failure they raise (TypeError with the note) and throw.
  std::string_view str(std::size_t i);
  std::optional<std::string_view> opt_str(std::size_t i);
  std::vector<std::string> str_list(std::size_t i);
  // The items' UTF-8 forms in place, each item held by `held` so the views
  // stay valid while the interpreter lock is released.
  std::vector<std::string_view> str_views(std::size_t i, std::vector<Ref>& held);
  std::optional<std::vector<std::string>> opt_str_list(std::size_t i);
  bool boolean(std::size_t i);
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

// What a class row's maker receives to build its type: the docstring with the
// constructor's signature (tp_doc) and the class's method rows (tp_methods,
// terminated by an empty entry).
struct TypeParts {
  const char* doc;
  PyMethodDef* methods;
};
using TypeMaker = PyObject* (*)(PyObject* module, const TypeParts& parts);

// One row of the module's table.
struct Row {
  enum class Kind { function, method, type };
  Kind kind;
  const char* owner;      // class name for methods, nullptr otherwise
  const char* signature;  // "md_to_tree(markdown_content, source_path, config)"; methods start with "$self"
  Body body;              // functions and methods
  TypeMaker make;         // classes; the constructor takes its signature from constructor_signature()
  const char* doc;        // the docstring below the signature
};

constexpr Row function(const char* signature, Body body, const char* doc) {
  return {Row::Kind::function, nullptr, signature, body, nullptr, doc};
}
constexpr Row method(const char* owner, const char* signature, Body body, const char* doc) {
  return {Row::Kind::method, owner, signature, body, nullptr, doc};
}
constexpr Row type(const char* signature, TypeMaker make, const char* doc) {
  return {Row::Kind::type, nullptr, signature, nullptr, make, doc};
}

// The parsed signature of a class row's constructor ("SkillsBuilder"), for
// its tp_new.
const Signature& constructor_signature(std::string_view class_name);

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

}  // namespace velmora::py
