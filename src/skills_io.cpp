/*
 * Writes a skills index's files into a directory and loads one back. Loading from a catalog reads
 * the id out of nodes/page_index.json and goes through the hot cache keyed by directory and id. A
 * miss reads every regular file under nodes/ into index.files and parses the page index into the
 * single document.
 */
#include "skills_io.hpp"

#include "pageindex/cache_layout.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace velmora::skills_io {

Status write_skills_index(const SkillsIndex& index, const std::string& output_dir, bool nodes_written) {
  auto left_to_write = [&](const std::string& key) { return !nodes_written || key.rfind("nodes/", 0) != 0; };
  bool any = false;
  // Every key is checked, including those left alone, before the directory is created or any file
  // is written.
  for (const auto& [key, _] : index.files) {
    if (pageindex::is_unsafe_file_key(key)) return fail(pageindex::unsafe_file_key_message(key));
    any = any || left_to_write(key);
  }
  // The directory exists already when its files were just written.
  if (nodes_written && !any) return ok();
  if (auto r = fs::create_dir_all(output_dir); !r) return r;
  for (const auto& [key, text] : index.files) {
    if (!left_to_write(key)) continue;
    // Each file is written atomically, but a failure partway through keeps the files already
    // written.
    if (auto r = fs::write_bytes_atomic(fs::join(output_dir, key), text); !r) return r;
  }
  return ok();
}

Result<cache::IndexPtr> load_skills_index_from_dir(const std::string& catalog_dir) {
  const std::string page_index = fs::join(catalog_dir, "nodes/page_index.json");
  const std::string infer_error = "could not infer doc_id from entry directory: " + text::lossy_utf8(catalog_dir);
  // A missing page index, a value that is not an object, or an id that is not a string all give
  // this same error.
  if (!fs::is_regular_file(page_index)) return fail(infer_error);
  auto text = fs::read_text(page_index);
  if (!text) return fail(std::move(text.error()));
  auto value = json::parse(*text);
  if (!value) return fail(std::move(value.error()));
  if (!value->is_object()) return fail(infer_error);
  const auto& obj = value->get_ref<const Json::object_t&>();
  auto id = obj.find("id");
  if (id == obj.end() || !id->second.is_string()) return fail(infer_error);
  return load_skills_index_from_entry(catalog_dir, id->second.get<std::string>());
}

Result<cache::IndexPtr> load_skills_index_from_entry(const std::string& entry_dir, const std::string& doc_id) {
  // A hit returns the cached shared index without reading the disk; on a miss the freshly loaded
  // index is stored under the same entry_dir and doc_id.
  if (auto hit = cache::get_skills_index(entry_dir, doc_id)) return hit;
  auto loaded = load_skills_index_from_entry_impl(entry_dir, doc_id);
  if (!loaded) return fail(std::move(loaded.error()));
  auto shared = std::make_shared<const SkillsIndex>(std::move(*loaded));
  cache::store_skills_index(entry_dir, doc_id, shared);
  return shared;
}

Result<SkillsIndex> load_skills_index_from_entry_impl(const std::string& entry_dir, const std::string& doc_id) {
  SkillsIndex index;
  const std::string nodes = fs::join(entry_dir, "nodes");
  if (fs::is_dir(nodes)) {
    auto listed = fs::list_dir(nodes, [&](const fs::DirEntry& e) -> Status {
      // A writer's temporary sibling is not part of the entry: it is about
      // to be renamed over its target, or was left by a killed writer.
      if (fs::temporary_writer(e.name) || !fs::is_regular_file(e.path)) return ok();
      auto text = fs::read_text(e.path);
      if (!text) return fail(std::move(text.error()));
      std::string key = "nodes/" + text::lossy_utf8(e.name);
      // Backslashes become slashes so the key matches the nodes/page_index.json lookup below.
      for (char& c : key) {
        if (c == '\\') c = '/';
      }
      index.files.insert_or_assign(std::move(key), std::move(*text));
      return ok();
    });
    if (!listed) return fail(std::move(listed.error()));
  }
  // The listing has just read the page index; parse that text rather than
  // reading the file a second time.
  Result<Json> merged = fail(std::string());
  if (auto it = index.files.find("nodes/page_index.json"); it != index.files.end()) {
    merged = json::parse(it->second);
    if (!merged) return fail("page_index.json not readable at " + text::lossy_utf8(nodes) + ": " + merged.error());
  } else {
    merged = pageindex::load_merged_document_from_entry(entry_dir);
    if (!merged) return fail(std::move(merged.error()));
  }
  // A page index that parses into no skill document adds nothing, so the emptiness check below
  // then fails the load.
  if (auto doc = pageindex::SkillDocument::from_json(*merged)) index.documents.emplace(doc_id, std::move(*doc));
  if (index.documents.empty()) return fail("no skill document found in entry directory: " + text::lossy_utf8(entry_dir));
  return index;
}

}  // namespace velmora::skills_io
