#pragma once
// A pre-tokenizer that runs an encoding's published split pattern with a
// regular-expression engine: the reference the hand-written scanners are
// checked against. The module users install carries no engine; the test probe
// and the C++ tests install the PCRE2 one (tokenizer/pcre2_splitter.hpp), so
// only they link PCRE2.
#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace velmora::tokenizer {

using Piece = std::pair<std::size_t, std::size_t>;  // byte range [first, second)

class PatternSplitter {
 public:
  virtual ~PatternSplitter() = default;
  // Byte ranges of the matches, in order.
  virtual Result<std::vector<Piece>> split(std::string_view text) const = 0;
};

using PatternCompiler = Result<std::unique_ptr<PatternSplitter>> (*)(std::string_view pattern);

// Sets the engine Splitter::pcre2 compiles the patterns with. Call it before
// the first use of that splitter (a module's init, a test's setup).
void install_pattern_compiler(PatternCompiler compiler);

}  // namespace velmora::tokenizer
