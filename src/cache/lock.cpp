#include "cache/lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <thread>
#include <utility>

#include "paths.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::cache {
namespace {

// A build of one entry takes milliseconds; a caller waits this long for
// another builder before giving up with the last open error.
constexpr auto kWaitLimit = std::chrono::seconds(5);
// Between attempts: short against the wait limit, long enough not to spin.
constexpr auto kRetryPause = std::chrono::milliseconds(50);
// No build runs this long; an older lock was left by a builder that died.
constexpr auto kStaleAge = std::chrono::seconds(600);
// A lock from which no pid can be read was left by a builder of an older
// version that died between creating the file and writing its pid (this
// version publishes the lock with its content). A creator that is merely
// slow writes its pid well within the wait limit.
constexpr auto kEmptyLockAge = kWaitLimit;
// A write probe is held for microseconds; 20 tries 1 ms apart outlast any
// concurrent prober before its age is looked at.
constexpr int kProbeRetries = 20;
constexpr auto kProbePause = std::chrono::milliseconds(1);
// A probe lives for microseconds; one this old was left by a process killed
// between creating and removing it.
constexpr auto kStaleProbeAge = std::chrono::seconds(3);
constexpr auto kStaleProbePause = std::chrono::milliseconds(50);

using Clock = std::chrono::system_clock;

Clock::time_point modified_at(const struct stat& st) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

std::optional<Clock::time_point> modification_time(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return modified_at(st);
}

// The pid a lock file holds in the form builders write ("<pid>\n"), or
// nullopt when none can be read (empty, unreadable, another text).
std::optional<pid_t> lock_holder(const std::string& path) {
  char buf[32];
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n < 2 || buf[n - 1] != '\n' || buf[0] == '+') return std::nullopt;
  const auto pid = text::parse_u64(std::string_view(buf, static_cast<std::size_t>(n - 1)));
  if (!pid || *pid == 0 || *pid > 0x7FFFFFFF) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

// True when the lock file at `path` is held by a live builder: its times
// read fine and are at most 600 s old, and it names a process that still
// exists (a builder killed outright never removes its lock). A lock naming
// no pid counts as held until it is older than the wait limit. At worst a
// lock of another machine on a shared disk is taken over, which the entry
// survives: both builders write the same files.
bool lock_is_fresh(const std::string& path) {
  const auto mtime = modification_time(path);
  if (!mtime) return false;
  const auto now = Clock::now();
  if (*mtime > now) return false;  // a time in the future cannot be trusted
  const auto age = now - *mtime;
  if (age > kStaleAge) return false;
  const auto holder = lock_holder(path);
  if (!holder) return age <= kEmptyLockAge;
  return !fs::process_is_gone(*holder);
}

// The lock's content is written before it is published under the lock's
// name with a hard link, so the lock file never exists without its pid.
// It is first written to an unnamed file of the directory (O_TMPFILE), which
// costs no name to remove afterwards and leaves nothing behind when the
// process is killed. A builder that has to wait stages a named sibling
// instead: the catalog's tidying keeps a live process's temporary file, and
// with it the directory the waiter is about to lock. The named sibling has
// the temporary-file form, so one left by a killed process is swept with
// the entry's other dead temporaries.
struct StagedLock {
  std::string path;  // empty for the unnamed file
  int fd = -1;
  ~StagedLock() { discard(); }
  bool unnamed() const { return fd >= 0 && path.empty(); }
  void discard() {
    if (fd < 0) return;
    if (!path.empty()) ::unlink(path.c_str());
    ::close(std::exchange(fd, -1));
    path.clear();
  }
  int release_fd() {
    if (!path.empty()) ::unlink(path.c_str());
    path.clear();
    return std::exchange(fd, -1);
  }
};

// Set once the unnamed way is known not to work here (no O_TMPFILE in the
// file system or kernel, no /proc to link it through): later locks go
// straight to the named sibling.
std::atomic<bool> unnamed_staging_unusable{false};

bool write_pid(int fd) {
  const std::string pid = std::to_string(fs::process_id()) + "\n";
  return ::write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
}

void stage_unnamed(const std::string& dir, StagedLock& staged) {
  if (unnamed_staging_unusable.load(std::memory_order_relaxed)) return;
  staged.fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (staged.fd < 0) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)
      unnamed_staging_unusable.store(true, std::memory_order_relaxed);
    return;
  }
  if (!write_pid(staged.fd)) staged.discard();
}

