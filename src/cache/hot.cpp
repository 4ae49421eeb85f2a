/*
 * Keeps two LRU caches, one for skills indexes and one for merged documents, behind a single
 * mutex. Both are created on first use with the sizes configured at that moment. Each get or store
 * builds its key, locks, and copies the shared pointer in or out. load_skills_index_from_entry
 * checks the cache, then reads from disk and stores the result.
 */
#include "cache/hot.hpp"

#include <mutex>

#include "cache/config.hpp"
#include "cache/lru.hpp"
#include "skills_io.hpp"
#include "util/text.hpp"

namespace velmora::cache {
namespace {

struct HotCaches {
  std::mutex lock;
  LruCache<DocumentPtr> merged_documents;
  LruCache<IndexPtr> skills_index;

  explicit HotCaches(const MemoryCacheConfig& c)
      : merged_documents(c.lru_merged_documents), skills_index(c.lru_skills_index) {}
};

HotCaches& hot() {
  // Sized once from the configuration current at first use.
  static HotCaches caches(memory_cache_config());
  return caches;
}

std::string index_key(std::string_view entry_dir, std::string_view doc_id) {
  // For example, entry "/c/e1" and doc id "doc" give the key "/c/e1|doc".
  return text::lossy_utf8(entry_dir) + "|" + std::string(doc_id);
}

}  // namespace

IndexPtr get_skills_index(std::string_view entry_dir, std::string_view doc_id) {
  const std::string key = index_key(entry_dir, doc_id);
  HotCaches& h = hot();
  std::lock_guard guard(h.lock);
  // get_cloned copies the shared pointer; a key that is not cached gives nullptr.
  return h.skills_index.get_cloned(key).value_or(nullptr);
}

IndexPtr store_skills_index(std::string_view entry_dir, std::string_view doc_id, IndexPtr index) {
  const std::string key = index_key(entry_dir, doc_id);
  HotCaches& h = hot();
  std::lock_guard guard(h.lock);
  // Released by the caller, outside the lock.
  return h.skills_index.insert(key, std::move(index)).value_or(nullptr);
}

DocumentPtr get_merged_document(std::string_view entry_dir) {
  const std::string key = text::lossy_utf8(entry_dir);
  HotCaches& h = hot();
  std::lock_guard guard(h.lock);
  return h.merged_documents.get_cloned(key).value_or(nullptr);
}

DocumentPtr store_merged_document(std::string_view entry_dir, DocumentPtr document) {
  const std::string key = text::lossy_utf8(entry_dir);
  HotCaches& h = hot();
  std::lock_guard guard(h.lock);
  // Released by the caller, outside the lock.
  return h.merged_documents.insert(key, std::move(document)).value_or(nullptr);
}

Result<IndexPtr> load_skills_index_from_entry(const std::string& entry_dir, const std::string& doc_id) {
  // A cache hit returns without touching the disk.
  if (auto hit = get_skills_index(entry_dir, doc_id)) return hit;
  auto loaded = skills_io::load_skills_index_from_entry_impl(entry_dir, doc_id);
  if (!loaded) return fail(std::move(loaded.error()));
  auto shared = std::make_shared<const pageindex::SkillsIndex>(std::move(*loaded));
  // No lock is held across the load. Two threads that miss at the same moment both read from disk,
  // and the later store replaces the earlier one. The value that leaves the cache is dropped here.
  store_skills_index(entry_dir, doc_id, shared);
  return shared;
}

Result<IndexPtr> load_skills_index_from_dir(const std::string& catalog_dir) {
  // The doc id is read from the catalog directory first, because the cache key needs it.
  auto doc_id = skills_io::doc_id_of_catalog_dir(catalog_dir);
  if (!doc_id) return fail(std::move(doc_id.error()));
  return load_skills_index_from_entry(catalog_dir, *doc_id);
}

}  // namespace velmora::cache
