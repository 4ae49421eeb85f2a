#pragma once
// Line-based Markdown reading: headings outside backtick fences, section
// texts, the frontmatter block and the preamble. Deliberately not CommonMark:
// line numbers and node texts end up in stored catalogs, so every rule here
// is exact.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::pageindex {

struct SkillPrefix {
  std::optional<std::string> frontmatter;
  std::optional<std::string> preamble;
  std::optional<std::uint32_t> frontmatter_line;
  std::optional<std::uint32_t> preamble_line;
};

struct Heading {
  unsigned level;
  std::string_view title;
};

// A heading line, judged after trimming: 1-6 '#', one space, a non-blank title.
std::optional<Heading> heading_line(std::string_view line);
// Trimmed, starts with three backticks.
bool is_fence_line(std::string_view line);

SkillPrefix extract_skill_prefix(std::string_view markdown);
SkillPrefix extract_skill_prefix(const std::vector<std::string_view>& lines);

struct Preamble {
  std::optional<std::string> text;
  std::optional<std::uint32_t> line;
};
Preamble extract_preamble_from_lines(const std::vector<std::string_view>& lines, std::size_t start);

// Joins lines[begin, end) with "\n" and trims; reuses the source bytes when
// the lines are contiguous there (no "\r" was dropped).
std::string joined_trimmed(const std::vector<std::string_view>& lines, std::size_t begin, std::size_t end);

}  // namespace velmora::pageindex
