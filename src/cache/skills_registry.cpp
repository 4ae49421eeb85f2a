#include "cache/skills_registry.hpp"

// The low-level SHA-256 calls run the same hardware-accelerated code as EVP
// without its provider machinery: linked statically they add a few tens of
// kilobytes rather than most of libcrypto, and read no OpenSSL configuration.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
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

// Values that left the hot caches, to be released off the calling thread.
using Retired = std::vector<std::shared_ptr<const void>>;

// The merged document of an entry: the hot cache's when it has one, else
// `from_disk` (the page index as the disk holds it), which is cached. A
// document that leaves the cache for it goes to `retired` when given.
DocumentPtr cached_or_stored(const std::string& entry_dir, Json from_disk, Retired* retired = nullptr) {
  if (DocumentPtr cached = get_merged_document(entry_dir)) return cached;
  auto doc = std::make_shared<const Json>(std::move(from_disk));
  DocumentPtr left = store_merged_document(entry_dir, doc);
  if (retired && left) retired->push_back(std::move(left));
  return doc;
}

// How many sources are read, hashed, checked and built ahead of the one
// whose turn it is. Enough to keep every core busy between two turns on the
// calling thread; few enough that the indexes built ahead and held at once
// stay a small part of memory.
constexpr std::size_t kLookAheadWindow = 32;
// Values that left the hot caches are handed to the workers this many at a
// time: one task instead of one per entry.
constexpr std::size_t kRetiredBatch = 16;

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
  LockStamp* stamp;     // with disk only: the locks of the entries built
};

// What can be found out about one source without touching the catalog's
// state: whether it is skipped, its hash, whether its entry is valid (with
// the page index that test read) and, when it will have to be built, the
// built index.
struct Lookahead {
  bool ready = false;  // set, under the workers' lock, once looked at
  bool skip = false;
  std::optional<std::string> error;  // reported when the source's turn comes
  std::string sha;
  bool looked_for = false;         // whether the entry was looked for on disk
  std::optional<Json> page_index;  // set when the entry was valid
  std::optional<Result<pageindex::SkillsIndex>> built;
  // The page-index value `built`'s page-index file was made from.
  std::optional<Json> built_page_index;
  // An exception (no memory for a huge file, say) must not escape a helper
  // thread, which would end the process. It is kept and rethrown on the
  // calling thread where one-by-one processing meets it: hashing and the
  // validity test at the source's turn, building when the build is taken.
  std::exception_ptr fault;
  std::exception_ptr build_fault;
};

// `file_bytes`: the file's bytes when they were read to hash them; the
// index is then built from exactly the content the entry is named after.
// `page_index`, when given, may receive the value the index's page-index
// file was made from.
Result<pageindex::SkillsIndex> build_source(const SkillSourceSpec& spec, const pageindex::PageIndexConfig& config,
                                            const std::string* file_bytes = nullptr, Json* page_index = nullptr) {
  if (spec.content) return pageindex::build_page_index_for_content(spec.path, *spec.content, config, page_index);
  if (file_bytes) return pageindex::build_page_index_for_file_bytes(spec.path, *file_bytes, config, page_index);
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
    Json page_index;
    out.built = build_source(spec, call.config, file_bytes ? &*file_bytes : nullptr, &page_index);
    if (*out.built && !page_index.is_null()) out.built_page_index = std::move(page_index);
  } catch (...) {
    out.build_fault = std::current_exception();
  }
}

// The cores this machine has, asked once.
unsigned core_count() {
  static const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return cores;
}

