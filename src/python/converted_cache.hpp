#pragma once
// Python forms of shared, immutable core values, kept while the value lives.
//
// A hot-cache hit hands out the same immutable index again; converting it
// anew would spend most of the call decoding the same texts into the same
// str objects. So the converted tree is kept beside a weak reference to the
// value, and each caller gets a fresh copy of its dicts and lists that shares
// the immutable leaves (str, int, ...). Callers can change what they get
// without touching the kept tree. Only used with the interpreter lock held.
#include <cstdint>
#include <memory>
#include <vector>

#include "python/binding.hpp"

namespace velmora::py {

// New dicts and lists all the way down; every other object is shared.
PyObject* fresh_copy(PyObject* tree);

template <class T>
class ConvertedCache {
 public:
  explicit ConvertedCache(std::size_t capacity) : capacity_(capacity) {}

  // A fresh copy of the conversion of `value`, made by `convert` on a miss.
  template <class Convert>
  PyObject* get(const std::shared_ptr<const T>& value, Convert&& convert) {
    ++tick_;
    for (Slot& s : slots_) {
      if (s.key == value.get() && s.owner.lock() == value) {
        s.stamp = tick_;
        return fresh_copy(s.tree);
      }
    }
    PyObject* tree = convert(*value);
    if (!tree) return nullptr;
    PyObject* copy = fresh_copy(tree);
    if (!copy) {
      Py_DECREF(tree);
      return nullptr;
    }
    store(value, tree);
    return copy;
  }

 private:
  struct Slot {
    const T* key;
    std::weak_ptr<const T> owner;
    PyObject* tree;
    std::uint64_t stamp;
  };

  void store(const std::shared_ptr<const T>& value, PyObject* tree) {
    // Slots of values that are gone are reused first, then the oldest.
    Slot* victim = nullptr;
    for (Slot& s : slots_) {
      if (s.owner.expired()) {
        victim = &s;
        break;
      }
      if (!victim || s.stamp < victim->stamp) victim = &s;
    }
    if (slots_.size() < capacity_ && (!victim || !victim->owner.expired())) {
      slots_.push_back({value.get(), value, tree, tick_});
      return;
    }
    Py_DECREF(victim->tree);
    *victim = {value.get(), value, tree, tick_};
  }

  std::size_t capacity_;
  std::vector<Slot> slots_;
  std::uint64_t tick_ = 0;
};

}  // namespace velmora::py
