#include "python/structure_py.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "python/convert.hpp"

namespace velmora::py {
namespace {

using pageindex::FlatNode;
using pageindex::FlatStructure;

// Interned keys, created once: every node dict uses the same few.
struct Keys {
  PyObject *kind, *line_num, *node_id, *nodes, *text, *title, *frontmatter, *preamble, *doc_name, *line_count,
      *structure;
};

const Keys* keys() {
  static const Keys* k = [] {
    auto* out = new Keys{PyUnicode_InternFromString("kind"),        PyUnicode_InternFromString("line_num"),
                         PyUnicode_InternFromString("node_id"),     PyUnicode_InternFromString("nodes"),
                         PyUnicode_InternFromString("text"),        PyUnicode_InternFromString("title"),
                         PyUnicode_InternFromString("frontmatter"), PyUnicode_InternFromString("preamble"),
                         PyUnicode_InternFromString("doc_name"),    PyUnicode_InternFromString("line_count"),
                         PyUnicode_InternFromString("structure")};
    return out;
  }();
  return k;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// What a run of valid UTF-8 holds.
struct Tally {
  std::size_t code_points = 0;
  bool ascii = true;
};

// Sum of the eight bytes of a word.
std::size_t byte_sum(std::uint64_t w) {
  constexpr std::uint64_t kLow16 = 0x00FF00FF00FF00FFull;
  const std::uint64_t pairs = (w & kLow16) + ((w >> 8) & kLow16);  // four sums of at most 510
  return static_cast<std::size_t>((pairs * 0x0001000100010001ull) >> 48);
}

Tally tally(const unsigned char* p, std::size_t n) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  std::size_t continuation = 0, i = 0;
  std::uint64_t high = 0;
  if (n >= 16) {
    using Bytes = signed char __attribute__((vector_size(16)));
    using Counts = unsigned char __attribute__((vector_size(16)));
    // As signed bytes, continuation bytes (0x80 to 0xBF) are those below -64.
    const Bytes below = Bytes{} - 64;
    Bytes high_lanes = {};
    while (n - i >= sizeof(Bytes)) {
      // One unsigned byte a lane counts continuation bytes: at most 255
      // blocks a sum. A compare gives 0 or all ones (255), and subtracting
      // 255 adds one, modulo 256.
      const std::size_t blocks = std::min<std::size_t>((n - i) / sizeof(Bytes), 255);
      Counts counts = {};
      for (std::size_t k = 0; k < blocks; ++k, i += sizeof(Bytes)) {
        Bytes v;
        std::memcpy(&v, p + i, sizeof(Bytes));
        counts -= reinterpret_cast<Counts>(v < below);
        high_lanes |= v;
      }
      std::uint64_t halves[2];
      std::memcpy(halves, &counts, sizeof halves);
      continuation += byte_sum(halves[0]) + byte_sum(halves[1]);
    }
    std::uint64_t halves[2];
    std::memcpy(halves, &high_lanes, sizeof halves);
    high = halves[0] | halves[1];
  }
  for (; n - i >= 8; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    // A byte's top bit stays set when it is 10xxxxxx (bit 6, shifted up, is 0).
    continuation += static_cast<std::size_t>(std::popcount(w & ~(w << 1) & kHigh));
    high |= w;
  }
  Tally t;
  for (; i < n; ++i) {
    continuation += is_continuation(p[i]);
    high |= p[i];
  }
  t.ascii = (high & kHigh) == 0;
  t.code_points = n - continuation;
  return t;
}

// The caller's markdown str, from which section texts and titles are cut by
// code-point offsets instead of decoding their bytes once more. A piece is
// cut only when it lies inside the str's UTF-8 form on character boundaries
// and is not all ASCII; anything else (ASCII pieces, owned texts such as
// lines rejoined without their CR) is decoded as before.
class SourceText {
 public:
  struct Piece {
    Py_ssize_t begin = -1, end = -1;  // code points; -1 when decoded instead
  };

  SourceText(PyObject* str, std::string_view utf8)
      : str_(str), bytes_(reinterpret_cast<const unsigned char*>(utf8.data())), size_(utf8.size()) {
    if (!str_) return;
    const Py_ssize_t length = PyUnicode_GetLength(str_);
    if (length < 0) {
      PyErr_Clear();
      str_ = nullptr;
      return;
    }
    // Every non-ASCII code point takes two bytes or more: an ASCII text has
    // nothing worth cutting.
    if (static_cast<std::size_t>(length) == size_) str_ = nullptr;
  }

  // Where `piece` lies in the str. Asked for in text order, so the cursor
  // mostly moves forward and the text is tallied about once.
  Piece find(std::string_view piece) {
    if (!str_ || piece.data() == nullptr) return {};
    // Owned texts live elsewhere: compare addresses as integers.
    const auto at = reinterpret_cast<std::uintptr_t>(piece.data()), base = reinterpret_cast<std::uintptr_t>(bytes_);
    if (at < base || at - base > size_ || piece.size() > size_ - (at - base)) return {};
    const std::size_t b = at - base, e = b + piece.size();
    if ((b < size_ && is_continuation(bytes_[b])) || (e < size_ && is_continuation(bytes_[e]))) return {};
    move_to(b);
    const Py_ssize_t begin = static_cast<Py_ssize_t>(cursor_cp_);
    const Tally t = tally(bytes_ + b, e - b);
    cursor_byte_ = e;
    cursor_cp_ += t.code_points;
    // Decoding ASCII is a plain copy, where cutting it from a str of two or
    // four bytes a character narrows it character by character.
    if (t.ascii) return {};
    return {begin, static_cast<Py_ssize_t>(cursor_cp_)};
  }

