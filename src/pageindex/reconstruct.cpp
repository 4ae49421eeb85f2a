#include "pageindex/reconstruct.hpp"

#include <algorithm>
#include <optional>

#include "pageindex/node_file.hpp"
#include "pageindex/node_id.hpp"
#include "pageindex/parse.hpp"
#include "pageindex/spec_refs.hpp"
#include "pageindex/tree.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::pageindex {
namespace {

// The preamble node's id. The preamble is a prefix part of its own, never a
// section heading, so the ancestor walk does not keep it.
constexpr std::uint32_t kPreambleNodeId = 1;

// Where reconstructions are written, below the catalog directory.
constexpr std::string_view kRetrieveDir = "skills/retrieve";

// Parts of the reconstructed document are separated by one blank line.
constexpr std::string_view kPartSeparator = "\n\n";

bool has_kind(const Json& node, std::string_view kind) {
  const auto& obj = node.get_ref<const Json::object_t&>();
  auto it = obj.find("kind");
  return it != obj.end() && it->second.is_string() && it->second.get_ref<const std::string&>() == kind;
}

bool any_kind(const std::vector<const Json*>& nodes, std::string_view kind) {
  return std::any_of(nodes.begin(), nodes.end(), [&](const Json* n) { return has_kind(*n, kind); });
}

std::vector<const Json*> nodes_in_preorder(const Json& structure) {
  std::vector<const Json*> nodes;
  collect_node_ptrs(structure, nodes);
  return nodes;
}

bool safe_component(std::string_view c) {
  return !c.empty() && c != "." && c != ".." && c.find('\\') == std::string_view::npos &&
         c.find('\0') == std::string_view::npos;
}

bool safe_rel_path(std::string_view rel) {
  std::size_t i = 0;
  while (true) {
    const std::size_t j = rel.find('/', i);
    if (!safe_component(rel.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i))) return false;
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

std::vector<std::uint32_t> sorted(const NodeIdSet& set) {
  std::vector<std::uint32_t> out(set.begin(), set.end());
  std::sort(out.begin(), out.end());
  return out;
}

// The matched nodes and their ancestors up to, not including, the preamble
// node. Stopping at a parent already kept ends the walk on repeated or
// cyclic ids; with unique ids that parent's own ancestors are kept anyway.
NodeIdSet with_ancestors(const Json& structure, const std::vector<std::uint32_t>& matched_ids) {
  NodeIdSet keep(matched_ids.begin(), matched_ids.end());
  ParentMap parents;
  walk_parent_map(structure, false, 0, parents);
  for (std::uint32_t id : matched_ids) {
    std::uint32_t current = id;
    while (true) {
      auto it = parents.find(current);
      if (it == parents.end() || it->second == kPreambleNodeId) break;
      if (!keep.insert(it->second).second) break;
      current = it->second;
    }
  }
  return keep;
}

// The frontmatter and preamble found in the document's source file, for a
// document that lacks one of them. The file is read at most once, and only
// when asked; a file that cannot be read (or is not UTF-8) has neither.
class SourcePrefix {
 public:
  explicit SourcePrefix(const std::string& path) : path_(path) {}

  const std::optional<SkillPrefix>& get() {
    if (!prefix_) {
      prefix_.emplace();
      if (auto text = read_source(); text) *prefix_ = extract_skill_prefix(*text);
    }
    return *prefix_;
  }

 private:
  std::optional<std::string> read_source() const {
    if (path_.empty()) return std::nullopt;
    auto text = fs::read_text(path_);
    if (!text) {
      ignore(text, "a source file that cannot be read contributes no prefix");
      return std::nullopt;
    }
    return std::move(*text);
  }

  const std::string& path_;
  std::optional<std::optional<SkillPrefix>> prefix_;
};

// The frontmatter part, unless a frontmatter node is rendered, then the
// preamble part, unless the whole structure has a preamble node. Each comes
// from the document, else from its source file; an empty text still counts.
void add_prefix_parts(const SkillDocument& doc, const std::vector<const Json*>& render_nodes,
                      const ReconstructOptions& options, std::vector<std::string>& parts) {
  SourcePrefix from_source(doc.path);
  if (!any_kind(render_nodes, "frontmatter")) {
    if (doc.frontmatter) {
      parts.push_back(*doc.frontmatter);
    } else if (const auto& prefix = from_source.get(); prefix && prefix->frontmatter) {
      parts.push_back(*prefix->frontmatter);
    }
  }
  // With keep_all_headers the rendered nodes are the whole structure.
  const bool structure_has_preamble = options.keep_all_headers
                                          ? any_kind(render_nodes, "preamble")
                                          : any_kind(nodes_in_preorder(doc.structure), "preamble");
  if (!structure_has_preamble) {
    if (doc.preamble) {
      parts.push_back(*doc.preamble);
    } else if (const auto& prefix = from_source.get(); prefix && prefix->preamble) {
      parts.push_back(*prefix->preamble);
    }
  }
}

// The outline line of a node that was not selected: the first line of its
// body, trimmed, else "# {title}"; nothing when it has neither.
std::optional<std::string> outline_line(const Json& node, std::string_view body) {
  std::string_view first = body.substr(0, body.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  first = text::trim(first);
  if (!first.empty()) return std::string(first);
  const auto& obj = node.get_ref<const Json::object_t&>();
  if (auto t = obj.find("title"); t != obj.end() && t->second.is_string()) {
    return "# " + t->second.get_ref<const std::string&>();
  }
  return std::nullopt;
}

// One part per rendered node, in pre-order: a kept node's body, or with
// keep_all_headers an unkept node's outline line. Empty parts are left out.
void add_node_parts(const DocumentSource& source, const std::vector<const Json*>& render_nodes,
                    const NodeIdSet& keep, const ReconstructOptions& options, std::vector<std::string>& parts) {
  for (const Json* node : render_nodes) {
    const std::string_view body = resolve_node_body(source, *node);
    if (!options.keep_all_headers || keep.contains(read_node_id(*node))) {
      if (!body.empty()) parts.emplace_back(body);
    } else if (auto line = outline_line(*node, body)) {
      parts.push_back(std::move(*line));
    }
  }
}

std::string join_parts(const std::vector<std::string>& parts) {
  std::size_t total = 0;
  for (const auto& p : parts) total += p.size() + kPartSeparator.size();
  std::string out;
  out.reserve(total);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += kPartSeparator;
    out += parts[i];
  }
  return out;
}

}  // namespace

Result<NodeIdSet> collect_matched_node_ids(const SkillDocument& document,
                                           std::span<const std::string_view> line_num_specs,
                                           std::span<const std::string_view> node_id_specs) {
  auto lines = line_num_spec_set(line_num_specs);
  if (!lines) return fail(std::move(lines.error()));
  auto ids = node_id_spec_set(node_id_specs);
  if (!ids) return fail(std::move(ids.error()));
  if (lines->empty() && ids->empty()) return fail("content query requires at least one --line_num or --node_id");

  std::vector<const Json*> nodes;
  collect_node_ptrs(document.structure, nodes);
  NodeIdSet matched;
  for (const Json* node : nodes) {
    const std::uint32_t id = read_node_id(*node);
    if (lines->contains(read_line_num(*node)) || ids->contains(id)) matched.insert(id);
  }
  return matched;
}

void walk_parent_map(const Json& value, bool has_parent, std::uint32_t parent_id, ParentMap& parent_map) {
  if (value.is_array()) {
    for (const Json& item : value.get_ref<const Json::array_t&>()) walk_parent_map(item, has_parent, parent_id, parent_map);
    return;
  }
  if (!value.is_object()) return;
  const std::uint32_t id = read_node_id(value);
  if (has_parent) parent_map.insert_or_assign(id, parent_id);
  const auto& obj = value.get_ref<const Json::object_t&>();
  if (auto it = obj.find("nodes"); it != obj.end() && it->second.is_array()) {
    for (const Json& child : it->second.get_ref<const Json::array_t&>()) walk_parent_map(child, true, id, parent_map);
  }
}

Json prune_structure(const Json& value, const NodeIdSet& keep) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value.get_ref<const Json::array_t&>()) {
      Json pruned = prune_structure(item, keep);
      if (!pruned.is_null()) out.push_back(std::move(pruned));
    }
    return out;
  }
  if (!value.is_object()) return value;
  if (!keep.contains(read_node_id(value))) return nullptr;
  // Copy member by member so a dropped subtree is never copied.
  Json out = Json::object();
  auto& obj = out.get_ref<Json::object_t&>();
  for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
    if (key != "nodes" || !item.is_array()) {
      obj.emplace(key, item);
      continue;
    }
    Json kids = prune_structure(item, keep);
    if (!kids.empty()) obj.emplace(key, std::move(kids));
  }
  return out;
}

