/*
 * Implements the binding layer: parse_signature turns a row's text signature into a Signature, and
 * an Args bound to that Signature matches each call into fixed slots. Matching runs
 * take_positional first, then place_keyword for each keyword, then finish, which checks required
 * parameters and fills defaults. Bodies then read slots through converters, which on failure set a
 * TypeError or ValueError, attach a note naming the parameter and throw PythonError. Matching
 * instead reports failure by returning false with the exception pending. ModuleBuilder registers
 * functions and objects on the module and appends each name to its __all__ list.
 */
#include "python/binding.hpp"

#include "python/convert.hpp"
#include "util/text.hpp"

namespace velmora::py {

void set_error(PyObject* type, std::string_view message) noexcept {
  // The "replace" handler turns invalid UTF-8 into U+FFFD rather than failing. If decoding fails
  // for another reason, such as memory, the decoder's own exception stays pending instead of the
  // requested one.
  Ref text(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (text) PyErr_SetObject(type, text.get());
}

// Sets the exception, then unwinds with PythonError to the nearest guarded entry point, which
// returns nullptr to Python.
void raise(PyObject* type, std::string_view message) {
  set_error(type, message);
  throw PythonError{};
}

// ---- signatures ----

namespace {

// The defaults a signature may name; bodies receive them through Args.
PyObject* default_object(std::string_view text) {
  // Only these three literals are accepted as defaults; the returned objects are borrowed, so
  // Signature::defaults never owns references.
  if (text == "None") return Py_None;
  if (text == "True") return Py_True;
  if (text == "False") return Py_False;
  return nullptr;
}

}  // namespace

// Trace of "f(a, b=None, *, c)": name is "f", params are a, b, c, and defaults are null, None,
// null. Parameter a raises required_positional and positional to 1, b raises positional to 2, and
// c comes after "*" and is counted in neither.
Result<Signature> parse_signature(std::string_view text, const char* owner, const char* method_name,
                                  std::string_view docstring) {
  Signature sig;
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  // rfind is used for ')' so the last closing parenthesis bounds the parameter list.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::unexpected("malformed signature " + std::string(text));
  }
  sig.name = std::string(text.substr(0, open));
  sig.doc = std::string(text) + "\n--\n\n" + std::string(docstring);
  if (owner) {
    // For a constructor row method_name is "__new__", so display becomes "Owner.__new__()";
    // without a method name the signature's own name is used.
    sig.display = std::string(owner) + "." + (method_name ? method_name : sig.name) + "()";
  } else {
    sig.display = sig.name + "()";
  }
  std::string_view inner = text.substr(open + 1, close - open - 1);
  bool keyword_only = false;
  while (!inner.empty()) {
    auto comma = inner.find(',');
    std::string_view piece = text::trim(inner.substr(0, comma));
    // When no comma remains, substr(0, npos) above took the rest, and inner is emptied here so the
    // loop ends.
    inner = comma == std::string_view::npos ? std::string_view() : inner.substr(comma + 1);
    // "$self" is dropped so that slot 0 is a method's first real argument; empty pieces come from
    // a trailing comma such as "f(a,)".
    if (piece.empty() || piece == "$self") continue;
    if (piece == "*") {
      keyword_only = true;
      continue;
    }
    const auto eq = piece.find('=');
    const bool required = eq == std::string_view::npos;
    PyObject* fallback = nullptr;
    if (!required) {
      fallback = default_object(text::trim(piece.substr(eq + 1)));
      if (!fallback) return std::unexpected("unsupported default in signature " + std::string(text));
    }
    sig.params.emplace_back(text::trim(piece.substr(0, eq)));
    sig.defaults.push_back(fallback);
    if (!keyword_only) {
      // required_positional counts only the leading run of required parameters: in "f(a=None, b)"
      // it stays 0 because positional has already moved past it.
      if (required && sig.positional == sig.required_positional) ++sig.required_positional;
      ++sig.positional;
    }
  }
  // Checked after the whole list is parsed, because Args has only kMax slots and indexing past
  // them would overrun slots_.
  if (sig.params.size() > Args::kMax) {
    return std::unexpected("signature " + std::string(text) + " has more than " + std::to_string(Args::kMax) +
                           " parameters");
  }
  return sig;
}

// ---- argument matching ----

namespace {

// Joins names the way the missing-argument message needs them: ["a"] gives "'a'", ["a","b"] gives
// "'a' and 'b'", and ["a","b","c"] gives "'a', 'b', and 'c'".
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) {
      if (names.size() > 2) out.push_back(',');
      out += (i + 1 == names.size()) ? " and " : " ";
    }
    out += "'" + names[i] + "'";
  }
  return out;
}

