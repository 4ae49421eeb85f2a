#include "util/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

// Reads an open file to its end. When fstat gave a regular file, a read that
// comes back short of the room asked for has reached the end, which spares
// the final empty read.
Result<std::string> read_fd(int fd, const struct stat* st) {
  std::string out;
  const bool regular = st && S_ISREG(st->st_mode);
  std::size_t room = regular && st->st_size > 0 ? static_cast<std::size_t>(st->st_size) + 1 : 65536;
  for (;;) {
    const std::size_t old = out.size();
    out.resize(old + room);
    const ssize_t n = ::read(fd, out.data() + old, room);
    if (n < 0) {
      if (errno == EINTR) {
        out.resize(old);
        continue;
      }
      return os_fail();
    }
    out.resize(old + static_cast<std::size_t>(n));
    if (n == 0 || (regular && static_cast<std::size_t>(n) < room)) break;
    room = std::max<std::size_t>(room, 65536);
  }
  return out;
}

}  // namespace

Result<std::string> read_bytes(const std::string& path) {
  if (has_nul(path)) return nul_fail();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_fail();
  struct stat st;
  const bool have_stat = ::fstat(fd, &st) == 0;
  auto out = read_fd(fd, have_stat ? &st : nullptr);
  ::close(fd);
  return out;
}

Result<std::optional<std::string>> read_if_regular_at(int dir_fd, const std::string& path) {
  if (has_nul(path)) return std::optional<std::string>();
  // Non-blocking, so that a FIFO standing at the path cannot stall the open.
  const int fd = ::openat(dir_fd, path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    struct stat st;
    if (::fstatat(dir_fd, path.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode)) return fail(os_error_text(e));
    return std::optional<std::string>();
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::optional<std::string>();
  }
  auto out = read_fd(fd, &st);
  ::close(fd);
  if (!out) return fail(std::move(out.error()));
  return std::optional<std::string>(std::move(*out));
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
// so two spellings of one path still share a lock.
std::mutex& target_lock(dev_t dev, ino_t ino, std::string_view name) {
  static std::array<std::mutex, 64> locks;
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
  const std::string tmp_name = "." + std::string(name) + "." + std::to_string(::getpid()) + ".tmp";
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

bool has_contents(const std::string& path, std::string_view bytes) {
  if (has_nul(path)) return false;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) != bytes.size())
    return false;
  auto existing = read_bytes(path);
  return existing && *existing == bytes;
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
