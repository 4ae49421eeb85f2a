#pragma once
// The published split pattern run by PCRE2 (JIT, UTF + UCP), verbatim. The
// hand-written scanners do the counting; this is their reference in tests and
// can be chosen explicitly through the lower-level API.
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace velmora::tokenizer {

class Pcre2Splitter {
 public:
  static Result<std::unique_ptr<Pcre2Splitter>> compile(std::string_view pattern);
  ~Pcre2Splitter();
  Pcre2Splitter(const Pcre2Splitter&) = delete;
  Pcre2Splitter& operator=(const Pcre2Splitter&) = delete;

  // Byte ranges [begin, end) of the matches, in order. Fails on text that is
  // not UTF-8 and on a matcher error (such as an exhausted JIT stack).
  Result<std::vector<std::pair<std::size_t, std::size_t>>> split(std::string_view text) const;

 private:
  explicit Pcre2Splitter(void* code) : code_(code) {}
  void* code_;  // pcre2_code_8
};

}  // namespace velmora::tokenizer
