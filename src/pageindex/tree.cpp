/*
 * Turns markdown text into the page-index structure and reshapes that structure's JSON. md_to_flat
 * scans the lines once and emits the frontmatter and preamble prefix nodes. It then adds one
 * FlatNode per heading found outside fenced blocks, and uses a stack of open headings to set each
 * node's subtree_end. FlatStructure::to_json walks that flat array with for_each_child to build
 * nested objects, and parse_markdown and md_to_tree wrap it. format_structure, remove_fields and
 * collect_node_ptrs then filter or walk the nested JSON recursively.
 */
#include "pageindex/tree.hpp"

#include <algorithm>

#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::pageindex {
namespace {

constexpr std::string_view kOutputKeysWithText[] = {"title", "node_id", "kind", "line_num", "text", "nodes"};
constexpr std::string_view kOutputKeys[] = {"title", "node_id", "kind", "line_num", "nodes"};

// Linear search; the key lists are short, and membership is the only question asked.
bool keep_key(std::span<const std::string_view> keep, std::string_view key) {
  return std::find(keep.begin(), keep.end(), key) != keep.end();
}

std::span<const std::string_view> output_keys(bool include_text) {
  if (include_text) return kOutputKeysWithText;
  return kOutputKeys;
}

}  // namespace

// A prefix node carries kind, line_num, node_id and text, but never a title or "nodes"; both
// numbers are widened to 64 bits for the JSON value.
Json prefix_node(std::string_view kind, std::uint32_t node_id, std::uint32_t line_num, std::string text) {
  Json node = Json::object();
  auto& obj = node.get_ref<Json::object_t&>();
  obj.emplace("kind", Json(std::string(kind)));
  obj.emplace("line_num", Json(static_cast<std::uint64_t>(line_num)));
  obj.emplace("node_id", Json(static_cast<std::uint64_t>(node_id)));
  obj.emplace("text", Json(std::move(text)));
  return node;
}

namespace {

// joined_trimmed without a copy when the lines are contiguous in the source.
std::string_view joined_trimmed_view(const std::vector<std::string_view>& lines, std::size_t begin, std::size_t end,
                                     std::vector<std::unique_ptr<std::string>>& owned) {
  // An empty line range gives an empty view without touching `lines`.
  if (begin >= end) return {};
  // Lines count as contiguous only when exactly one separator byte lies between one view's end and
  // the next view's start; any other gap takes the copying path.
  for (std::size_t k = begin; k + 1 < end; ++k) {
    if (lines[k].data() + lines[k].size() + 1 != lines[k + 1].data()) {
      // The copy lives in `owned`, and the unique_ptr keeps the string's address fixed as the
      // vector grows, so the returned view stays valid.
      owned.push_back(std::make_unique<std::string>(joined_trimmed(lines, begin, end)));
      return *owned.back();
    }
  }
  // Contiguous case: one view from the first line's start to the last line's end, separators
  // included, then trimmed.
  const char* first = lines[begin].data();
  const char* last = lines[end - 1].data() + lines[end - 1].size();
  return text::trim(std::string_view(first, static_cast<std::size_t>(last - first)));
}

// Builds the nested object for node i. Children are reached through subtree_end, so recursion
// depth equals heading nesting depth, not node count.
Json flat_node_to_json(const FlatStructure& s, std::size_t i) {
  const FlatNode& n = s.nodes[i];
  // Frontmatter and preamble nodes go through prefix_node; their 64-bit line_num is narrowed to 32
  // bits there.
  if (n.kind != FlatNode::Kind::heading) {
    return prefix_node(n.kind == FlatNode::Kind::frontmatter ? "frontmatter" : "preamble", n.node_id,
                       static_cast<std::uint32_t>(n.line_num), std::string(n.text));
  }
  Json node = Json::object();
  auto& obj = node.get_ref<Json::object_t&>();
  obj.emplace("line_num", Json(n.line_num));
  // With node ids disabled, heading objects have no "node_id" key at all.
  if (n.has_node_id) obj.emplace("node_id", Json(static_cast<std::uint64_t>(n.node_id)));
  // "nodes" appears only when the node has a descendant: a heading at index 3 with subtree_end 4
  // gets no "nodes" key.
  if (n.subtree_end > i + 1) {
    Json kids = Json::array();
    s.for_each_child(i, [&](std::size_t c) { kids.push_back(flat_node_to_json(s, c)); });
    obj.emplace("nodes", std::move(kids));
  }
  obj.emplace("text", Json(std::string(n.text)));
  obj.emplace("title", Json(std::string(n.title)));
  return node;
}

}  // namespace

