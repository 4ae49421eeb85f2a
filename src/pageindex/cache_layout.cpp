/*
 * Writes one catalog entry to disk and decides whether an entry already there can be used. The
 * writers build a page index from a SkillDocument with its "chunks" removed, write it, then
 * metadata.json when given, then every "nodes/" file held in SkillsIndex::files, each through the
 * atomic writer. EntryFiles lets the same steps run on a plain path or relative to an open
 * fs::Dir, and every files key is checked before anything is written. The readers go the other
 * way: the directory name must match the content hash, the page index must parse to an object with
 * a "structure", and NodesDir must find a regular file for each node_id named there.
 */
#include "pageindex/cache_layout.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "paths.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::pageindex {

std::string serialize_document_json(const Json& value) {
  std::string out;
  out.reserve(128);
  json::write_pretty(value, out);
  out.push_back('\n');
  return out;
}

// Read failures are passed on unchanged; otherwise json::parse's result, a parse error included,
// is returned as is.
Result<Json> read_document_json(const std::string& path) {
  auto text = fs::read_text(path);
  if (!text) return fail(std::move(text.error()));
  return json::parse(*text);
}

// Arrays are copied item by item; in objects only an array-valued "nodes" is recursed into, and a
// non-array "nodes" is dropped. Other members are copied untouched, and scalars come back
// unchanged. Example: {"title":"A","chunks":[1],"nodes":[{"chunks":2,"x":3}]} becomes
// {"title":"A","nodes":[{"x":3}]}.
Json strip_chunks_from_structure(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    auto& arr = out.get_ref<Json::array_t&>();
    arr.reserve(value.size());
    for (const auto& item : value.get_ref<const Json::array_t&>()) arr.push_back(strip_chunks_from_structure(item));
    return out;
  }
  if (!value.is_object()) return value;
  Json out = Json::object();
  auto& obj = out.get_ref<Json::object_t&>();
  for (const auto& [key, item] : value.get_ref<const Json::object_t&>()) {
    if (key == "chunks") continue;
    if (key == "nodes") {
      if (item.is_array()) obj.emplace(key, strip_chunks_from_structure(item));
      continue;
    }
    obj.emplace(key, item);
  }
  return out;
}

// Only the "structure" member is rewritten; without one, to_json's value comes back unchanged.
Json build_page_index_json_value(const SkillDocument& document) {
  Json value = document.to_json();
  auto& obj = value.get_ref<Json::object_t&>();
  auto it = obj.find("structure");
  if (it != obj.end()) it->second = strip_chunks_from_structure(it->second);
  return value;
}

Status write_page_index_files(const std::string& entry_dir, const SkillDocument& document) {
  return fs::write_bytes_atomic(page_index_path(entry_dir),
                                serialize_document_json(build_page_index_json_value(document)));
}

namespace {

// A null index_params and an empty pipeline are omitted, and source_path appears only when
// shorten_home_path succeeds, so metadata with none of them serializes to an empty object.
std::string metadata_text(const EntryMetadata& metadata) {
  Json value = Json::object();
  if (!metadata.index_params.is_null()) value["index_params"] = metadata.index_params;
  if (!metadata.pipeline.empty()) value["pipeline"] = metadata.pipeline;
  if (auto shortened = paths::shorten_home_path(metadata.source_path)) {
    value["source_path"] = *shortened;
  } else {
    ignore(shortened, "without a home directory the metadata records no source path");
  }
  return serialize_document_json(value);
}

// Where the files of one entry go: below its path, or below an open
// directory that the entry's path is relative to.
struct EntryFiles {
  const fs::Dir* base;  // null: `entry` is the entry directory's path
  std::string_view entry;

  // Joins `rel` onto `entry`, resolved below `base` when it is set; the text viewed by `entry`
  // must stay alive while this object is used.
  Status write(std::string_view rel, std::string_view bytes) const {
    const std::string path = fs::join(entry, rel);
    return base ? base->write_atomic(path, bytes) : fs::write_bytes_atomic(path, bytes);
  }
};

}  // namespace

