#pragma once
// Home-relative paths: "~/" for the home directory (HOME, else USERPROFILE,
// read at every call).
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace velmora::paths {

inline constexpr std::string_view kNoHome = "could not resolve home directory";

// The raw home directory value, nullopt when neither variable is set.
std::optional<std::string> home_dir();

// "~/x" -> "<home>/x"; anything else unchanged.
Result<std::string> expand_home_path(std::string_view path);

// "<home>/x" -> "~/x", with "/" as separator throughout.
Result<std::string> shorten_home_path(std::string_view path);

}  // namespace velmora::paths
