#include "cache/disk_writer.hpp"

#include <pthread.h>
#include <unistd.h>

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

struct DiskWriteJob {
  std::string dir;
  IndexPtr index;
};

class DiskWriter {
 public:
  DiskWriter() : owner_pid_(::getpid()) {
    try {
      std::thread thread([this] { run(); });
      // Named before it runs, so the name is there as soon as the thread is.
      // The OS keeps 15 bytes of a thread name.
      pthread_setname_np(thread.native_handle(), std::string(kThreadName).substr(0, 15).c_str());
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
    if (::getpid() != owner_pid_) return;  // a forked child has no writer thread
    std::unique_lock guard(lock_);
    stopping_ = true;
    idle_.wait_for(guard, std::chrono::seconds(10), [this] { return !busy_; });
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
      (void)skills_io::write_skills_index(*job.index, job.dir);
      job = {};
      {
        std::lock_guard guard(lock_);
        busy_ = false;
      }
      idle_.notify_all();
    }
  }

  const pid_t owner_pid_;
  std::mutex lock_;
  std::condition_variable ready_;
  std::condition_variable idle_;
  std::deque<DiskWriteJob> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  bool synchronous_ = false;
};

DiskWriter* the_writer = nullptr;

void stop_writer_at_exit() { the_writer->stop(); }

DiskWriter& writer() {
  // Never destroyed: the detached thread uses it until the process ends.
  static DiskWriter* w = [] {
    the_writer = new DiskWriter();
    if (!the_writer->synchronous()) std::atexit(stop_writer_at_exit);
    return the_writer;
  }();
  return *w;
}

}  // namespace

void maybe_enqueue_skills_index(std::string dir, IndexPtr index) {
  if (!index) return;
  if (!memory_cache_config().async_disk_writes) {
    (void)skills_io::write_skills_index(*index, dir);
    return;
  }
  DiskWriter& w = writer();
  if (w.synchronous()) {
    (void)skills_io::write_skills_index(*index, dir);
    return;
  }
  w.send({std::move(dir), std::move(index)});
}

}  // namespace velmora::cache
