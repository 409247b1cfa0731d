// A crew of threads for the file work of one blocking job: jobs handed to it
// run on its threads, and a step can be shared out over its threads and the
// calling thread at once.
//
// The crew belongs to the blocking job that made it; its threads do file,
// hashing and encryption work only, never wait on the asynchronous side.
// Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace lumbrel_core::manifest {

class Crew {
 public:
  // `size` threads in all: size - 1 of its own, the caller the last.
  explicit Crew(unsigned size);
  // Waits for the jobs handed to it.
  ~Crew();
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  // One thread per core.
  static unsigned default_size();
  unsigned size() const { return static_cast<unsigned>(threads_.size()) + 1; }

  // Runs `job` on a thread of the crew (on the caller's, in `wait_below`,
  // when the crew has none of its own).
  void post(std::function<void()> job);
  // Returns once fewer than `count` jobs are waiting or running, running
  // waiting jobs on the calling thread meanwhile.
  void wait_below(std::size_t count);
  void wait() { wait_below(1); }

  // Runs work(0) … work(count - 1) on the crew and the calling thread;
  // returns once all are done. Jobs handed to it before run first.
  void run(std::size_t count, const std::function<void(std::size_t)>& work);

 private:
  void serve();
  // Runs one waiting job, the lock held on entry and exit; false if none waits.
  bool run_one(std::unique_lock<std::mutex>& lock);

  std::mutex m_;
  std::condition_variable work_, done_;
  std::deque<std::function<void()>> jobs_;
  std::size_t unfinished_ = 0;  // waiting or running
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace lumbrel_core::manifest
