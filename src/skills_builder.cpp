/*
 * Builds a skills index, either from skill directories or from one source file, and keeps it in
 * index_. write_catalog then writes that held index to disk unless the builder is memory-only.
 */
#include "skills_builder.hpp"

#include "pageindex/build.hpp"
#include "skills_io.hpp"

namespace velmora {

Result<const pageindex::SkillsIndex*> SkillsBuilder::build_from_dirs(const std::vector<std::string>& skill_dirs,
                                                                     const pageindex::PageIndexConfig& config) {
  auto built = pageindex::build_skills_index_with_options(skill_dirs, config);
  if (!built) return fail(std::move(built.error()));
  index_ = std::move(*built);
  // The pointer aims into index_, so it shows whatever a later successful build stores there.
  return &*index_;
}

Result<const pageindex::SkillsIndex*> SkillsBuilder::build_from_file(const std::string& source_path,
                                                                     const pageindex::PageIndexConfig& config) {
  auto built = pageindex::build_page_index_for_file(source_path, config);
  if (!built) return fail(std::move(built.error()));
  index_ = std::move(*built);
  return &*index_;
}

Result<const pageindex::SkillsIndex*> SkillsBuilder::write_catalog() {
  if (!index_) return fail("call build_from_dirs before write_catalog");
  if (!memory_only_) {
    // With no output directory given, the catalog goes to .catalog under the working directory.
    if (auto r = skills_io::write_skills_index(*index_, output_dir_.value_or(".catalog")); !r)
      return fail(std::move(r.error()));
  }
  return &*index_;
}

}  // namespace velmora