// From npos, iteration starts at index 0 and jumps by subtree_end. Each prefix node ends one past
// itself, so it is a top-level sibling of the outermost headings.
Json FlatStructure::to_json() const {
  Json out = Json::array();
  for_each_child(npos, [&](std::size_t i) { out.push_back(flat_node_to_json(*this, i)); });
  return out;
}

FlatStructure md_to_flat(std::string_view markdown, std::string_view source_path, const PageIndexConfig& config) {
  FlatStructure out;
  const std::vector<std::string_view> lines = text::split_lines(markdown);
  // Empty markdown still reports 1 line, and the count is capped at the uint32 maximum.
  out.line_count = static_cast<std::uint32_t>(std::clamp<std::size_t>(lines.size(), 1, 0xFFFFFFFFull));
  out.doc_name = file_stem(source_path);
  out.prefix = extract_skill_prefix(lines);

  // Prefix nodes first, as the finished structure lists them.
  auto add_prefix = [&](const std::optional<std::string>& text, std::optional<std::uint32_t> line,
                        FlatNode::Kind kind, std::uint32_t id) {
    // An absent or whitespace-only prefix adds no node, so the first heading may sit at index 0, 1
    // or 2.
    if (!text) return;
    const std::string_view trimmed = text::trim(*text);
    if (trimmed.empty()) return;
    // Owned separately: the prefix strings move with the value.
    out.owned.push_back(std::make_unique<std::string>(trimmed));
    const std::string_view t = *out.owned.back();
    FlatNode n;
    n.kind = kind;
    n.node_id = id;
    n.line_num = line.value_or(1);
    n.text = t;
    // One past its own index: a prefix node never has descendants.
    n.subtree_end = static_cast<std::uint32_t>(out.nodes.size() + 1);
    out.nodes.push_back(n);
  };
  add_prefix(out.prefix.frontmatter, out.prefix.frontmatter_line, FlatNode::Kind::frontmatter, 0);
  add_prefix(out.prefix.preamble, out.prefix.preamble_line, FlatNode::Kind::preamble, 1);
  const std::size_t first_heading = out.nodes.size();

  // Headings outside fences, in text order.
  std::vector<unsigned> levels;
  std::vector<std::size_t> line_index;
  bool in_fence = false;
  // A fence line toggles the state and is never a heading itself; an unclosed fence hides every
  // later heading.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (is_fence_line(lines[i])) {
      in_fence = !in_fence;
      continue;
    }
    if (in_fence) continue;
    if (auto h = heading_line(lines[i])) {
      FlatNode n;
      // Stored line numbers are 1-based.
      n.line_num = i + 1;
      n.title = h->title;
      out.nodes.push_back(n);
      levels.push_back(h->level);
      line_index.push_back(i);
    }
  }
  const std::size_t count = levels.size();
  std::vector<std::size_t> open;
  // Heading ids start at 2, after the prefix ids 0 and 1, whether or not those prefix nodes exist.
  // They run in text order, which is pre-order.
  std::uint32_t next_id = 2;
  for (std::size_t k = 0; k < count; ++k) {
    FlatNode& n = out.nodes[first_heading + k];
    // A heading's text runs from its own line up to the next heading of any level, or to the end.
    // So a parent's text excludes its children's sections but includes fenced lines.
    const std::size_t end = k + 1 < count ? line_index[k + 1] : lines.size();
    n.text = joined_trimmed_view(lines, line_index[k], end, out.owned);
    n.has_node_id = config.if_add_node_id;
    if (config.if_add_node_id) n.node_id = next_id++;
    // Close every open heading this one does not nest under.
    while (!open.empty() && levels[open.back()] >= levels[k]) {
      out.nodes[first_heading + open.back()].subtree_end = static_cast<std::uint32_t>(first_heading + k);
      open.pop_back();
    }
    open.push_back(k);
  }
  // Headings still open run to the end of the node array.
  for (std::size_t k : open) out.nodes[first_heading + k].subtree_end = static_cast<std::uint32_t>(out.nodes.size());
  return out;
}

