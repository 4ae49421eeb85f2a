// velmora._tokprobe: the tokenizer core seen from Python, for the parity
// tests and the benchmark. Limited API only.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>
#include <vector>

#include "tokenizer/char_class.hpp"
#include "tokenizer/pcre2_splitter.hpp"
#include "tokenizer/tokenizer.hpp"
#include "util/json.hpp"

namespace tk = velmora::tokenizer;

namespace {

// Sets ValueError with the message and returns null, so an entry point can return its result
// directly.
PyObject* value_error(const std::string& message) {
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return nullptr;
}

// Any name other than the two accepted ones sets ValueError and returns false, leaving out
// untouched.
bool parse_splitter(const char* name, tk::Splitter& out) {
  const std::string_view s = name;
  if (s == "scanner") {
    out = tk::Splitter::scanner;
  } else if (s == "pcre2") {
    out = tk::Splitter::pcre2;
  } else {
    PyErr_SetString(PyExc_ValueError, "splitter must be 'scanner' or 'pcre2'");
    return false;
  }
  return true;
}

// On an allocation failure partway through, the partly filled list is released and null returned
// with Python's error already set.
PyObject* ids_to_list(const std::vector<std::uint32_t>& ids) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(ids.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    PyObject* v = PyLong_FromUnsignedLong(ids[i]);
    if (!v) {
      Py_DECREF(list);
      return nullptr;
    }
    // PyList_SetItem takes over the reference to v, so no decref follows.
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), v);
  }
  return list;
}

// The arguments of encode and count: (encoding, text, special=False,
// splitter="scanner").
struct EncodeArgs {
  // These views point into the argument strings' UTF-8 buffers, which stay valid while the call's
  // argument tuple holds those strings.
  std::string_view encoding;
  std::string_view text;
  tk::Mode mode = tk::Mode::ordinary;
  tk::Splitter splitter = tk::Splitter::scanner;

  // format must bind, in order, two s# pairs, an optional p and an optional s. The text after the
  // colon names the function in parse errors.
  bool parse(PyObject* args, const char* format) {
    const char* enc;
    Py_ssize_t enc_len;
    const char* txt;
    Py_ssize_t text_len;
    // Omitted optional arguments keep these defaults: ordinary mode and the scanner splitter.
    int special = 0;
    const char* splitter_name = "scanner";
    if (!PyArg_ParseTuple(args, format, &enc, &enc_len, &txt, &text_len, &special, &splitter_name)) return false;
    encoding = {enc, static_cast<std::size_t>(enc_len)};
    text = {txt, static_cast<std::size_t>(text_len)};
    mode = special ? tk::Mode::special : tk::Mode::ordinary;
    // The splitter name is checked only after the tuple parsed, so an unknown name fails with
    // parse_splitter's ValueError.
    return parse_splitter(splitter_name, splitter);
  }
};

// encode(encoding, text, special=False, splitter="scanner") -> list[int]
PyObject* probe_encode(PyObject*, PyObject* args) {
  EncodeArgs a;
  if (!a.parse(args, "s#s#|ps:encode")) return nullptr;
  velmora::Result<std::vector<std::uint32_t>> ids;
  // The core runs without the GIL; only plain C++ views of the held arguments are touched inside
  // the block.
  Py_BEGIN_ALLOW_THREADS
  ids = tk::encode_with(a.encoding, a.text, a.mode, a.splitter);
  Py_END_ALLOW_THREADS
  if (!ids) return value_error(ids.error());
  return ids_to_list(*ids);
}

// count(encoding, text, special=False, splitter="scanner") -> int
PyObject* probe_count(PyObject*, PyObject* args) {
  EncodeArgs a;
  if (!a.parse(args, "s#s#|ps:count")) return nullptr;
  velmora::Result<std::uint64_t> n;
  Py_BEGIN_ALLOW_THREADS
  n = tk::count_with(a.encoding, a.text, a.mode, a.splitter);
  Py_END_ALLOW_THREADS
  if (!n) return value_error(n.error());
  // The 64-bit count becomes a Python int with no range loss.
  return PyLong_FromUnsignedLongLong(*n);
}

