#include "cache/skills_registry.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>

#include "cache/config.hpp"
#include "cache/disk_writer.hpp"
#include "cache/hot.hpp"
#include "cache/lock.hpp"
#include "pageindex/build.hpp"
#include "pageindex/cache_layout.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::cache {

std::string content_hash_bytes(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

Result<std::vector<SkillSourceSpec>> parse_skill_source_specs_json(const std::vector<Json>& items) {
  std::vector<SkillSourceSpec> specs;
  for (const Json& item : items) {
    if (item.is_string()) {
      specs.push_back({item.get<std::string>(), std::nullopt, std::nullopt});
    } else if (item.is_object()) {
      const auto& obj = item.get_ref<const Json::object_t&>();
      auto path = obj.find("path");
      if (path == obj.end() || !path->second.is_string()) return fail("skill source object missing path");
      SkillSourceSpec spec{path->second.get<std::string>(), std::nullopt, std::nullopt};
      if (auto c = obj.find("content"); c != obj.end() && c->second.is_string()) spec.content = c->second.get<std::string>();
      if (auto h = obj.find("content_sha256"); h != obj.end() && h->second.is_string())
        spec.content_sha256 = h->second.get<std::string>();
      specs.push_back(std::move(spec));
    }
  }
  return specs;
}

namespace {

// A caller-supplied hash becomes a directory name below <root>/entries: it
// must be one plain path component.
bool is_plain_component(std::string_view s) {
  return s != "." && s != ".." && s.find('/') == std::string_view::npos && s.find('\0') == std::string_view::npos;
}

// The merged document of an entry: the hot cache's when it has one, else
// `from_disk` (the page index as the disk holds it), which is cached.
DocumentPtr cached_or_stored(const std::string& entry_dir, Json from_disk) {
  if (DocumentPtr cached = get_merged_document(entry_dir)) return cached;
  auto doc = std::make_shared<const Json>(std::move(from_disk));
  store_merged_document(entry_dir, doc);
  return doc;
}

// Way of a valid entry: the page index the validity test has just read is
// the document, unless the hot cache already holds one.
void serve_valid_entry(SkillEntryRef& entry, Json page_index) {
  entry.document = cached_or_stored(entry.entry_dir, std::move(page_index));
  entry.cache_status = CacheStatus::hit;
  entry.disk_backed = true;
}

// A builder killed after completing an entry but before releasing its lock
// leaves the lock (and perhaps temporary files) in a valid entry. Nothing
// waits for such a lock, but it would stay for good: remove it, and the
// killed builder's temporaries with it. Costs one failed stat when there is
// no lock.
void remove_traces_of_killed_builder(const std::string& entry_dir) {
  if (remove_abandoned_lock(entry_dir)) pageindex::remove_dead_entry_temporaries(entry_dir);
}

// Once the build lock is held: the entry's page index when another process
// completed the entry while this one waited, so it is not built twice.
std::optional<Json> valid_after_waiting(const std::string& entry_dir, const std::string& sha) {
  return pageindex::read_valid_page_index(entry_dir, sha);
}

// What can be found out about one source without touching the catalog's
// state: whether it is skipped, its hash, whether its entry is valid (with
// the page index that test read) and, when it will have to be built, the
// built index. These only read files, so a window of sources is looked
// ahead on all cores, and the effects (locks, writes, caches) then happen
// source by source in order.
struct Lookahead {
  bool skip = false;
  std::optional<std::string> error;  // reported when the source's turn comes
  std::string sha;
  std::optional<Json> page_index;  // set when the entry was valid
  std::optional<Result<pageindex::SkillsIndex>> built;
  // An exception (no memory for a huge file, say) must not escape a helper
  // thread, which would end the process. It is kept and rethrown on the
  // calling thread where one-by-one processing meets it: hashing and the
  // validity test at the source's turn, building when the build is taken.
  std::exception_ptr fault;
  std::exception_ptr build_fault;
};

Result<pageindex::SkillsIndex> build_source(const SkillSourceSpec& spec, const pageindex::PageIndexConfig& config) {
  return spec.content ? pageindex::build_page_index_for_content(spec.path, *spec.content, config)
                      : pageindex::build_page_index_for_file(spec.path, config);
}

void look_ahead_checked(const SkillSourceSpec& spec, const std::string& entries, bool disk, Lookahead& out) {
  const bool given_sha = spec.content_sha256 && !spec.content_sha256->empty();
  if (!spec.content && given_sha) {
    if (!fs::is_regular_file(spec.path)) {
      out.skip = true;
      return;
    }
  } else if (!spec.content) {
    // One open both tells a regular file and reads it for hashing.
    auto bytes = fs::read_if_regular(spec.path);
    if (!bytes) {
      out.error = std::move(bytes.error());
      return;
    }
    if (!*bytes) {
      out.skip = true;
      return;
    }
    out.sha = content_hash_bytes(**bytes);
  } else if (!given_sha) {
    out.sha = content_hash_bytes(*spec.content);
  }
  if (given_sha) {
    if (!is_plain_component(*spec.content_sha256)) {
      out.error = "invalid content_sha256 (not a plain file name): " + text::lossy_utf8(*spec.content_sha256);
      return;
    }
    out.sha = *spec.content_sha256;
  }
  if (disk) out.page_index = pageindex::read_valid_page_index(fs::join(entries, out.sha), out.sha);
}

// Never throws: runs on helper threads.
void look_ahead(const SkillSourceSpec& spec, const std::string& entries, bool disk, bool lazy,
                const pageindex::PageIndexConfig& config, Lookahead& out) noexcept {
  try {
    look_ahead_checked(spec, entries, disk, out);
  } catch (...) {
    out.fault = std::current_exception();
    return;
  }
  if (out.skip || out.error || out.page_index || (lazy && !spec.content)) return;
  try {
    out.built = build_source(spec, config);
  } catch (...) {
    out.build_fault = std::current_exception();
  }
}

// Runs fn(i) for i in [begin, end) on the calling thread and the other cores.
template <class F>
void parallel_for(std::size_t begin, std::size_t end, F&& fn) {
  const std::size_t n = end - begin;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t extra = std::min<std::size_t>(cores - 1, n > 1 ? n - 1 : 0);
  std::atomic<std::size_t> next{begin};
  auto work = [&] {
    for (std::size_t i = next++; i < end; i = next++) fn(i);
  };
  std::vector<std::thread> helpers;
  try {
    for (std::size_t t = 0; t < extra; ++t) helpers.emplace_back(work);
  } catch (const std::system_error&) {
    // No more threads: the calling thread does the rest.
  }
  work();
  for (auto& h : helpers) h.join();
}

constexpr std::size_t kWindow = 32;

}  // namespace

Result<std::vector<SkillEntryRef>> ensure_skills_registry_from_specs(const std::vector<SkillSourceSpec>& specs,
                                                                     const std::string& catalog_root,
                                                                     const pageindex::PageIndexConfig& config,
                                                                     Policy policy) {
  const std::string root = expand_tilde(catalog_root);
  const bool disk = policy != Policy::memory && disk_available(root);
  const bool lazy = memory_cache_config().lazy_registry;
  const std::string entries = fs::join(root, "entries");
  std::vector<SkillEntryRef> out;
  out.reserve(specs.size());
  std::vector<Lookahead> ahead;
  for (std::size_t window = 0; window < specs.size(); window += kWindow) {
    const std::size_t window_end = std::min(specs.size(), window + kWindow);
    ahead.assign(window_end - window, Lookahead{});
    parallel_for(window, window_end, [&](std::size_t i) {
      look_ahead(specs[i], entries, disk, lazy, config, ahead[i - window]);
    });
    for (std::size_t i = window; i < window_end; ++i) {
      const SkillSourceSpec& spec = specs[i];
      Lookahead& pre = ahead[i - window];
      if (pre.skip) continue;
      if (pre.error) return fail(std::move(*pre.error));
      if (pre.fault) std::rethrow_exception(pre.fault);
      const std::string& sha = pre.sha;
      SkillEntryRef entry;
      entry.doc_id = pageindex::doc_id_for_file(spec.path);
      entry.entry_dir = fs::join(entries, sha);
      entry.content_sha256 = sha;
      entry.source_path = text::lossy_utf8(spec.path);
      const bool from_file = !spec.content;

      // An entry found invalid ahead of time may have been written since by
      // an earlier source of this call (same content) or by another process.
      std::optional<Json> valid_page_index = std::move(pre.page_index);
      if (disk && !valid_page_index) valid_page_index = pageindex::read_valid_page_index(entry.entry_dir, sha);
      auto take_built = [&]() -> Result<pageindex::SkillsIndex> {
        if (pre.build_fault) std::rethrow_exception(pre.build_fault);
        if (pre.built) return std::move(*pre.built);
        return build_source(spec, config);
      };

      if (valid_page_index) {
        remove_traces_of_killed_builder(entry.entry_dir);
        serve_valid_entry(entry, std::move(*valid_page_index));
      } else if (lazy && from_file) {
        auto stub = stub_document_from_source(spec.path, entry.doc_id);
        if (!stub) return fail(std::move(stub.error()));
        entry.document = std::make_shared<const Json>(std::move(*stub));
        entry.cache_status = CacheStatus::memory_fallback;
        entry.lazy_pending = true;
      } else if (disk) {
        auto lock = BuildLock::acquire(entry.entry_dir);
        if (!lock) return fail(std::move(lock.error()));
        if (auto finished = valid_after_waiting(entry.entry_dir, sha)) {
          serve_valid_entry(entry, std::move(*finished));
        } else {
          pageindex::remove_dead_entry_temporaries(entry.entry_dir);
          auto built = take_built();
          if (!built) return fail(std::move(built.error()));
          auto index = std::make_shared<const pageindex::SkillsIndex>(std::move(*built));
          const pageindex::EntryMetadata metadata{entry.source_path, "", nullptr};
          auto written = pageindex::write_page_index_entry_value(*index, entry.entry_dir, entry.doc_id, &metadata);
          if (!written) return fail(std::move(written.error()));
          store_skills_index(entry.entry_dir, entry.doc_id, index);
          maybe_enqueue_skills_index(entry.entry_dir, index);
          // The page index just written is what reading it back would give.
          entry.document = cached_or_stored(entry.entry_dir, std::move(*written));
          entry.cache_status = CacheStatus::miss;
          entry.disk_backed = true;
        }
      } else {
        auto built = take_built();
        if (!built) return fail(std::move(built.error()));
        if (auto it = built->documents.find(entry.doc_id); it != built->documents.end()) {
          auto doc = std::make_shared<const Json>(it->second.to_json());
          store_merged_document(entry.entry_dir, doc);
          entry.document = std::move(doc);
        }
        entry.cache_status = CacheStatus::memory_fallback;
      }
      if (entry.disk_backed) entry.nodes_dir = fs::join(entry.entry_dir, pageindex::kNodesDir);
      if (policy == Policy::disk && entry.lazy_pending) {
        if (auto r = ensure_entry_materialized(spec.path, entry, config, policy); !r) return fail(std::move(r.error()));
        entry.lazy_pending = false;
      }
      out.push_back(std::move(entry));
    }
  }
  return out;
}

}  // namespace velmora::cache
