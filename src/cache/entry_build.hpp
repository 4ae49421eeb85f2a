#pragma once
// Building one catalog entry on disk, the steps the registry and entry
// materialization share: take the entry's build lock, look at the entry
// again unless the lock came with a new directory (another process may have
// completed it meanwhile), clear what killed writers left, build the index,
// write the entry files, hand the index to the disk writer. The lock travels
// with the result, so the caller keeps it until it has filed the entry in
// the hot caches.
#include <functional>
#include <optional>
#include <string>

#include "cache/hot.hpp"
#include "cache/lock.hpp"
#include "pageindex/types.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace velmora::cache {

// Once the lock is held: the page index of the entry when it is valid by
// now, having been completed by another process while this one waited.
// Otherwise the temporaries of killed writers are removed, ready for the
// build.
std::optional<Json> entry_completed_meanwhile(const BuildLock& lock, const std::string& entry_dir,
                                              const std::string& sha);

// Writes an index built from one source as the entry `entry_dir`: page
// index, metadata naming `source_path`, node files. Takes no lock. With
// `entries` (the open directory `entry_dir` lies in), paths resolve below
// that handle, and `built_page_index` (the value the build handed out with
// the index) is reused rather than made again. Safe on any thread.
Result<Json> write_built_entry(const pageindex::SkillsIndex& index, const std::string& entry_dir,
                               const std::string& doc_id, const std::string& source_path,
                               const fs::Dir* entries = nullptr, Json* built_page_index = nullptr);

// Hands an entry's index to the disk writer once write_built_entry has
// written its files.
void queue_written_entry(const std::string& entry_dir, IndexPtr index);

struct BuiltEntry {
  BuildLock lock;   // released when the caller drops this value
  IndexPtr index;   // the built index, shared with the disk writer; null when the entry was found complete
  Json page_index;  // the page index as written (what reading it back would give), or as found
};

// All of the above in order, on the calling thread: acquires the lock of
// `entry_dir`; unless the entry is complete by then, runs `build` under it,
// writes and queues the result. The first error of any step is returned,
// with the lock released.
Result<BuiltEntry> build_and_write_entry(const std::string& entry_dir, const std::string& sha, const std::string& doc_id,
                                         const std::string& source_path,
                                         const std::function<Result<pageindex::SkillsIndex>()>& build);

}  // namespace velmora::cache
