#include "util/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "util/text.hpp"

namespace velmora::fs {

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(errnum) + ")";
}

namespace {

std::unexpected<std::string> os_fail() { return fail(os_error_text(errno)); }

// A path with a NUL byte names no file: handed to the OS as a C string it
// would silently name the shorter path before the NUL instead.
bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }
std::unexpected<std::string> nul_fail() { return fail(std::string(kNulInPath)); }

}  // namespace

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    if (!c.empty() && c != ".") out.push_back(c);
    i = j + 1;
  }
  return out;
}

std::string join(std::string_view base, std::string_view rest) {
  if (!rest.empty() && rest[0] == '/') return std::string(rest);
  if (base.empty()) return std::string(rest);
  std::string out(base);
  if (out.back() != '/') out.push_back('/');
  out.append(rest);
  return out;
}

std::string forward_slashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

std::string_view file_name(std::string_view path) {
  auto comps = components(path);
  if (comps.empty() || comps.back() == "..") return {};
  return comps.back();
}

std::optional<std::string> parent(std::string_view path) {
  auto comps = components(path);
  const bool absolute = !path.empty() && path[0] == '/';
  if (comps.empty()) return std::nullopt;
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i + 1 < comps.size(); ++i) {
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(comps[i]);
  }
  return out;
}

