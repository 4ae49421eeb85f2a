#include "skills_io.hpp"

#include "pageindex/cache_layout.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace velmora::skills_io {

Status write_skills_index(const SkillsIndex& index, const std::string& output_dir, bool nodes_written) {
  auto left_to_write = [&](const std::string& key) { return !nodes_written || key.rfind("nodes/", 0) != 0; };
  bool any = false;
  for (const auto& [key, _] : index.files) {
    if (pageindex::is_unsafe_file_key(key)) return fail(pageindex::unsafe_file_key_message(key));
    any = any || left_to_write(key);
  }
  // The directory exists already when its files were just written.
  if (nodes_written && !any) return ok();
  if (auto r = fs::create_dir_all(output_dir); !r) return r;
  for (const auto& [key, text] : index.files) {
    if (!left_to_write(key)) continue;
    if (auto r = fs::write_bytes_atomic(fs::join(output_dir, key), text); !r) return r;
  }
  return ok();
}

Result<std::string> doc_id_of_catalog_dir(const std::string& catalog_dir) {
  const std::string page_index = pageindex::page_index_path(catalog_dir);
  const std::string infer_error = "could not infer doc_id from entry directory: " + text::lossy_utf8(catalog_dir);
  if (!fs::is_regular_file(page_index)) return fail(infer_error);
  auto text = fs::read_text(page_index);
  if (!text) return fail(std::move(text.error()));
  auto value = json::parse(*text);
  if (!value) return fail(std::move(value.error()));
  if (!value->is_object()) return fail(infer_error);
  const auto& obj = value->get_ref<const Json::object_t&>();
  auto id = obj.find("id");
  if (id == obj.end() || !id->second.is_string()) return fail(infer_error);
  return id->second.get<std::string>();
}

namespace {

// The page index: the text the listing of nodes/ has just read when there
// is one, so the file is not read a second time; otherwise from the entry.
Result<Json> read_merged_document(const SkillsIndex& index, const std::string& entry_dir, const std::string& nodes) {
  auto it = index.files.find(std::string(pageindex::kPageIndexKey));
  if (it == index.files.end()) return pageindex::load_merged_document_from_entry(entry_dir);
  auto merged = json::parse(it->second);
  if (!merged) return fail(pageindex::page_index_unreadable(nodes, merged.error()));
  return merged;
}

}  // namespace

Result<SkillsIndex> load_skills_index_from_entry_impl(const std::string& entry_dir, const std::string& doc_id) {
  SkillsIndex index;
  const std::string nodes = fs::join(entry_dir, pageindex::kNodesDir);
  if (fs::is_dir(nodes)) {
    auto listed = fs::list_dir(nodes, [&](const fs::DirEntry& e) -> Status {
      // A writer's temporary sibling is not part of the entry: it is about
      // to be renamed over its target, or was left by a killed writer.
      if (fs::temporary_writer(e.name) || !fs::is_regular_file(e.path)) return ok();
      auto text = fs::read_text(e.path);
      if (!text) return fail(std::move(text.error()));
      std::string key = std::string(pageindex::kNodesDir) + "/" + fs::forward_slashes(text::lossy_utf8(e.name));
      index.files.insert_or_assign(std::move(key), std::move(*text));
      return ok();
    });
    if (!listed) return fail(std::move(listed.error()));
  }
  auto merged = read_merged_document(index, entry_dir, nodes);
  if (!merged) return fail(std::move(merged.error()));
  if (auto doc = pageindex::SkillDocument::from_json(*merged)) index.documents.emplace(doc_id, std::move(*doc));
  if (index.documents.empty()) return fail("no skill document found in entry directory: " + text::lossy_utf8(entry_dir));
  return index;
}

}  // namespace velmora::skills_io
