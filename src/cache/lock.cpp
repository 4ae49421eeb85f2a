#include "cache/lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "paths.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace velmora::cache {
namespace {

constexpr auto kWaitLimit = std::chrono::seconds(5);
constexpr auto kRetryPause = std::chrono::milliseconds(50);
constexpr auto kStaleAge = std::chrono::seconds(600);
constexpr int kProbeRetries = 20;
constexpr auto kProbePause = std::chrono::milliseconds(1);

// A builder killed outright (SIGKILL, power loss of a container) never
// removes its lock, which would then block every rebuild of the entry for
// ten minutes. A lock naming, in the form builders write ("<pid>\n"), a
// process that no longer exists on this machine is abandoned. Anything else
// (an empty file, a lock being written, another text, a living process)
// counts as held; at worst a lock of another machine on a shared disk is
// taken over, which the entry survives: both builders write the same files.
bool holder_is_gone(const std::string& path) {
  char buf[32];
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n < 2 || buf[n - 1] != '\n') return false;
  const auto pid = text::parse_u64(std::string_view(buf, static_cast<std::size_t>(n - 1)));
  if (!pid || *pid == 0 || *pid > 0x7FFFFFFF || buf[0] == '+') return false;
  return ::kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH;
}

// True when the lock file at `path` is held by a live builder: its times
// read fine, it is at most 600 s old and its holder has not vanished.
bool lock_is_fresh(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  const auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  const auto now = std::chrono::system_clock::now();
  if (mtime > now) return false;  // a time in the future cannot be trusted
  if (now - mtime > kStaleAge) return false;
  return !holder_is_gone(path);
}

}  // namespace

Result<BuildLock> BuildLock::acquire(const std::string& dir) {
  const std::string path = fs::join(dir, ".build.lock");
  if (auto r = fs::create_dir_all(dir); !r) return fail(std::move(r.error()));
  const auto deadline = std::chrono::system_clock::now() + kWaitLimit;
  for (;;) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      const std::string pid = std::to_string(::getpid()) + "\n";
      [[maybe_unused]] ssize_t ignored = ::write(fd, pid.data(), pid.size());
      struct stat st {};
      ::fstat(fd, &st);
      return BuildLock(path, fd, st.st_dev, st.st_ino);
    }
    const int err = errno;
    if (std::chrono::system_clock::now() >= deadline) return fail(fs::os_error_text(err));
    if (!lock_is_fresh(path)) ::unlink(path.c_str());
    std::this_thread::sleep_for(kRetryPause);
  }
}

BuildLock::BuildLock(BuildLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), dev_(other.dev_), ino_(other.ino_) {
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
  if (!path.starts_with("~/")) return path;
  // Without a home directory the catalog root is used as written.
  auto expanded = paths::expand_home_path(text::lossy_utf8(path));
  return expanded ? std::move(*expanded) : path;
}

bool is_writable_dir(const std::string& dir) {
  const std::string probe = fs::join(dir, ".velm_write_probe");
  // A process probing the same directory at the same moment holds the name
  // for microseconds: retry briefly before taking the probe as left over by
  // a crash, or concurrent registry calls fall back to memory at random.
  for (int attempt = 0;; ++attempt) {
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::unlink(probe.c_str());
      ::close(fd);
      return true;
    }
    if (errno != EEXIST || attempt == kProbeRetries) return false;
    std::this_thread::sleep_for(kProbePause);
  }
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
