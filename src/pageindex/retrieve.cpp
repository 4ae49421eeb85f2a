/*
 * Answers read-only queries against documents held in memory, returning JSON, and turns each
 * lookup or spec failure into an {"error": text} object through error_object. Summary and
 * structure queries look the id up in a DocumentMap, while content queries take a DocumentSource
 * and treat a null document as not found. get_line_content parses the specs into SpecSets, walks
 * the structure in tree order and keeps one entry per node id. get_content_retrieve_result leaves
 * selection to reconstruct_skill_markdown, then walks the structure pruned to its node_ids so the
 * listed nodes match the rebuilt Markdown.
 */
#include "pageindex/retrieve.hpp"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "pageindex/node_id.hpp"
#include "pageindex/spec_refs.hpp"
#include "pageindex/tree.hpp"
#include "util/text.hpp"

namespace velmora::pageindex {
namespace {

std::string not_found(std::string_view doc_id) { return "Document " + std::string(doc_id) + " not found"; }

// The map uses the default std::less<std::string>, which is not transparent, so the view must
// become a std::string before find.
const SkillDocument* find_document(const DocumentMap& documents, std::string_view doc_id) {
  auto it = documents.find(std::string(doc_id));
  return it == documents.end() ? nullptr : &it->second;
}

// Each id becomes a 64-bit unsigned JSON number, the same width the other emitters in this file
// use for ids and line numbers.
Json u32_list(const std::vector<std::uint32_t>& ids) {
  Json out = Json::array();
  auto& arr = out.get_ref<Json::array_t&>();
  arr.reserve(ids.size());
  for (std::uint32_t id : ids) arr.emplace_back(std::uint64_t{id});
  return out;
}

}  // namespace

// Exported so callers build the same one-key {"error": message} shape as the queries here.
Json error_object(std::string message) {
  Json out = Json::object();
  out.get_ref<Json::object_t&>().emplace("error", std::move(message));
  return out;
}


Json get_document(const DocumentMap& documents, std::string_view doc_id) {
  const SkillDocument* doc = find_document(documents, doc_id);
  if (!doc) return error_object(not_found(doc_id));
  Json out = Json::object();
  auto& obj = out.get_ref<Json::object_t&>();
  obj.emplace("doc_id", std::string(doc_id));
  obj.emplace("doc_name", doc->doc_name);
  // A document without frontmatter fields still gets the key, holding JSON null.
  obj.emplace("frontmatter_fields", doc->frontmatter_fields ? Json(*doc->frontmatter_fields) : Json(nullptr));
  obj.emplace("line_count", std::uint64_t{doc->line_count});
  // Any document that is found reports "completed".
  obj.emplace("status", "completed");
  obj.emplace("type", doc->type);
  return out;
}

Json get_document_structure(const DocumentMap& documents, std::string_view doc_id) {
  const SkillDocument* doc = find_document(documents, doc_id);
  if (!doc) return error_object(not_found(doc_id));
  // The key list sits in a static array so the view handed to remove_fields refers to storage that
  // outlives the call.
  static constexpr std::string_view kText[] = {"text"};
  return remove_fields(doc->structure, kText);
}

Json get_line_content(const DocumentSource& source, std::string_view doc_id,
                      std::span<const std::string_view> line_num_specs,
                      std::span<const std::string_view> node_id_specs) {
  const SkillDocument* doc = source.document;
  if (!doc) return error_object(not_found(doc_id));
  // Only two empty lists are an error; a spec such as "," parses to an empty set and yields an
  // empty array below.
  if (line_num_specs.empty() && node_id_specs.empty()) {
    return error_object("content query requires at least one --line_num or --node_id");
  }
  auto lines = line_num_spec_set(line_num_specs);
  if (!lines) {
    return error_object("Invalid line_num format. Use \"5-7\", \"3,8\", or \"12\". Error: " + lines.error());
  }
  auto ids = node_id_spec_set(node_id_specs);
  if (!ids) return error_object("Invalid node_id format. Use \"5-7\", \"3,8\", or \"12\". Error: " + ids.error());

  Json out = Json::array();
  if (lines->empty() && ids->empty()) return out;

  // Tree order matters: it decides which node wins a repeated id and breaks ties in the later
  // sort.
  std::vector<const Json*> nodes;
  collect_node_ptrs(doc->structure, nodes);
  struct Hit {
    std::uint32_t line_num;
    Json entry;
  };
  std::vector<Hit> hits;
  std::unordered_set<std::uint32_t> emitted;
  for (const Json* node : nodes) {
    const std::uint32_t line_num = read_line_num(*node);
    const std::uint32_t node_id = read_node_id(*node);
    const bool selected = lines->contains(line_num) || ids->contains(node_id);
    // A node is selected by its line number or its id; a second node with an already emitted id is
    // skipped even if selected.
    if (!selected || !emitted.insert(node_id).second) continue;

    // A missing node file only drops token_count; content still falls back to the node's own text.
    const std::string* file = source.node_file(node_id);
    Json entry = Json::object();
    auto& e = entry.get_ref<Json::object_t&>();
    e.emplace("content", std::string(resolve_node_body(source, *node)));
    e.emplace("line_num", std::uint64_t{line_num});
    e.emplace("node_id", std::uint64_t{node_id});
    if (file) {
      if (auto count = token_count_from_decomposed_frontmatter(*file)) e.emplace("token_count", *count);
    }
    hits.push_back({line_num, std::move(entry)});
  }
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.line_num < b.line_num; });
  auto& arr = out.get_ref<Json::array_t&>();
  arr.reserve(hits.size());
  for (Hit& h : hits) arr.push_back(std::move(h.entry));
  return out;
}

