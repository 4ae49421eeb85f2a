/*
 * Holds the process-wide cache settings: built-in defaults, overridden by environment variables,
 * and optionally replaced from a JSON object. The current value lives in one State, created on the
 * first call to state() by reading the environment. Readers take the shared lock and get a copy.
 * configure_memory_cache builds a complete new value and swaps it in under the exclusive lock, so
 * a reader sees either the old settings or the new ones, never a mix.
 */
#include "cache/config.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "util/text.hpp"

namespace velmora::cache {
namespace {

// Gives a trimmed view into getenv's storage. An unset variable and one that is not valid UTF-8
// both come back empty, so callers fall back to their defaults in both cases.
std::optional<std::string_view> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  const std::string_view s(v);
  if (!text::is_valid_utf8(s)) return std::nullopt;
  return text::trim(s);
}

struct State {
  std::shared_mutex lock;
  MemoryCacheConfig config = MemoryCacheConfig::from_env();
};

// A function-local static, so the environment is read once, on first use, and the language makes
// that first initialization thread-safe.
State& state() {
  static State s;
  return s;
}

}  // namespace

std::size_t env_usize(const char* name, std::size_t fallback) {
  auto s = env_text(name);
  if (!s) return fallback;
  auto v = text::parse_u64(*s);
  // Text that parse_u64 rejects falls back to the default rather than failing.
  return v ? static_cast<std::size_t>(*v) : fallback;
}

bool env_bool(const char* name, bool fallback) {
  auto s = env_text(name);
  if (!s) return fallback;
  // Once the variable is set, any other text gives false, not the fallback: "TRUE", "false" and an
  // empty value all turn the setting off.
  return *s == "true" || *s == "yes" || *s == "1";
}

MemoryCacheConfig MemoryCacheConfig::from_env() {
  MemoryCacheConfig c;
  c.lru_chunk_bodies = env_usize("QNT_CACHE_LRU_CHUNK_BODIES", c.lru_chunk_bodies);
  c.lru_merged_documents = env_usize("QNT_CACHE_LRU_MERGED_DOCUMENTS", c.lru_merged_documents);
  c.lru_skills_index = env_usize("QNT_CACHE_LRU_SKILLS_INDEX", c.lru_skills_index);
  c.lru_fulltext_indexes = env_usize("QNT_CACHE_LRU_FULLTEXT_INDEXES", c.lru_fulltext_indexes);
  c.lru_tool_catalogs = env_usize("QNT_CACHE_LRU_TOOL_CATALOGS", c.lru_tool_catalogs);
  c.lazy_registry = env_bool("QNT_CACHE_LAZY_REGISTRY", c.lazy_registry);
  c.async_disk_writes = env_bool("QNT_CACHE_ASYNC_DISK", c.async_disk_writes);
  return c;
}

MemoryCacheConfig memory_cache_config() {
  State& s = state();
  std::shared_lock guard(s.lock);
  // The copy is made under the shared lock, so a concurrent configure_memory_cache cannot be seen
  // half applied.
  return s.config;
}

void configure_memory_cache(const Json& config) {
  // Starts from the environment, not from the current settings. Keys missing from `config`
  // therefore return to their environment or default values, not to what an earlier call set.
  MemoryCacheConfig c = MemoryCacheConfig::from_env();
  if (config.is_object()) {
    const auto& obj = config.get_ref<const Json::object_t&>();
    auto flag = [&](const Json::object_t& o, const char* key, bool& field) {
      // A key whose value is not a boolean is skipped and keeps the value it already had.
      if (auto it = o.find(key); it != o.end() && it->second.is_boolean()) field = it->second.get<bool>();
    };
    auto size = [&](const Json::object_t& o, const char* key, std::size_t& field) {
      if (auto it = o.find(key); it != o.end()) {
        // A value that as_uint does not accept leaves the field unchanged.
        if (auto v = json::as_uint(it->second)) field = static_cast<std::size_t>(*v);
      }
    };
    flag(obj, "lazy_registry", c.lazy_registry);
    flag(obj, "async_disk_writes", c.async_disk_writes);
    size(obj, "lru_chunk_bodies", c.lru_chunk_bodies);
    size(obj, "lru_merged_documents", c.lru_merged_documents);
    size(obj, "lru_skills_index", c.lru_skills_index);
    size(obj, "lru_fulltext_indexes", c.lru_fulltext_indexes);
    size(obj, "lru_tool_catalogs", c.lru_tool_catalogs);
    // Nested "lru" keys are applied after the flat ones, so they win. For example,
    // {"lru_chunk_bodies": 10, "lru": {"chunk_bodies": 20}} gives 20.
    if (auto it = obj.find("lru"); it != obj.end() && it->second.is_object()) {
      const auto& lru = it->second.get_ref<const Json::object_t&>();
      size(lru, "chunk_bodies", c.lru_chunk_bodies);
      size(lru, "merged_documents", c.lru_merged_documents);
      size(lru, "skills_index", c.lru_skills_index);
      size(lru, "fulltext_indexes", c.lru_fulltext_indexes);
      size(lru, "tool_catalogs", c.lru_tool_catalogs);
    }
  }
  State& s = state();
  std::unique_lock guard(s.lock);
  s.config = c;
}

}  // namespace velmora::cache