// Returns the text of a str directly, otherwise its repr, and "?" if both fail. Any error raised
// along the way is cleared so the caller can set its own TypeError.
std::string str_or_repr(PyObject* obj) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_Check(obj) ? PyUnicode_AsUTF8AndSize(obj, &n) : nullptr;
  if (s) return std::string(s, static_cast<std::size_t>(n));
  PyErr_Clear();
  Ref r(PyObject_Repr(obj));
  if (r && (s = PyUnicode_AsUTF8AndSize(r.get(), &n))) return std::string(s, static_cast<std::size_t>(n));
  PyErr_Clear();
  return "?";
}

}  // namespace

// Searches the parameter names linearly. A name at an index below nargs was already filled by
// take_positional, so it counts as a second value; an already-set slot counts as a duplicate
// keyword.
bool Args::place_keyword(PyObject* name, PyObject* value, std::size_t nargs) {
  for (std::size_t j = 0; j < sig_.params.size(); ++j) {
    if (PyUnicode_CompareWithASCIIString(name, sig_.params[j].c_str()) != 0) continue;
    if (j < nargs || slots_[j]) {
      set_error(PyExc_TypeError, sig_.display + " got multiple values for argument '" + sig_.params[j] + "'");
      return false;
    }
    slots_[j] = value;
    return true;
  }
  set_error(PyExc_TypeError, sig_.display + " got an unexpected keyword argument '" + str_or_repr(name) + "'");
  return false;
}

// Each pass of missing lists parameters of one kind that have neither a value nor a default.
// Positional ones are checked first, and the || stops at the first failing group, so only one
// TypeError is set.
bool Args::finish() {
  auto missing = [&](bool keyword) {
    std::vector<std::string> names;
    for (std::size_t j = 0; j < sig_.params.size(); ++j) {
      const bool is_keyword = j >= sig_.positional;
      if (is_keyword == keyword && !sig_.defaults[j] && !slots_[j]) names.push_back(sig_.params[j]);
    }
    if (names.empty()) return true;
    std::string msg = sig_.display + " missing " + std::to_string(names.size()) + " required " +
                      (keyword ? "keyword" : "positional") + (names.size() == 1 ? " argument" : " arguments") +
                      ": " + quoted_list(names);
    set_error(PyExc_TypeError, msg);
    return false;
  };
  if (!missing(false) || !missing(true)) return false;
  // After this loop every slot below params.size() is non-null, because required ones were checked
  // above and the rest take their borrowed default.
  for (std::size_t j = 0; j < sig_.params.size(); ++j) {
    if (!slots_[j]) slots_[j] = sig_.defaults[j];
  }
  return true;
}

// Example: positional 3 and required_positional 1 with 4 given gives "f() takes from 1 to 3
// positional arguments but 4 were given". Slots receive the caller's pointers without a new
// reference, so they are valid only for the call.
bool Args::take_positional(PyObject* const* args, std::size_t n) {
  if (n > sig_.positional) {
    std::string msg = sig_.display + " takes ";
    if (sig_.required_positional != sig_.positional) {
      msg += "from " + std::to_string(sig_.required_positional) + " to " + std::to_string(sig_.positional);
    } else {
      msg += std::to_string(sig_.positional);
    }
    msg += " positional arguments but " + std::to_string(n) + (n == 1 ? " was" : " were") + " given";
    set_error(PyExc_TypeError, msg);
    return false;
  }
  for (std::size_t i = 0; i < n; ++i) slots_[i] = args[i];
  return true;
}

bool Args::match(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const std::size_t n = static_cast<std::size_t>(nargs);
  if (!take_positional(args, n)) return false;
  if (kwnames) {
    const Py_ssize_t k = PyTuple_Size(kwnames);
    for (Py_ssize_t i = 0; i < k; ++i) {
      // In the fast-call convention the keyword values follow the positional ones in the same
      // array, so keyword i sits at args[nargs + i].
      if (!place_keyword(PyTuple_GetItem(kwnames, i), args[nargs + i], n)) return false;
    }
  }
  return finish();
}

