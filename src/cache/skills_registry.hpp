#pragma once
// The skills registry: one catalog entry per source, named after the SHA-256
// of its content, under <root>/entries/<hash>. Valid entries are reused,
// missing ones are built under the build lock, and everything falls back to
// in-memory indexing when the catalog location cannot be written.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/materialize.hpp"
#include "pageindex/config.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace velmora::cache {

struct SkillSourceSpec {
  std::string path;
  std::optional<std::string> content;
  std::optional<std::string> content_sha256;
};

std::string content_hash_bytes(std::string_view bytes);

Result<std::vector<SkillSourceSpec>> parse_skill_source_specs_json(const std::vector<Json>& items);

Result<std::vector<SkillEntryRef>> ensure_skills_registry_from_specs(const std::vector<SkillSourceSpec>& specs,
                                                                     const std::string& catalog_root,
                                                                     const pageindex::PageIndexConfig& config,
                                                                     Policy policy);

}  // namespace velmora::cache