void stage_named(const std::string& dir, StagedLock& staged) {
  static std::atomic<unsigned> serial{0};
  staged.path = fs::join(dir, fs::temporary_name("build.lock." + std::to_string(serial++), fs::process_id()));
  staged.fd = ::open(staged.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (staged.fd < 0) {
    staged.path.clear();
    return;
  }
  if (!write_pid(staged.fd)) staged.discard();
}

// link(2) of the open file `fd` to `path`: 0, or the errno.
int link_open_file(int fd, const std::string& path) {
  char proc_path[32];
  std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
  return ::linkat(AT_FDCWD, proc_path, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

// Publishes the staged file under `path`: 0, or the errno of link(2).
int publish(const StagedLock& staged, const std::string& path) {
  if (!staged.unnamed()) return ::link(staged.path.c_str(), path.c_str()) == 0 ? 0 : errno;
  return link_open_file(staged.fd, path);
}

// Errors of link(2) that say the file system has no hard links.
bool no_hard_links(int err) { return err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK; }

// A published lock: its descriptor, and whether its identity has to be
// compared by device and inode on release (only where the file system has
// no hard links, whose link count could tell).
struct Published {
  int fd;
  bool by_identity;
};

// One attempt at the lock: the descriptor of the published lock file, or
// the errno of the failure (EEXIST while another holds it). Where the
// staged file could not be made, or the file system has no hard links, the
// lock is created exclusively and its pid written after.
std::expected<Published, int> try_lock(const std::string& dir, const std::string& path, StagedLock& staged) {
  if (staged.unnamed()) {
    const int err = publish(staged, path);
    if (err == 0) return Published{staged.release_fd(), false};
    if (err == EEXIST) return std::unexpected(err);
    // Perhaps only the unnamed way fails here: the named one decides.
    staged.discard();
    stage_named(dir, staged);
    if (staged.fd >= 0) {
      const int named = publish(staged, path);
      if (named == 0 || named == EEXIST) unnamed_staging_unusable.store(true, std::memory_order_relaxed);
      if (named == 0) return Published{staged.release_fd(), false};
      if (!no_hard_links(named)) return std::unexpected(named);
    }
  } else if (staged.fd >= 0) {
    const int err = publish(staged, path);
    if (err == 0) return Published{staged.release_fd(), false};
    if (!no_hard_links(err)) return std::unexpected(err);
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno);
  // A pid that could not be written, or only partly, leaves a lock naming no
  // pid: it still excludes other builders, which take it over once it is
  // older than the wait limit (kEmptyLockAge).
  [[maybe_unused]] const bool written = write_pid(fd);
  return Published{fd, true};
}

}  // namespace

namespace {

// Creates the directory a lock is taken in; true when this call made it.
Result<bool> make_lock_dir(const std::string& dir) {
  if (dir.find('\0') == std::string::npos && ::mkdir(dir.c_str(), 0777) == 0) return true;
  if (auto r = fs::create_dir_all(dir); !r) return fail(std::move(r.error()));
  return false;  // there already, or made with its parents: not known to be new
}

// A stamp's time is renewed when it is older than this (or in the future),
// so a lock taken from it looks at most this much older than it is.
constexpr auto kStampRenewal = std::chrono::seconds(1);

}  // namespace

bool LockStamp::make() {
  fd_ = ::open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  if (fd_ < 0) return false;
  struct stat st {};
  if (!write_pid(fd_) || ::fstat(fd_, &st) != 0) {
    drop();
    return false;
  }
  identity_ = {st.st_dev, st.st_ino};
  linked_ = false;
  return true;
}

void LockStamp::drop() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

int LockStamp::link_to(const std::string& path) {
  if (unusable_) return EOPNOTSUPP;
  struct stat st {};
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && linked_ && st.st_nlink == 0) drop();  // spent
  if (fd_ < 0) {
    if (!make() || ::fstat(fd_, &st) != 0) {
      unusable_ = true;
      drop();
      return EOPNOTSUPP;
    }
  }
  // Its own time decides: one set by a clock since stepped back, or by
  // anyone, is renewed like an old one.
  const auto mtime = modified_at(st);
  if (const auto now = Clock::now(); mtime > now || now - mtime > kStampRenewal) ::futimens(fd_, nullptr);
  const int err = link_open_file(fd_, path);
  if (err == EEXIST) return err;
  if (err != 0) {
    // A directory gone meanwhile says nothing of the stamp; anything else
    // (no /proc, no hard links, another file system) holds for every lock.
    if (err != ENOENT || ::access("/proc/self/fd", F_OK) != 0) unusable_ = true;
    return err;
  }
  linked_ = true;
  if (!checked_) {
    // Release tells a lock by its device and inode, which some file systems
    // give each link of a file: there, its locks are files of their own.
    struct stat at {};
    if (::lstat(path.c_str(), &at) != 0 || at.st_dev != identity_.first || at.st_ino != identity_.second) {
      ::unlink(path.c_str());
      unusable_ = true;
      return EOPNOTSUPP;
    }
    checked_ = true;
  }
  return 0;
}

LockStamp::~LockStamp() { drop(); }

Result<std::optional<BuildLock>> BuildLock::attempt(const std::string& dir, bool wait, LockStamp* stamp) {
  const std::string path = fs::join(dir, ".build.lock");
  const auto made = make_lock_dir(dir);
  if (!made) return fail(made.error());
  if (stamp) {
    const int err = stamp->link_to(path);
    if (err == 0) return BuildLock(path, -1, stamp->identity_, *made);
    if (err == EEXIST && !wait) return std::nullopt;
  }
  const auto deadline = Clock::now() + kWaitLimit;
  StagedLock staged;
  stage_unnamed(dir, staged);
  if (staged.fd < 0) stage_named(dir, staged);
  for (bool first = true;; first = false) {
    const auto lock = try_lock(dir, path, staged);
    if (lock) {
      std::optional<std::pair<dev_t, ino_t>> identity;
      if (lock->by_identity) {
        // Without its identity the lock could not be told from a
        // successor's on release, and never be removed: give it up.
        struct stat st {};
        if (::fstat(lock->fd, &st) != 0) {
          const int err = errno;
          ::unlink(path.c_str());
          ::close(lock->fd);
          return fail(fs::os_error_text(err));
        }
        identity.emplace(st.st_dev, st.st_ino);
      }
      return BuildLock(path, lock->fd, identity, *made && first);
    }
    if (!wait) return std::nullopt;
    if (Clock::now() >= deadline) return fail(fs::os_error_text(lock.error()));
    if (staged.unnamed()) {
      staged.discard();
      stage_named(dir, staged);
    }
    if (!lock_is_fresh(path)) ::unlink(path.c_str());
    std::this_thread::sleep_for(kRetryPause);
  }
}

Result<BuildLock> BuildLock::acquire(const std::string& dir) {
  auto lock = attempt(dir, /*wait=*/true, nullptr);
  if (!lock) return fail(std::move(lock.error()));
  return std::move(**lock);
}

Result<std::optional<BuildLock>> BuildLock::try_acquire(const std::string& dir, LockStamp* stamp) {
  return attempt(dir, /*wait=*/false, stamp);
}

bool remove_abandoned_lock(const std::string& dir) {
  const std::string path = fs::join(dir, ".build.lock");
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || lock_is_fresh(path)) return false;
  return ::unlink(path.c_str()) == 0;
}

