#define PCRE2_CODE_UNIT_WIDTH 8
#include "tokenizer/pcre2_splitter.hpp"

#include <pcre2.h>

#include <cstdint>
#include <string>

namespace velmora::tokenizer {
namespace {

std::string pcre2_message(int code) {
  PCRE2_UCHAR buf[256];
  const int n = pcre2_get_error_message(code, buf, sizeof buf);
  return n < 0 ? "PCRE2 error " + std::to_string(code) : std::string(reinterpret_cast<char*>(buf), n);
}

// One JIT stack per thread, grown up to 64 MB: long runs of one class (a
// megabyte of spaces) backtrack deeper than the default 32 KB allows.
struct ThreadMatchContext {
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* stack = nullptr;
  ThreadMatchContext() {
    context = pcre2_match_context_create(nullptr);
    stack = pcre2_jit_stack_create(32 * 1024, 64 * 1024 * 1024, nullptr);
    if (context && stack) pcre2_jit_stack_assign(context, nullptr, stack);
  }
  ~ThreadMatchContext() {
    pcre2_jit_stack_free(stack);
    pcre2_match_context_free(context);
  }
};

pcre2_match_context* thread_match_context() {
  thread_local ThreadMatchContext ctx;
  return ctx.context;
}

Result<pcre2_code*> compile_code(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  if (!code) return fail("cannot compile split pattern: " + pcre2_message(error));
  // Without JIT (some platforms lack it) the interpreter gives the same matches.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return code;
}

}  // namespace

Result<std::unique_ptr<Pcre2Splitter>> Pcre2Splitter::compile(std::string_view pattern) {
  auto code = compile_code(pattern);
  if (!code) return fail(code.error());
  return std::unique_ptr<Pcre2Splitter>(new Pcre2Splitter(*code));
}

Pcre2Splitter::~Pcre2Splitter() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

Result<std::vector<Piece>> Pcre2Splitter::split(std::string_view text) const {
  auto* code = static_cast<pcre2_code*>(code_);
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code, nullptr);
  if (!md) return fail("PCRE2: out of memory");
  std::vector<Piece> out;
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  std::size_t offset = 0;
  // The subject is checked for UTF-8 once; later calls start inside it.
  std::uint32_t options = 0;
  while (offset < text.size()) {
    const int rc = pcre2_match(code, subject, text.size(), offset, options, md, thread_match_context());
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) {
      pcre2_match_data_free(md);
      return fail("PCRE2: " + pcre2_message(rc));
    }
    options = PCRE2_NO_UTF_CHECK;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    if (ov[1] == ov[0]) {  // cannot happen with these patterns; never loop forever
      offset = ov[1] + 1;
      continue;
    }
    out.emplace_back(ov[0], ov[1]);
    offset = ov[1];
  }
  pcre2_match_data_free(md);
  return out;
}

void install_pcre2_splitter() {
  install_pattern_compiler([](std::string_view pattern) -> Result<std::unique_ptr<PatternSplitter>> {
    auto compiled = Pcre2Splitter::compile(pattern);
    if (!compiled) return fail(compiled.error());
    return std::unique_ptr<PatternSplitter>(std::move(*compiled));
  });
}

}  // namespace velmora::tokenizer