Status write_entry_metadata(const std::string& entry_dir, const EntryMetadata& metadata) {
  return fs::write_bytes_atomic(fs::join(entry_dir, "metadata.json"), metadata_text(metadata));
}

// Splits on '/' and looks for a component that is exactly "..". Because the loop runs while i <=
// size, the empty component after a trailing slash is visited too. Traces: "/x" gives true at
// once; "a/.." gives "a" then ".." and true; "a/..b" and "" give false.
bool is_unsafe_file_key(std::string_view key) {
  if (!key.empty() && key[0] == '/') return true;
  std::size_t i = 0;
  while (i <= key.size()) {
    std::size_t j = key.find('/', i);
    if (j == std::string_view::npos) j = key.size();
    if (key.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

std::string unsafe_file_key_message(std::string_view key) {
  return "file path leaves the output directory: " + std::string(key);
}

namespace {

// All keys are checked, not only the "nodes/" ones, before any write, so one bad key stops the
// entry with nothing written.
Status check_file_keys(const SkillsIndex& index) {
  for (const auto& [key, _] : index.files) {
    if (is_unsafe_file_key(key)) return fail(unsafe_file_key_message(key));
  }
  return ok();
}

// Writes every "nodes/" file; `skip_page_index` holds page-index bytes that
// are already on disk, so an identical rewrite can be left out.
Status write_nodes(const SkillsIndex& index, const EntryFiles& files, const std::string* skip_page_index) {
  if (auto r = check_file_keys(index); !r) return r;
  for (const auto& [key, text] : index.files) {
    // Only keys of the form kNodesDir + '/' + more are written; a key equal to kNodesDir, or with
    // another character after it, is skipped.
    if (!key.starts_with(kNodesDir) || key.size() == kNodesDir.size() || key[kNodesDir.size()] != '/') continue;
    // Bytes that write_entry_files has just written under this key are not written a second time.
    if (skip_page_index && key == kPageIndexKey && text == *skip_page_index) continue;
    if (auto r = files.write(key, text); !r) return r;
  }
  return ok();
}

// The page index goes first and the node files last, so an interrupted
// write leaves an entry that the validity test rejects. `built`: see
// write_page_index_entry_value_at.
Result<Json> write_entry_files(const SkillsIndex& index, const EntryFiles& files, const std::string& doc_id,
                               const EntryMetadata* metadata, Json* built = nullptr) {
  auto it = index.documents.find(doc_id);
  if (it == index.documents.end()) return fail("skill document not found: " + doc_id);
  if (auto r = check_file_keys(index); !r) return fail(std::move(r.error()));
  // `built` is used only when index.files holds the page-index text; otherwise it is left
  // untouched and the value is rebuilt from the document.
  const auto built_text = built ? index.files.find(std::string(kPageIndexKey)) : index.files.end();
  Json value;
  std::string serialized;
  if (built_text != index.files.end()) {
    value = std::move(*built);
  } else {
    value = build_page_index_json_value(it->second);
    serialized = serialize_document_json(value);
  }
  // Refers into index.files or into the local `serialized`, both alive until return, so
  // write_nodes can compare against it.
  const std::string& page_index = built_text != index.files.end() ? built_text->second : serialized;
  if (auto r = files.write(kPageIndexKey, page_index); !r) return fail(std::move(r.error()));
  if (metadata) {
    if (auto r = files.write("metadata.json", metadata_text(*metadata)); !r) return fail(std::move(r.error()));
  }
  if (auto r = write_nodes(index, files, &page_index); !r) return fail(std::move(r.error()));
  return value;
}

}  // namespace

// With no skip text, every "nodes/" key, the page index included, is written below entry_dir.
Status write_node_files_from_index(const SkillsIndex& index, const std::string& entry_dir) {
  return write_nodes(index, EntryFiles{nullptr, entry_dir}, nullptr);
}

Result<Json> write_page_index_entry_value(const SkillsIndex& index, const std::string& entry_dir,
                                          const std::string& doc_id, const EntryMetadata* metadata) {
  return write_entry_files(index, EntryFiles{nullptr, entry_dir}, doc_id, metadata);
}

Result<Json> write_page_index_entry_value_at(const SkillsIndex& index, const fs::Dir& base, std::string_view entry,
                                             const std::string& doc_id, const EntryMetadata* metadata, Json* built) {
  // nodes/ is made once here rather than looked for before every file.
  if (auto r = base.create_dir(fs::join(entry, kNodesDir)); !r) return fail(std::move(r.error()));
  return write_entry_files(index, EntryFiles{&base, entry}, doc_id, metadata, built);
}

Status write_page_index_entry(const SkillsIndex& index, const std::string& entry_dir, const std::string& doc_id,
                              const EntryMetadata* metadata) {
  auto written = write_page_index_entry_value(index, entry_dir, doc_id, metadata);
  if (!written) return fail(std::move(written.error()));
  return ok();
}

// Checks neither the hash nor the node files, unlike read_valid_page_index; errors are worded by
// page_index_unreadable with the nodes/ path.
Result<Json> load_merged_document_from_entry(const std::string& entry_dir) {
  const std::string nodes = fs::join(entry_dir, kNodesDir);
  auto value = read_document_json(fs::join(nodes, kPageIndexFile));
  if (!value) return fail(page_index_unreadable(nodes, value.error()));
  return value;
}

// doc_id is unused. Shortening comes first, so an unshortenable path fails before any file
// changes; then the page index gets the shortened "path", metadata.json is rewritten keeping a
// string pipeline and any index_params, and the page index is read back.
Result<Json> update_document_source_path(const std::string& entry_dir, const std::string& /*doc_id*/,
                                         const std::string& source_path) {
  auto shortened = paths::shorten_home_path(source_path);
  if (!shortened) return fail(std::move(shortened.error()));
  const std::string path = page_index_path(entry_dir);
  auto value = read_document_json(path);
  if (!value) return fail(std::string(kPageIndexFile) + " not readable: " + value.error());
  if (!value->is_object()) return fail(std::string(kPageIndexFile) + " is not an object");
  (*value)["path"] = *shortened;
  if (auto r = fs::write_bytes_atomic(path, serialize_document_json(*value)); !r) return fail(r.error());
  EntryMetadata metadata;
  metadata.source_path = source_path;
  auto old = read_document_json(fs::join(entry_dir, "metadata.json"));
  if (!old) {
    ignore(old, "metadata that cannot be read is written anew from the source path alone");
  } else if (old->is_object()) {
    const auto& obj = old->get_ref<const Json::object_t&>();
    if (auto p = obj.find("pipeline"); p != obj.end() && p->second.is_string()) metadata.pipeline = p->second.get<std::string>();
    if (auto p = obj.find("index_params"); p != obj.end()) metadata.index_params = p->second;
  }
  if (auto r = write_entry_metadata(entry_dir, metadata); !r) return fail(r.error());
  return load_merged_document_from_entry(entry_dir);
}

// The last component of entry_dir must be valid UTF-8 and byte-for-byte equal to the hash:
// ".../entries/ab12" matches "ab12" but not "AB12".
bool entry_hash_matches(std::string_view entry_dir, std::string_view content_sha256) {
  if (content_sha256.empty()) return true;
  const std::string_view name = fs::file_name(entry_dir);
  if (name.empty() || !text::is_valid_utf8(name)) return false;
  return name == content_sha256;
}

// Appends in pre-order without clearing `out`, so repeats stay; only arrays and array-valued
// "nodes" are followed, and node_id values json::as_u32 rejects are skipped.
void walk_node_ids(const Json& value, std::vector<std::uint32_t>& out) {
  if (value.is_array()) {
    for (const auto& item : value.get_ref<const Json::array_t&>()) walk_node_ids(item, out);
    return;
  }
  if (!value.is_object()) return;
  const auto& obj = value.get_ref<const Json::object_t&>();
  if (auto it = obj.find("node_id"); it != obj.end()) {
    if (auto id = json::as_u32(it->second)) out.push_back(*id);
  }
  if (auto it = obj.find("nodes"); it != obj.end() && it->second.is_array()) {
    for (const auto& child : it->second.get_ref<const Json::array_t&>()) walk_node_ids(child, out);
  }
}

namespace {

// An open nodes/ directory: node files are checked relative to it, which
// spares the kernel a walk of the whole entry path for every file.
class NodesDir {
 public:
  // A path holding a NUL byte would be cut short by c_str(), so it gets fd -1 without an open; a
  // failed open also leaves -1, after which every query finds nothing.
  explicit NodesDir(const std::string& entry_dir)
      : fd_(entry_dir.find('\0') != std::string::npos
                ? -1
                : ::open(fs::join(entry_dir, kNodesDir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~NodesDir() {
    if (fd_ >= 0) ::close(fd_);
  }
  NodesDir(const NodesDir&) = delete;
  NodesDir& operator=(const NodesDir&) = delete;

  bool is_regular_file(const char* name) const {
    struct stat st;
    // Flags 0 follow symbolic links, so a link to a regular file counts.
    return fd_ >= 0 && ::fstatat(fd_, name, &st, 0) == 0 && S_ISREG(st.st_mode);
  }

  // The text of a regular file in nodes/, or nullopt.
  std::optional<std::string> read_text(const char* name) const {
    if (fd_ < 0) return std::nullopt;
    auto bytes = fs::read_if_regular_at(fd_, name);
    if (!bytes || !*bytes || !text::is_valid_utf8(**bytes)) return std::nullopt;
    return std::move(**bytes);
  }

  // Sorting and unique stat each id once: ids [3,1,3] become [1,3] and two fstatat calls. A
  // structure naming no ids is complete even when nodes/ could not be opened.
  bool complete(const Json& structure) const {
    std::vector<std::uint32_t> ids;
    walk_node_ids(structure, ids);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (std::uint32_t id : ids) {
      if (!is_regular_file(node_file_name(id).c_str())) return false;
    }
    return true;
  }

 private:
  int fd_;
};

}  // namespace

bool page_index_files_complete(const std::string& entry_dir, const Json& structure) {
  return NodesDir(entry_dir).complete(structure);
}

// The name check runs first and does no I/O. The page index is read through the same nodes/ handle
// the completeness check uses; a missing "structure" makes the entry invalid.
std::optional<Json> read_valid_page_index(const std::string& entry_dir, std::string_view content_sha256) {
  if (!entry_hash_matches(entry_dir, content_sha256)) return std::nullopt;
  const NodesDir nodes(entry_dir);
  const auto text = nodes.read_text(std::string(kPageIndexFile).c_str());
  if (!text) return std::nullopt;
  auto value = json::parse(*text);
  if (!value || !value->is_object()) return std::nullopt;
  const auto& obj = value->get_ref<const Json::object_t&>();
  auto it = obj.find("structure");
  if (it == obj.end() || !nodes.complete(it->second)) return std::nullopt;
  return std::move(*value);
}

bool page_index_valid(const std::string& entry_dir, std::string_view content_sha256) {
  return read_valid_page_index(entry_dir, content_sha256).has_value();
}

void remove_dead_entry_temporaries(const std::string& entry_dir) {
  fs::remove_dead_temporaries(entry_dir);
  fs::remove_dead_temporaries(fs::join(entry_dir, kNodesDir));
}

}  // namespace velmora::pageindex
