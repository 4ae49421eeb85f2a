/*
 * Converts skill documents and indexes to and from JSON, builds a document from a markdown index,
 * and derives document ids from relative paths. to_json emits each optional field only when it is
 * set. from_json reads the same shape back and falls back to a default for each field except id.
 * build_skill_document filters the structure through format_structure_for_output, so a stored
 * structure holds only output keys.
 */
#include "pageindex/types.hpp"

#include "pageindex/frontmatter.hpp"
#include "util/fs.hpp"

namespace velmora::pageindex {

Json SkillDocument::to_json() const {
  Json out = Json::object();
  auto& obj = out.get_ref<Json::object_t&>();
  // Unset optional fields are left out rather than written as null.
  obj.emplace("doc_name", doc_name);
  if (frontmatter) obj.emplace("frontmatter", *frontmatter);
  if (frontmatter_fields) obj.emplace("frontmatter_fields", Json(*frontmatter_fields));
  obj.emplace("id", id);
  obj.emplace("line_count", Json(static_cast<std::uint64_t>(line_count)));
  obj.emplace("path", path);
  if (preamble) obj.emplace("preamble", *preamble);
  obj.emplace("structure", structure);
  obj.emplace("type", type);
  return out;
}

std::optional<SkillDocument> SkillDocument::from_json(const Json& value) {
  // Anything but an object yields no document.
  if (!value.is_object()) return std::nullopt;
  const auto& obj = value.get_ref<const Json::object_t&>();
  auto get = [&](const char* key) -> const Json* {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &it->second;
  };
  // A missing key or a non-string value gives the fallback; a wrong type is not an error.
  auto string_or = [&](const char* key, std::string fallback) {
    const Json* v = get(key);
    return (v && v->is_string()) ? v->get<std::string>() : fallback;
  };
  const Json* id = get("id");
  if (!id || !id->is_string()) return std::nullopt;
  SkillDocument doc;
  doc.id = id->get<std::string>();
  // "md" matches the struct's own default type.
  doc.type = string_or("type", "md");
  doc.path = string_or("path", "");
  doc.doc_name = string_or("doc_name", "");
  // A line_count that as_u32 rejects becomes 0 instead of failing the read.
  if (const Json* lc = get("line_count")) doc.line_count = json::as_u32(*lc).value_or(0);
  // The structure is copied whatever its JSON type.
  if (const Json* s = get("structure")) doc.structure = *s;
  if (const Json* f = get("frontmatter"); f && f->is_string()) doc.frontmatter = f->get<std::string>();
  if (const Json* p = get("preamble"); p && p->is_string()) doc.preamble = p->get<std::string>();
  // The value goes through frontmatter_field with no key, and the result's array is moved out;
  // nothing is stored when no value comes back.
  if (const Json* ff = get("frontmatter_fields")) {
    if (auto fields = frontmatter_field(*ff, std::nullopt)) {
      doc.frontmatter_fields = std::move(fields->get_ref<Json::array_t&>());
    }
  }
  return doc;
}

Json SkillsIndex::documents_as_json() const {
  Json out = Json::object();
  auto& obj = out.get_ref<Json::object_t&>();
  // Entries are keyed by the map key, not by each document's own id.
  for (const auto& [id, doc] : documents) obj.emplace(id, doc.to_json());
  return out;
}

Json SkillsIndex::to_skills_index_json() const {
  Json out = Json::object();
  out["documents"] = documents_as_json();
  return out;
}

SkillDocument build_skill_document(std::string doc_id, std::string source_path, const MdIndexResult& md_index,
                                   const PageIndexConfig& config, std::optional<std::string> frontmatter,
                                   std::optional<std::vector<Json>> frontmatter_fields,
                                   std::optional<std::string> preamble) {
  SkillDocument doc;
  doc.id = std::move(doc_id);
  doc.path = std::move(source_path);
  doc.doc_name = md_index.doc_name;
  doc.line_count = md_index.line_count;
  doc.frontmatter = std::move(frontmatter);
  doc.frontmatter_fields = std::move(frontmatter_fields);
  doc.preamble = std::move(preamble);
  // Node text stays in the structure only when if_add_node_text is set.
  doc.structure = format_structure_for_output(md_index.structure, config.if_add_node_text);
  return doc;
}

std::string doc_id_from_rel_path(std::string_view rel_path) {
  std::string s = fs::forward_slashes(std::string(rel_path));
  // Only an exact lowercase ".md" suffix is stripped, and that check runs before lowercasing:
  // "Intro.MD" becomes "intro.md".
  if (s.size() >= 3 && s.compare(s.size() - 3, 3, ".md") == 0) s.resize(s.size() - 3);
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    if (c == '/') out += "__";
    else out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

}  // namespace velmora::pageindex
