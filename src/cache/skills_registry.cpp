#include "cache/skills_registry.hpp"

// The low-level SHA-256 calls run the same hardware-accelerated code as EVP
// without its provider machinery: linked statically they add a few tens of
// kilobytes rather than most of libcrypto, and read no OpenSSL configuration.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "cache/config.hpp"
#include "cache/entry_build.hpp"
#include "cache/hot.hpp"
#include "cache/lock.hpp"
#include "pageindex/build.hpp"
#include "pageindex/cache_layout.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::cache {

std::string content_hash_bytes(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, bytes.data(), bytes.size());
  SHA256_Final(digest, &ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof digest);
  for (std::size_t i = 0; i < sizeof digest; ++i) {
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

// How many sources are read, hashed, checked and built ahead of the one
// whose turn it is. Enough to keep every core busy between two turns on the
// calling thread; few enough that the indexes built ahead and held at once
// stay a small part of memory.
constexpr std::size_t kLookAheadWindow = 32;

// The entry names a call may find on disk: those listed in entries/ when
// the call began, and those the call has handled since. An entry not among
// them is not looked for before it is built: if another process makes it
// meanwhile, its lock says so (the entry directory is then not new) and the
// entry is looked at under the lock. Without a listing (too large to be
// worth it, or a file system that does not count subdirectories) every
// entry is looked for.
class KnownEntries {
 public:
  // Listing costs one system call per few hundred names; it is done when
  // entries/ holds at most this many subdirectories per source, so that it
  // stays far cheaper than looking for each source's entry.
  static constexpr std::size_t kListedPerSource = 64;

  KnownEntries(const std::string& entries, std::size_t sources) {
    struct stat st;
    if (::stat(entries.c_str(), &st) != 0) {
      listed_ = errno == ENOENT;  // no entries/ yet: no entry at all
      return;
    }
    // A directory's link count is 2 plus its subdirectories where the file
    // system keeps it so; fewer than 2 means it does not.
    if (!S_ISDIR(st.st_mode) || st.st_nlink < 2 || st.st_nlink - 2 > kListedPerSource * std::max<std::size_t>(1, sources))
      return;
    auto listed = fs::list_dir(entries, [&](const fs::DirEntry& e) {
      names_.insert(e.name);
      return ok();
    });
    listed_ = listed.has_value();
  }

  // False only when the entry was known to be absent when the call began
  // and this call has not handled it since.
  bool may_exist(const std::string& name) const {
    return !listed_ || names_.contains(name) || handled_.contains(name);
  }
  // Called on the calling thread only, between the parallel steps, which
  // read this set.
  void handled(const std::string& name) {
    if (listed_) handled_.insert(name);
  }

 private:
  bool listed_ = false;
  std::unordered_set<std::string> names_;
  std::unordered_set<std::string> handled_;
};

// What one registry call decided once, for all its sources.
struct RegistryCall {
  std::string entries;  // <catalog root>/entries
  bool disk;
  bool lazy;
  const pageindex::PageIndexConfig& config;
  Policy policy;
  KnownEntries* known;  // with disk only
};

// What can be found out about one source without touching the catalog's
// state: whether it is skipped, its hash, whether its entry is valid (with
// the page index that test read) and, when it will have to be built, the
// built index.
struct Lookahead {
  bool skip = false;
  std::optional<std::string> error;  // reported when the source's turn comes
  std::string sha;
  bool looked_for = false;         // whether the entry was looked for on disk
  std::optional<Json> page_index;  // set when the entry was valid
  std::optional<Result<pageindex::SkillsIndex>> built;
  // An exception (no memory for a huge file, say) must not escape a helper
  // thread, which would end the process. It is kept and rethrown on the
  // calling thread where one-by-one processing meets it: hashing and the
  // validity test at the source's turn, building when the build is taken.
  std::exception_ptr fault;
  std::exception_ptr build_fault;
};

// `file_bytes`: the file's bytes when they were read to hash them; the
// index is then built from exactly the content the entry is named after.
Result<pageindex::SkillsIndex> build_source(const SkillSourceSpec& spec, const pageindex::PageIndexConfig& config,
                                            const std::string* file_bytes = nullptr) {
  if (spec.content) return pageindex::build_page_index_for_content(spec.path, *spec.content, config);
  if (file_bytes) return pageindex::build_page_index_for_file_bytes(spec.path, *file_bytes, config);
  return pageindex::build_page_index_for_file(spec.path, config);
}

// Skipped or not, and the content hash. One open both tells a regular file
// and reads it for hashing; the bytes read are kept in `file_bytes` for the
// build.
void hash_source(const SkillSourceSpec& spec, Lookahead& out, std::optional<std::string>& file_bytes) {
  const bool given_sha = spec.content_sha256 && !spec.content_sha256->empty();
  if (!spec.content && given_sha) {
    if (!fs::is_regular_file(spec.path)) {
      out.skip = true;
      return;
    }
  } else if (!spec.content) {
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
    file_bytes = std::move(*bytes);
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
}

// The look-ahead of one source; runs on helper threads, so it never throws.
void look_ahead(const SkillSourceSpec& spec, const RegistryCall& call, Lookahead& out) noexcept {
  std::optional<std::string> file_bytes;
  try {
    hash_source(spec, out, file_bytes);
    if (!out.skip && !out.error && call.disk && call.known->may_exist(out.sha)) {
      out.looked_for = true;
      out.page_index = pageindex::read_valid_page_index(fs::join(call.entries, out.sha), out.sha);
    }
  } catch (...) {
    out.fault = std::current_exception();
    return;
  }
  if (out.skip || out.error || out.page_index || (call.lazy && !spec.content)) return;
  try {
    out.built = build_source(spec, call.config, file_bytes ? &*file_bytes : nullptr);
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

// The index built ahead of time, or built now when the look-ahead left it.
Result<pageindex::SkillsIndex> take_built(const SkillSourceSpec& spec, const RegistryCall& call, Lookahead& pre) {
  if (pre.build_fault) std::rethrow_exception(pre.build_fault);
  if (pre.built) return std::move(*pre.built);
  return build_source(spec, call.config);
}

SkillEntryRef entry_for(const SkillSourceSpec& spec, const RegistryCall& call, const std::string& sha) {
  SkillEntryRef entry;
  entry.doc_id = pageindex::doc_id_for_file(spec.path);
  entry.entry_dir = fs::join(call.entries, sha);
  entry.content_sha256 = sha;
  entry.source_path = text::lossy_utf8(spec.path);
  return entry;
}

// Way A: the entry on disk is valid; the validity test has just read its
// page index, which is the document unless the hot cache already holds one.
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

// Way B: lazy mode hands out a placeholder for a file, and builds nothing.
Status serve_stub(SkillEntryRef& entry, const SkillSourceSpec& spec) {
  auto stub = stub_document_from_source(spec.path, entry.doc_id);
  if (!stub) return fail(std::move(stub.error()));
  entry.document = std::make_shared<const Json>(std::move(*stub));
  entry.cache_status = CacheStatus::memory_fallback;
  entry.lazy_pending = true;
  return ok();
}

// Way C: build and write the entry under its lock, and file it in the hot
// caches before the lock is released.
Status build_on_disk(SkillEntryRef& entry, const SkillSourceSpec& spec, const RegistryCall& call, Lookahead& pre) {
  auto built = build_and_write_entry(entry.entry_dir, entry.content_sha256, entry.doc_id, entry.source_path,
                                     [&] { return take_built(spec, call, pre); });
  if (!built) return fail(std::move(built.error()));
  if (!built->index) {
    // Completed by another process while this one waited for the lock.
    serve_valid_entry(entry, std::move(built->page_index));
    return ok();
  }
  store_skills_index(entry.entry_dir, entry.doc_id, built->index);
  entry.document = cached_or_stored(entry.entry_dir, std::move(built->page_index));
  entry.cache_status = CacheStatus::miss;
  entry.disk_backed = true;
  return ok();
}

// Way D: no usable disk; the built document is cached in memory only.
Status build_in_memory(SkillEntryRef& entry, const SkillSourceSpec& spec, const RegistryCall& call, Lookahead& pre) {
  auto built = take_built(spec, call, pre);
  if (!built) return fail(std::move(built.error()));
  if (auto it = built->documents.find(entry.doc_id); it != built->documents.end()) {
    auto doc = std::make_shared<const Json>(it->second.to_json());
    store_merged_document(entry.entry_dir, doc);
    entry.document = std::move(doc);
  }
  entry.cache_status = CacheStatus::memory_fallback;
  return ok();
}

// One source at its turn, on the calling thread, all by itself: the first
// way that applies.
Result<SkillEntryRef> serve_source(const SkillSourceSpec& spec, const RegistryCall& call, Lookahead& pre) {
  if (pre.error) return fail(std::move(*pre.error));
  if (pre.fault) std::rethrow_exception(pre.fault);
  SkillEntryRef entry = entry_for(spec, call, pre.sha);
  // An entry found invalid ahead of time may have been written since by an
  // earlier source of this call (same content) or by another process.
  std::optional<Json> valid_page_index = std::move(pre.page_index);
  if (call.disk && !valid_page_index) valid_page_index = pageindex::read_valid_page_index(entry.entry_dir, pre.sha);
  Status served = ok();
  if (valid_page_index) {
    remove_traces_of_killed_builder(entry.entry_dir);
    serve_valid_entry(entry, std::move(*valid_page_index));
  } else if (call.lazy && !spec.content) {
    served = serve_stub(entry, spec);
  } else if (call.disk) {
    served = build_on_disk(entry, spec, call, pre);
  } else {
    served = build_in_memory(entry, spec, call, pre);
  }
  if (!served) return fail(std::move(served.error()));
  if (entry.disk_backed) entry.nodes_dir = fs::join(entry.entry_dir, pageindex::kNodesDir);
  // Under the disk policy a placeholder is made real before it is returned.
  if (call.policy == Policy::disk && entry.lazy_pending) {
    if (auto r = ensure_entry_materialized(spec.path, entry, call.config, call.policy); !r)
      return fail(std::move(r.error()));
    entry.lazy_pending = false;
  }
  return entry;
}

// ---- Batches: entries built on all cores, everything else in order ----
//
// Sources are settled in order on the calling thread: each gets its way,
// and an entry to build gets its lock. The files of all locked entries of a
// batch are then written on all cores (while the next sources are looked
// ahead), and the batch is finished in order on the calling thread: caches,
// the disk writer, locks released, results. A batch ends where a source
// cannot be settled without the ones before it being finished: a lock held
// by someone else (waited for while this call holds no lock, so two
// processes never wait for each other), a placeholder to materialize, an
// error.

enum class Way {
  fail,       // the call ends here with an error
  valid,      // valid when looked at ahead
  completed,  // locked, and found completed by another process meanwhile
  write,      // locked, built; its files are written with the batch
  recheck,    // same content as an entry of this batch: looked at once that is written
  stub,       // lazy placeholder
  memory,     // built in memory
};

struct Settled {
  std::size_t source;
  Way way;
  SkillEntryRef entry;
  std::optional<BuildLock> lock;
  IndexPtr index;                    // write
  Json page_index;                   // valid, completed; write, once written
  std::optional<std::string> error;  // fail; write, when writing failed
  std::exception_ptr fault;          // fail; write, when writing threw
};

struct Batch {
  std::vector<Settled> settled;
  std::size_t next = 0;               // the first source not settled
  std::optional<std::size_t> alone;   // a source to serve by itself after the batch
};

bool in_batch(const Batch& batch, const std::string& sha) {
  for (const Settled& s : batch.settled) {
    if ((s.way == Way::write || s.way == Way::completed) && s.entry.content_sha256 == sha) return true;
  }
  return false;
}

// Settles sources from `begin` up to the window's end or the first source
// that ends the batch. Only an entry that is built gets a lock, and only by
// an attempt that does not wait.
Batch settle(const std::vector<SkillSourceSpec>& specs, const RegistryCall& call, std::vector<Lookahead>& ahead,
             std::size_t window, std::size_t begin, std::size_t end) {
  Batch batch;
  std::size_t i = begin;
  for (; i < end; ++i) {
    const SkillSourceSpec& spec = specs[i];
    Lookahead& pre = ahead[i - window];
    if (pre.skip) continue;
    Settled s{i, Way::fail, {}, std::nullopt, nullptr, nullptr, std::nullopt, nullptr};
    if (pre.error || pre.fault) {
      s.error = std::move(pre.error);
      s.fault = pre.fault;
      batch.settled.push_back(std::move(s));
      ++i;
      break;
    }
    s.entry = entry_for(spec, call, pre.sha);
    const bool again = call.disk && in_batch(batch, pre.sha);
    // Not looked for ahead, as absent when the call began; since then this
    // call may have made it.
    if (call.disk && !again && !pre.looked_for && call.known->may_exist(pre.sha)) {
      pre.looked_for = true;
      pre.page_index = pageindex::read_valid_page_index(s.entry.entry_dir, pre.sha);
    }
    if (again) {
      s.way = Way::recheck;
    } else if (pre.page_index) {
      s.way = Way::valid;
      s.page_index = std::move(*pre.page_index);
    } else if (call.lazy && !spec.content) {
      if (call.policy == Policy::disk) break;  // materialized by itself, after the batch
      s.way = Way::stub;
    } else if (!call.disk) {
      s.way = Way::memory;
    } else {
      auto lock = BuildLock::try_acquire(s.entry.entry_dir);
      if (!lock) {
        s.error = std::move(lock.error());
      } else if (!*lock) {
        break;  // held elsewhere: waited for by itself, after the batch
      } else if (auto finished = entry_completed_meanwhile(**lock, s.entry.entry_dir, pre.sha)) {
        s.way = Way::completed;
        s.lock.emplace(std::move(**lock));
        s.page_index = std::move(*finished);
      } else {
        s.lock.emplace(std::move(**lock));
        try {
          auto built = take_built(spec, call, pre);
          if (built) {
            s.way = Way::write;
            s.index = std::make_shared<const pageindex::SkillsIndex>(std::move(*built));
          } else {
            s.error = std::move(built.error());
          }
        } catch (...) {
          s.fault = std::current_exception();
        }
      }
      if (s.way == Way::fail) {
        batch.settled.push_back(std::move(s));
        ++i;
        break;
      }
    }
    batch.settled.push_back(std::move(s));
  }
  batch.next = i;
  if (i < end && !batch.settled.empty() && batch.settled.back().way == Way::fail) return batch;
  if (i < end) {
    batch.alone = i;
    batch.next = i + 1;
  }
  return batch;
}

// Writes the files of one locked entry; runs on any thread, never throws.
void write_settled(Settled& s, const fs::Dir* entries) noexcept {
  try {
    auto written = write_built_entry(*s.index, s.entry.entry_dir, s.entry.doc_id, s.entry.source_path, entries);
    if (written) s.page_index = std::move(*written);
    else s.error = std::move(written.error());
  } catch (...) {
    s.fault = std::current_exception();
  }
}

// Finishes one settled source in order: its status, the hot caches, the
// disk writer; its lock is released at the end.
Result<SkillEntryRef> finish(Settled& s, const SkillSourceSpec& spec, const RegistryCall& call, Lookahead& pre) {
  if (s.fault) std::rethrow_exception(s.fault);
  if (s.error) return fail(std::move(*s.error));
  SkillEntryRef& entry = s.entry;
  Status served = ok();
  switch (s.way) {
    case Way::fail:
      break;
    case Way::valid:
      remove_traces_of_killed_builder(entry.entry_dir);
      serve_valid_entry(entry, std::move(s.page_index));
      break;
    case Way::completed:
      serve_valid_entry(entry, std::move(s.page_index));
      break;
    case Way::write:
      queue_written_entry(entry.entry_dir, s.index);
      store_skills_index(entry.entry_dir, entry.doc_id, s.index);
      entry.document = cached_or_stored(entry.entry_dir, std::move(s.page_index));
      entry.cache_status = CacheStatus::miss;
      entry.disk_backed = true;
      break;
    case Way::recheck:
      if (auto valid = pageindex::read_valid_page_index(entry.entry_dir, entry.content_sha256)) {
        remove_traces_of_killed_builder(entry.entry_dir);
        serve_valid_entry(entry, std::move(*valid));
      } else {
        served = build_on_disk(entry, spec, call, pre);
      }
      break;
    case Way::stub:
      served = serve_stub(entry, spec);
      break;
    case Way::memory:
      served = build_in_memory(entry, spec, call, pre);
      break;
  }
  s.lock.reset();
  if (!served) return fail(std::move(served.error()));
  if (entry.disk_backed) entry.nodes_dir = fs::join(entry.entry_dir, pageindex::kNodesDir);
  return std::move(entry);
}

// The catalog's entries/ directory, opened once per call when the first
// entry is written (its lock has created it by then); without it, entries
// are written by path.
const fs::Dir* entries_dir(std::optional<fs::Dir>& dir, bool& tried, const RegistryCall& call) {
  if (!tried) {
    tried = true;
    if (auto opened = fs::Dir::open(call.entries)) dir.emplace(std::move(*opened));
  }
  return dir ? &*dir : nullptr;
}

}  // namespace

// The registry reads, hashes, checks and builds up to kLookAheadWindow
// sources ahead on worker threads, since none of that touches the catalog's
// state. Locks, cache updates and statuses then happen source by source, in
// source order, on the calling thread; the files of the entries locked so
// far are written on worker threads, and each entry is finished (its lock
// released) in source order once written. Two sources with the same content
// still give "miss" then "hit", and the hot caches fill in order.
Result<std::vector<SkillEntryRef>> ensure_skills_registry_from_specs(const std::vector<SkillSourceSpec>& specs,
                                                                     const std::string& catalog_root,
                                                                     const pageindex::PageIndexConfig& config,
                                                                     Policy policy) {
  const std::string root = expand_tilde(catalog_root);
  const bool disk = policy != Policy::memory && disk_available(root);
  const std::string entries_path = fs::join(root, "entries");
  std::optional<KnownEntries> known;
  if (disk) known.emplace(entries_path, specs.size());
  const RegistryCall call{entries_path, disk, memory_cache_config().lazy_registry, config, policy,
                          known ? &*known : nullptr};
  std::vector<SkillEntryRef> out;
  out.reserve(specs.size());
  std::optional<fs::Dir> entries;
  bool entries_tried = false;

  std::vector<Lookahead> ahead, ahead_next;
  auto window_end = [&](std::size_t w) { return std::min(specs.size(), w + kLookAheadWindow); };
  if (!specs.empty()) {
    ahead.assign(window_end(0), Lookahead{});
    parallel_for(0, window_end(0), [&](std::size_t i) { look_ahead(specs[i], call, ahead[i]); });
  }
  for (std::size_t window = 0; window < specs.size(); window += kLookAheadWindow) {
    const std::size_t end = window_end(window);
    const std::size_t next_window = end;
    bool next_looked_ahead = next_window >= specs.size();
    for (std::size_t i = window; i < end;) {
      Batch batch = settle(specs, call, ahead, window, i, end);
      std::vector<Settled*> to_write;
      for (Settled& s : batch.settled) {
        if (s.way == Way::write) to_write.push_back(&s);
      }
      const fs::Dir* dir = to_write.empty() ? nullptr : entries_dir(entries, entries_tried, call);
      // The window's last batch is written while the next window is looked ahead.
      const bool overlap = !next_looked_ahead && batch.next >= end && !batch.alone;
      std::size_t ahead_count = 0;
      if (overlap) {
        ahead_count = window_end(next_window) - next_window;
        ahead_next.assign(ahead_count, Lookahead{});
        next_looked_ahead = true;
      }
      parallel_for(0, to_write.size() + ahead_count, [&](std::size_t t) {
        if (t < to_write.size()) write_settled(*to_write[t], dir);
        else look_ahead(specs[next_window + t - to_write.size()], call, ahead_next[t - to_write.size()]);
      });
      auto served = [&](Result<SkillEntryRef> entry) -> Status {
        if (!entry) return fail(std::move(entry.error()));
        if (known) known->handled(entry->content_sha256);
        out.push_back(std::move(*entry));
        return ok();
      };
      for (Settled& s : batch.settled) {
        if (auto r = served(finish(s, specs[s.source], call, ahead[s.source - window])); !r) return fail(std::move(r.error()));
      }
      if (batch.alone) {
        if (auto r = served(serve_source(specs[*batch.alone], call, ahead[*batch.alone - window])); !r)
          return fail(std::move(r.error()));
      }
      i = batch.next;
    }
    if (next_window < specs.size()) {
      if (!next_looked_ahead) {
        ahead_next.assign(window_end(next_window) - next_window, Lookahead{});
        parallel_for(next_window, window_end(next_window),
                     [&](std::size_t j) { look_ahead(specs[j], call, ahead_next[j - next_window]); });
      }
      std::swap(ahead, ahead_next);
    }
  }
  return out;
}

}  // namespace velmora::cache