// pieces(encoding, text, splitter="scanner") -> list[bytes]
PyObject* probe_pieces(PyObject*, PyObject* args) {
  const char* enc;
  Py_ssize_t enc_len;
  const char* text;
  Py_ssize_t text_len;
  const char* splitter_name = "scanner";
  // pieces has no special flag, so its optional third argument is the splitter name.
  if (!PyArg_ParseTuple(args, "s#s#|s:pieces", &enc, &enc_len, &text, &text_len, &splitter_name))
    return nullptr;
  tk::Splitter splitter;
  if (!parse_splitter(splitter_name, splitter)) return nullptr;
  // Unlike encode and count, splitting here runs with the GIL held.
  auto pieces = tk::split_with({enc, static_cast<std::size_t>(enc_len)},
                               {text, static_cast<std::size_t>(text_len)}, splitter);
  if (!pieces) return value_error(pieces.error());
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(pieces->size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < pieces->size(); ++i) {
    // Each piece is a begin and end byte offset into the UTF-8 text. The slice is returned as
    // bytes rather than decoded as str.
    const auto [b, e] = (*pieces)[i];
    PyObject* v = PyBytes_FromStringAndSize(text + b, static_cast<Py_ssize_t>(e - b));
    if (!v) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), v);
  }
  return list;
}

// class_differences() -> list[tuple[int, int, int]]: every code point whose
// class bits (letter, number, space, the two o200k letter sets) differ
// between our Unicode tables and PCRE2's, as (code point, ours, PCRE2's).
PyObject* probe_class_differences(PyObject*, PyObject*) {
  // Each entry pairs a PCRE2 pattern with the class bit it stands for. A code point counts as in a
  // class when splitting its one-character encoding with that pattern yields any piece.
  static const std::pair<const char*, std::uint8_t> kClasses[] = {
      {R"(\p{L})", tk::kLetter},
      {R"(\p{N})", tk::kNumber},
      {R"(\s)", tk::kSpace},
      {R"([\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}])", tk::kUpperish},
      {R"([\p{Ll}\p{Lm}\p{Lo}\p{M}])", tk::kLowerish},
  };
  std::vector<std::unique_ptr<tk::Pcre2Splitter>> res;
  for (const auto& [pattern, bit] : kClasses) {
    auto re = tk::Pcre2Splitter::compile(pattern);
    if (!re) return value_error(re.error());
    res.push_back(std::move(*re));
  }
  // Our class bits are masked to the five compared, so other bits in class_of never count as
  // differences.
  const std::uint8_t mask = tk::kLetter | tk::kNumber | tk::kSpace | tk::kUpperish | tk::kLowerish;
  PyObject* list = PyList_New(0);
  if (!list) return nullptr;
  // All code points up to U+10FFFF are tried except the 2,048 surrogates, which have no UTF-8
  // form. That leaves 1,112,064 code points, each split once per pattern.
  for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    char buf[4];
    std::size_t n;
    // Hand-written UTF-8. For example, U+00E9 takes the two-byte branch: 0xC0|(0xE9>>6)=0xC3 and
    // 0x80|(0xE9&0x3F)=0xA9, giving C3 A9.
    if (cp < 0x80) {
      buf[0] = static_cast<char>(cp), n = 1;
    } else if (cp < 0x800) {
      buf[0] = static_cast<char>(0xC0 | (cp >> 6)), buf[1] = static_cast<char>(0x80 | (cp & 0x3F)), n = 2;
    } else if (cp < 0x10000) {
      buf[0] = static_cast<char>(0xE0 | (cp >> 12));
      buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      buf[2] = static_cast<char>(0x80 | (cp & 0x3F)), n = 3;
    } else {
      buf[0] = static_cast<char>(0xF0 | (cp >> 18));
      buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      buf[3] = static_cast<char>(0x80 | (cp & 0x3F)), n = 4;
    }
    std::uint8_t theirs = 0;
    for (std::size_t k = 0; k < res.size(); ++k) {
      auto pieces = res[k]->split({buf, n});
      // A split error aborts the whole scan, dropping the differences found so far.
      if (!pieces) {
        Py_DECREF(list);
        return value_error(pieces.error());
      }
      if (!pieces->empty()) theirs |= kClasses[k].second;
    }
    const std::uint8_t ours = tk::unicode::class_of(cp) & mask;
    if (ours != theirs) {
      // "k" takes the code point as unsigned long. The uint8_t values are promoted to int by the
      // variadic call, matching "i".
      PyObject* t = Py_BuildValue("(kii)", static_cast<unsigned long>(cp), ours, theirs);
      // If building the tuple failed, t is null, which Py_XDECREF allows. Otherwise the tuple is
      // released along with the list.
      if (!t || PyList_Append(list, t) < 0) {
        Py_XDECREF(t);
        Py_DECREF(list);
        return nullptr;
      }
      // PyList_Append keeps its own reference, so the local one is dropped.
      Py_DECREF(t);
    }
  }
  return list;
}

