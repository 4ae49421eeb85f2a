#pragma once
// The cross-process build lock of one entry directory (the file ".build.lock",
// created exclusively), and the checks that decide whether a catalog location
// can be written at all.
#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>

#include "util/result.hpp"

namespace velmora::cache {

class BuildLock {
 public:
  // Waits up to 5 s (50 ms between attempts); a lock file older than 600 s,
  // or with unreadable or future times, is taken as abandoned and removed.
  static Result<BuildLock> acquire(const std::string& dir);
  // One attempt, without waiting and without judging a lock that is there:
  // nothing when another holder has it (or the attempt failed otherwise).
  // Fails only when the directory cannot be created.
  static Result<std::optional<BuildLock>> try_acquire(const std::string& dir);

  BuildLock(BuildLock&& other) noexcept;
  BuildLock& operator=(BuildLock&&) = delete;
  BuildLock(const BuildLock&) = delete;
  ~BuildLock();

  const std::string& path() const { return path_; }

  // True when acquiring created the directory and took the lock at the
  // first attempt: nobody else has held the lock of the new directory, so
  // there is no entry in it to look at again and no leftover to sweep.
  bool in_new_directory() const { return new_directory_; }

 private:
  BuildLock(std::string path, int fd, std::optional<std::pair<dev_t, ino_t>> identity, bool new_directory)
      : path_(std::move(path)), fd_(fd), identity_(identity), new_directory_(new_directory) {}
  static Result<std::optional<BuildLock>> attempt(const std::string& dir, bool wait);
  std::string path_;
  int fd_ = -1;
  // Device and inode, kept only where the file system has no hard links;
  // otherwise the open file's link count tells whether it is still the lock.
  std::optional<std::pair<dev_t, ino_t>> identity_;
  bool new_directory_ = false;
};

// Removes the lock file of `dir` when it is abandoned by the rules acquire
// applies (its holder gone, too old, times unreadable or in the future).
// True when one was removed: its holder was killed inside the directory.
bool remove_abandoned_lock(const std::string& dir);

// "~/x" with HOME (else USERPROFILE); unchanged when neither is set.
std::string expand_tilde(const std::string& path);

// False under VELM_CACHE_FORCE_MEMORY, or when neither the path (if it
// exists) nor its parent (created if missing) is a writable directory.
bool disk_available(const std::string& path);
bool is_writable_dir(const std::string& dir);

}  // namespace velmora::cache
