#pragma once
// Building one catalog entry on disk, the step the registry and entry
// materialization share: take the entry's build lock, look at the entry
// again (another process may have completed it meanwhile), clear what killed
// writers left, build the index, write the entry files, hand a copy to the
// disk writer. The lock travels with the result, so the caller keeps it
// until it has filed the entry in the hot caches.
#include <functional>
#include <string>

#include "cache/hot.hpp"
#include "cache/lock.hpp"
#include "pageindex/types.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace velmora::cache {

struct BuiltEntry {
  BuildLock lock;   // released when the caller drops this value
  IndexPtr index;   // the built index, shared with the disk writer; null when the entry was found complete
  Json page_index;  // the page index as written (what reading it back would give), or as found
};

// Writes an index built from one source as the entry `entry_dir`: page index,
// metadata naming `source_path` and node files. Takes no lock.
Result<Json> write_built_entry(const pageindex::SkillsIndex& index, const std::string& entry_dir,
                               const std::string& doc_id, const std::string& source_path);

// Acquires the lock of `entry_dir`; unless the entry is valid by then, runs
// `build` under it, writes the result with write_built_entry and queues it
// for the disk writer. The first error of any step is returned, with the
// lock released.
Result<BuiltEntry> build_and_write_entry(const std::string& entry_dir, const std::string& sha, const std::string& doc_id,
                                         const std::string& source_path,
                                         const std::function<Result<pageindex::SkillsIndex>()>& build);

}  // namespace velmora::cache
