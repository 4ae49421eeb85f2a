/*
 * Makes sure one entry's merged document, and its index where one can be read, sit in the hot
 * cache, choosing the cheapest way that applies. ensure_entry_materialized tries these ways in
 * order: nothing when the document is already there, loading a valid entry directory, building and
 * writing under the build lock, or building in memory when the disk cannot be written. Each way
 * stores the merged document under the entry directory. stub_document_from_source makes the
 * placeholder handed out before indexing, taking its frontmatter from the source's leading "---"
 * block.
 */
#include "cache/materialize.hpp"

#include "cache/entry_build.hpp"
#include "cache/hot.hpp"
#include "cache/lock.hpp"
#include "pageindex/build.hpp"
#include "pageindex/cache_layout.hpp"
#include "pageindex/frontmatter.hpp"
#include "skills_io.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::cache {

const char* cache_status_text(CacheStatus status) {
  switch (status) {
    case CacheStatus::hit: return "hit";
    case CacheStatus::miss: return "miss";
    case CacheStatus::memory_fallback: return "memory_fallback";
  }
  // Reached only for a value outside the enum; it still returns a name, so callers never get a
  // null pointer.
  return "memory_fallback";
}

namespace {

// The entry handed out earlier already carries a real document and its
// index is in the hot cache: nothing is left to do.
bool already_complete(const SkillEntryRef& entry) {
  if (entry.lazy_pending || !entry.document) return false;
  const Json& doc = *entry.document;
  const Json* structure = doc.is_object() && doc.contains("structure") ? &doc["structure"] : nullptr;
  // A stub's "structure" is an empty array, so a placeholder never counts as complete, even when
  // an index happens to be cached.
  return structure && structure->is_array() && !structure->empty() && get_skills_index(entry.entry_dir, entry.doc_id);
}

// Files the index of an entry that is on disk, read back from the disk.
void cache_index_from_disk(const std::string& dir, const std::string& id) {
  if (auto loaded = skills_io::load_skills_index_from_entry_impl(dir, id)) {
    store_skills_index(dir, id, std::make_shared<const pageindex::SkillsIndex>(std::move(*loaded)));
  }
}

Status serve_valid_entry(const std::string& dir, const std::string& id) {
  auto merged = pageindex::load_merged_document_from_entry(dir);
  if (!merged) return fail(std::move(merged.error()));
  store_merged_document(dir, std::make_shared<const Json>(std::move(*merged)));
  // A missing or unreadable index still succeeds: the merged document alone serves the entry.
  if (auto index = skills_io::load_skills_index_from_entry(dir, id)) store_skills_index(dir, id, *index);
  return ok();
}

Status build_on_disk(const std::string& source_path, const SkillEntryRef& entry,
                     const pageindex::PageIndexConfig& config) {
  const std::string& dir = entry.entry_dir;
  const std::string& id = entry.doc_id;
  auto built = build_and_write_entry(dir, entry.content_sha256, id, text::lossy_utf8(source_path),
                                     [&] { return pageindex::build_page_index_for_file(source_path, config); });
  if (!built) return fail(std::move(built.error()));
  // Another process may have completed the entry while this one waited.
  if (!built->index) return serve_valid_entry(dir, id);
  auto merged = pageindex::load_merged_document_from_entry(dir);
  if (!merged) return fail(std::move(merged.error()));
  store_merged_document(dir, std::make_shared<const Json>(std::move(*merged)));
  // The index is read back from the written files instead of taken from built->index.
  cache_index_from_disk(dir, id);
  return ok();  // the build lock is released here
}

Status build_in_memory(const std::string& source_path, const std::string& dir, const std::string& id,
                       const pageindex::PageIndexConfig& config) {
  auto built = pageindex::build_page_index_for_file(source_path, config);
  if (!built) return fail(std::move(built.error()));
  Json document;
  if (auto it = built->documents.find(id); it != built->documents.end()) {
    document = it->second.to_json();
  } else {
    // A build with no document under this id stores the stub instead; if even the source cannot be
    // read, an empty object.
    document = stub_document_from_source(source_path, id).value_or(Json::object());
  }
  store_merged_document(dir, std::make_shared<const Json>(std::move(document)));
  cache_index_from_disk(dir, id);  // normally finds nothing: the entry was never written
  return ok();
}

}  // namespace

Status ensure_entry_materialized(const std::string& source_path, const SkillEntryRef& entry,
                                 const pageindex::PageIndexConfig& config, Policy policy) {
  const std::string& dir = entry.entry_dir;
  const std::string& id = entry.doc_id;
  // The two hot-cache checks come first because they touch no disk. The validity test comes before
  // the policy check, so a valid entry on disk is served even under Policy::memory.
  if (already_complete(entry)) return ok();
  if (get_merged_document(dir)) return ok();
  if (pageindex::page_index_valid(dir, entry.content_sha256)) return serve_valid_entry(dir, id);
  if (policy != Policy::memory && disk_available(dir)) return build_on_disk(source_path, entry, config);
  return build_in_memory(source_path, dir, id, config);
}

Result<Json> stub_document_from_source(const std::string& source_path, const std::string& doc_id) {
  auto content = fs::read_text(source_path);
  if (!content) return fail(std::move(content.error()));
  Json frontmatter = nullptr;
  Json fields = nullptr;
  const std::string& text = *content;
  // There is frontmatter only when the text starts with "---" and a later line starts with "---".
  // For example, "---\na: 1\n---\nbody" gives close 8 and inner "a: 1". Leading "---\n---" gives
  // an empty inner.
  if (text.size() >= 3 && text.compare(0, 3, "---") == 0) {
    const auto close = text.find("\n---");
    if (close != std::string::npos) {
      const std::string_view inner = text::trim(std::string_view(text).substr(3, close - 3));
      frontmatter = std::string(inner);
      // The trimmed text is parsed inside a rebuilt block. If parsing fails, fields stays null,
      // while frontmatter keeps the raw text.
      if (auto parsed = pageindex::parse_frontmatter_fields("---\n" + std::string(inner) + "\n---")) {
        fields = Json(std::move(*parsed));
      }
    }
  }
  Json stub = Json::object();
  stub["doc_name"] = doc_id;
  stub["frontmatter"] = std::move(frontmatter);
  stub["frontmatter_fields"] = std::move(fields);
  stub["id"] = doc_id;
  // A line count of zero and an empty structure are what mark the document as not yet indexed.
  stub["line_count"] = static_cast<std::uint64_t>(0);
  stub["path"] = text::lossy_utf8(source_path);
  stub["structure"] = Json::array();
  stub["type"] = "md";
  return stub;
}

}  // namespace velmora::cache
