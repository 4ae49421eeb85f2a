// Token counting functions. The two counting calls let other Python threads
// run while they count; nothing of the interpreter is touched meanwhile.
#include "python/binding.hpp"
#include "python/convert.hpp"
#include "python/faces.hpp"
#include "tokenizer/tokenizer.hpp"
#include "util/text.hpp"

namespace velmora::py {
namespace {

// Runs fn with the interpreter lock released, taking it back on every path.
template <class F>
auto without_gil(F&& fn) {
  struct Released {
    PyThreadState* state = PyEval_SaveThread();
    ~Released() { PyEval_RestoreThread(state); }
  } released;
  return fn();
}

}  // namespace

namespace faces {

PyObject* count_tokens(PyObject*, Args& a) {
  const std::string_view text = a.str(0);
  auto count = without_gil([&] { return tokenizer::count_tokens(text); });
  if (!count) raise(PyExc_ValueError, count.error());
  return PyLong_FromUnsignedLongLong(*count);
}

PyObject* count_tokens_batch(PyObject*, Args& a) {
  std::vector<Ref> held;
  const std::vector<std::string_view> texts = a.str_views(0, held);
  auto counts = without_gil([&] { return tokenizer::count_tokens_batch(texts); });
  if (!counts) raise(PyExc_ValueError, counts.error());
  Ref list(check(PyList_New(static_cast<Py_ssize_t>(counts->size()))));
  for (std::size_t i = 0; i < counts->size(); ++i) {
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), check(PyLong_FromUnsignedLongLong((*counts)[i])));
  }
  return list.release();
}

PyObject* count_json_tokens(PyObject*, Args& a) {
  const Json value = a.json(0);
  auto count = tokenizer::count_json_tokens(value);
  if (!count) raise(PyExc_ValueError, count.error());
  return PyLong_FromUnsignedLongLong(*count);
}

PyObject* configure_tokenizer_defaults(PyObject*, Args& a) {
  const auto encoding = a.opt_str(0);
  const auto allowed_special = a.opt_str(1);
  tokenizer::TiktokenConfig config = tokenizer::config_snapshot();
  if (encoding) config.encoding = std::string(*encoding);
  if (allowed_special) config.allowed_special_none = text::ascii_lower(*allowed_special) == "none";
  tokenizer::configure_and_refresh(std::move(config));
  Py_RETURN_NONE;
}

}  // namespace faces

}  // namespace velmora::py
