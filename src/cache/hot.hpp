#pragma once
// The two process-wide hot caches: skills indexes keyed by "<entry dir>|<doc
// id>" and merged documents keyed by entry directory. Values are shared and
// immutable: handing out a pointer is as good as handing out a copy, and
// costs nothing.
#include <memory>
#include <string>
#include <string_view>

#include "pageindex/types.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace velmora::cache {

using IndexPtr = std::shared_ptr<const pageindex::SkillsIndex>;
using DocumentPtr = std::shared_ptr<const Json>;

// The store functions return the value that left the cache (replaced, or
// evicted to make room), for the caller to release where it likes; dropping
// it at once is fine.
IndexPtr get_skills_index(std::string_view entry_dir, std::string_view doc_id);
IndexPtr store_skills_index(std::string_view entry_dir, std::string_view doc_id, IndexPtr index);

DocumentPtr get_merged_document(std::string_view entry_dir);
DocumentPtr store_merged_document(std::string_view entry_dir, DocumentPtr document);

// An entry's skills index through the hot cache: the cached one, else read
// from disk and cached.
Result<IndexPtr> load_skills_index_from_entry(const std::string& entry_dir, const std::string& doc_id);
// The same for a catalog directory, whose page index names its document.
Result<IndexPtr> load_skills_index_from_dir(const std::string& catalog_dir);

}  // namespace velmora::cache
