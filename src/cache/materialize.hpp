#pragma once
// Registry entries and making sure an entry's page index is available:
// loaded from a valid entry directory, built and written, or built in memory.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "pageindex/config.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace velmora::cache {

enum class CacheStatus : std::uint8_t { hit = 0, miss = 1, memory_fallback = 2 };
const char* cache_status_text(CacheStatus status);

enum class Policy : std::uint8_t { standard = 0, memory = 1, disk = 2 };

struct SkillEntryRef {
  std::string entry_dir;
  std::string doc_id;
  std::string content_sha256;
  std::string source_path;
  std::optional<std::string> nodes_dir;
  std::shared_ptr<const Json> document;  // shared with the hot cache, never changed
  bool disk_backed = false;
  bool lazy_pending = false;
  CacheStatus cache_status = CacheStatus::memory_fallback;
};

Status ensure_entry_materialized(const std::string& source_path, const SkillEntryRef& entry,
                                 const pageindex::PageIndexConfig& config, Policy policy);

// The placeholder document of a source file that has not been indexed yet.
Result<Json> stub_document_from_source(const std::string& source_path, const std::string& doc_id);

}  // namespace velmora::cache