// pattern(encoding) -> str: the split pattern the PCRE2 splitter runs.
PyObject* probe_pattern(PyObject*, PyObject* args) {
  const char* enc;
  if (!PyArg_ParseTuple(args, "s:pattern", &enc)) return nullptr;
  // An unknown encoding name becomes a ValueError carrying the lookup's error text.
  auto e = tk::encoder_for(enc);
  if (!e) return value_error(e.error());
  const auto pattern = (*e)->info().pattern;
  // The pattern is decoded as UTF-8 into a new str. Invalid bytes would make this return null with
  // a decode error set.
  return PyUnicode_FromStringAndSize(pattern.data(), static_cast<Py_ssize_t>(pattern.size()));
}

// special_tokens(encoding) -> dict[str, int]
PyObject* probe_special_tokens(PyObject*, PyObject* args) {
  const char* enc;
  if (!PyArg_ParseTuple(args, "s:special_tokens", &enc)) return nullptr;
  auto e = tk::encoder_for(enc);
  if (!e) return value_error(e.error());
  PyObject* dict = PyDict_New();
  if (!dict) return nullptr;
  // Texts are dictionary keys, so a repeated special text would keep the id of its last
  // occurrence.
  for (const tk::SpecialToken& s : (*e)->info().specials) {
    PyObject* id = PyLong_FromUnsignedLong(s.id);
    PyObject* key = PyUnicode_FromStringAndSize(s.text.data(), static_cast<Py_ssize_t>(s.text.size()));
    // A failure of either allocation, or of the insert, releases whatever was made; Py_XDECREF
    // covers the one that may be null.
    if (!id || !key || PyDict_SetItem(dict, key, id) < 0) {
      Py_XDECREF(id);
      Py_XDECREF(key);
      Py_DECREF(dict);
      return nullptr;
    }
    // PyDict_SetItem adds its own references to key and value, so both locals are dropped on every
    // pass.
    Py_DECREF(id);
    Py_DECREF(key);
  }
  return dict;
}

// --- the process-wide state ---------------------------------------------

// configure(encoding, allowed_special_none) -> None
PyObject* probe_configure(PyObject*, PyObject* args) {
  const char* enc;
  Py_ssize_t enc_len;
  int none = 0;
  // "p" accepts any object and takes its truth value, so 0, "" or [] mean false.
  if (!PyArg_ParseTuple(args, "s#p:configure", &enc, &enc_len, &none)) return nullptr;
  // The encoding name is copied into an owned string before the GIL is released, so the core never
  // reads Python memory unlocked.
  tk::TiktokenConfig config{std::string(enc, static_cast<std::size_t>(enc_len)), none != 0};
  Py_BEGIN_ALLOW_THREADS
  tk::configure_and_refresh(std::move(config));
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

// snapshot() -> (encoding, allowed_special_none)
PyObject* probe_snapshot(PyObject*, PyObject*) {
  // The snapshot is a copy, so building the tuple does not depend on the shared state afterwards.
  const tk::TiktokenConfig c = tk::config_snapshot();
  // "O" adds a reference to the bool it is given, so returning a singleton here needs no extra
  // incref.
  return Py_BuildValue("(s#O)", c.encoding.data(), static_cast<Py_ssize_t>(c.encoding.size()),
                       c.allowed_special_none ? Py_True : Py_False);
}

// refresh() -> None, ValueError on failure
PyObject* probe_refresh(PyObject*, PyObject*) {
  // A failed refresh becomes a ValueError with the status text; success returns None.
  velmora::Status st;
  Py_BEGIN_ALLOW_THREADS
  st = tk::refresh_bpe_cache();
  Py_END_ALLOW_THREADS
  if (!st) return value_error(st.error());
  Py_RETURN_NONE;
}

// count_tokens(text) -> int
PyObject* probe_count_tokens(PyObject*, PyObject* args) {
  const char* text;
  Py_ssize_t len;
  if (!PyArg_ParseTuple(args, "s#:count_tokens", &text, &len)) return nullptr;
  velmora::Result<std::uint64_t> n;
  Py_BEGIN_ALLOW_THREADS
  n = tk::count_tokens({text, static_cast<std::size_t>(len)});
  Py_END_ALLOW_THREADS
  if (!n) return value_error(n.error());
  return PyLong_FromUnsignedLongLong(*n);
}

// encode_tokens(text) -> list[int]
PyObject* probe_encode_tokens(PyObject*, PyObject* args) {
  const char* text;
  Py_ssize_t len;
  if (!PyArg_ParseTuple(args, "s#:encode_tokens", &text, &len)) return nullptr;
  velmora::Result<std::vector<std::uint32_t>> ids;
  Py_BEGIN_ALLOW_THREADS
  ids = tk::encode({text, static_cast<std::size_t>(len)});
  Py_END_ALLOW_THREADS
  if (!ids) return value_error(ids.error());
  return ids_to_list(*ids);
}

// count_tokens_batch(list[str]) -> list[int]
PyObject* probe_count_tokens_batch(PyObject*, PyObject* args) {
  PyObject* seq;
  // "O!" with PyList_Type admits list and its subclasses; any other argument fails with TypeError.
  if (!PyArg_ParseTuple(args, "O!:count_tokens_batch", &PyList_Type, &seq)) return nullptr;
  // A copy of the list holds every item while the lock is released.
  PyObject* held = PyList_GetSlice(seq, 0, PyList_Size(seq));
  if (!held) return nullptr;
  std::vector<std::string_view> texts;
  const Py_ssize_t n = PyList_Size(held);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_ssize_t len;
    // A non-str item makes PyUnicode_AsUTF8AndSize fail with an exception set. The copy is then
    // released and no counting happens.
    const char* s = PyUnicode_AsUTF8AndSize(PyList_GetItem(held, i), &len);
    if (!s) {
      Py_DECREF(held);
      return nullptr;
    }
    texts.emplace_back(s, static_cast<std::size_t>(len));
  }
  velmora::Result<std::vector<std::uint64_t>> counts;
  Py_BEGIN_ALLOW_THREADS
  counts = tk::count_tokens_batch(texts);
  Py_END_ALLOW_THREADS
  Py_DECREF(held);
  if (!counts) return value_error(counts.error());
  // The result list has one slot per returned count, filled in that order.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(counts->size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < counts->size(); ++i) {
    PyList_SetItem(list, static_cast<Py_ssize_t>(i), PyLong_FromUnsignedLongLong((*counts)[i]));
  }
  return list;
}

