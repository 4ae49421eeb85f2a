/*
 * Reads Markdown one line at a time for headings, backtick fence lines and the document prefix: an
 * optional "---" frontmatter block and the preamble that runs to the first heading outside a
 * fence. extract_skill_prefix finds the frontmatter and passes the rest to
 * extract_preamble_from_lines, which uses is_fence_line and heading_line to know where to stop and
 * joined_trimmed to build the text. Stored line numbers are 1-based.
 */
#include "pageindex/parse.hpp"

#include "util/text.hpp"

namespace velmora::pageindex {

std::optional<Heading> heading_line(std::string_view line) {
  // Cheap reject before trimming: the first non-blank byte must be '#'.
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  // Bytes at or above 0x80, and other white space, fall through to text::trim, which decides
  // whether they count as leading blank.
  if (i < line.size() && line[i] != '#' && static_cast<unsigned char>(line[i]) < 0x80 &&
      !text::is_white_space(static_cast<unsigned char>(line[i])))
    return std::nullopt;
  const std::string_view t = text::trim(line);
  if (t.empty() || t[0] != '#') return std::nullopt;
  std::size_t n = 0;
  while (n < t.size() && t[n] == '#') ++n;
  // A line of only '#' markers, or one with seven of them as in "####### x", is not a heading.
  if (n == t.size() || n > 6) return std::nullopt;
  if (t[n] != ' ') return std::nullopt;
  const std::string_view title = text::trim(t.substr(n));
  if (title.empty()) return std::nullopt;
  return Heading{static_cast<unsigned>(n), title};
}

bool is_fence_line(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i < line.size() && line[i] != '`' && static_cast<unsigned char>(line[i]) < 0x80 &&
      !text::is_white_space(static_cast<unsigned char>(line[i])))
    return false;
  const std::string_view t = text::trim(line);
  return t.size() >= 3 && t.substr(0, 3) == "```";
}

std::string joined_trimmed(const std::vector<std::string_view>& lines, std::size_t begin, std::size_t end) {
  if (begin >= end) return {};
  bool contiguous = true;
  for (std::size_t k = begin; k + 1 < end; ++k) {
    // When each line starts one byte after the previous one ends, the lines were split on a lone
    // "\n" from one buffer, so the whole span can be trimmed in place.
    if (lines[k].data() + lines[k].size() + 1 != lines[k + 1].data()) {
      contiguous = false;
      break;
    }
  }
  if (contiguous) {
    const char* first = lines[begin].data();
    const char* last = lines[end - 1].data() + lines[end - 1].size();
    return std::string(text::trim(std::string_view(first, static_cast<std::size_t>(last - first))));
  }
  std::string joined;
  for (std::size_t k = begin; k < end; ++k) {
    if (k > begin) joined.push_back('\n');
    joined.append(lines[k]);
  }
  const std::string_view t = text::trim(joined);
  return std::string(t);
}

Preamble extract_preamble_from_lines(const std::vector<std::string_view>& lines, std::size_t start) {
  Preamble out;
  bool in_fence = false;
  std::size_t end = start;
  std::optional<std::uint64_t> first;
  for (std::size_t i = start; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const bool fence = is_fence_line(line);
    // A heading ends the preamble only outside a fence, and fence lines are never taken as
    // headings; first becomes the 1-based number of the first non-blank line that is not a fence
    // line.
    if (!in_fence && !fence && heading_line(line)) break;
    if (fence) in_fence = !in_fence;
    else if (!first && !text::is_blank(line)) first = i + 1;
    end = i + 1;
  }
  std::string joined = joined_trimmed(lines, start, end);
  if (joined.empty()) return out;
  out.text = std::move(joined);
  // A line number beyond 32 bits leaves line unset but keeps the text.
  if (first && *first <= 0xFFFFFFFFull) out.line = static_cast<std::uint32_t>(*first);
  return out;
}

SkillPrefix extract_skill_prefix(const std::vector<std::string_view>& lines) {
  SkillPrefix out;
  std::size_t i = 0;
  while (i < lines.size() && text::is_blank(lines[i])) ++i;
  if (i == lines.size() || text::trim(lines[i]) != "---") {
    Preamble p = extract_preamble_from_lines(lines, 0);
    out.preamble = std::move(p.text);
    out.preamble_line = p.line;
    return out;
  }
  std::size_t j = i + 1;
  while (j < lines.size() && text::trim(lines[j]) != "---") ++j;
  if (j == lines.size()) return out;  // unterminated: no frontmatter, no preamble
  std::string fm = "---\n";
  for (std::size_t k = i + 1; k < j; ++k) {
    if (k > i + 1) fm.push_back('\n');
    fm.append(lines[k]);
  }
  // The fences are rebuilt as bare "---", and the inner lines are copied as given, joined by "\n".
  fm.append("\n---");
  out.frontmatter = std::move(fm);
  // 1-based line of the opening fence: after two blank lines, i is 2 and this is 3.
  if (i + 1 <= 0xFFFFFFFFull) out.frontmatter_line = static_cast<std::uint32_t>(i + 1);
  Preamble p = extract_preamble_from_lines(lines, j + 1);
  out.preamble = std::move(p.text);
  out.preamble_line = p.line;
  return out;
}

SkillPrefix extract_skill_prefix(std::string_view markdown) {
  return extract_skill_prefix(text::split_lines(markdown));
}

}  // namespace velmora::pageindex
