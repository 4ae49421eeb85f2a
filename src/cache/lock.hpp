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

class BuildLock;

// A file holding this process's pid, from which a caller that locks many
// entries of one directory links each entry's lock, instead of making a file
// per lock: a lock is then one link and one unlink, where a file of its own
// costs the file system an inode to allocate and free, the dearest part of
// building an entry. To everyone else such a lock is an ordinary one: a file
// at the lock's name, created exclusively, holding its holder's pid. The
// stamp has no name of its own (O_TMPFILE, linked through /proc/self/fd), so
// a killed process leaves nothing of it but its locks, and nobody else can
// put a file in its place. Its modification time, which is every lock's, is
// renewed when a lock is taken and it is over a second old or in the future,
// so that a lock never looks much older than it is. Once its last lock is
// gone it cannot be linked again, and a new one is made. Where none can be
// made or linked (no O_TMPFILE, no /proc, no hard links), locks are taken the
// ordinary way. Used by one thread.
class LockStamp {
 public:
  // `dir`: the directory the locked directories are made in.
  explicit LockStamp(std::string dir) : dir_(std::move(dir)) {}
  LockStamp(const LockStamp&) = delete;
  LockStamp& operator=(const LockStamp&) = delete;
  ~LockStamp();

 private:
  friend class BuildLock;
  // Publishes the stamp at `path`: 0, EEXIST while another holds that lock,
  // or another errno (then the caller takes the lock the ordinary way).
  int link_to(const std::string& path);
  bool make();
  void drop();
  std::string dir_;
  int fd_ = -1;
  bool linked_ = false;   // since it was made: then a link count of 0 means it is spent
  bool checked_ = false;  // whether a lock's identity was found to be the stamp's
  bool unusable_ = false;
  std::pair<dev_t, ino_t> identity_{};
};

class BuildLock {
 public:
  // Waits up to 5 s (50 ms between attempts); a lock file older than 600 s,
  // or with unreadable or future times, is taken as abandoned and removed.
  static Result<BuildLock> acquire(const std::string& dir);
  // One attempt, without waiting and without judging a lock that is there:
  // nothing when another holder has it (or the attempt failed otherwise).
  // Fails only when the directory cannot be created.
  // With `stamp`, the lock is linked from it where that works.
  static Result<std::optional<BuildLock>> try_acquire(const std::string& dir, LockStamp* stamp = nullptr);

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
  static Result<std::optional<BuildLock>> attempt(const std::string& dir, bool wait, LockStamp* stamp);
  std::string path_;
  bool held_ = true;
  int fd_ = -1;  // none for a lock linked from a stamp
  // Device and inode, kept where the file system has no hard links and for a
  // lock linked from a stamp; otherwise the open file's link count tells
  // whether it is still the lock.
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
