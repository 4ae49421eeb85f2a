/*
 * Converts between Python objects and Json in both directions. ToJson walks an object recursively
 * and picks a branch by type. Failures are stored as text in its error field, and any pending
 * Python exception is turned into that text and cleared. py_to_value wraps the walk into a Result.
 * In the other direction, value_to_py builds new Python objects through to_py, reusing interned
 * strings for common keys. is_sequence and is_mapping test against collections.abc classes that
 * are looked up once and cached in globals.
 */
#include "python/convert.hpp"

#include <cmath>
#include <string>

#include "python/binding.hpp"

namespace velmora::py {
namespace {

PyObject* abc_class(const char* name) {
  Ref module(PyImport_ImportModule("collections.abc"));
  if (!module) return nullptr;
  return PyObject_GetAttrString(module.get(), name);
}

// While lookup keeps failing, cache stays null and the import is retried on the next call. Errors
// from the lookup or from isinstance are cleared and read as false.
bool isinstance_abc(PyObject* obj, const char* name, PyObject*& cache) {
  if (!cache) {
    cache = abc_class(name);  // kept for the life of the process
    if (!cache) {
      PyErr_Clear();
      return false;
    }
  }
  const int r = PyObject_IsInstance(obj, cache);
  if (r < 0) {
    PyErr_Clear();
    return false;
  }
  return r == 1;
}

// "TypeName: text" of the pending host exception, which is cleared.
std::string take_host_error() {
  // Example: a pending ValueError("bad") gives "ValueError: bad". With nothing pending the result
  // is "Exception: ".
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t(type), v(value), b(tb);
  std::string name = "Exception";
  if (t) {
    Ref n(PyType_GetName(reinterpret_cast<PyTypeObject*>(t.get())));
    Py_ssize_t len = 0;
    const char* s = n ? PyUnicode_AsUTF8AndSize(n.get(), &len) : nullptr;
    if (s) name.assign(s, static_cast<std::size_t>(len));
    PyErr_Clear();
  }
  std::string text;
  if (v) {
    Ref str(PyObject_Str(v.get()));
    Py_ssize_t len = 0;
    const char* s = str ? PyUnicode_AsUTF8AndSize(str.get(), &len) : nullptr;
    if (s) text.assign(s, static_cast<std::size_t>(len));
    PyErr_Clear();
  }
  return name + ": " + text;
}

class ToJson {
 public:
  std::string error;

  bool convert(PyObject* o, Json& out, std::size_t depth) {
    // The depth grows by one per nested container, so the walk stops past kMaxJsonDepth levels
    // instead of recursing without bound.
    if (depth > kMaxJsonDepth) return fail("recursion limit exceeded");
    if (o == Py_None) {
      out = nullptr;
      return true;
    }
    // bool is tested before int because bool is a subclass of int and would otherwise become 0 or
    // 1.
    if (PyBool_Check(o)) {
      out = (o == Py_True);
      return true;
    }
    if (PyLong_Check(o)) return integer(o, out);
    if (PyList_Check(o)) return list(o, out, depth);
    if (PyTuple_Check(o)) return tuple(o, out, depth);
    if (PyDict_Check(o)) {
      // A dict subclass that is also a dataclass is read through its fields. An exact dict takes
      // the fast PyDict_Next path, and any other dict subclass goes through the mapping protocol
      // so its overrides apply.
      if (!PyDict_CheckExact(o) && is_dataclass(o)) return dataclass(o, out, depth);
      if (PyDict_CheckExact(o)) return exact_dict(o, out, depth);
      return mapping(o, out, depth);
    }
    if (PyUnicode_Check(o)) return string(o, out);
    if (PyBytes_Check(o)) return fail("invalid type: byte array, expected any valid JSON value");
    if (PyByteArray_Check(o)) return fail("unexpected type: 'bytearray' object is not an instance of 'bytes'");
    if (PyFloat_Check(o)) {
      const double d = PyFloat_AsDouble(o);
      if (d == -1.0 && PyErr_Occurred()) return host();
      // NaN and the infinities have no JSON form and become null.
      if (std::isfinite(d)) out = d;
      else out = nullptr;
      return true;
    }
    // Sets and frozensets become arrays in their iteration order.
    if (PyAnySet_Check(o)) return iterable(o, out, depth);
    if (is_sequence(o)) return sequence(o, out, depth);
    if (is_mapping(o)) {
      if (is_dataclass(o)) return dataclass(o, out, depth);
      return mapping(o, out, depth);
    }
    if (is_dataclass(o)) return dataclass(o, out, depth);
    return fail("unsupported type " + type_name(o));
  }