BuildLock::BuildLock(BuildLock&& other) noexcept
    : path_(std::move(other.path_)),
      held_(std::exchange(other.held_, false)),
      fd_(std::exchange(other.fd_, -1)),
      identity_(other.identity_),
      new_directory_(other.new_directory_) {}

BuildLock::~BuildLock() {
  if (!held_) return;
  // Remove the lock only while it is still the file this holder created: a
  // waiter that judged it abandoned removes it by name (its link count drops
  // to zero) before it may publish its own there.
  struct stat st;
  const bool still_mine =
      identity_ ? ::stat(path_.c_str(), &st) == 0 && st.st_dev == identity_->first && st.st_ino == identity_->second
                : ::fstat(fd_, &st) == 0 && st.st_nlink > 0;
  if (still_mine) ::unlink(path_.c_str());
  if (fd_ >= 0) ::close(fd_);
}

std::string expand_tilde(const std::string& path) {
  if (!path.starts_with("~/")) return path;
  // Without a home directory the catalog root is used as written.
  auto expanded = paths::expand_home_path(text::lossy_utf8(path));
  return expanded ? std::move(*expanded) : path;
}

namespace {

bool create_probe(const std::string& probe) {
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  ::unlink(probe.c_str());
  ::close(fd);
  return true;
}

// A probe standing at the name is waited out while it is young (another
// process is probing), and removed once it is old enough to have been left
// by a killed process; then the test is made once more.
bool outlast_leftover_probe(const std::string& probe) {
  // Bounded: a probe that some process keeps renewing is never removed.
  const auto deadline = Clock::now() + kStaleProbeAge + kStaleProbeAge;
  for (;;) {
    const auto mtime = modification_time(probe);
    if (!mtime) return true;  // gone meanwhile
    const auto now = Clock::now();
    if (*mtime > now || now - *mtime > kStaleProbeAge) {
      ::unlink(probe.c_str());
      return true;
    }
    if (now >= deadline) return false;
    std::this_thread::sleep_for(kStaleProbePause);
  }
}

}  // namespace

bool is_writable_dir(const std::string& dir) {
  const std::string probe = fs::join(dir, ".velm_write_probe");
  // A process probing the same directory at the same moment holds the name
  // for microseconds: retry briefly before looking at the probe's age, or
  // concurrent registry calls fall back to memory at random.
  for (int attempt = 0;; ++attempt) {
    if (create_probe(probe)) return true;
    if (errno != EEXIST) return false;
    if (attempt == kProbeRetries) break;
    std::this_thread::sleep_for(kProbePause);
  }
  return outlast_leftover_probe(probe) && create_probe(probe);
}

bool disk_available(const std::string& path) {
  if (std::getenv("VELM_CACHE_FORCE_MEMORY")) return false;
  const std::string p = expand_tilde(path);
  if (fs::exists(p)) return fs::is_dir(p) && is_writable_dir(p);
  auto parent = fs::parent(p);
  if (!parent) return false;
  const std::string dir = parent->empty() ? "." : *parent;
  if (!fs::exists(dir) && !fs::create_dir_all(dir)) return false;
  return fs::is_dir(dir) && is_writable_dir(dir);
}

}  // namespace velmora::cache
