// Cache internals Python cannot reach directly: settings parsing, build-lock
// timing, disk checks and the background writer (LRU order: test_lru.cpp).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cache/config.hpp"
#include "cache/disk_writer.hpp"
#include "cache/lock.hpp"

namespace velmora::cache {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kCacheVars[] = {
    "QNT_CACHE_LAZY_REGISTRY",        "QNT_CACHE_ASYNC_DISK",           "QNT_CACHE_LRU_CHUNK_BODIES",
    "QNT_CACHE_LRU_MERGED_DOCUMENTS", "QNT_CACHE_LRU_SKILLS_INDEX",     "QNT_CACHE_LRU_FULLTEXT_INDEXES",
    "QNT_CACHE_LRU_TOOL_CATALOGS",    "VELM_CACHE_FORCE_MEMORY",
};

// A fresh directory per test, removed afterwards; cache variables cleared,
// HOME and USERPROFILE restored.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kCacheVars) ::unsetenv(v);
    for (const char* v : {"HOME", "USERPROFILE"}) {
      if (const char* value = std::getenv(v)) saved_.emplace_back(v, value);
    }
    std::string tmpl = (stdfs::temp_directory_path() / "velm-cache-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    for (const char* v : kCacheVars) ::unsetenv(v);
    ::unsetenv("HOME");
    ::unsetenv("USERPROFILE");
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    std::error_code ec;
    stdfs::remove_all(dir, ec);
  }
  std::string path(const std::string& rel) const { return (stdfs::path(dir) / rel).string(); }
  std::string dir;

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void touch(const std::string& path, const std::string& text = "") { std::ofstream(path, std::ios::binary) << text; }

// Sets the modification time to now + offset seconds.
void set_mtime(const std::string& path, long offset) {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct timespec times[2] = {now, now};
  times[1].tv_sec += offset;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A test name for an environment value: "unset", "empty", or its letters and
// digits with every other byte as _XX ("  16\t" is _20_2016_09).
std::string value_name(const char* value) {
  if (!value) return "unset";
  if (!*value) return "empty";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : std::string_view(value)) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'_', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// ---- settings from the environment ----

struct NumberCase {
  const char* value;  // nullptr: unset
  std::size_t expected;
};

class EnvNumber : public TempDir, public ::testing::WithParamInterface<NumberCase> {};

TEST_P(EnvNumber, ParsesOrFallsBack) {
  const NumberCase& c = GetParam();
  if (c.value) ::setenv("QNT_CACHE_LRU_SKILLS_INDEX", c.value, 1);
  EXPECT_EQ(env_usize("QNT_CACHE_LRU_SKILLS_INDEX", 64), c.expected);
  EXPECT_EQ(MemoryCacheConfig::from_env().lru_skills_index, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnvNumber,
    ::testing::Values(NumberCase{nullptr, 64}, NumberCase{"16", 16}, NumberCase{"  16\t", 16},
                      NumberCase{"\u00a016\u3000", 16}, NumberCase{"+16", 16}, NumberCase{"0", 0},
                      NumberCase{"007", 7}, NumberCase{"18446744073709551615", 18446744073709551615ull},
                      NumberCase{"18446744073709551616", 64}, NumberCase{"-1", 64}, NumberCase{"-0", 64},
                      NumberCase{"16k", 64}, NumberCase{"1 6", 64}, NumberCase{"", 64}, NumberCase{"   ", 64},
                      NumberCase{"+", 64}, NumberCase{"++1", 64}, NumberCase{"0x10", 64}, NumberCase{"1e3", 64},
                      NumberCase{"\xff" "16", 64}),
    [](const auto& info) { return value_name(info.param.value); });

struct BoolCase {
  const char* value;
  bool expected_when_default_false;
  bool expected_when_default_true;
};

class EnvBool : public TempDir, public ::testing::WithParamInterface<BoolCase> {};

TEST_P(EnvBool, IsCaseSensitive) {
  const BoolCase& c = GetParam();
  if (c.value) {
    ::setenv("QNT_CACHE_LAZY_REGISTRY", c.value, 1);
    ::setenv("QNT_CACHE_ASYNC_DISK", c.value, 1);
  }
  const MemoryCacheConfig config = MemoryCacheConfig::from_env();
  EXPECT_EQ(config.lazy_registry, c.expected_when_default_false);
  EXPECT_EQ(config.async_disk_writes, c.expected_when_default_true);
}

INSTANTIATE_TEST_SUITE_P(Cases, EnvBool,
                         ::testing::Values(BoolCase{nullptr, false, true}, BoolCase{"true", true, true},
                                           BoolCase{"yes", true, true}, BoolCase{"1", true, true},
                                           BoolCase{" \u2028yes\n", true, true}, BoolCase{"True", false, false},
                                           BoolCase{"YES", false, false}, BoolCase{"", false, false},
                                           BoolCase{"0", false, false}, BoolCase{"off", false, false},
                                           BoolCase{"y", false, false}, BoolCase{"\xfftrue", false, true}),
                         [](const auto& info) { return value_name(info.param.value); });

TEST_F(TempDir, DefaultsWithoutVariables) {
  const MemoryCacheConfig c = MemoryCacheConfig::from_env();
  EXPECT_EQ(c.lru_chunk_bodies, 512u);
  EXPECT_EQ(c.lru_merged_documents, 128u);
  EXPECT_EQ(c.lru_skills_index, 64u);
  EXPECT_EQ(c.lru_fulltext_indexes, 32u);
  EXPECT_EQ(c.lru_tool_catalogs, 128u);
  EXPECT_FALSE(c.lazy_registry);
  EXPECT_TRUE(c.async_disk_writes);
}

TEST_F(TempDir, EveryCapacityHasItsVariable) {
  ::setenv("QNT_CACHE_LRU_CHUNK_BODIES", "1", 1);
  ::setenv("QNT_CACHE_LRU_MERGED_DOCUMENTS", "2", 1);
  ::setenv("QNT_CACHE_LRU_SKILLS_INDEX", "3", 1);
  ::setenv("QNT_CACHE_LRU_FULLTEXT_INDEXES", "4", 1);
  ::setenv("QNT_CACHE_LRU_TOOL_CATALOGS", "5", 1);
  const MemoryCacheConfig c = MemoryCacheConfig::from_env();
  EXPECT_EQ(c.lru_chunk_bodies, 1u);
  EXPECT_EQ(c.lru_merged_documents, 2u);
  EXPECT_EQ(c.lru_skills_index, 3u);
  EXPECT_EQ(c.lru_fulltext_indexes, 4u);
  EXPECT_EQ(c.lru_tool_catalogs, 5u);
}

// ---- configure_memory_cache ----

TEST_F(TempDir, ConfigureNestedKeysWinAndWrongTypesAreIgnored) {
  configure_memory_cache(Json::parse(R"({
      "lru_skills_index": 10, "lru": {"skills_index": 20, "merged_documents": 5.0, "chunk_bodies": "7",
                                      "tool_catalogs": -1, "fulltext_indexes": 0},
      "lru_merged_documents": 9, "lru_chunk_bodies": 1.5, "lru_tool_catalogs": true,
      "lazy_registry": 1, "async_disk_writes": false})"));
  const MemoryCacheConfig c = memory_cache_config();
  EXPECT_EQ(c.lru_skills_index, 20u);
  EXPECT_EQ(c.lru_merged_documents, 9u);
  EXPECT_EQ(c.lru_chunk_bodies, 512u);
  EXPECT_EQ(c.lru_tool_catalogs, 128u);
  EXPECT_EQ(c.lru_fulltext_indexes, 0u);
  EXPECT_FALSE(c.lazy_registry);
  EXPECT_FALSE(c.async_disk_writes);
  configure_memory_cache(nullptr);
}

TEST_F(TempDir, ConfigureResetsUnspecifiedFieldsToTheEnvironment) {
  ::setenv("QNT_CACHE_LRU_SKILLS_INDEX", "7", 1);
  configure_memory_cache(Json::parse(R"({"lazy_registry": true, "lru_skills_index": 3})"));
  EXPECT_TRUE(memory_cache_config().lazy_registry);
  EXPECT_EQ(memory_cache_config().lru_skills_index, 3u);
  configure_memory_cache(Json::object());
  EXPECT_FALSE(memory_cache_config().lazy_registry);
  EXPECT_EQ(memory_cache_config().lru_skills_index, 7u);  // the environment is read again
  configure_memory_cache(Json::parse(R"({"lru": 5, "lazy_registry": "true"})"));  // not an object / not a bool
  EXPECT_EQ(memory_cache_config().lru_skills_index, 7u);
  configure_memory_cache(Json::parse("[1, 2]"));
  EXPECT_EQ(memory_cache_config().lru_merged_documents, 128u);
  ::unsetenv("QNT_CACHE_LRU_SKILLS_INDEX");
  configure_memory_cache(nullptr);
}

// ---- BuildLock ----

TEST_F(TempDir, LockCreatesTheDirectoryHoldsThePidAndIsRemovedOnDrop) {
  const std::string entry = path("a/b/entry");
  const std::string lock_file = entry + "/.build.lock";
  {
    auto lock = BuildLock::acquire(entry);
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_EQ(lock->path(), lock_file);
    EXPECT_EQ(slurp(lock_file), std::to_string(::getpid()) + "\n");
    // The file the pid was written to before it was published is gone.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(entry), stdfs::directory_iterator()), 1);
  }
  EXPECT_FALSE(stdfs::exists(lock_file));
  EXPECT_TRUE(stdfs::is_directory(entry));
}

TEST_F(TempDir, LockOnAnUncreatableDirectoryFails) {
  touch(path("file"));
  auto lock = BuildLock::acquire(path("file/entry"));
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), "Not a directory (os error 20)");
}

TEST_F(TempDir, ReplacedLockFileIsLeftAloneOnDrop) {
  const std::string lock_file = path(".build.lock");
  {
    auto lock = BuildLock::acquire(dir);
    ASSERT_TRUE(lock);
    // Another process judged it abandoned and took the lock over.
    ASSERT_EQ(::unlink(lock_file.c_str()), 0);
    touch(lock_file, "4242\n");
  }
  EXPECT_EQ(slurp(lock_file), "4242\n");
}

TEST_F(TempDir, LockRemovedByAnotherHolderIsNotAnError) {
  const std::string lock_file = path(".build.lock");
  {
    auto lock = BuildLock::acquire(dir);
    ASSERT_TRUE(lock);
    ASSERT_EQ(::unlink(lock_file.c_str()), 0);
  }
  EXPECT_FALSE(stdfs::exists(lock_file));
}

TEST_F(TempDir, SecondLockWaitsForTheFirstToBeDropped) {
  auto first = std::make_optional(BuildLock::acquire(dir));
  ASSERT_TRUE(*first);
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    first.reset();
  });
  const auto start = Clock::now();
  auto second = BuildLock::acquire(dir);
  const double waited = seconds_since(start);
  releaser.join();
  ASSERT_TRUE(second) << second.error();
  EXPECT_GE(waited, 0.35);
  EXPECT_EQ(slurp(path(".build.lock")), std::to_string(::getpid()) + "\n");
}

