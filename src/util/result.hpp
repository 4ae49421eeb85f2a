#pragma once
// Errors are values: every fallible core operation returns Result<T>, whose
// error is the exact message text the caller will see.
//
// std::expected itself is not [[nodiscard]] in libstdc++ 12, so a call whose
// error is never looked at would compile silently. Result and Status are thin
// [[nodiscard]] types over it with the same interface; the core builds with
// -Werror=unused-result, so dropping one is either a compile error or a named
// `ignore(result, "why")`.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace velmora {

template <class T>
class [[nodiscard]] Result : public std::expected<T, std::string> {
  using Base = std::expected<T, std::string>;

 public:
  using Base::Base;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

inline Status ok() { return {}; }

// The one way to drop a result on purpose; `why` says at the call site what
// makes losing the error acceptable there.
template <class T>
inline void ignore(const Result<T>& /*result*/, std::string_view /*why*/) {}

// The value, or `fallback` in place of an error dropped for the reason `why`.
template <class T, class U>
inline T value_or_ignore(Result<T>&& result, U&& fallback, std::string_view /*why*/) {
  return result ? std::move(*result) : static_cast<T>(std::forward<U>(fallback));
}

}  // namespace velmora
