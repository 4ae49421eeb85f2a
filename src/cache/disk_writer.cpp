#include "cache/disk_writer.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <deque>
#include <mutex>
#include <new>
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

// Held by the writer thread for each job. At process exit a handler takes
// it for good: the job in progress finishes (no half-written temporary file
// is left behind by a normal exit) and queued jobs are dropped, as a writer
// that never started them would.
std::mutex g_exit_gate;
bool g_exiting = false;

void close_exit_gate() {
  g_exit_gate.lock();
  g_exiting = true;
}

// A forked child has no writer thread: it writes synchronously, and gets a
// fresh exit gate (the parent's thread may have held the old one).
std::atomic<bool> g_forked{false};
void mark_forked() {
  g_forked = true;
  new (&g_exit_gate) std::mutex();
}

class DiskWriter {
 public:
  DiskWriter() {
    std::atexit(close_exit_gate);
    pthread_atfork(nullptr, nullptr, mark_forked);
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
        ready_.wait(guard, [this] { return !queue_.empty(); });
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      std::lock_guard gate(g_exit_gate);
      if (g_exiting) return;
      (void)skills_io::write_skills_index(*job.index, job.dir, /*skip_unchanged=*/true);
    }
  }

  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<DiskWriteJob> queue_;
  bool synchronous_ = false;
};

DiskWriter& writer() {
  // Never destroyed: the detached thread uses it until the process ends.
  static DiskWriter* w = new DiskWriter();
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
  if (w.synchronous() || g_forked) {
    (void)skills_io::write_skills_index(*index, dir);
    return;
  }
  w.send({std::move(dir), std::move(index)});
}

}  // namespace velmora::cache
