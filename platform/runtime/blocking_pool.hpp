// The pool for blocking work: threads that run closures which may block.
//
// The pool grows on demand: a job that finds no idle thread gets a new one
// (up to `max_threads`), so blocking work that waits on other blocking work
// does not starve. A thread idle for `keep_alive` ends. Once closed, the pool
// refuses new jobs and cancels the queued ones (their `cancel()` runs);
// running jobs finish, and `join()` waits for them and every thread.
//
// Threading: every member is thread-safe. `join()` must not be called from a
// pool thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform::runtime::detail {

class BlockingJob {
 public:
  virtual ~BlockingJob() = default;
  virtual void run() = 0;
  // The job will never run (the pool closed before it started).
  virtual void cancel() = 0;
};

class BlockingPool {
 public:
  struct Options {
    std::size_t max_threads = 512;
    std::chrono::milliseconds keep_alive{10'000};
    // Called on each new thread before it takes work (names it, marks it).
    std::function<void()> on_thread_start;
  };

  explicit BlockingPool(Options options);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`; when the pool is closed the job is cancelled at once.
  void submit(std::unique_ptr<BlockingJob> job);
  void close();
  void join();

  std::size_t thread_count() const;
  std::size_t idle_count() const;

 private:
  void thread_main();
  void reap();

  Options options_;
  mutable std::mutex m_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<std::unique_ptr<BlockingJob>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool closed_ = false;
  std::map<std::thread::id, std::thread> running_;
  std::vector<std::thread> exited_;
};

}  // namespace platform::runtime::detail