std::string_view resolve_node_body(const SkillsIndex& index, const Json& node) {
  const DocumentSource files{nullptr, [&index](std::uint32_t id) { return find_node_file(index, id); }};
  return resolve_node_body(files, node);
}

std::string_view resolve_node_body(const DocumentSource& source, const Json& node) {
  if (node.is_object()) {
    const auto& obj = node.get_ref<const Json::object_t&>();
    if (auto it = obj.find("text"); it != obj.end() && it->second.is_string()) {
      const std::string& text = it->second.get_ref<const std::string&>();
      if (!text.empty()) return text;
    }
  }
  if (const std::string* file = source.node_file(read_node_id(node))) return strip_decomposed_frontmatter(*file);
  return {};
}

std::string output_rel_path(const SkillDocument& document) {
  const std::vector<std::string_view> comps = fs::components(document.path);
  std::string name;
  if (!comps.empty() && comps.back() != "..") name = text::lossy_utf8(comps.back());
  if (name.empty()) name = document.doc_name + ".md";
  if (comps.size() >= 2 && comps[comps.size() - 2] != "..") {
    return text::lossy_utf8(comps[comps.size() - 2]) + "/" + name;
  }
  return name;
}

Result<ReconstructResult> reconstruct_skill_markdown(const DocumentSource& source, std::string_view doc_id,
                                                     std::span<const std::string_view> line_num_specs,
                                                     std::span<const std::string_view> node_id_specs,
                                                     const ReconstructOptions& options) {
  if (!source.document) return fail("Document " + std::string(doc_id) + " not found");
  const SkillDocument& doc = *source.document;

  auto matched = collect_matched_node_ids(doc, line_num_specs, node_id_specs);
  if (!matched) return fail(std::move(matched.error()));
  std::vector<std::uint32_t> matched_ids = sorted(*matched);
  const NodeIdSet keep = with_ancestors(doc.structure, matched_ids);

  // The outline needs every node; otherwise only the kept ones are rendered.
  const Json pruned = options.keep_all_headers ? Json() : prune_structure(doc.structure, keep);
  const std::vector<const Json*> render_nodes = nodes_in_preorder(options.keep_all_headers ? doc.structure : pruned);

  std::vector<std::string> parts;
  add_prefix_parts(doc, render_nodes, options, parts);
  add_node_parts(source, render_nodes, keep, options, parts);

  ReconstructResult result;
  result.markdown = join_parts(parts);
  result.matched_node_ids = std::move(matched_ids);
  result.node_ids = sorted(keep);
  result.output_rel_path = output_rel_path(doc);
  return result;
}

Result<std::string> write_reconstructed_skill(std::string_view catalog_dir, const DocumentSource& source,
                                              std::string_view doc_id,
                                              std::span<const std::string_view> line_num_specs,
                                              std::span<const std::string_view> node_id_specs,
                                              const ReconstructOptions& options) {
  auto rec = reconstruct_skill_markdown(source, doc_id, line_num_specs, node_id_specs, options);
  if (!rec) return fail(std::move(rec.error()));
  if (!safe_rel_path(rec->output_rel_path)) return fail("unsafe output path: " + rec->output_rel_path);

  if (catalog_dir.find('\0') != std::string_view::npos) return fail(std::string(fs::kNulInPath));
  const std::string out_path = fs::join(fs::join(catalog_dir, kRetrieveDir), rec->output_rel_path);
  if (auto parent = fs::parent(out_path)) {
    if (auto st = fs::create_dir_all(*parent); !st) return fail(std::move(st.error()));
  }
  if (auto st = fs::write_file(out_path, rec->markdown); !st) return fail(std::move(st.error()));
  return out_path;
}

}  // namespace velmora::pageindex
