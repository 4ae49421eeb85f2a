/*
 * Builds the names and paths of an entry's node files, and writes and reads their header block.
 * format_node_file writes the fenced header and then the body. strip_decomposed_frontmatter and
 * token_count_from_decomposed_frontmatter look for the same two fences to get back the body or the
 * token count, so all three depend on kFence and kClosing.
 */
#include "pageindex/node_file.hpp"

#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::pageindex {
namespace {

constexpr std::string_view kFence = "---";
// The closing fence must begin a line, while the opening one is matched only at offset 0.
constexpr std::string_view kClosing = "\n---";

}  // namespace

std::string node_file_name(std::uint32_t node_id) { return "n" + std::to_string(node_id) + ".md"; }

std::string node_file_key(std::uint32_t node_id) {
  return std::string(kNodesDir) + "/" + node_file_name(node_id);
}

std::string node_md_path(std::string_view entry_dir, std::uint32_t node_id) {
  return fs::join(fs::join(entry_dir, kNodesDir), node_file_name(node_id));
}

std::string page_index_path(std::string_view entry_dir) { return fs::join(entry_dir, kPageIndexKey); }

std::string page_index_unreadable(std::string_view nodes_dir, std::string_view error) {
  return std::string(kPageIndexFile) + " not readable at " + text::lossy_utf8(nodes_dir) + ": " + std::string(error);
}

std::string format_node_file(std::string_view doc_id, std::uint32_t node_id, std::uint64_t line_num,
                             std::uint64_t token_count, std::string_view body) {
  std::string out;
  out.reserve(body.size() + doc_id.size() + 80);
  out += kFence;
  out += "\ndoc_id: ";
  out += doc_id;
  out += "\nnode_id: ";
  out += std::to_string(node_id);
  out += "\nline_num: ";
  out += std::to_string(line_num);
  out += "\ntoken_count: ";
  out += std::to_string(token_count);
  out += kClosing;
  out += "\n";
  out += body;
  return out;
}

std::string_view strip_decomposed_frontmatter(std::string_view content) {
  if (!content.starts_with(kFence)) return content;
  const std::size_t close = content.find(kClosing, kFence.size());
  if (close == std::string_view::npos) return content;
  // close + kClosing.size() points at the newline after the closing fence, which trim_start drops;
  // "---\na: 1\n---\nbody" gives close 8 and the body "body".
  return text::trim_start(content.substr(close + kClosing.size()));
}

std::optional<std::uint64_t> token_count_from_decomposed_frontmatter(std::string_view content) {
  if (!content.starts_with(kFence)) return std::nullopt;
  const std::size_t close = content.find(kClosing, kFence.size());
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view block = content.substr(kFence.size(), close - kFence.size());
  constexpr std::string_view kKey = "token_count:";
  while (true) {
    const std::size_t nl = block.find('\n');
    std::string_view line = block.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The first line that begins with the key decides: an indented key is skipped, and later
    // token_count lines are never read.
    if (line.starts_with(kKey)) return text::parse_u64(text::trim(line.substr(kKey.size())));
    if (nl == std::string_view::npos) return std::nullopt;
    block.remove_prefix(nl + 1);
  }
}

}  // namespace velmora::pageindex