// The flat form's views into `markdown` are needed only until to_json copies the strings; the
// prefix is moved out afterwards.
ParsedMarkdown parse_markdown(std::string_view markdown, std::string_view source_path, const PageIndexConfig& config) {
  FlatStructure flat = md_to_flat(markdown, source_path, config);
  ParsedMarkdown out;
  out.index.structure = flat.to_json();
  out.index.doc_name = std::move(flat.doc_name);
  out.index.line_count = flat.line_count;
  out.prefix = std::move(flat.prefix);
  return out;
}

MdIndexResult md_to_tree(std::string_view markdown, std::string_view source_path, const PageIndexConfig& config) {
  return std::move(parse_markdown(markdown, source_path, config).index);
}

// Keeps only the listed keys, recursing through arrays and into "nodes". Values under other kept
// keys are copied as they are, without filtering, and scalars are returned unchanged.
Json format_structure(const Json& value, std::span<const std::string_view> keep_keys) {
  if (value.is_array()) {
    Json out = Json::array();
    auto& arr = out.get_ref<Json::array_t&>();
    arr.reserve(value.size());
    for (const auto& item : value.get_ref<const Json::array_t&>()) arr.push_back(format_structure(item, keep_keys));
    return out;
  }
  if (!value.is_object()) return value;
  Json out = Json::object();
  const auto& src = value.get_ref<const Json::object_t&>();
  for (const auto& [key, item] : src) {
    if (!keep_key(keep_keys, key)) continue;
    if (key == "nodes") {
      // A "nodes" value that is not an array, or is empty, is dropped rather than copied.
      if (item.is_array() && !item.empty()) out[key] = format_structure(item, keep_keys);
      continue;
    }
    out[key] = item;
  }
  return out;
}

// Picks the key list, so "text" survives only when include_text is set.
Json format_structure_for_output(const Json& value, bool include_text) {
  return format_structure(value, output_keys(include_text));
}

// Arrays are descended but not recorded; each object is recorded before its children. The pointers
// stay valid only while `value` is alive and unchanged.
void collect_node_ptrs(const Json& value, std::vector<const Json*>& out) {
  if (value.is_array()) {
    for (const auto& item : value.get_ref<const Json::array_t&>()) collect_node_ptrs(item, out);
    return;
  }
  if (!value.is_object()) return;
  out.push_back(&value);
  const auto& obj = value.get_ref<const Json::object_t&>();
  auto it = obj.find("nodes");
  if (it != obj.end() && it->second.is_array()) {
    for (const auto& child : it->second.get_ref<const Json::array_t&>()) collect_node_ptrs(child, out);
  }
}

// The inverse of format_structure: listed keys are dropped at every depth, and every value is
// recursed into, not only "nodes".
Json remove_fields(const Json& value, std::span<const std::string_view> keys) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value.get_ref<const Json::array_t&>()) out.push_back(remove_fields(item, keys));
    return out;
  }
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
    if (keep_key(keys, key)) continue;
    out[key] = remove_fields(item, keys);
  }
  return out;
}

std::string file_stem(std::string_view path) {
  std::string_view name = fs::file_name(path);
  if (name.empty()) return {};
  const auto dot = name.rfind('.');
  // A leading dot is not treated as an extension, so ".profile" stays whole; "a.tar.gz" gives
  // "a.tar".
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

}  // namespace velmora::pageindex
