#include "cache/lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

std::optional<Clock::time_point> modification_time(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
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

// The lock's content, written to a uniquely named sibling before it is
// published under the lock's name with link(2): the lock file never exists
// without its pid. The sibling has the temporary-file form, so one left by
// a killed process is swept with the entry's other dead temporaries.
struct StagedLock {
  std::string path;
  int fd = -1;
  ~StagedLock() {
    if (fd < 0) return;
    ::unlink(path.c_str());
    ::close(fd);
  }
  int release_fd() {
    ::unlink(path.c_str());
    return std::exchange(fd, -1);
  }
};

void stage_lock(const std::string& dir, StagedLock& staged) {
  static std::atomic<unsigned> serial{0};
  staged.path = fs::join(dir, fs::temporary_name("build.lock." + std::to_string(serial++), fs::process_id()));
  staged.fd = ::open(staged.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (staged.fd < 0) return;
  const std::string pid = std::to_string(fs::process_id()) + "\n";
  if (::write(staged.fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) {
    ::unlink(staged.path.c_str());
    ::close(std::exchange(staged.fd, -1));
  }
}

// One attempt at the lock: the descriptor of the published lock file, or
// the errno of the failure (EEXIST while another holds it). Where the
// staged file could not be made, or the file system has no hard links, the
// lock is created exclusively and its pid written after.
std::expected<int, int> try_lock(const std::string& path, StagedLock& staged) {
  if (staged.fd >= 0) {
    if (::link(staged.path.c_str(), path.c_str()) == 0) return staged.release_fd();
    const int err = errno;
    if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS && err != EMLINK) return std::unexpected(err);
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno);
  const std::string pid = std::to_string(fs::process_id()) + "\n";
  [[maybe_unused]] ssize_t ignored = ::write(fd, pid.data(), pid.size());
  return fd;
}

}  // namespace

namespace {

// Creates the directory a lock is taken in; true when this call made it.
Result<bool> make_lock_dir(const std::string& dir) {
  if (dir.find('\0') == std::string::npos && ::mkdir(dir.c_str(), 0777) == 0) return true;
  if (auto r = fs::create_dir_all(dir); !r) return fail(std::move(r.error()));
  return false;  // there already, or made with its parents: not known to be new
}

}  // namespace

Result<std::optional<BuildLock>> BuildLock::attempt(const std::string& dir, bool wait) {
  const std::string path = fs::join(dir, ".build.lock");
  const auto made = make_lock_dir(dir);
  if (!made) return fail(made.error());
  const auto deadline = Clock::now() + kWaitLimit;
  StagedLock staged;
  stage_lock(dir, staged);
  for (bool first = true;; first = false) {
    const auto fd = try_lock(path, staged);
    if (fd) {
      struct stat st {};
      ::fstat(*fd, &st);
      return BuildLock(path, *fd, st.st_dev, st.st_ino, *made && first);
    }
    if (!wait) return std::nullopt;
    if (Clock::now() >= deadline) return fail(fs::os_error_text(fd.error()));
    if (!lock_is_fresh(path)) ::unlink(path.c_str());
    std::this_thread::sleep_for(kRetryPause);
  }
}

Result<BuildLock> BuildLock::acquire(const std::string& dir) {
  auto lock = attempt(dir, /*wait=*/true);
  if (!lock) return fail(std::move(lock.error()));
  return std::move(**lock);
}

Result<std::optional<BuildLock>> BuildLock::try_acquire(const std::string& dir) { return attempt(dir, /*wait=*/false); }

bool remove_abandoned_lock(const std::string& dir) {
  const std::string path = fs::join(dir, ".build.lock");
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || lock_is_fresh(path)) return false;
  return ::unlink(path.c_str()) == 0;
}

BuildLock::BuildLock(BuildLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), dev_(other.dev_), ino_(other.ino_),
      new_directory_(other.new_directory_) {
  other.fd_ = -1;
}

BuildLock::~BuildLock() {
  if (fd_ < 0) return;
  // Remove the lock only while it is still the file this holder created: a
  // waiter that judged it abandoned may have replaced it with its own.
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
  ::close(fd_);
}

std::string expand_tilde(const std::string& path) {
  const std::string text = text::lossy_utf8(path);
  if (text.size() <= 1 || text.compare(0, 2, "~/") != 0) return path;
  auto home = paths::home_dir();
  if (!home) return path;
  std::string_view rest(text);
  while (rest.substr(0, 2) == "~/") rest.remove_prefix(2);
  if (rest.empty()) return (home->empty() || home->back() == '/') ? *home : *home + "/";
  return fs::join(*home, rest);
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
