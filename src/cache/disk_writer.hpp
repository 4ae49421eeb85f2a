#pragma once
// Background writes of skills indexes: one detached thread takes jobs from an
// unbounded FIFO queue and writes each index with write_skills_index. When
// asynchronous writes are off, or the thread cannot start, jobs are written
// at once on the calling thread. Failures are dropped either way: entries
// are validated before use and rebuilt when incomplete.
#include <string>

#include "cache/hot.hpp"

namespace velmora::cache {

// `nodes_written`: the caller has just written the index's nodes/ files
// itself, so they are not written again (see write_skills_index).
void maybe_enqueue_skills_index(std::string dir, IndexPtr index, bool nodes_written = false);

}  // namespace velmora::cache