// Helper threads for one registry call, one per core beside the calling
// thread (no more than `tasks_at_once` can use), taking tasks in the order
// they were given, except that the calling thread takes tasks that write
// files first and helpers take the others first: each core then keeps
// mostly to one kind of work, and its caches to what that work touches (the
// file system's code and data, or the tokenizer's tables), which makes both
// kinds cheaper. The calling thread runs
// queued tasks too while it waits for one to be done, so no core idles
// while there is work, and on one core (or without threads) it does all.
// Tasks never throw. Each marks its flag done under the pool's lock, which
// also makes what the task wrote visible to the thread that sees the flag.
class Workers {
 public:
  explicit Workers(std::size_t tasks_at_once) {
    const std::size_t helpers = std::min<std::size_t>(core_count() - 1, tasks_at_once - 1);
    try {
      for (std::size_t t = 0; t < helpers; ++t) threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      // Fewer threads: the calling thread does the rest.
    }
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  // Tasks not started are dropped; those running are waited for.
  ~Workers() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      queue_.clear();
    }
    work_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // `done`, when given, is set once the task has run; `writes_files` marks
  // a task the calling thread takes first.
  void submit(std::function<void()> fn, bool* done = nullptr, bool writes_files = false) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back({std::move(fn), done, writes_files});
    }
    work_.notify_one();
  }

  bool is_done(const bool& done) {
    std::lock_guard lock(mutex_);
    return done;
  }

  // Returns once `done` is set, running queued tasks meanwhile.
  void help_until(const bool& done) {
    std::unique_lock lock(mutex_);
    while (!done) {
      if (queue_.empty()) {
        finished_.wait(lock);
        continue;
      }
      run_one(lock, /*writes_files=*/true);
    }
  }

 private:
  struct Task {
    std::function<void()> fn;
    bool* done;
    bool writes_files;
  };

  // Runs the first queued task of the kind asked for, or else the first.
  void run_one(std::unique_lock<std::mutex>& lock, bool writes_files) {
    auto it = std::find_if(queue_.begin(), queue_.end(),
                           [writes_files](const Task& t) { return t.writes_files == writes_files; });
    if (it == queue_.end()) it = queue_.begin();
    Task task = std::move(*it);
    queue_.erase(it);
    lock.unlock();
    task.fn();
    lock.lock();
    if (task.done) {
      *task.done = true;
      finished_.notify_all();
    }
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      run_one(lock, /*writes_files=*/false);
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;      // a task was queued, or the pool stops
  std::condition_variable finished_;  // a task is done
  std::deque<Task> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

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
void serve_valid_entry(SkillEntryRef& entry, Json page_index, Retired* retired = nullptr) {
  entry.document = cached_or_stored(entry.entry_dir, std::move(page_index), retired);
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

// ---- Entries built and written on all cores, everything else in order ----
//
// Sources are settled in order on the calling thread as soon as their look-
// ahead is done: each gets its way, and an entry to build gets its lock. The
// files of a locked entry are written by the workers while the next sources
// are settled, and entries are finished in order on the calling thread once
// written: caches, the disk writer, the lock released, the result. A source
// that cannot be settled without the ones before it being finished (a lock
// held by someone else, waited for while this call holds no lock so that two
// processes never wait for each other; a placeholder to materialize; an
// error) waits until all before it are finished.

enum class Way {
  fail,       // the call ends here with an error
  valid,      // valid when looked at
  completed,  // locked, and found completed by another process meanwhile
  write,      // locked, built; its files are written by the workers
  recheck,    // same content as an unfinished entry before it: looked at once that is written
  stub,       // lazy placeholder
  memory,     // built in memory
  alone,      // served by itself once all before it are finished
};

struct Settled {
  std::size_t source = 0;
  Way way = Way::fail;
  SkillEntryRef entry;
  std::optional<BuildLock> lock;
  IndexPtr index;                    // write
  std::optional<Json> built_page_index;  // write: made with the index, when it was built ahead
  Json page_index;                   // valid, completed; write, once written
  std::optional<std::string> error;  // fail; write, when writing failed
  std::exception_ptr fault;          // fail; write, when writing threw
  bool written = false;              // write: set under the workers' lock
};

// An unfinished entry of the same content: a later source is looked at once
// that one is written.
bool pending_entry(const std::deque<Settled>& pending, const std::string& sha) {
  for (const Settled& s : pending) {
    if ((s.way == Way::write || s.way == Way::completed) && s.entry.content_sha256 == sha) return true;
  }
  return false;
}

// The way of one source whose look-ahead is done. Only an entry that is
// built gets a lock, and only by an attempt that does not wait.
Settled settle(std::size_t i, const SkillSourceSpec& spec, const RegistryCall& call, Lookahead& pre,
               const std::deque<Settled>& pending) {
  Settled s;
  s.source = i;
  if (pre.error || pre.fault) {
    s.error = std::move(pre.error);
    s.fault = pre.fault;
    return s;
  }
  s.entry = entry_for(spec, call, pre.sha);
  const bool again = call.disk && pending_entry(pending, pre.sha);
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
    s.way = call.policy == Policy::disk ? Way::alone : Way::stub;  // materialized by itself
  } else if (!call.disk) {
    s.way = Way::memory;
  } else {
    auto lock = BuildLock::try_acquire(s.entry.entry_dir, call.stamp);
    if (!lock) {
      s.error = std::move(lock.error());
    } else if (!*lock) {
      s.way = Way::alone;  // held elsewhere: waited for by itself
    } else if (auto finished = entry_completed_meanwhile(**lock, s.entry.entry_dir, pre.sha)) {
      s.way = Way::completed;
      s.lock.emplace(std::move(**lock));
      s.page_index = std::move(*finished);
    } else {
      s.lock.emplace(std::move(**lock));
      try {
        const bool built_ahead = pre.built.has_value();
        auto built = take_built(spec, call, pre);
        if (built) {
          s.way = Way::write;
          s.index = std::make_shared<const pageindex::SkillsIndex>(std::move(*built));
          if (built_ahead) s.built_page_index = std::move(pre.built_page_index);
        } else {
          s.error = std::move(built.error());
        }
      } catch (...) {
        s.fault = std::current_exception();
      }
    }
  }
  return s;
}

// Writes the files of one locked entry; runs on any thread, never throws.
void write_settled(Settled& s, const fs::Dir* entries) noexcept {
  try {
    auto written = write_built_entry(*s.index, s.entry.entry_dir, s.entry.doc_id, s.entry.source_path, entries,
                                     s.built_page_index ? &*s.built_page_index : nullptr);
    if (written) s.page_index = std::move(*written);
    else s.error = std::move(written.error());
  } catch (...) {
    s.fault = std::current_exception();
  }
}

// Finishes one settled source in order: its status, the hot caches, the
// disk writer; its lock is released at the end. What leaves the hot caches
// meanwhile goes to `retired`.
Result<SkillEntryRef> finish(Settled& s, const SkillSourceSpec& spec, const RegistryCall& call, Lookahead& pre,
                             Retired& retired) {
  if (s.fault) std::rethrow_exception(s.fault);
  if (s.error) return fail(std::move(*s.error));
  SkillEntryRef& entry = s.entry;
  Status served = ok();
  switch (s.way) {
    case Way::fail:
    case Way::alone:
      break;
    case Way::valid:
      remove_traces_of_killed_builder(entry.entry_dir);
      serve_valid_entry(entry, std::move(s.page_index), &retired);
      break;
    case Way::completed:
      serve_valid_entry(entry, std::move(s.page_index), &retired);
      break;
    case Way::write:
      queue_written_entry(entry.entry_dir, s.index);
      if (IndexPtr left = store_skills_index(entry.entry_dir, entry.doc_id, s.index)) retired.push_back(std::move(left));
      entry.document = cached_or_stored(entry.entry_dir, std::move(s.page_index), &retired);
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

// The registry reads, hashes, checks and builds sources up to
// kLookAheadWindow ahead on the workers, since none of that touches the
// catalog's state. Locks, cache updates and statuses then happen source by
// source, in source order, on the calling thread; the files of the entries
// locked so far are written by the workers, and each entry is finished (its
// lock released) in source order once written. Two sources with the same
// content still give "miss" then "hit", and the hot caches fill in order.
Result<std::vector<SkillEntryRef>> ensure_skills_registry_from_specs(const std::vector<SkillSourceSpec>& specs,
                                                                     const std::string& catalog_root,
                                                                     const pageindex::PageIndexConfig& config,
                                                                     Policy policy) {
  const std::string root = expand_tilde(catalog_root);
  const bool disk = policy != Policy::memory && disk_available(root);
  const std::string entries_path = fs::join(root, "entries");
  std::optional<KnownEntries> known;
  // Before the locks taken from it, which go with `pending`.
  std::optional<LockStamp> stamp;
  if (disk) {
    known.emplace(entries_path, specs.size());
    stamp.emplace(entries_path);
  }
  const RegistryCall call{entries_path, disk, memory_cache_config().lazy_registry, config, policy,
                          known ? &*known : nullptr, stamp ? &*stamp : nullptr};
  std::vector<SkillEntryRef> out;
  out.reserve(specs.size());
  if (specs.empty()) return out;
  std::optional<fs::Dir> entries;
  bool entries_tried = false;
  std::vector<Lookahead> ahead(specs.size());
  std::deque<Settled> pending;  // settled in source order, not finished yet
  // Declared last: its threads are stopped before what they work on goes.
  Workers workers(specs.size());

  std::size_t next_ahead = 0;
  auto look_ahead_until = [&](std::size_t end) {
    for (; next_ahead < std::min(end, specs.size()); ++next_ahead) {
      const std::size_t j = next_ahead;
      workers.submit([&, j] { look_ahead(specs[j], call, ahead[j]); }, &ahead[j].ready);
    }
  };
  auto served = [&](Result<SkillEntryRef> entry) -> Status {
    if (!entry) return fail(std::move(entry.error()));
    if (known) known->handled(entry->content_sha256);
    out.push_back(std::move(*entry));
    return ok();
  };
  // What left the hot caches is released by the workers, in batches: most
  // of it was built there, and the calling thread has other work.
  Retired retired;
  auto retire = [&] {
    if (retired.size() < kRetiredBatch) return;
    workers.submit([dropped = std::move(retired)]() mutable { dropped.clear(); });
    retired = {};
  };
  // Finishes pending entries in order: those written already, or, with
  // `all`, every one (waiting for its files).
  auto finish_pending = [&](bool all) -> Status {
    while (!pending.empty()) {
      Settled& s = pending.front();
      if (s.way == Way::write && !workers.is_done(s.written)) {
        if (!all && pending.size() < kLookAheadWindow) break;
        workers.help_until(s.written);
      }
      Result<SkillEntryRef> entry = finish(s, specs[s.source], call, ahead[s.source], retired);
      pending.pop_front();
      retire();
      if (auto r = served(std::move(entry)); !r) return r;
    }
    return ok();
  };

  look_ahead_until(kLookAheadWindow);
  for (std::size_t i = 0; i < specs.size(); ++i) {
    look_ahead_until(i + kLookAheadWindow);
    workers.help_until(ahead[i].ready);
    Lookahead& pre = ahead[i];
    if (pre.skip) continue;
    Settled s = settle(i, specs[i], call, pre, pending);
    if (s.way == Way::alone || s.way == Way::fail) {
      // Everything before it first; then no lock of this call is held.
      if (auto r = finish_pending(/*all=*/true); !r) return fail(std::move(r.error()));
      if (s.way == Way::fail) {
        if (s.fault) std::rethrow_exception(s.fault);
        return fail(std::move(s.error).value_or(""));
      }
      if (auto r = served(serve_source(specs[i], call, pre)); !r) return fail(std::move(r.error()));
      continue;
    }
    pending.push_back(std::move(s));
    if (Settled& queued = pending.back(); queued.way == Way::write) {
      const fs::Dir* dir = entries_dir(entries, entries_tried, call);
      workers.submit([&queued, dir] { write_settled(queued, dir); }, &queued.written, /*writes_files=*/true);
    }
    if (auto r = finish_pending(/*all=*/false); !r) return fail(std::move(r.error()));
  }
  if (auto r = finish_pending(/*all=*/true); !r) return fail(std::move(r.error()));
  return out;
}

}  // namespace velmora::cache
