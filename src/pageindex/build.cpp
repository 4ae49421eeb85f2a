/*
 * Builds in-memory skills indexes from directory trees, single files or raw text. Walk recurses
 * through directories and passes each readable .md file to index_skill_md_content. That function
 * parses the markdown once, builds the document and decomposes its page index into the shared
 * SkillsIndex. A doc_id that is already present is left alone, so the first text indexed under an
 * id wins. The file-based entry points reject invalid UTF-8 before indexing and derive the doc_id
 * from the file stem.
 */
#include "pageindex/build.hpp"

#include <set>

#include "pageindex/decompose.hpp"
#include "pageindex/frontmatter.hpp"
#include "pageindex/tree.hpp"
#include "paths.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::pageindex {
namespace {

// Extension exactly "md": the text after the last dot of a name that does
// not merely start with that dot.
bool has_md_extension(std::string_view name) {
  // The match is case-sensitive and uses the last dot: "a.b.md" and "x.md" match, while ".md" (dot
  // at 0) and "notes.MD" do not.
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "md";
}

// Holds references to the caller's config and index, which every recursive call shares; each root
// directory gets a fresh Walk, so active starts empty.
struct Walk {
  const PageIndexConfig& config;
  SkillsIndex& index;
  // Directories on the current path, by device and inode: a symbolic link
  // back to one of them would otherwise recurse forever.
  std::set<std::pair<dev_t, ino_t>> active;

  Status dir(const std::string& path, const std::string& rel) {
    auto id = fs::file_id(path);
    // A failed insert means this directory is already an ancestor on the current path, so it is
    // skipped quietly; when no file id can be read, the directory is walked without this guard.
    if (id && !active.insert(*id).second) return ok();
    auto r = fs::list_dir(path, [&](const fs::DirEntry& e) -> Status {
      // Relative paths join with "/", e.g. "tools" then "commit.md" gives "tools/commit.md", which
      // the doc_id is derived from.
      const std::string child_rel = rel.empty() ? e.name : rel + "/" + e.name;
      if (fs::is_dir(e.path)) return dir(e.path, child_rel);
      if (!has_md_extension(e.name)) return ok();
      const std::string doc_id = doc_id_from_rel_path(text::lossy_utf8(child_rel));
      if (index.documents.count(doc_id)) return ok();  // the first file with a doc_id wins
      // A FIFO, device or socket named *.md is skipped, never read.
      auto content = fs::read_regular(e.path);
      if (!content) return fail(std::move(content.error()));
      if (!*content) return ok();
      // Unlike a non-regular file, invalid UTF-8 stops the whole walk with an error.
      if (!text::is_valid_utf8(**content)) return fail(std::string(fs::kNotUtf8));
      return index_skill_md_content(e.path, doc_id, **content, config, index);
    });
    // Only ancestors are blocked: removing the id on the way out lets a directory reached again
    // through another branch be walked, and it runs even when the listing failed.
    if (id) active.erase(*id);
    return r;
  }
};

}  // namespace

Status index_skill_md_content(const std::string& source_path, const std::string& doc_id, std::string_view content,
                              const PageIndexConfig& config, SkillsIndex& index, Json* page_index) {
  auto doc_path = paths::shorten_home_path(text::lossy_utf8(source_path));
  if (!doc_path) return fail(std::move(doc_path.error()));
  // The taken-id check comes after path shortening, so a path error still fails for a duplicate
  // doc_id.
  if (index.documents.count(doc_id)) return ok();
  // One pass gives the prefix and the full tree (texts included); the
  // document keeps the output form of the tree.
  ParsedMarkdown parsed = parse_markdown(content, *doc_path, config);
  std::optional<std::vector<Json>> fields;
  if (parsed.prefix.frontmatter) fields = parse_frontmatter_fields(*parsed.prefix.frontmatter);
  SkillDocument doc = build_skill_document(doc_id, *doc_path, parsed.index, config, parsed.prefix.frontmatter,
                                           std::move(fields), parsed.prefix.preamble);
  // Decomposition reads doc before it is moved into the index.
  Json value = decompose_page_index(index, doc, parsed.index.structure);
  if (page_index) *page_index = std::move(value);
  index.documents.emplace(doc_id, std::move(doc));
  return ok();
}

Result<SkillsIndex> build_skills_index_with_options(const std::vector<std::string>& skill_dirs,
                                                    const PageIndexConfig& config) {
  SkillsIndex index;
  for (const std::string& entry : skill_dirs) {
    auto expanded = paths::expand_home_path(entry);
    if (!expanded) return fail(std::move(expanded.error()));
    if (!fs::is_dir(*expanded)) return fail("skills directory not found: " + text::lossy_utf8(*expanded));
    // The index is shared across roots, so a doc_id found under an earlier root keeps its
    // document.
    Walk walk{config, index, {}};
    if (auto r = walk.dir(*expanded, ""); !r) return fail(std::move(r.error()));
  }
  return index;
}

std::string doc_id_for_file(const std::string& source_path) {
  std::string stem = file_stem(source_path);
  // A stem of "A/B" becomes "a__b"; an empty or non-UTF-8 stem falls back to "skill".
  if (stem.empty() || !text::is_valid_utf8(stem)) stem = "skill";
  std::string replaced;
  for (char c : stem) {
    if (c == '/') replaced += "__";
    else replaced.push_back(c);
  }
  return text::unicode_lower(replaced);
}

Result<SkillsIndex> build_page_index_for_content(const std::string& source_path, std::string_view content,
                                                 const PageIndexConfig& config, Json* page_index) {
  SkillsIndex index;
  if (auto r = index_skill_md_content(source_path, doc_id_for_file(source_path), content, config, index, page_index); !r)
    return fail(std::move(r.error()));
  return index;
}

Result<SkillsIndex> build_page_index_for_file(const std::string& source_path, const PageIndexConfig& config) {
  auto bytes = fs::read_bytes(source_path);
  if (!bytes) return fail(std::move(bytes.error()));
  return build_page_index_for_file_bytes(source_path, *bytes, config);
}

Result<SkillsIndex> build_page_index_for_file_bytes(const std::string& source_path, std::string_view bytes,
                                                    const PageIndexConfig& config, Json* page_index) {
  // build_page_index_for_content does not check UTF-8 itself, so this is the check for raw bytes.
  if (!text::is_valid_utf8(bytes)) return fail(std::string(fs::kNotUtf8));
  return build_page_index_for_content(source_path, bytes, config, page_index);
}

}  // namespace velmora::pageindex