 private:
  bool fail(std::string message) {
    error = std::move(message);
    return false;
  }
  bool host() { return fail(take_host_error()); }

  // Any error from the attribute check is treated as "not a dataclass".
  static bool is_dataclass(PyObject* o) {
    const int r = PyObject_HasAttrString(o, "__dataclass_fields__");
    return r == 1;
  }

  bool integer(PyObject* o, Json& out) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) return host();
    if (overflow == 0) {
      // Non-negative values are stored as unsigned and negative ones as signed, so 5 becomes
      // uint64 5 and -5 becomes int64 -5.
      if (v >= 0) out = static_cast<std::uint64_t>(v);
      else out = static_cast<std::int64_t>(v);
      return true;
    }
    if (overflow > 0) {
      // Positive overflow of long long may still fit in 64 unsigned bits, up to 2**64 - 1.
      const unsigned long long u = PyLong_AsUnsignedLongLong(o);
      if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
        out = static_cast<std::uint64_t>(u);
        return true;
      }
      PyErr_Clear();
    }
    // Outside 64 bits: a 128-bit value is merely out of JSON's range; beyond
    // that the integer does not even convert.
    Ref bits(PyObject_CallMethod(o, "bit_length", nullptr));
    if (!bits) return host();
    const long long nbits = PyLong_AsLongLong(bits.get());
    // Example: 2**100 has 101 bits and gives "JSON number out of range", while 2**200 gives
    // "OverflowError: int too big to convert". bit_length measures the magnitude, so negatives fit
    // only up to 127 bits.
    bool fits128 = overflow > 0 ? nbits <= 128 : nbits <= 127;
    if (overflow < 0 && nbits == 128) {
      // Only -2**127 itself has 128 bits and fits.
      Ref limit(PyLong_FromString("-170141183460469231731687303715884105728", nullptr, 10));
      fits128 = limit && PyObject_RichCompareBool(o, limit.get(), Py_EQ) == 1;
      PyErr_Clear();
    }
    if (fits128) return fail("JSON number out of range");
    return fail("OverflowError: int too big to convert");
  }

  bool string(PyObject* o, Json& out) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) return host();
    out = std::string(s, static_cast<std::size_t>(n));
    return true;
  }

  bool list(PyObject* o, Json& out, std::size_t depth) {
    out = Json::array();
    auto& arr = out.get_ref<Json::array_t&>();
    arr.reserve(static_cast<std::size_t>(PyList_Size(o)));
    // Converting an item may run Python code that changes the list, so hold
    // each item and re-read the length every time.
    for (Py_ssize_t i = 0; i < PyList_Size(o); ++i) {
      Ref item = Ref::borrow(PyList_GetItem(o, i));
      if (!item) return host();
      arr.emplace_back();
      if (!convert(item.get(), arr.back(), depth + 1)) return false;
    }
    return true;
  }

  bool tuple(PyObject* o, Json& out, std::size_t depth) {
    const Py_ssize_t n = PyTuple_Size(o);
    out = Json::array();
    auto& arr = out.get_ref<Json::array_t&>();
    // A tuple cannot change size while its items are converted, so the array is sized once and
    // filled in place.
    arr.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!convert(PyTuple_GetItem(o, i), arr[static_cast<std::size_t>(i)], depth + 1)) return false;
    }
    return true;
  }

  bool sequence(PyObject* o, Json& out, std::size_t depth) {
    const Py_ssize_t n = PySequence_Size(o);
    if (n < 0) return host();
    out = Json::array();
    auto& arr = out.get_ref<Json::array_t&>();
    for (Py_ssize_t i = 0; i < n; ++i) {
      // PySequence_GetItem returns a new reference, so no borrow is needed.
      Ref item(PySequence_GetItem(o, i));
      if (!item) return host();
      arr.emplace_back();
      if (!convert(item.get(), arr.back(), depth + 1)) return false;
    }
    return true;
  }

  bool iterable(PyObject* o, Json& out, std::size_t depth) {
    Ref iter(PyObject_GetIter(o));
    if (!iter) return host();
    out = Json::array();
    auto& arr = out.get_ref<Json::array_t&>();
    while (Ref item{PyIter_Next(iter.get())}) {
      arr.emplace_back();
      if (!convert(item.get(), arr.back(), depth + 1)) return false;
    }
    if (PyErr_Occurred()) return host();
    return true;
  }

  // Keys must be str: {1: "x"} fails with "'int' object is not an instance of 'str'".
  bool key_string(PyObject* key, std::string& out) {
    if (!PyUnicode_Check(key)) {
      return fail("unexpected type: '" + type_name(key) + "' object is not an instance of 'str'");
    }
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(key, &n);
    if (!s) return host();
    out.assign(s, static_cast<std::size_t>(n));
    return true;
  }

  bool exact_dict(PyObject* o, Json& out, std::size_t depth) {
    out = Json::object();
    auto& obj = out.get_ref<Json::object_t&>();
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    std::string key;
    while (PyDict_Next(o, &pos, &k, &v)) {
      // Hold both: converting the value may run code that mutates the dict.
      Ref key_ref = Ref::borrow(k), value_ref = Ref::borrow(v);
      if (!key_string(k, key)) return false;
      Json value;
      if (!convert(v, value, depth + 1)) return false;
      obj.insert_or_assign(key, std::move(value));
    }
    return true;
  }

  bool mapping(PyObject* o, Json& out, std::size_t depth) {
    Ref keys(PyMapping_Keys(o));
    if (!keys) return host();
    Ref values(PyMapping_Values(o));
    if (!values) return host();
    out = Json::object();
    auto& obj = out.get_ref<Json::object_t&>();
    // Keys and values are paired by index; the shorter list bounds the loop in case they differ in
    // length.
    const Py_ssize_t n = std::min(PyList_Size(keys.get()), PyList_Size(values.get()));
    std::string key;
    for (Py_ssize_t i = 0; i < n; ++i) {
      Ref k = Ref::borrow(PyList_GetItem(keys.get(), i));
      Ref v = Ref::borrow(PyList_GetItem(values.get(), i));
      if (!k || !v) return host();
      if (!key_string(k.get(), key)) return false;
      Json value;
      if (!convert(v.get(), value, depth + 1)) return false;
      obj.insert_or_assign(key, std::move(value));
    }
    return true;
  }

  bool dataclass(PyObject* o, Json& out, std::size_t depth) {
    Ref fields(PyObject_GetAttrString(o, "__dataclass_fields__"));
    if (!fields) return host();
    Ref names(PyMapping_Keys(fields.get()));
    if (!names) return host();
    out = Json::object();
    auto& obj = out.get_ref<Json::object_t&>();
    std::string key;
    for (Py_ssize_t i = 0; i < PyList_Size(names.get()); ++i) {
      Ref name = Ref::borrow(PyList_GetItem(names.get(), i));
      if (!name) return host();
      if (!key_string(name.get(), key)) return false;
      // A declared field missing from the instance is reported as a KeyError text naming the
      // field.
      Ref attr(PyObject_GetAttr(o, name.get()));
      if (!attr) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
          PyErr_Clear();
          return fail("KeyError: '" + key + "'");
        }
        return host();
      }
      Json value;
      if (!convert(attr.get(), value, depth + 1)) return false;
      obj.insert_or_assign(key, std::move(value));
    }
    return true;
  }
};

