/*
 * Builds one catalog entry on disk under its build lock. build_and_write_entry runs the steps in
 * order: acquire the lock, check whether another process finished the entry meanwhile, run the
 * caller's build, write the files, and queue the index for the disk writer. The lock is moved into
 * the result, so it stays held until the caller drops the result. When a step fails, the lock goes
 * out of scope and is released.
 */
#include "cache/entry_build.hpp"

#include "cache/disk_writer.hpp"
#include "pageindex/cache_layout.hpp"

namespace velmora::cache {

std::optional<Json> entry_completed_meanwhile(const BuildLock& lock, const std::string& entry_dir,
                                              const std::string& sha) {
  // A directory this lock has just created cannot hold a finished entry, so the re-read and the
  // sweep are skipped.
  if (lock.in_new_directory()) return std::nullopt;
  if (auto finished = pageindex::read_valid_page_index(entry_dir, sha)) return finished;
  // Reached only when no valid page index was found, and while the lock is held, so the sweep
  // happens before this build writes anything.
  pageindex::remove_dead_entry_temporaries(entry_dir);
  return std::nullopt;
}

Result<Json> write_built_entry(const pageindex::SkillsIndex& index, const std::string& entry_dir,
                               const std::string& doc_id, const std::string& source_path, const fs::Dir* entries,
                               Json* built_page_index) {
  // Entries record where their source came from, and nothing else.
  const pageindex::EntryMetadata metadata{source_path, "", nullptr};
  // With an open parent directory, only the entry's final name is used, resolved below that
  // handle.
  if (entries)
    return pageindex::write_page_index_entry_value_at(index, *entries, fs::file_name(entry_dir), doc_id, &metadata,
                                                      built_page_index);
  return pageindex::write_page_index_entry_value(index, entry_dir, doc_id, &metadata);
}

void queue_written_entry(const std::string& entry_dir, IndexPtr index) {
  // True because write_built_entry has already written the node files, so the disk writer does not
  // write them again.
  maybe_enqueue_skills_index(entry_dir, std::move(index), /*nodes_written=*/true);
}

Result<BuiltEntry> build_and_write_entry(const std::string& entry_dir, const std::string& sha, const std::string& doc_id,
                                         const std::string& source_path,
                                         const std::function<Result<pageindex::SkillsIndex>()>& build) {
  auto lock = BuildLock::acquire(entry_dir);
  if (!lock) return fail(std::move(lock.error()));
  if (auto finished = entry_completed_meanwhile(*lock, entry_dir, sha))
    return BuiltEntry{std::move(*lock), nullptr, std::move(*finished)};
  auto built = build();
  if (!built) return fail(std::move(built.error()));
  // Made shared and const so the caller and the disk writer can hold the same index.
  auto index = std::make_shared<const pageindex::SkillsIndex>(std::move(*built));
  auto written = write_built_entry(*index, entry_dir, doc_id, source_path);
  if (!written) return fail(std::move(written.error()));
  queue_written_entry(entry_dir, index);
  return BuiltEntry{std::move(*lock), std::move(index), std::move(*written)};
}

}  // namespace velmora::cache