// Copies the tuple's borrowed items into a vector so that the same take_positional can be used as
// in fast-call matching.
bool Args::match(PyObject* args, PyObject* kwargs) {
  const Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
  std::vector<PyObject*> positional(static_cast<std::size_t>(nargs));
  for (Py_ssize_t i = 0; i < nargs; ++i) positional[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);
  if (!take_positional(positional.data(), positional.size())) return false;
  if (kwargs) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!place_keyword(key, value, positional.size())) return false;
    }
  }
  return finish();
}

// ---- converters ----

std::string type_name(PyObject* obj) {
  // Any failure to get or encode the qualified name is cleared and reported as "unknown", so
  // building an error message never raises a second error.
  Ref name(PyType_GetQualName(Py_TYPE(obj)));
  if (!name) {
    PyErr_Clear();
    return "unknown";
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(name.get(), &n);
  if (!s) {
    PyErr_Clear();
    return "unknown";
  }
  return std::string(s, static_cast<std::size_t>(n));
}

void raise_type_mismatch(PyObject* given, const char* expected) {
  // Examples: None against "str" gives "'None' is not an instance of 'str'", and 3 gives "'int'
  // object is not an instance of 'str'".
  std::string msg = given == Py_None ? std::string("'None' is not an instance of '") + expected + "'"
                                     : "'" + type_name(given) + "' object is not an instance of '" + expected + "'";
  raise(PyExc_TypeError, msg);
}

// Fetch and normalize ensure there is an exception instance to call add_note on, and the traceback
// is reattached to it. If adding the note fails, that failure is cleared so the original exception
// is restored unchanged. PyErr_Restore takes back the references PyErr_Fetch handed out.
void add_note(const char* param) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value) {
    if (tb) PyException_SetTraceback(value, tb);
    std::string note = std::string("while processing '") + param + "'";
    Ref note_obj(PyUnicode_FromStringAndSize(note.data(), static_cast<Py_ssize_t>(note.size())));
    Ref result(note_obj ? PyObject_CallMethod(value, "add_note", "O", note_obj.get()) : nullptr);
    if (!result) PyErr_Clear();
  }
  PyErr_Restore(type, value, tb);
}

void Args::fail_with_note(std::size_t i) {
  add_note(name(i));
  throw PythonError{};
}

// The view points into the str's cached UTF-8 buffer and lives only as long as that object. A str
// that cannot be encoded, such as one with lone surrogates, throws PythonError.
std::string_view utf8_of(PyObject* str) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(str, &n);
  if (!s) propagate();
  return std::string_view(s, static_cast<std::size_t>(n));
}

std::string_view Args::str(std::size_t i) {
  // An empty slot is treated as None, so it yields the usual type mismatch instead of a null
  // dereference.
  PyObject* obj = slots_[i] ? slots_[i] : Py_None;
  try {
    if (!PyUnicode_Check(obj)) raise_type_mismatch(obj, "str");
    return utf8_of(obj);
  } catch (const PythonError&) {
    fail_with_note(i);
  }
}

std::optional<std::string_view> Args::opt_str(std::size_t i) {
  if (!present(i)) return std::nullopt;
  return str(i);
}

std::vector<std::string_view> Args::str_views(std::size_t i, std::vector<Ref>& held) {
  PyObject* obj = slots_[i] ? slots_[i] : Py_None;
  try {
    // A str is itself a Sequence of str, so it is rejected explicitly rather than being split into
    // characters.
    if (PyUnicode_Check(obj)) raise(PyExc_TypeError, "a str cannot be taken as a list of str");
    if (!PyList_Check(obj) && !PyTuple_Check(obj) && !is_sequence(obj)) raise_type_mismatch(obj, "Sequence");
    Ref iter(check(PyObject_GetIter(obj)));
    std::vector<std::string_view> out;
    // PyIter_Next returns null both at the end and on error; the PyErr_Occurred check after the
    // loop tells the two apart.
    while (Ref item{PyIter_Next(iter.get())}) {
      if (!PyUnicode_Check(item.get())) raise_type_mismatch(item.get(), "str");
      out.push_back(utf8_of(item.get()));
      // The item is moved into held only after its view is taken, so each view in out has an owner
      // that outlives this call.
      held.push_back(std::move(item));
    }
    if (PyErr_Occurred()) propagate();
    return out;
  } catch (const PythonError&) {
    fail_with_note(i);
  }
}

