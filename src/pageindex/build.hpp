#pragma once
// Building skills indexes from directory trees, single files and texts. All
// in memory: building reads files and writes nothing.
#include <string>
#include <string_view>
#include <vector>

#include "pageindex/config.hpp"
#include "pageindex/types.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace velmora::pageindex {

Result<SkillsIndex> build_skills_index_with_options(const std::vector<std::string>& skill_dirs,
                                                    const PageIndexConfig& config);

// Indexes one text into `index` under doc_id (a taken doc_id is left alone).
// `page_index`, when given, receives the value the document's page-index
// file was serialized from (left alone when the doc_id was taken).
Status index_skill_md_content(const std::string& source_path, const std::string& doc_id, std::string_view content,
                              const PageIndexConfig& config, SkillsIndex& index, Json* page_index = nullptr);

Result<SkillsIndex> build_page_index_for_file(const std::string& source_path, const PageIndexConfig& config);
// The same for the file's bytes, read already (the registry has read them to
// hash them): the index of exactly the content the entry is named after.
Result<SkillsIndex> build_page_index_for_file_bytes(const std::string& source_path, std::string_view bytes,
                                                    const PageIndexConfig& config, Json* page_index = nullptr);
Result<SkillsIndex> build_page_index_for_content(const std::string& source_path, std::string_view content,
                                                 const PageIndexConfig& config, Json* page_index = nullptr);

// The doc_id of a single file: its stem ("skill" when there is none), "/"
// as "__", Unicode lowercase.
std::string doc_id_for_file(const std::string& source_path);

}  // namespace velmora::pageindex
