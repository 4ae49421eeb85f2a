#pragma once
// The published split pattern run by PCRE2 (JIT, UTF + UCP), verbatim. The
// hand-written scanners do the counting; this is their reference in tests and
// can be chosen explicitly through the lower-level API. Built into the test
// probe and the C++ tests only (library velmora_pcre2).
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "tokenizer/pattern_splitter.hpp"
#include "util/result.hpp"

namespace velmora::tokenizer {

class Pcre2Splitter final : public PatternSplitter {
 public:
  static Result<std::unique_ptr<Pcre2Splitter>> compile(std::string_view pattern);
  ~Pcre2Splitter() override;
  Pcre2Splitter(const Pcre2Splitter&) = delete;
  Pcre2Splitter& operator=(const Pcre2Splitter&) = delete;

  // Byte ranges [begin, end) of the matches, in order. Fails on text that is
  // not UTF-8 and on a matcher error (such as an exhausted JIT stack).
  Result<std::vector<Piece>> split(std::string_view text) const override;

 private:
  explicit Pcre2Splitter(void* code) : code_(code) {}
  void* code_;  // pcre2_code_8
};

// Makes PCRE2 the engine of Splitter::pcre2 in this module.
void install_pcre2_splitter();

}  // namespace velmora::tokenizer