// A lock at most 600 s old belongs to a live builder: waited for 5 s, then
// the failed open is reported. The file itself is not touched. (594 s: the
// lock stays fresh for the whole wait.)
TEST_F(TempDir, LockAlmostStaleIsRespected) {
  const std::string lock_file = path(".build.lock");
  touch(lock_file, "1\n");
  set_mtime(lock_file, -594);
  const auto start = Clock::now();
  auto lock = BuildLock::acquire(dir);
  const double waited = seconds_since(start);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), "File exists (os error 17)");
  EXPECT_GE(waited, 4.5);
  EXPECT_EQ(slurp(lock_file), "1\n");
}

// The age is judged at every attempt: a lock 599 s old is respected until it
// passes 600 s during the wait, then taken over.
TEST_F(TempDir, LockTurningStaleDuringTheWaitIsTakenOver) {
  const std::string lock_file = path(".build.lock");
  touch(lock_file, "1\n");
  set_mtime(lock_file, -599);
  const auto start = Clock::now();
  auto lock = BuildLock::acquire(dir);
  const double waited = seconds_since(start);
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_GE(waited, 0.9);
  EXPECT_EQ(slurp(lock_file), std::to_string(::getpid()) + "\n");
}

// A lock held by a live builder (pid 1 always exists) would make acquire
// fail after 5 s: success means the lock was judged abandoned.
struct AbandonedCase {
  const char* name;
  long mtime_offset;
  const char* text = "1\n";
};

