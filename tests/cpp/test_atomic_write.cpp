// The atomic writer (temporary sibling, one rename) and the entry writers'
// refusal of file keys that leave the entry directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "pageindex/cache_layout.hpp"
#include "util/fs.hpp"

namespace velmora {
namespace {

namespace stdfs = std::filesystem;

// mkdtemp rewrites the XXXXXX in tmpl in place. That is why the writable data() buffer is passed,
// and why dir_ keeps the final name.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (stdfs::temp_directory_path() / "velmora-atomic-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  // The names are sorted so they can be compared with a literal vector. An exact listing also
  // shows that no temporary sibling was left behind.
  std::vector<std::string> names(const std::string& d) const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Returns a marker instead of failing, so a read error shows up as an ordinary mismatch in
  // EXPECT_EQ.
  static std::string slurp(const std::string& path) {
    auto r = fs::read_bytes(path);
    return r ? *r : std::string("<unreadable>");
  }

  std::string dir_;
};

using AtomicWrite = TempDir;

TEST_F(AtomicWrite, CreatesParentsAndLeavesNoTemporaryFile) {
  const std::string target = dir_ + "/a/b/c.json";
  // The second write replaces the first. The listing then proves the temporary file was renamed
  // into place.
  ASSERT_TRUE(fs::write_bytes_atomic(target, "one"));
  ASSERT_TRUE(fs::write_bytes_atomic(target, "two"));
  EXPECT_EQ(slurp(target), "two");
  EXPECT_EQ(names(dir_ + "/a/b"), std::vector<std::string>{"c.json"});
}

TEST_F(AtomicWrite, RenameOntoADirectoryFailsAndRemovesTheTemporaryFile) {
  const std::string target = dir_ + "/taken";
  stdfs::create_directory(target);
  auto r = fs::write_bytes_atomic(target, "x");
  ASSERT_FALSE(r);
  // The text is the system message followed by the errno value (21 is EISDIR). The listing shows
  // the temporary file was removed after the rename failed.
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
  EXPECT_EQ(names(dir_), std::vector<std::string>{"taken"});
}

TEST_F(AtomicWrite, PathWithoutAFileName) {
  auto root = fs::write_bytes_atomic("/", "x");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error(), "invalid output path: /");

  // The parent is created before the name is looked at.
  const std::string up = dir_ + "/x/..";
  auto r = fs::write_bytes_atomic(up, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid output path: " + up);
  // The parent "x" exists but is empty, which shows that the directory was created and then the
  // missing file name was refused.
  EXPECT_TRUE(stdfs::is_directory(dir_ + "/x"));
  EXPECT_TRUE(stdfs::is_empty(dir_ + "/x"));
}

TEST_F(AtomicWrite, PathWithANulByteIsRefused) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NUL, once in the file name and once in a directory component.
  // Neither write creates anything.
  for (const std::string& path : {dir_ + "/a\0b"s, dir_ + "/sub\0/x"s}) {
    auto r = fs::write_bytes_atomic(path, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), fs::kNulInPath);
  }
  EXPECT_EQ(names(dir_), std::vector<std::string>{});
}

TEST_F(AtomicWrite, ParentThatIsAFileFails) {
  ASSERT_TRUE(fs::write_bytes_atomic(dir_ + "/f", "x"));
  auto r = fs::write_bytes_atomic(dir_ + "/f/g", "y");
  ASSERT_FALSE(r);
  // Errno 17 (EEXIST) is reported while the parent path is created over the regular file f.
  EXPECT_EQ(r.error(), "File exists (os error 17)");
}

TEST_F(AtomicWrite, ConcurrentWritersOfOneTargetLeaveACompleteFile) {
  // Threads of one process share the temporary name; several spellings of
  // the same target must still be kept apart.
  const std::string spellings[] = {dir_ + "/out/t.md", dir_ + "/out//t.md", dir_ + "/out/./t.md",
                                   dir_ + "/out/../out/t.md"};
  ASSERT_TRUE(fs::create_dir_all(dir_ + "/out"));
  constexpr int kThreads = 8;
  constexpr int kRounds = 40;
  std::vector<std::string> payloads;
  // Each payload differs in both length and letter, so a file torn or mixed from several writes
  // matches none of them.
  for (int t = 0; t < kThreads; ++t) payloads.push_back(std::string(200000 + t * 997, static_cast<char>('a' + t)));
  std::vector<int> failures(kThreads, 0);
  {
    // The jthreads join when this block ends, so the checks below see every write finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          // (t + i) % 4 puts threads on different spellings of the same file in the same round.
          if (!fs::write_bytes_atomic(spellings[(t + i) % 4], payloads[t])) ++failures[t];
        }
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  const std::string final_text = slurp(dir_ + "/out/t.md");
  bool complete = false;
  for (const auto& p : payloads) complete = complete || final_text == p;
  EXPECT_TRUE(complete) << "torn file of " << final_text.size() << " bytes";
  EXPECT_EQ(names(dir_ + "/out"), std::vector<std::string>{"t.md"});
}

using EntryWriters = TempDir;

// A single document with id "d" is enough for the writers to find. The file keys are whatever the
// test passes.
pageindex::SkillsIndex index_with_files(std::initializer_list<std::pair<const char*, const char*>> files) {
  pageindex::SkillsIndex index;
  pageindex::SkillDocument doc;
  doc.id = "d";
  index.documents.emplace("d", doc);
  for (const auto& [k, v] : files) index.files.emplace(k, v);
  return index;
}

TEST_F(EntryWriters, RefuseKeysLeavingTheEntryBeforeWritingAnything) {
  const std::string entry = dir_ + "/e";
  for (const char* bad : {"nodes/../../escaped.md", "/abs/n2.md", "nodes/.."}) {
    // Each bad key sits beside a valid one. The entry directory must not exist afterwards, which
    // shows both writers check every key before writing anything.
    auto index = index_with_files({{"nodes/n2.md", "two"}, {bad, "x"}});
    auto r = pageindex::write_node_files_from_index(index, entry);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), std::string("file path leaves the output directory: ") + bad);
    r = pageindex::write_page_index_entry(index, entry, "d", nullptr);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), std::string("file path leaves the output directory: ") + bad);
    EXPECT_FALSE(stdfs::exists(entry)) << bad;
  }
  EXPECT_EQ(names(dir_), std::vector<std::string>{});
}

TEST_F(EntryWriters, WriteOnlyNodeFilesPageIndexFirst) {
  const std::string entry = dir_ + "/e";
  auto index = index_with_files({{"nodes/n2.md", "two"}, {"other/readme.md", "skip"}, {"nodes/..x", "dots"}});
  // Only keys under "nodes/" are written, so "other/readme.md" is skipped. "..x" is an ordinary
  // name, not a parent reference. page_index.json is written into nodes.
  ASSERT_TRUE(pageindex::write_page_index_entry(index, entry, "d", nullptr));
  EXPECT_EQ(names(entry), std::vector<std::string>{"nodes"});
  EXPECT_EQ(names(entry + "/nodes"), (std::vector<std::string>{"..x", "n2.md", "page_index.json"}));
  // An unknown document id is refused with its own message.
  auto missing = pageindex::write_page_index_entry(index, entry, "nope", nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "skill document not found: nope");
}

}  // namespace
}  // namespace velmora
