#pragma once
// Process-wide cache settings: read from the environment on first use,
// replaceable as a whole with configure_memory_cache.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/json.hpp"

namespace velmora::cache {

struct MemoryCacheConfig {
  std::size_t lru_chunk_bodies = 512;
  std::size_t lru_merged_documents = 128;
  std::size_t lru_skills_index = 64;
  std::size_t lru_fulltext_indexes = 32;
  std::size_t lru_tool_catalogs = 128;
  bool lazy_registry = false;
  bool async_disk_writes = true;

  static MemoryCacheConfig from_env();
};

// Optional "+", ASCII digits, nothing else (after trimming); default otherwise.
std::size_t env_usize(const char* name, std::size_t fallback);
// "true", "yes" or "1" after trimming (case-sensitive); unset keeps the default.
bool env_bool(const char* name, bool fallback);

MemoryCacheConfig memory_cache_config();
void configure_memory_cache(const Json& config);

}  // namespace velmora::cache