// Lazily filled by isinstance_abc and never released.
PyObject* g_sequence = nullptr;
PyObject* g_mapping = nullptr;

}  // namespace

bool is_sequence(PyObject* obj) { return isinstance_abc(obj, "Sequence", g_sequence); }
bool is_mapping(PyObject* obj) { return isinstance_abc(obj, "Mapping", g_mapping); }

Result<Json> py_to_value(PyObject* obj) {
  ToJson conv;
  Json out;
  if (!conv.convert(obj, out, 0)) {
    // Any exception still pending is cleared, so callers receive only the text in the Result's
    // error.
    if (PyErr_Occurred()) PyErr_Clear();
    return fail(std::move(conv.error));
  }
  return out;
}

PyObject* str_to_py(std::string_view s) {
  // Invalid UTF-8 is replaced with U+FFFD, so arbitrary bytes never make the conversion fail.
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

PyObject* key_to_py(std::string_view s) {
  // Keys of structure nodes and documents repeat endlessly: reuse interned
  // strings for them.
  static constexpr std::string_view kCommon[] = {
      "line_num", "node_id", "nodes", "text", "title", "kind", "doc_name", "frontmatter", "frontmatter_fields",
      "id", "line_count", "path", "preamble", "structure", "type", "content", "token_count", "documents", "files"};
  // Each name in kCommon is interned once, and the cache keeps that reference for the life of the
  // process. Every return adds a reference for the caller, and names not in the list get a fresh
  // str.
  static PyObject* cached[std::size(kCommon)] = {};
  for (std::size_t i = 0; i < std::size(kCommon); ++i) {
    if (kCommon[i] != s) continue;
    if (!cached[i]) {
      cached[i] = PyUnicode_InternFromString(std::string(s).c_str());
      if (!cached[i]) return nullptr;
    }
    Py_INCREF(cached[i]);
    return cached[i];
  }
  return str_to_py(s);
}

namespace {

PyObject* to_py(const Json& value);

}  // namespace

PyObject* value_to_py(const Json& value) {
  GcPause pause;
  return to_py(value);
}

namespace {

PyObject* to_py(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: Py_RETURN_NONE;
    case Json::value_t::boolean:
      if (value.get<bool>()) Py_RETURN_TRUE;
      Py_RETURN_FALSE;
    case Json::value_t::number_unsigned: return PyLong_FromUnsignedLongLong(value.get<std::uint64_t>());
    case Json::value_t::number_integer: return PyLong_FromLongLong(value.get<std::int64_t>());
    case Json::value_t::number_float: return PyFloat_FromDouble(value.get<double>());
    case Json::value_t::string: return str_to_py(value.get_ref<const std::string&>());
    case Json::value_t::array: {
      const auto& arr = value.get_ref<const Json::array_t&>();
      // PyList_SetItem steals each item. On failure, releasing the list frees the items already
      // placed, and the empty slots it leaves are tolerated.
      PyObject* list = PyList_New(static_cast<Py_ssize_t>(arr.size()));
      if (!list) return nullptr;
      for (std::size_t i = 0; i < arr.size(); ++i) {
        PyObject* item = to_py(arr[i]);
        if (!item) {
          Py_DECREF(list);
          return nullptr;
        }
        PyList_SetItem(list, static_cast<Py_ssize_t>(i), item);
      }
      return list;
    }
    case Json::value_t::object: {
      PyObject* dict = PyDict_New();
      if (!dict) return nullptr;
      for (const auto& [k, v] : value.get_ref<const Json::object_t&>()) {
        Ref key(key_to_py(k));
        Ref item(key ? to_py(v) : nullptr);
        // PyDict_SetItem adds its own references, so the key and item Refs drop ours either way.
        if (!item || PyDict_SetItem(dict, key.get(), item.get()) < 0) {
          Py_DECREF(dict);
          return nullptr;
        }
      }
      return dict;
    }
    // Json kinds with no case here are returned as None.
    default: Py_RETURN_NONE;
  }
}

}  // namespace

}  // namespace velmora::py
