#include "cache/disk_writer.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "cache/config.hpp"
#include "skills_io.hpp"

namespace velmora::cache {
namespace {

constexpr std::string_view kThreadName = "velm-cache-disk-writer";
// The OS keeps this many bytes of a thread name (16 with the final NUL).
constexpr std::size_t kThreadNameBytes = 15;
// How long process exit waits for the job being written. A job is one
// entry's files, written in milliseconds; the limit only keeps a writer stuck
// on a hung file system from holding the process forever.
constexpr auto kExitWait = std::chrono::seconds(10);

struct DiskWriteJob {
  std::string dir;
  IndexPtr index;
  bool nodes_written = false;
};

class DiskWriter {
 public:
  DiskWriter() {
    try {
      std::thread thread([this] { run(); });
      // Named before it runs, so the name is there as soon as the thread is.
      pthread_setname_np(thread.native_handle(), std::string(kThreadName.substr(0, kThreadNameBytes)).c_str());
      thread.detach();
    } catch (const std::exception&) {
      std::fputs("velm cache disk writer thread failed to start; using synchronous writes\n", stderr);
      synchronous_ = true;
    }
  }

  bool synchronous() const { return synchronous_; }

  // At process exit the detached thread is stopped wherever it is; in the
  // middle of a file that leaves a temporary file behind for good. So take
  // no further job and let the one being written finish (jobs still queued
  // are dropped, as they would be anyway).
  void stop() {
    std::unique_lock guard(lock_);
    stopping_ = true;
    idle_.wait_for(guard, kExitWait, [this] { return !busy_; });
  }

  // A forked child has no copy of the thread, and a lock the thread held at
  // the fork (its queue lock, the lock of the file it was writing) would stay
  // locked there for good. So a fork waits until the thread is between jobs.
  void before_fork() {
    job_lock_.lock();
    lock_.lock();
  }
  void after_fork() {
    lock_.unlock();
    job_lock_.unlock();
  }

  void send(DiskWriteJob job) {
    {
      std::lock_guard guard(lock_);
      queue_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      DiskWriteJob job;
      {
        std::unique_lock guard(lock_);
        ready_.wait(guard, [this] { return !queue_.empty() && !stopping_; });
        job = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
      }
      {
        std::lock_guard writing(job_lock_);
        (void)skills_io::write_skills_index(*job.index, job.dir, job.nodes_written);
      }
      job = {};
      {
        std::lock_guard guard(lock_);
        busy_ = false;
      }
      idle_.notify_all();
    }
  }

  std::mutex job_lock_;  // held while a job is written
  std::mutex lock_;
  std::condition_variable ready_;
  std::condition_variable idle_;
  std::deque<DiskWriteJob> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  bool synchronous_ = false;
};

// The writer of this process, created on the first queued job and never
// destroyed: the detached thread uses it until the process ends.
std::mutex the_writer_lock;
DiskWriter* the_writer = nullptr;

void stop_writer_at_exit() {
  if (the_writer) the_writer->stop();
}

void writer_before_fork() {
  the_writer_lock.lock();
  if (the_writer) the_writer->before_fork();
}

void writer_after_fork_in_parent() {
  if (the_writer) the_writer->after_fork();
  the_writer_lock.unlock();
}

// The child starts a writer of its own on its first job; the inherited one
// has no thread here and is left alone.
void writer_after_fork_in_child() {
  if (the_writer) the_writer->after_fork();
  the_writer = nullptr;
  the_writer_lock.unlock();
}

DiskWriter& writer() {
  std::lock_guard guard(the_writer_lock);
  if (!the_writer) {
    static const bool hooked = [] {
      std::atexit(stop_writer_at_exit);
      pthread_atfork(writer_before_fork, writer_after_fork_in_parent, writer_after_fork_in_child);
      return true;
    }();
    (void)hooked;
    the_writer = new DiskWriter();
  }
  return *the_writer;
}

}  // namespace

void maybe_enqueue_skills_index(std::string dir, IndexPtr index, bool nodes_written) {
  if (!index) return;
  if (!memory_cache_config().async_disk_writes) {
    (void)skills_io::write_skills_index(*index, dir, nodes_written);
    return;
  }
  DiskWriter& w = writer();
  if (w.synchronous()) {
    (void)skills_io::write_skills_index(*index, dir, nodes_written);
    return;
  }
  // A job with nothing left to write would only wake the thread.
  if (nodes_written && std::all_of(index->files.begin(), index->files.end(),
                                   [](const auto& file) { return file.first.rfind("nodes/", 0) == 0; }))
    return;
  w.send({std::move(dir), std::move(index), nodes_written});
}

}  // namespace velmora::cache
