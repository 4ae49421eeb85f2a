#pragma once
// A small holder of one built skills index that can write it as a catalog
// directory. A failed build keeps the index held before it.
#include <optional>
#include <string>
#include <vector>

#include "pageindex/config.hpp"
#include "pageindex/types.hpp"
#include "util/result.hpp"

namespace velmora {

class SkillsBuilder {
 public:
  SkillsBuilder(bool memory_only, std::optional<std::string> output_dir)
      : output_dir_(std::move(output_dir)), memory_only_(memory_only) {}

  Result<const pageindex::SkillsIndex*> build_from_dirs(const std::vector<std::string>& skill_dirs,
                                                        const pageindex::PageIndexConfig& config);
  Result<const pageindex::SkillsIndex*> build_from_file(const std::string& source_path,
                                                        const pageindex::PageIndexConfig& config);
  Result<const pageindex::SkillsIndex*> write_catalog();

  const pageindex::SkillsIndex* index() const { return index_ ? &*index_ : nullptr; }

 private:
  std::optional<std::string> output_dir_;
  std::optional<pageindex::SkillsIndex> index_;
  bool memory_only_;
};

}  // namespace velmora