Json get_content_retrieve_result(const DocumentSource& source, std::string_view doc_id,
                                 std::span<const std::string_view> line_num_specs,
                                 std::span<const std::string_view> node_id_specs, const ReconstructOptions& options) {
  // Checked first so an unknown id gives "Document {id} not found" instead of reconstruction's
  // error.
  if (!source.document) return error_object(not_found(doc_id));
  auto rec = reconstruct_skill_markdown(source, doc_id, line_num_specs, node_id_specs, options);
  // Spec errors and an empty selection come back as reconstruction's own message.
  if (!rec) return error_object(std::move(rec.error()));

  const NodeIdSet keep(rec->node_ids.begin(), rec->node_ids.end());
  // Pruning keeps only matched nodes and their ancestors, so a child of a match is listed only if
  // it was itself matched.
  const Json pruned = prune_structure(source.document->structure, keep);
  std::vector<const Json*> nodes;
  collect_node_ptrs(pruned, nodes);
  Json entries = Json::array();
  auto& arr = entries.get_ref<Json::array_t&>();
  arr.reserve(nodes.size());
  for (const Json* node : nodes) {
    Json entry = Json::object();
    auto& e = entry.get_ref<Json::object_t&>();
    // The body view points into `pruned` or into the node file, both alive while the entry is
    // built.
    e.emplace("content", resolve_node_body(source, *node));
    e.emplace("line_num", std::uint64_t{read_line_num(*node)});
    e.emplace("node_id", std::uint64_t{read_node_id(*node)});
    arr.push_back(std::move(entry));
  }

  Json out = Json::object();
  auto& obj = out.get_ref<Json::object_t&>();
  obj.emplace("doc_id", std::string(doc_id));
  obj.emplace("matched_node_ids", u32_list(rec->matched_node_ids));
  obj.emplace("node_ids", u32_list(rec->node_ids));
  obj.emplace("nodes", std::move(entries));
  obj.emplace("restored_markdown", std::move(rec->markdown));
  // Only the path is reported; nothing is written here.
  obj.emplace("restored_path", "skills/retrieve/" + rec->output_rel_path);
  return out;
}

}  // namespace velmora::pageindex