std::vector<std::string> Args::str_list(std::size_t i) {
  std::vector<Ref> held;
  // The owned strings are built in the return statement while held is still alive; held is
  // released only afterwards.
  const std::vector<std::string_view> views = str_views(i, held);
  return {views.begin(), views.end()};
}

std::optional<std::vector<std::string>> Args::opt_str_list(std::size_t i) {
  if (!present(i)) return std::nullopt;
  return str_list(i);
}

// Identifies the NumPy scalar bool by its type's __module__ and qualified name, without importing
// NumPy. A missing or non-str __module__ just means false.
bool is_numpy_bool(PyObject* obj) {
  PyTypeObject* t = Py_TYPE(obj);
  Ref module(PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__module__"));
  if (!module) {
    PyErr_Clear();
    return false;
  }
  if (!PyUnicode_Check(module.get()) || PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) return false;
  const std::string name = type_name(obj);
  return name == "bool_" || name == "bool";
}

bool Args::boolean(std::size_t i) {
  PyObject* obj = slots_[i] ? slots_[i] : Py_None;
  // Only a real bool or a NumPy bool is accepted; an int such as 1 is rejected with a TypeError.
  if (PyBool_Check(obj)) return obj == Py_True;
  try {
    if (is_numpy_bool(obj)) {
      // PyObject_IsTrue returns -1 when the object's truth test raises.
      const int truth = PyObject_IsTrue(obj);
      if (truth < 0) propagate();
      return truth != 0;
    }
    raise_type_mismatch(obj, "bool");
  } catch (const PythonError&) {
    fail_with_note(i);
  }
}

Json Args::json(std::size_t i) {
  PyObject* obj = slots_[i] ? slots_[i] : Py_None;
  auto value = py_to_value(obj);
  // The converter's error text becomes a ValueError message, and the note names parameter i.
  if (!value) {
    set_error(PyExc_ValueError, value.error());
    fail_with_note(i);
  }
  return std::move(*value);
}

// ---- faults ----

void raise_internal_fault(const char* what) {
  // Created once on first use and kept for the life of the process. Deriving from BaseException
  // keeps it out of reach of "except Exception" handlers. If it cannot be created, the process is
  // ended with Py_FatalError.
  static PyObject* fault_type =
      PyErr_NewExceptionWithDoc("velmora._native.InternalFault",
                                "An internal fault of the native module (a broken invariant, never bad input).",
                                PyExc_BaseException, nullptr);
  if (!fault_type) {
    Py_FatalError("uncaught panic at ffi boundary");
  }
  PyErr_SetString(fault_type, what);
}

// ---- module building ----

bool ModuleBuilder::append_all(const char* name) {
  // __all__ is created on the first call. The module dict keeps the new list alive after fresh
  // drops its reference, so the borrowed all stays valid.
  PyObject* dict = PyModule_GetDict(module_);  // borrowed
  PyObject* all = PyDict_GetItemString(dict, "__all__");  // borrowed
  if (!all) {
    Ref fresh(PyList_New(0));
    if (!fresh || PyDict_SetItemString(dict, "__all__", fresh.get()) < 0) return false;
    all = fresh.get();
  }
  Ref s(PyUnicode_FromString(name));
  return s && PyList_Append(all, s.get()) == 0;
}

bool ModuleBuilder::add_function(PyMethodDef* def) {
  Ref module_name(PyModule_GetNameObject(module_));
  if (!module_name) return false;
  // The module is passed as self, and its name object is passed so the function's __module__ is
  // set.
  Ref fn(PyCFunction_NewEx(def, module_, module_name.get()));
  if (!fn) return false;
  if (!append_all(def->ml_name)) return false;
  return PyModule_AddObjectRef(module_, def->ml_name, fn.get()) == 0;
}

bool ModuleBuilder::add_object(const char* name, PyObject* obj) {
  // Takes ownership of obj, so a null obj, meaning a failed constructor whose exception is
  // pending, is reported as failure. PyModule_AddObjectRef adds its own reference, and ours is
  // dropped on return.
  Ref owned(obj);
  if (!owned) return false;
  if (!append_all(name)) return false;
  return PyModule_AddObjectRef(module_, name, owned.get()) == 0;
}

}  // namespace velmora::py
