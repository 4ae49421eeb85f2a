#pragma once
// The cross-process build lock of one entry directory (the file ".build.lock",
// created exclusively), and the checks that decide whether a catalog location
// can be written at all.
#include <sys/types.h>

#include <optional>
#include <string>

#include "util/result.hpp"

namespace velmora::cache {

class BuildLock {
 public:
  // Waits up to 5 s (50 ms between attempts); a lock file older than 600 s,
  // or with unreadable or future times, is taken as abandoned and removed.
  static Result<BuildLock> acquire(const std::string& dir);

  BuildLock(BuildLock&& other) noexcept;
  BuildLock& operator=(BuildLock&&) = delete;
  BuildLock(const BuildLock&) = delete;
  ~BuildLock();

  const std::string& path() const { return path_; }

 private:
  BuildLock(std::string path, int fd, dev_t dev, ino_t ino) : path_(std::move(path)), fd_(fd), dev_(dev), ino_(ino) {}
  std::string path_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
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
