/*
 * Queued jobs and running steps share one mutex and one count of unfinished jobs. Jobs leave the
 * queue through run_one, called both by the crew's own threads and by a thread that waits, so a
 * crew of size 1 still gets its work done. The destructor drains the queue before it sets stop_.
 */
#include "lumbrel-core/manifest/hashing/crew.hpp"

#include <algorithm>
#include <atomic>

namespace lumbrel_core::manifest {

Crew::Crew(unsigned size) {
  for (unsigned i = 1; i < size; ++i) threads_.emplace_back([this] { serve(); });
}

Crew::~Crew() {
  wait();
  {
    std::lock_guard lock(m_);
    stop_ = true;
  }
  work_.notify_all();
  for (auto& t : threads_) t.join();
}

unsigned Crew::default_size() { return std::max(1u, std::thread::hardware_concurrency()); }

void Crew::post(std::function<void()> job) {
  {
    std::lock_guard lock(m_);
    jobs_.push_back(std::move(job));
    ++unfinished_;
  }
  work_.notify_one();
}

bool Crew::run_one(std::unique_lock<std::mutex>& lock) {
  if (jobs_.empty()) return false;
  std::function<void()> job = std::move(jobs_.front());
  jobs_.pop_front();
  // The lock is released while the job runs, so a job may itself call post.
  lock.unlock();
  job();
  lock.lock();
  --unfinished_;
  done_.notify_all();
  return true;
}

void Crew::wait_below(std::size_t count) {
  std::unique_lock lock(m_);
  while (unfinished_ >= count) {
    if (!run_one(lock)) done_.wait(lock);
  }
}

void Crew::serve() {
  std::unique_lock lock(m_);
  for (;;) {
    work_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, nothing left
    run_one(lock);
  }
}

void Crew::run(std::size_t count, const std::function<void(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  auto take = [&] {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) work(i);
  };
  // The caller counts as one worker: 10 items on a crew of 5 give 4 helpers, 0 items give none.
  // Helpers use next and left on this stack, so run must wait for left to reach 0.
  const std::size_t helpers = std::min<std::size_t>(count, size()) - (count == 0 ? 0 : 1);
  std::size_t left = helpers;  // guarded by m_
  for (std::size_t h = 0; h < helpers; ++h) {
    post([&] {
      take();
      std::lock_guard lock(m_);
      --left;
    });
  }
  take();
  std::unique_lock lock(m_);
  while (left > 0) {
    if (!run_one(lock)) done_.wait(lock);
  }
}

}  // namespace lumbrel_core::manifest