class AbandonedLock : public TempDir, public ::testing::WithParamInterface<AbandonedCase> {};

TEST_P(AbandonedLock, IsTakenOver) {
  const std::string lock_file = path(".build.lock");
  touch(lock_file, GetParam().text);
  set_mtime(lock_file, GetParam().mtime_offset);
  auto lock = BuildLock::acquire(dir);
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_EQ(slurp(lock_file), std::to_string(::getpid()) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, AbandonedLock,
                         ::testing::Values(AbandonedCase{"stale", -601}, AbandonedCase{"very_stale", -86400},
                                           AbandonedCase{"future", 3600},
                                           // Left by a builder that died between creating the
                                           // file and writing its pid (older versions did that).
                                           AbandonedCase{"empty", -6, ""}, AbandonedCase{"no_pid", -6, "x\n"},
                                           AbandonedCase{"pid_unfinished", -6, "12"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A lock without a pid is held until it is older than the 5 s wait.
TEST_F(TempDir, YoungLockWithoutAPidIsRespectedUntilItIsOld) {
  const std::string lock_file = path(".build.lock");
  const auto start = Clock::now();
  touch(lock_file, "");
  set_mtime(lock_file, -2);
  auto lock = BuildLock::acquire(dir);
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_GE(seconds_since(start), 2.9);
}

TEST_F(TempDir, LockWhoseMetadataCannotBeReadIsTakenOver) {
  // A dangling symbolic link: exclusive creation fails, its target's
  // metadata cannot be read.
  const std::string lock_file = path(".build.lock");
  ASSERT_EQ(::symlink(path("gone").c_str(), lock_file.c_str()), 0);
  auto lock = BuildLock::acquire(dir);
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_EQ(slurp(lock_file), std::to_string(::getpid()) + "\n");
  EXPECT_FALSE(stdfs::exists(path("gone")));
}

// ---- locks linked from a stamp ----

// The names in a directory, sorted.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

ino_t inode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

TEST_F(TempDir, LocksFromAStampAreOneFileHoldingThePidAndGoWithTheirHolders) {
  const std::string pid = std::to_string(::getpid()) + "\n";
  const std::vector<std::string> entries = {"a", "b", "c", "d"};
  {
    std::optional<LockStamp> stamp(std::in_place, dir);
    LockStamp other(dir);
    auto a = BuildLock::try_acquire(path("a"), &*stamp);
    auto b = BuildLock::try_acquire(path("b"), &*stamp);
    ASSERT_TRUE(a && *a && b && *b);
    EXPECT_TRUE((*a)->in_new_directory());
    EXPECT_EQ(slurp(path("a/.build.lock")), pid);
    EXPECT_EQ(inode_of(path("a/.build.lock")), inode_of(path("b/.build.lock")));
    // Held, for the stamp's own holder as for anyone else.
    for (LockStamp* with : {&*stamp, &other, static_cast<LockStamp*>(nullptr)}) {
      auto again = BuildLock::try_acquire(path("a"), with);
      ASSERT_TRUE(again);
      EXPECT_FALSE(*again);
    }
    a->reset();
    b->reset();
    EXPECT_TRUE(names_in(path("a")).empty() && names_in(path("b")).empty());
    // With its last lock gone the stamp is spent: the next locks share a new one.
    auto c = BuildLock::try_acquire(path("c"), &*stamp);
    auto d = BuildLock::try_acquire(path("d"), &*stamp);
    ASSERT_TRUE(c && *c && d && *d);
    EXPECT_EQ(slurp(path("c/.build.lock")), pid);
    EXPECT_EQ(inode_of(path("c/.build.lock")), inode_of(path("d/.build.lock")));
    stamp.reset();  // a lock outlives its stamp
    EXPECT_EQ(slurp(path("c/.build.lock")), pid);
    EXPECT_EQ(names_in(dir), entries);  // the stamp has no name
  }
  EXPECT_TRUE(names_in(path("c")).empty() && names_in(path("d")).empty());
}

TEST_F(TempDir, LockFromAStampReplacedByAnotherHolderIsLeftAloneOnDrop) {
  LockStamp stamp(dir);
  const std::string lock_file = path("a/.build.lock");
  {
    auto lock = BuildLock::try_acquire(path("a"), &stamp);
    ASSERT_TRUE(lock && *lock);
    ASSERT_EQ(::unlink(lock_file.c_str()), 0);
    touch(lock_file, "4242\n");
  }
  EXPECT_EQ(slurp(lock_file), "4242\n");
}

// Every lock from a stamp has the stamp's time, renewed when a lock is taken
// if it is old or in the future (a clock stepped back): a held lock keeps
// looking as old as the newest.
class RenewedStamp : public TempDir, public ::testing::WithParamInterface<long> {};

TEST_P(RenewedStamp, KeepsItsLocksFresh) {
  LockStamp stamp(dir);
  auto a = BuildLock::try_acquire(path("a"), &stamp);
  ASSERT_TRUE(a && *a);
  set_mtime(path("a/.build.lock"), GetParam());  // the stamp's time, through one of its names
  auto b = BuildLock::try_acquire(path("b"), &stamp);
  ASSERT_TRUE(b && *b);
  for (const char* entry : {"a", "b"}) {
    EXPECT_FALSE(remove_abandoned_lock(path(entry))) << entry;
    EXPECT_TRUE(stdfs::exists(path(std::string(entry) + "/.build.lock"))) << entry;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RenewedStamp, ::testing::Values(-700L, 3600L),
                         [](const auto& info) { return info.param < 0 ? std::string("old") : std::string("future"); });

TEST_F(TempDir, StampThatCannotBeMadeLeavesLocksToTheOrdinaryWay) {
  touch(path("file"));
  LockStamp stamp(path("file"));  // no directory to make it in
  auto lock = BuildLock::try_acquire(path("a"), &stamp);
  ASSERT_TRUE(lock && *lock) << (lock ? "" : lock.error());
  EXPECT_EQ(slurp(path("a/.build.lock")), std::to_string(::getpid()) + "\n");
}

// ---- disk checks ----

TEST_F(TempDir, ForceMemoryVariableWithAnyValueDisablesTheDisk) {
  EXPECT_TRUE(disk_available(dir));
  for (const char* value : {"", "0", "false"}) {
    ::setenv("VELM_CACHE_FORCE_MEMORY", value, 1);
    EXPECT_FALSE(disk_available(dir)) << value;
  }
}

TEST_F(TempDir, DiskAvailableCreatesOnlyTheParent) {
  ::setenv("HOME", dir.c_str(), 1);
  EXPECT_TRUE(disk_available("~/x/y"));
  EXPECT_TRUE(stdfs::is_directory(path("x")));
  EXPECT_FALSE(stdfs::exists(path("x/y")));
  EXPECT_FALSE(stdfs::exists(path("x/.velm_write_probe")));
}

TEST_F(TempDir, DiskAvailableRefusesFilesAndDirectoriesBelowFiles) {
  touch(path("file"));
  EXPECT_FALSE(disk_available(path("file")));
  EXPECT_FALSE(disk_available(path("file/x")));
  EXPECT_FALSE(disk_available(path("file/x/y")));
  EXPECT_FALSE(disk_available(""));
}

TEST_F(TempDir, RelativeOneComponentPathTestsTheWorkingDirectory) {
  const auto old = stdfs::current_path();
  stdfs::current_path(dir);
  const bool available = disk_available("catalog");
  stdfs::current_path(old);
  EXPECT_TRUE(available);
  EXPECT_FALSE(stdfs::exists(path("catalog")));
  EXPECT_TRUE(stdfs::is_empty(dir));
}

TEST_F(TempDir, WritableDirLeavesNoProbe) {
  EXPECT_TRUE(is_writable_dir(dir));
  EXPECT_TRUE(stdfs::is_empty(dir));
  EXPECT_FALSE(is_writable_dir(path("missing")));
}

// Another process probing the same directory holds the probe name for a
// moment: that is no reason to give up the disk.
TEST_F(TempDir, ProbeOfAnotherProcessIsWaitedForBriefly) {
  const std::string probe = path(".velm_write_probe");
  touch(probe);
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    ::unlink(probe.c_str());
  });
  const bool writable = is_writable_dir(dir);
  other.join();
  EXPECT_TRUE(writable);
  EXPECT_FALSE(stdfs::exists(probe));
}

// A probe that stays was left by a process killed between creating and
// removing it: removed once a few seconds old, so the directory does not
// count as unwritable for good.
TEST_F(TempDir, LeftoverProbeIsRemovedOnceOld) {
  const std::string probe = path(".velm_write_probe");
  touch(probe);
  set_mtime(probe, -60);
  EXPECT_TRUE(is_writable_dir(dir));
  EXPECT_TRUE(stdfs::is_empty(dir));
  const auto start = Clock::now();
  touch(probe);
  set_mtime(probe, -1);
  EXPECT_TRUE(is_writable_dir(dir));  // waited out until 3 s old
  EXPECT_GE(seconds_since(start), 1.9);
  EXPECT_TRUE(stdfs::is_empty(dir));
}

TEST_F(TempDir, ExpandTilde) {
  ::setenv("HOME", "/h", 1);
  EXPECT_EQ(expand_tilde("~/a/b"), "/h/a/b");
  EXPECT_EQ(expand_tilde("~/~/a"), "/h/a");
  EXPECT_EQ(expand_tilde("~"), "~");
  EXPECT_EQ(expand_tilde("~user/a"), "~user/a");
  EXPECT_EQ(expand_tilde("/abs/~/a"), "/abs/~/a");
  EXPECT_EQ(expand_tilde("rel/a"), "rel/a");
  ::unsetenv("HOME");
  ::setenv("USERPROFILE", "/u", 1);
  EXPECT_EQ(expand_tilde("~/a"), "/u/a");
  ::unsetenv("USERPROFILE");
  EXPECT_EQ(expand_tilde("~/a"), "~/a");
}

// ---- background writer ----

IndexPtr one_file_index(const std::string& name, const std::string& text) {
  auto index = std::make_shared<pageindex::SkillsIndex>();
  index->files["nodes/" + name] = text;
  return index;
}

int writer_threads() {
  int n = 0;
  for (const auto& task : stdfs::directory_iterator("/proc/self/task")) {
    std::string comm = slurp((task.path() / "comm").string());
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == "velm-cache-disk") ++n;
  }
  return n;
}

bool wait_for_file(const std::string& file, double seconds) {
  const auto start = Clock::now();
  while (seconds_since(start) < seconds) {
    if (stdfs::exists(file)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return stdfs::exists(file);
}

TEST_F(TempDir, WriterSkipsFailingJobsSilentlyAndKeepsWriting) {
  configure_memory_cache(Json::object());
  touch(path("blocker"));
  ::testing::internal::CaptureStderr();
  maybe_enqueue_skills_index(path("blocker/entry"), one_file_index("n1.md", "lost"));
  maybe_enqueue_skills_index(path("good"), one_file_index("n1.md", "kept"));
  const bool written = wait_for_file(path("good/nodes/n1.md"), 10.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(written);
  EXPECT_EQ(slurp(path("good/nodes/n1.md")), "kept");
  EXPECT_EQ(slurp(path("blocker")), "");
  // One thread, named within the 15 bytes the kernel keeps.
  EXPECT_EQ(writer_threads(), 1);
}

TEST_F(TempDir, WriterJobsRunInOrder) {
  configure_memory_cache(Json::object());
  for (int i = 0; i < 20; ++i) maybe_enqueue_skills_index(dir, one_file_index("n1.md", std::to_string(i)));
  maybe_enqueue_skills_index(dir, one_file_index("done.md", ""));
  ASSERT_TRUE(wait_for_file(path("nodes/done.md"), 10.0));
  EXPECT_EQ(slurp(path("nodes/n1.md")), "19");
}

TEST_F(TempDir, SynchronousWritesAreDoneBeforeReturning) {
  configure_memory_cache(Json::parse(R"({"async_disk_writes": false})"));
  maybe_enqueue_skills_index(path("sync"), one_file_index("n1.md", "now"));
  EXPECT_EQ(slurp(path("sync/nodes/n1.md")), "now");
  // A failing synchronous write is dropped as well.
  touch(path("blocker"));
  maybe_enqueue_skills_index(path("blocker/x"), one_file_index("n1.md", "lost"));
  configure_memory_cache(nullptr);
}

}  // namespace
}  // namespace velmora::cache
