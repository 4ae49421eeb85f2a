#pragma once
// One catalog entry on disk:
//   E/nodes/                  the page index and the node files (node_file.hpp)
//   E/metadata.json           source path, pipeline label, index parameters
// Files are written whole through the atomic writer; an entry counts as
// valid only when its page index parses and every node file it names exists.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pageindex/node_file.hpp"
#include "pageindex/types.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace velmora::pageindex {

struct EntryMetadata {
  std::string source_path;
  std::string pipeline;
  Json index_params;  // null means none
};

// Pretty JSON text plus one newline: the text form of every catalog file.
std::string serialize_document_json(const Json& value);
Result<Json> read_document_json(const std::string& path);

Json strip_chunks_from_structure(const Json& value);
Json build_page_index_json_value(const SkillDocument& document);

Status write_page_index_files(const std::string& entry_dir, const SkillDocument& document);
Status write_entry_metadata(const std::string& entry_dir, const EntryMetadata& metadata);
Status write_page_index_entry(const SkillsIndex& index, const std::string& entry_dir, const std::string& doc_id,
                              const EntryMetadata* metadata);
// The same, handing back the page index it wrote (what reading the file
// back would give).
Result<Json> write_page_index_entry_value(const SkillsIndex& index, const std::string& entry_dir,
                                          const std::string& doc_id, const EntryMetadata* metadata);
// The same for the entry `entry` below the open directory `base` (the
// catalog's entries/): paths resolve below the handle, and nodes/ is
// created once. `built`, for an index just built from the one document
// doc_id: the page-index value its nodes/page_index.json text was made from
// (as index_skill_md_content hands it out); it is taken (moved from) and
// returned, and neither it nor its text is made again.
Result<Json> write_page_index_entry_value_at(const SkillsIndex& index, const fs::Dir& base, std::string_view entry,
                                             const std::string& doc_id, const EntryMetadata* metadata,
                                             Json* built = nullptr);
Status write_node_files_from_index(const SkillsIndex& index, const std::string& entry_dir);

Result<Json> load_merged_document_from_entry(const std::string& entry_dir);
Result<Json> update_document_source_path(const std::string& entry_dir, const std::string& doc_id,
                                         const std::string& source_path);

bool entry_hash_matches(std::string_view entry_dir, std::string_view content_sha256);
void walk_node_ids(const Json& value, std::vector<std::uint32_t>& out);
bool page_index_files_complete(const std::string& entry_dir, const Json& structure);
bool page_index_valid(const std::string& entry_dir, std::string_view content_sha256);

// Removes the temporary files that killed writers left in the entry
// directory and its nodes/ (their writer process no longer exists).
void remove_dead_entry_temporaries(const std::string& entry_dir);
// The page index that the validity test parsed, when the entry is valid
// (saves reading it a second time).
std::optional<Json> read_valid_page_index(const std::string& entry_dir, std::string_view content_sha256);

// A `files` key that would write outside the directory it is joined to (an
// absolute path or a ".." component).
bool is_unsafe_file_key(std::string_view key);
std::string unsafe_file_key_message(std::string_view key);

}  // namespace velmora::pageindex
