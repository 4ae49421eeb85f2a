#pragma once
// File helpers over POSIX calls, with the error texts the system reports:
// "<strerror> (os error N)" for OS errors and "stream did not contain valid
// UTF-8" for text that is not UTF-8.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace velmora::fs {

std::string os_error_text(int errnum);
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
// A path holding a NUL byte, refused before it reaches the OS.
inline constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";

// Path text helpers (POSIX separators).
// Normal components: empty and "." pieces are left out, ".." is kept.
std::vector<std::string_view> components(std::string_view path);
std::string join(std::string_view base, std::string_view rest);  // rest absolute -> rest
std::string_view file_name(std::string_view path);              // last normal component, "" if none
std::optional<std::string> parent(std::string_view path);       // nullopt for "/" and ""

// Metadata, symbolic links followed; false on any error.
bool exists(const std::string& path);
bool is_dir(const std::string& path);
bool is_regular_file(const std::string& path);

// Only regular files are read, opened without blocking and read up to the
// size their descriptor reported. A directory fails with the OS's "Is a
// directory" text, any other kind of file (FIFO, device, socket) with
// not_regular_file_message.
Result<std::string> read_bytes(const std::string& path);
Result<std::string> read_text(const std::string& path);  // UTF-8 checked
std::string not_regular_file_message(std::string_view path);
// As read_bytes, but a path that opens as a FIFO, device or socket gives
// nullopt (directory walks skip such entries); errors opening or reading it,
// and a directory, are returned as errors.
Result<std::optional<std::string>> read_regular(const std::string& path);
// The bytes of an existing regular file (symbolic links followed); nullopt
// when the path is not one, an error when it is one that cannot be read.
// The _at form resolves a relative path against an open directory.
Result<std::optional<std::string>> read_if_regular(const std::string& path);
Result<std::optional<std::string>> read_if_regular_at(int dir_fd, const std::string& path);

Status create_dir_all(const std::string& path);  // mode 0777 before the umask

// Writes to ".<name>.<pid>.tmp" beside the target, then renames it over the
// target. Writes of one target within this process are serialised, since
// they share the temporary name.
Status write_bytes_atomic(const std::string& path, std::string_view bytes);

// The temporary sibling of a file named `name` written by process `pid`:
// ".<name>.<pid>.tmp".
std::string temporary_name(std::string_view name, pid_t pid);
// The writer's process id when `name` has the form of a temporary sibling.
std::optional<pid_t> temporary_writer(std::string_view name);
// True only when no process with this id exists on this machine.
bool process_is_gone(pid_t pid);
// Removes the temporary siblings directly in `dir` whose writer process no
// longer exists (killed between writing and renaming). Errors are ignored:
// a leftover that stays costs disk space, nothing else.
void remove_dead_temporaries(const std::string& dir);

// This process's id, asked of the kernel once (and once more in a forked
// child): every temporary name carries it.
pid_t process_id();

// An open directory that relative paths are resolved against: the kernel
// walks only the part below it, and a caller writing a tree of files names
// each directory once instead of once per file.
class Dir {
 public:
  static Result<Dir> open(const std::string& path);
  Dir(Dir&& other) noexcept;
  Dir& operator=(Dir&&) = delete;
  Dir(const Dir&) = delete;
  ~Dir();

  const std::string& path() const { return path_; }

  // Creates `rel` below this directory, and its missing parents (mode 0777
  // before the umask); an existing directory is fine.
  Status create_dir(std::string_view rel) const;

  // write_bytes_atomic of `rel` below this directory: the same temporary
  // sibling, one rename, a missing parent created, the same error texts.
  // Writes of one target through one Dir are serialised within the process;
  // they are not serialised with write_bytes_atomic of the same file under
  // another spelling, so a tree is written through a Dir only by a writer
  // that owns it meanwhile (the registry holds the entry's build lock).
  Status write_atomic(std::string_view rel, std::string_view bytes) const;

 private:
  Dir(std::string path, int fd, dev_t dev, ino_t ino) : path_(std::move(path)), fd_(fd), dev_(dev), ino_(ino) {}
  std::string path_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Plain create-or-truncate write (not atomic).
Status write_file(const std::string& path, std::string_view bytes);

struct DirEntry {
  std::string name;
  std::string path;
};
// Entries in the order the OS lists them ("." and ".." left out). The
// callback returns an error to stop; errors reading the listing are returned.
Status list_dir(const std::string& path, const std::function<Status(const DirEntry&)>& visit);

// Device and inode of a path (symbolic links followed).
std::optional<std::pair<dev_t, ino_t>> file_id(const std::string& path);

}  // namespace velmora::fs