  // New reference to the str of `piece`; nullptr with the exception set.
  PyObject* str(std::string_view piece, const Piece& at) const {
    if (at.begin < 0) return str_to_py(piece);
    return PyUnicode_Substring(str_, at.begin, at.end);
  }

 private:
  void move_to(std::size_t byte) {
    if (byte >= cursor_byte_) cursor_cp_ += tally(bytes_ + cursor_byte_, byte - cursor_byte_).code_points;
    else cursor_cp_ -= tally(bytes_ + byte, cursor_byte_ - byte).code_points;
    cursor_byte_ = byte;
  }

  PyObject* str_;
  const unsigned char* bytes_;
  std::size_t size_;
  std::size_t cursor_byte_ = 0, cursor_cp_ = 0;
};

// Where each node's text and title come from, worked out in node order
// (which is text order) before the nested conversion visits them; a title
// before its text, as it lies inside the text's first line.
struct Pieces {
  std::vector<SourceText::Piece> text, title;
};

Pieces find_pieces(const FlatStructure& s, SourceText& source) {
  Pieces out;
  out.text.resize(s.nodes.size());
  out.title.resize(s.nodes.size());
  for (std::size_t i = 0; i < s.nodes.size(); ++i) {
    const FlatNode& n = s.nodes[i];
    if (n.kind == FlatNode::Kind::heading) out.title[i] = source.find(n.title);
    out.text[i] = source.find(n.text);
  }
  return out;
}

bool set(PyObject* dict, PyObject* key, PyObject* value) {
  if (!value) return false;
  const int r = PyDict_SetItem(dict, key, value);
  Py_DECREF(value);
  return r == 0;
}

struct Converter {
  const FlatStructure& s;
  const Keys& k;
  const SourceText& source;
  const Pieces& pieces;

  PyObject* text(std::size_t i) const { return source.str(s.nodes[i].text, pieces.text[i]); }
  PyObject* title(std::size_t i) const { return source.str(s.nodes[i].title, pieces.title[i]); }

  PyObject* node(std::size_t i) const {
    const FlatNode& n = s.nodes[i];
    Ref dict(PyDict_New());
    if (!dict) return nullptr;
    PyObject* d = dict.get();
    if (n.kind != FlatNode::Kind::heading) {
      PyObject* kind = n.kind == FlatNode::Kind::frontmatter ? k.frontmatter : k.preamble;
      Py_INCREF(kind);
      if (!set(d, k.kind, kind) || !set(d, k.line_num, PyLong_FromUnsignedLongLong(n.line_num)) ||
          !set(d, k.node_id, PyLong_FromUnsignedLong(n.node_id)) || !set(d, k.text, text(i)))
        return nullptr;
      return dict.release();
    }
    if (!set(d, k.line_num, PyLong_FromUnsignedLongLong(n.line_num))) return nullptr;
    if (n.has_node_id && !set(d, k.node_id, PyLong_FromUnsignedLong(n.node_id))) return nullptr;
    if (n.subtree_end > i + 1) {
      Ref kids(children(i));
      if (!kids || PyDict_SetItem(d, k.nodes, kids.get()) < 0) return nullptr;
    }
    if (!set(d, k.text, text(i)) || !set(d, k.title, title(i))) return nullptr;
    return dict.release();
  }

  // The list of node i's children (the top level for npos).
  PyObject* children(std::size_t i) const {
    Ref list(PyList_New(0));
    if (!list) return nullptr;
    bool ok = true;
    s.for_each_child(i, [&](std::size_t c) {
      if (!ok) return;
      PyObject* child = node(c);
      ok = child && PyList_Append(list.get(), child) == 0;
      Py_XDECREF(child);
    });
    return ok ? list.release() : nullptr;
  }
};

}  // namespace

PyObject* flat_structure_to_py(const FlatStructure& s, PyObject* source, std::string_view source_utf8) {
  const GcPause pause;
  SourceText text(source, source_utf8);
  const Pieces pieces = find_pieces(s, text);
  const Converter convert{s, *keys(), text, pieces};
  return convert.children(FlatStructure::npos);
}

PyObject* flat_index_to_py(const FlatStructure& s, PyObject* source, std::string_view source_utf8) {
  const Keys& k = *keys();
  Ref dict(PyDict_New());
  if (!dict || !set(dict.get(), k.doc_name, str_to_py(s.doc_name)) ||
      !set(dict.get(), k.line_count, PyLong_FromUnsignedLong(s.line_count)) ||
      !set(dict.get(), k.structure, flat_structure_to_py(s, source, source_utf8)))
    return nullptr;
  return dict.release();
}

}  // namespace velmora::py