// count_json_tokens(json_text) -> int: the JSON text is parsed first, so the
// count is of its compact form.
PyObject* probe_count_json_tokens(PyObject*, PyObject* args) {
  const char* text;
  Py_ssize_t len;
  if (!PyArg_ParseTuple(args, "s#:count_json_tokens", &text, &len)) return nullptr;
  // Invalid JSON becomes a ValueError with the parser's message, before any token counting.
  auto value = velmora::json::parse({text, static_cast<std::size_t>(len)});
  if (!value) return value_error(value.error());
  // Counting and parsing both run with the GIL held, unlike count_tokens.
  auto n = tk::count_json_tokens(*value);
  if (!n) return value_error(n.error());
  return PyLong_FromUnsignedLongLong(*n);
}

// Entries with METH_NOARGS receive null as their second argument. The all-null entry marks the
// table's end.
PyMethodDef kMethods[] = {
    {"encode", probe_encode, METH_VARARGS, "encode(encoding, text, special=False, splitter='scanner')"},
    {"count", probe_count, METH_VARARGS, "count(encoding, text, special=False, splitter='scanner')"},
    {"pieces", probe_pieces, METH_VARARGS, "pieces(encoding, text, splitter='scanner')"},
    {"class_differences", probe_class_differences, METH_NOARGS, "class_differences()"},
    {"pattern", probe_pattern, METH_VARARGS, "pattern(encoding)"},
    {"special_tokens", probe_special_tokens, METH_VARARGS, "special_tokens(encoding)"},
    {"configure", probe_configure, METH_VARARGS, "configure(encoding, allowed_special_none)"},
    {"snapshot", probe_snapshot, METH_NOARGS, "snapshot()"},
    {"refresh", probe_refresh, METH_NOARGS, "refresh()"},
    {"count_tokens", probe_count_tokens, METH_VARARGS, "count_tokens(text)"},
    {"encode_tokens", probe_encode_tokens, METH_VARARGS, "encode_tokens(text)"},
    {"count_tokens_batch", probe_count_tokens_batch, METH_VARARGS, "count_tokens_batch(texts)"},
    {"count_json_tokens", probe_count_json_tokens, METH_VARARGS, "count_json_tokens(json_text)"},
    {nullptr, nullptr, 0, nullptr}};

// A slot list holding only the terminator selects multi-phase initialisation with no exec step, so
// module creation does nothing beyond the defaults.
PyModuleDef_Slot kSlots[] = {{0, nullptr}};

// A state size of 0 gives the module no per-module state. The configuration that configure and
// snapshot touch lives in the tokenizer core, shared by the whole process.
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_tokprobe", "Tokenizer core probe for tests.", 0,
                       kMethods, kSlots, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__tokprobe(void) {
  // The probe compares the scanners with the published patterns run by PCRE2.
  tk::install_pcre2_splitter();
  // PyModuleDef_Init returns the definition itself, and Python builds the module from it
  // afterwards. The splitter install above therefore runs before any probe function can be called.
  return PyModuleDef_Init(&kModule);
}
