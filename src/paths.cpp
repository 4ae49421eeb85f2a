/*
 * Converts between literal paths and "~/"-relative ones, using a home directory read from the
 * environment on every call. Both conversions fail with kNoHome when neither variable is set. Only
 * shortening rewrites backslashes to forward slashes.
 */
#include "paths.hpp"

#include <cstdlib>

#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::paths {

std::optional<std::string> home_dir() {
  if (const char* h = std::getenv("HOME")) return std::string(h);
  if (const char* h = std::getenv("USERPROFILE")) return std::string(h);
  return std::nullopt;
}

Result<std::string> expand_home_path(std::string_view path) {
  // Only a leading "~/" expands, so "~" alone, "~user/x" and "a/~/b" come back unchanged, and no
  // home lookup is made for them.
  if (path.size() < 2 || path.substr(0, 2) != "~/") return std::string(path);
  auto home = home_dir();
  if (!home) return fail(std::string(kNoHome));
  while (path.substr(0, 2) == "~/") path.remove_prefix(2);
  if (path.empty()) {
    // Joining nothing adds just the separator (none after an empty home).
    if (home->empty() || home->back() == '/') return *home;
    return *home + "/";
  }
  return fs::join(*home, path);
}

Result<std::string> shorten_home_path(std::string_view path) {
  const std::string normalised = fs::forward_slashes(std::string(path));
  auto home = home_dir();
  if (!home) return fail(std::string(kNoHome));
  const std::string home_text = fs::forward_slashes(text::lossy_utf8(*home));
  if (normalised.size() < home_text.size()) return normalised;
  if (normalised.compare(0, home_text.size(), home_text) != 0) return normalised;
  std::string_view rest = std::string_view(normalised).substr(home_text.size());
  while (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
  return "~/" + std::string(rest);
}

}  // namespace velmora::paths
