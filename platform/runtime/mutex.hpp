// Async Mutex and RwLock: locks a task can wait for without blocking its
// worker thread, and may hold across co_await.
//
// Both are fair: waiters get the lock in the order they asked. An unlock
// hands the lock straight to the next waiter; a waiter that is cancelled
// before it was handed the lock leaves without it. The RwLock lets readers
// share; a waiting writer stops new readers from jumping ahead of it.
//
// Threading: thread-safe. The lock must outlive its guards and waiters; a
// guard belongs to one owner and releases on destruction.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "platform/runtime/waiter.hpp"

namespace platform::runtime {

template <class T>
class Mutex;

template <class T>
class MutexGuard {
 public:
  explicit MutexGuard(Mutex<T>* m) : m_(m) {}
  MutexGuard(MutexGuard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
  MutexGuard& operator=(MutexGuard&& o) noexcept {
    if (this != &o) {
      release();
      m_ = std::exchange(o.m_, nullptr);
    }
    return *this;
  }
  ~MutexGuard() { release(); }
  T& operator*() const { return m_->value_; }
  T* operator->() const { return &m_->value_; }

 private:
  void release() {
    if (m_) std::exchange(m_, nullptr)->unlock();
  }
  Mutex<T>* m_;
};

template <class T>
class Mutex {
 public:
  explicit Mutex(T value = T()) : value_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  asio::awaitable<MutexGuard<T>> lock() {
    co_await detail::park([this](const detail::WaiterPtr& w) { return !grant_or_enlist(w); });
    co_return MutexGuard<T>(this);
  }
  // As lock(), blocking the calling thread; never on a worker thread.
  MutexGuard<T> blocking_lock() {
    detail::park_blocking([this](const detail::WaiterPtr& w) { return !grant_or_enlist(w); });
    return MutexGuard<T>(this);
  }
  // Tasks waiting for the lock now (for diagnostics and tests).
  std::size_t waiting() const {
    std::lock_guard lock(m_);
    return waiters_.live_count();
  }
  std::optional<MutexGuard<T>> try_lock() {
    std::lock_guard lock(m_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return MutexGuard<T>(this);
  }

 private:
  friend class MutexGuard<T>;
  // True when the lock was free and is now the caller's.
  bool grant_or_enlist(const detail::WaiterPtr& w) {
    std::lock_guard lock(m_);
    if (!locked_) {
      locked_ = true;
      return true;
    }
    waiters_.add(w);
    return false;
  }
  void unlock() {
    std::lock_guard lock(m_);
    // Waking a waiter hands it the lock; with none left, the lock is free.
    if (!waiters_.wake_one()) locked_ = false;
  }

  mutable std::mutex m_;
  bool locked_ = false;
  detail::WaitList waiters_;
  T value_;
};

template <class T>
class RwLock;

template <class T>
class ReadGuard {
 public:
  explicit ReadGuard(RwLock<T>* l) : l_(l) {}
  ReadGuard(ReadGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
  ReadGuard& operator=(ReadGuard&& o) noexcept {
    if (this != &o) {
      release();
      l_ = std::exchange(o.l_, nullptr);
    }
    return *this;
  }
  ~ReadGuard() { release(); }
  const T& operator*() const { return l_->value_; }
  const T* operator->() const { return &l_->value_; }

 private:
  void release() {
    if (l_) std::exchange(l_, nullptr)->release_read();
  }
  RwLock<T>* l_;
};

template <class T>
class WriteGuard {
 public:
  explicit WriteGuard(RwLock<T>* l) : l_(l) {}
  WriteGuard(WriteGuard&& o) noexcept : l_(std::exchange(o.l_, nullptr)) {}
  WriteGuard& operator=(WriteGuard&& o) noexcept {
    if (this != &o) {
      release();
      l_ = std::exchange(o.l_, nullptr);
    }
    return *this;
  }
  ~WriteGuard() { release(); }
  T& operator*() const { return l_->value_; }
  T* operator->() const { return &l_->value_; }

 private:
  void release() {
    if (l_) std::exchange(l_, nullptr)->release_write();
  }
  RwLock<T>* l_;
};

template <class T>
class RwLock {
 public:
  explicit RwLock(T value = T()) : value_(std::move(value)) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  asio::awaitable<ReadGuard<T>> read() {
    co_await detail::park([this](const detail::WaiterPtr& w) { return !grant_or_enlist(w, false); });
    co_return ReadGuard<T>(this);
  }
  asio::awaitable<WriteGuard<T>> write() {
    co_await detail::park([this](const detail::WaiterPtr& w) { return !grant_or_enlist(w, true); });
    co_return WriteGuard<T>(this);
  }
  ReadGuard<T> blocking_read() {
    detail::park_blocking([this](const detail::WaiterPtr& w) { return !grant_or_enlist(w, false); });
    return ReadGuard<T>(this);
  }
  WriteGuard<T> blocking_write() {
    detail::park_blocking([this](const detail::WaiterPtr& w) { return !grant_or_enlist(w, true); });
    return WriteGuard<T>(this);
  }
  // Tasks waiting for the lock now (for diagnostics and tests).
  std::size_t waiting() const {
    std::lock_guard lock(m_);
    return static_cast<std::size_t>(
        std::count_if(queue_.begin(), queue_.end(), [](const Entry& e) { return !e.w->done(); }));
  }
  std::optional<ReadGuard<T>> try_read() {
    std::lock_guard lock(m_);
    drop_dead_front();
    if (writer_ || !queue_.empty()) return std::nullopt;
    ++readers_;
    return ReadGuard<T>(this);
  }
  std::optional<WriteGuard<T>> try_write() {
    std::lock_guard lock(m_);
    drop_dead_front();
    if (writer_ || readers_ > 0 || !queue_.empty()) return std::nullopt;
    writer_ = true;
    return WriteGuard<T>(this);
  }

 private:
  friend class ReadGuard<T>;
  friend class WriteGuard<T>;
  struct Entry {
    detail::WaiterPtr w;
    bool write;
  };

  void drop_dead_front() {
    while (!queue_.empty() && queue_.front().w->done()) queue_.pop_front();
  }
  bool grant_or_enlist(const detail::WaiterPtr& w, bool write) {
    std::lock_guard lock(m_);
    drop_dead_front();
    if (queue_.empty() && !writer_ && (!write || readers_ == 0)) {
      if (write) {
        writer_ = true;
      } else {
        ++readers_;
      }
      return true;
    }
    queue_.push_back(Entry{w, write});
    return false;
  }
  void release_read() {
    std::lock_guard lock(m_);
    --readers_;
    grant();
  }
  void release_write() {
    std::lock_guard lock(m_);
    writer_ = false;
    grant();
  }
  // Hands the lock to the waiters at the front: one writer, or every reader
  // up to the next writer.
  void grant() {
    while (!queue_.empty()) {
      Entry& e = queue_.front();
      if (e.write) {
        if (writer_ || readers_ > 0) return;
        const bool woke = e.w->wake();
        queue_.pop_front();
        if (woke) {
          writer_ = true;
          return;
        }
      } else {
        if (writer_) return;
        if (e.w->wake()) ++readers_;
        queue_.pop_front();
      }
    }
  }

  mutable std::mutex m_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Entry> queue_;
  T value_;
};

}  // namespace platform::runtime
