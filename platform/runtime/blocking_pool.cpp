#include "platform/runtime/blocking_pool.hpp"

#include <system_error>
#include <utility>

namespace platform::runtime::detail {

BlockingPool::BlockingPool(Options options) : options_(std::move(options)) {
  if (options_.max_threads == 0) options_.max_threads = 1;
}

BlockingPool::~BlockingPool() {
  close();
  join();
}

void BlockingPool::submit(std::unique_ptr<BlockingJob> job) {
  std::vector<std::thread> to_join;
  bool wake = false;
  {
    std::unique_lock lock(m_);
    if (closed_) {
      lock.unlock();
      job->cancel();
      return;
    }
    queue_.push_back(std::move(job));
    // Each idle thread takes one job; jobs beyond them need new threads.
    if (queue_.size() <= idle_) {
      wake = true;
    } else if (threads_ < options_.max_threads) {
      try {
        std::thread t([this] { thread_main(); });
        running_.emplace(t.get_id(), std::move(t));
        ++threads_;
      } catch (const std::system_error&) {
        // No thread to be had: the job waits for a busy one, unless there is
        // none at all, in which case it can never run.
        if (threads_ == 0) {
          auto orphan = std::move(queue_.back());
          queue_.pop_back();
          lock.unlock();
          orphan->cancel();
          return;
        }
      }
    }
    to_join.swap(exited_);
  }
  // Woken after the lock is released, the thread does not wait for it first.
  if (wake) work_cv_.notify_one();
  for (auto& t : to_join) t.join();
}

void BlockingPool::close() {
  std::deque<std::unique_ptr<BlockingJob>> cancelled;
  {
    std::lock_guard lock(m_);
    closed_ = true;
    cancelled.swap(queue_);
    work_cv_.notify_all();
  }
  for (auto& job : cancelled) job->cancel();
}

void BlockingPool::join() {
  std::vector<std::thread> to_join;
  {
    std::unique_lock lock(m_);
    done_cv_.wait(lock, [&] { return threads_ == 0; });
    to_join.swap(exited_);
  }
  for (auto& t : to_join) t.join();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(m_);
  return threads_;
}

std::size_t BlockingPool::idle_count() const {
  std::lock_guard lock(m_);
  return idle_;
}

void BlockingPool::thread_main() {
  if (options_.on_thread_start) options_.on_thread_start();
  std::unique_lock lock(m_);
  for (;;) {
    if (!queue_.empty()) {
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job->run();
      job.reset();
      lock.lock();
      continue;
    }
    if (closed_) break;
    ++idle_;
    const bool woke = work_cv_.wait_for(lock, options_.keep_alive, [&] { return !queue_.empty() || closed_; });
    --idle_;
    if (!woke) break;
  }
  // Hand our own thread object over to be joined by whoever comes next.
  auto it = running_.find(std::this_thread::get_id());
  exited_.push_back(std::move(it->second));
  running_.erase(it);
  --threads_;
  done_cv_.notify_all();
}

}  // namespace platform::runtime::detail
