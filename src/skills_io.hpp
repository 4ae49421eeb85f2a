#pragma once
// Whole skills indexes to and from directories. A catalog directory written
// from a one-document index is laid out like an entry directory, so the same
// loaders read both.
#include <memory>
#include <string>

#include "cache/hot.hpp"
#include "pageindex/types.hpp"
#include "util/result.hpp"

namespace velmora::skills_io {

using pageindex::SkillsIndex;

// Creates output_dir and writes every file of index.files below it. Keys that
// would leave output_dir are refused before anything is written. With
// `nodes_written`, the files below nodes/ are known to have been written
// with exactly this text by this process a moment ago (an entry's writer
// queues its index for the disk writer only after writing it) and are left
// alone, unread.
Status write_skills_index(const SkillsIndex& index, const std::string& output_dir, bool nodes_written = false);

Result<cache::IndexPtr> load_skills_index_from_dir(const std::string& catalog_dir);
// Through the hot cache.
Result<cache::IndexPtr> load_skills_index_from_entry(const std::string& entry_dir, const std::string& doc_id);
// Always from disk.
Result<SkillsIndex> load_skills_index_from_entry_impl(const std::string& entry_dir, const std::string& doc_id);

}  // namespace velmora::skills_io