bool exists(const std::string& path) {
  struct stat st;
  return !has_nul(path) && ::stat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) {
  struct stat st;
  return !has_nul(path) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return !has_nul(path) && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::pair<dev_t, ino_t>> file_id(const std::string& path) {
  struct stat st;
  if (has_nul(path) || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::make_pair(st.st_dev, st.st_ino);
}

namespace {

// Reads a regular file's bytes, at most the size fstat reported: a file that
// grows while it is read cannot make the read unbounded. A file reported
// empty is still read once, so that a file that cannot be read (some of
// /proc reports size 0) fails as it would without the bound.
Result<std::string> read_reported_size(int fd, const struct stat& st) {
  std::string out(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0, '\0');
  if (out.empty()) {
    char probe;
    while (::read(fd, &probe, 1) < 0) {
      if (errno != EINTR) return os_fail();
    }
    return out;
  }
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail();
    }
    if (n == 0) break;  // the file shrank meanwhile
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// An open descriptor closed on every path out.
struct OpenFile {
  int fd;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens without blocking (a FIFO standing at the path cannot stall the open)
// and reads only a regular file, as fstat of the open descriptor tells it.
// nullopt: the path opened but is not a regular file; `type_out` receives the
// type of what was opened.
Result<std::optional<std::string>> read_opened_regular(int dir_fd, const std::string& path, mode_t* type_out) {
  OpenFile file{::openat(dir_fd, path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) return os_fail();
  struct stat st;
  if (::fstat(file.fd, &st) != 0) return os_fail();
  if (type_out) *type_out = st.st_mode & S_IFMT;
  if (!S_ISREG(st.st_mode)) return std::optional<std::string>();
  auto bytes = read_reported_size(file.fd, st);
  if (!bytes) return fail(std::move(bytes.error()));
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace

std::string not_regular_file_message(std::string_view path) {
  return "not a regular file: " + text::lossy_utf8(path);
}

Result<std::optional<std::string>> read_regular(const std::string& path) {
  if (has_nul(path)) return nul_fail();
  mode_t type = 0;
  auto out = read_opened_regular(AT_FDCWD, path, &type);
  // A socket cannot be opened at all; say what it is rather than "No such
  // device or address".
  if (!out && out.error() == os_error_text(ENXIO)) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return std::optional<std::string>();
  }
  if (out && !*out && type == S_IFDIR) return fail(os_error_text(EISDIR));
  return out;
}

Result<std::string> read_bytes(const std::string& path) {
  auto out = read_regular(path);
  if (!out) return fail(std::move(out.error()));
  if (!*out) return fail(not_regular_file_message(path));
  return std::move(**out);
}

Result<std::optional<std::string>> read_if_regular_at(int dir_fd, const std::string& path) {
  if (has_nul(path)) return std::optional<std::string>();
  auto out = read_opened_regular(dir_fd, path, nullptr);
  if (!out) {
    // Missing, or not openable and not a regular file either: not one.
    const std::string error = std::move(out.error());
    struct stat st;
    if (::fstatat(dir_fd, path.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode)) return fail(error);
    return std::optional<std::string>();
  }
  return out;
}

Result<std::optional<std::string>> read_if_regular(const std::string& path) {
  return read_if_regular_at(AT_FDCWD, path);
}

Result<std::string> read_text(const std::string& path) {
  auto bytes = read_bytes(path);
  if (!bytes) return bytes;
  if (!text::is_valid_utf8(*bytes)) return fail(std::string(kNotUtf8));
  return bytes;
}

Status create_dir_all(const std::string& path) {
  if (path.empty()) return ok();
  if (has_nul(path)) return nul_fail();
  if (::mkdir(path.c_str(), 0777) == 0) return ok();
  if (errno == EEXIST) {
    if (is_dir(path)) return ok();
    return os_fail();
  }
  if (errno != ENOENT) {
    const int e = errno;
    if (is_dir(path)) return ok();
    return fail(os_error_text(e));
  }
  // Create the ancestors first, then this one (another process may win the
  // race: an existing directory is fine).
  if (auto p = parent(path); p && !p->empty() && *p != path) {
    if (auto r = create_dir_all(*p); !r) return r;
  }
  if (::mkdir(path.c_str(), 0777) == 0) return ok();
  if (errno == EEXIST && is_dir(path)) return ok();
  return os_fail();
}

namespace {

Status write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail();
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return ok();
}

// Striped locks keyed by the target's directory (device, inode) and name,
// so two spellings of one path still share a lock. Enough stripes that
// threads writing different files of a catalog rarely meet on one.
std::mutex& target_lock(dev_t dev, ino_t ino, std::string_view name) {
  static std::array<std::mutex, 1024> locks;
  std::size_t h = std::hash<std::string_view>{}(name);
  h ^= std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(dev)) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  h ^= std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(ino)) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return locks[h % locks.size()];
}

}  // namespace

Status write_file(const std::string& path, std::string_view bytes) {
  if (has_nul(path)) return nul_fail();
  // Non-blocking, so that a FIFO standing at the path cannot stall the open.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) return os_fail();
  auto r = write_all(fd, bytes);
  if (::close(fd) != 0 && r) return os_fail();
  return r;
}

std::string temporary_name(std::string_view name, pid_t pid) {
  return "." + std::string(name) + "." + std::to_string(pid) + ".tmp";
}

std::optional<pid_t> temporary_writer(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (name.size() < 1 + 1 + 1 + 1 + kSuffix.size() || name[0] != '.' || !name.ends_with(kSuffix)) return std::nullopt;
  name.remove_suffix(kSuffix.size());
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot < 2) return std::nullopt;  // ".<name>" must not be empty
  const std::string_view digits = name.substr(dot + 1);
  if (digits.empty() || digits.size() > 10 || digits[0] == '+') return std::nullopt;
  const auto pid = text::parse_u64(digits);
  if (!pid || *pid == 0 || *pid > 0x7FFFFFFF) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

bool process_is_gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

void remove_dead_temporaries(const std::string& dir) {
  if (has_nul(dir)) return;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const int dir_fd = ::dirfd(d);
  while (struct dirent* e = ::readdir(d)) {
    const auto writer = temporary_writer(e->d_name);
    if (!writer || !process_is_gone(*writer)) continue;
    struct stat st;
    if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      ::unlinkat(dir_fd, e->d_name, 0);
  }
  ::closedir(d);
}

Status write_bytes_atomic(const std::string& path, std::string_view bytes) {
  if (has_nul(path)) return nul_fail();
  const auto dir = parent(path);
  const std::string dir_text = (dir && !dir->empty()) ? *dir : ".";
  // The parent's identity keys the in-process lock; when it is already a
  // directory there is nothing to create.
  struct stat st {};
  if (::stat(dir_text.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (dir) {
      if (auto r = create_dir_all(*dir); !r) return r;
    }
    if (::stat(dir_text.c_str(), &st) != 0) return os_fail();
  }
  const std::string_view name = file_name(path);
  if (name.empty() || !text::is_valid_utf8(name)) return fail("invalid output path: " + text::lossy_utf8(path));
  const std::string tmp_name = temporary_name(name, process_id());
  const std::string tmp = dir ? join(*dir, tmp_name) : tmp_name;
  std::lock_guard<std::mutex> guard(target_lock(st.st_dev, st.st_ino, name));
  if (auto r = write_file(tmp, bytes); !r) return r;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return fail(os_error_text(e));
  }
  return ok();
}

namespace {

std::atomic<pid_t> cached_pid{0};

void forget_pid_in_child() { cached_pid.store(0, std::memory_order_relaxed); }

}  // namespace

pid_t process_id() {
  pid_t pid = cached_pid.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  static const bool hooked = [] { return ::pthread_atfork(nullptr, nullptr, forget_pid_in_child) == 0; }();
  pid = ::getpid();
  // Without the fork hook a child would keep its parent's id: ask each time.
  if (hooked) cached_pid.store(pid, std::memory_order_relaxed);
  return pid;
}

Result<Dir> Dir::open(const std::string& path) {
  if (has_nul(path)) return nul_fail();
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_fail();
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(os_error_text(e));
  }
  return Dir(path, fd, st.st_dev, st.st_ino);
}

Dir::Dir(Dir&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_), dev_(other.dev_), ino_(other.ino_) {
  other.fd_ = -1;
}

Dir::~Dir() {
  if (fd_ >= 0) ::close(fd_);
}

Status Dir::create_dir(std::string_view rel) const {
  if (has_nul(rel)) return nul_fail();
  const std::string name(rel);
  if (::mkdirat(fd_, name.c_str(), 0777) == 0) return ok();
  const int e = errno;
  struct stat st;
  const bool is_dir = ::fstatat(fd_, name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
  if (e != ENOENT) return is_dir ? ok() : fail(os_error_text(e));
  // Parents first; another process may create them meanwhile.
  if (auto p = parent(rel); p && !p->empty() && *p != rel) {
    if (auto r = create_dir(*p); !r) return r;
  }
  if (::mkdirat(fd_, name.c_str(), 0777) == 0) return ok();
  if (errno == EEXIST && ::fstatat(fd_, name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) return ok();
  return os_fail();
}

Status Dir::write_atomic(std::string_view rel, std::string_view bytes) const {
  if (has_nul(rel)) return nul_fail();
  const std::string_view name = file_name(rel);
  if (name.empty() || !text::is_valid_utf8(name)) return fail("invalid output path: " + text::lossy_utf8(join(path_, rel)));
  const auto dir = parent(rel);
  const std::string tmp_name = temporary_name(name, process_id());
  const std::string tmp = dir && !dir->empty() ? join(*dir, tmp_name) : tmp_name;
  const std::string target(rel);
  std::lock_guard<std::mutex> guard(target_lock(dev_, ino_, rel));
  auto open_tmp = [&] { return ::openat(fd_, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); };
  int fd = open_tmp();
  if (fd < 0 && errno == ENOENT && dir && !dir->empty()) {
    if (auto r = create_dir(*dir); !r) return r;
    fd = open_tmp();
  }
  if (fd < 0) return os_fail();
  auto written = write_all(fd, bytes);
  if (::close(fd) != 0 && written) written = os_fail();
  if (!written) return written;
  if (::renameat(fd_, tmp.c_str(), fd_, target.c_str()) != 0) {
    const int e = errno;
    ::unlinkat(fd_, tmp.c_str(), 0);
    return fail(os_error_text(e));
  }
  return ok();
}

Status list_dir(const std::string& path, const std::function<Status(const DirEntry&)>& visit) {
  if (has_nul(path)) return nul_fail();
  DIR* d = ::opendir(path.c_str());
  if (!d) return os_fail();
  Status result = ok();
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) result = os_fail();
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), join(path, name)};
    if (auto r = visit(entry); !r) {
      result = r;
      break;
    }
  }
  ::closedir(d);
  return result;
}

}  // namespace velmora::fs
