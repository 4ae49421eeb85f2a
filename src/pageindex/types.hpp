#pragma once
// Skill documents and skills indexes, and their JSON forms.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pageindex/config.hpp"
#include "pageindex/tree.hpp"
#include "util/json.hpp"

namespace velmora::pageindex {

struct SkillDocument {
  std::string id;
  std::string type = "md";
  std::string path;
  std::string doc_name;
  std::optional<std::string> frontmatter;
  std::optional<std::vector<Json>> frontmatter_fields;
  std::optional<std::string> preamble;
  Json structure = Json::array();
  std::uint32_t line_count = 0;

  Json to_json() const;
  // Tolerant reader: only a string "id" is required.
  static std::optional<SkillDocument> from_json(const Json& value);
};

// Documents by doc_id, and the generated files of a catalog entry keyed by
// their path relative to the entry directory ("nodes/page_index.json",
// "nodes/n2.md", ...). Both maps iterate in key order.
struct SkillsIndex {
  std::map<std::string, SkillDocument> documents;
  std::map<std::string, std::string> files;

  Json documents_as_json() const;
  Json to_skills_index_json() const;
};

SkillDocument build_skill_document(std::string doc_id, std::string source_path, const MdIndexResult& md_index,
                                   const PageIndexConfig& config, std::optional<std::string> frontmatter,
                                   std::optional<std::vector<Json>> frontmatter_fields,
                                   std::optional<std::string> preamble);

// tools/Git Notes/SKILL.md -> tools__git notes__skill
std::string doc_id_from_rel_path(std::string_view rel_path);

}  // namespace velmora::pageindex
