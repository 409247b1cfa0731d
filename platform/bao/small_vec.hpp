// SmallVec: a vector that keeps its first N elements in place and moves to
// the heap only beyond them, so the common short lists (a range set of one or
// two boundaries, a request of one or two runs) cost no allocation.
//
// A value type with the usual vector semantics for the operations it has.
// Thread-compatible.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <new>
#include <span>
#include <utility>

namespace platform::bao {

// Holds a sequence in a raw in-object buffer of N slots until more are needed, then in one heap
// block. Element access goes through data(), which picks the heap block when there is one and the
// in-object buffer otherwise. A null heap_ goes with cap_ == N, since growth at least doubles the
// capacity. Shrinking keeps the heap block; only destroy() or being moved from brings a vector
// back to its in-object buffer.
template <class T, std::size_t N>
class SmallVec {
  static_assert(N > 0);

 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  SmallVec() = default;
  SmallVec(std::initializer_list<T> init) { assign(init.begin(), init.end()); }
  explicit SmallVec(std::span<const T> items) { assign(items.begin(), items.end()); }
  SmallVec(const SmallVec& other) { assign(other.begin(), other.end()); }
  SmallVec(SmallVec&& other) noexcept { take(std::move(other)); }
  SmallVec& operator=(const SmallVec& other) {
    if (this != &other) {
      clear();
      assign(other.begin(), other.end());
    }
    return *this;
  }
  SmallVec& operator=(SmallVec&& other) noexcept {
    if (this != &other) {
      // take() overwrites heap_ without freeing it, so the old block has to be released first.
      destroy();
      take(std::move(other));
    }
    return *this;
  }
  ~SmallVec() { destroy(); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return cap_; }
  // True while the elements are held in place.
  bool is_inline() const { return heap_ == nullptr; }

  T* data() { return heap_ ? heap_ : inline_ptr(); }
  const T* data() const { return heap_ ? heap_ : inline_ptr(); }
  T* begin() { return data(); }
  T* end() { return data() + size_; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size_; }
  T& operator[](std::size_t i) {
    assert(i < size_);
    return data()[i];
  }
  const T& operator[](std::size_t i) const {
    assert(i < size_);
    return data()[i];
  }
  T& back() { return (*this)[size_ - 1]; }
  const T& back() const { return (*this)[size_ - 1]; }
  operator std::span<const T>() const { return {data(), size_}; }

  void reserve(std::size_t want) {
    if (want <= cap_) return;
    // Doubling keeps repeated appends at amortised constant cost: with N = 2, the third append
    // asks for 3 and gets max(3, 4) = 4 slots.
    const std::size_t new_cap = std::max(want, 2 * cap_);
    T* fresh = std::allocator<T>{}.allocate(new_cap);
    std::uninitialized_move(begin(), end(), fresh);
    // Moved-from elements are still live objects, so they are destroyed before their storage is
    // released or left behind.
    std::destroy(begin(), end());
    if (heap_) std::allocator<T>{}.deallocate(heap_, cap_);
    heap_ = fresh;
    cap_ = new_cap;
  }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == cap_) reserve(size_ + 1);
    T* slot = std::construct_at(data() + size_, std::forward<Args>(args)...);
    // Counted only after construction, so a throwing constructor leaves no unbuilt element for
    // destroy() to visit.
    ++size_;
    return *slot;
  }
  void push_back(const T& v) { emplace_back(v); }
  void push_back(T&& v) { emplace_back(std::move(v)); }
  void pop_back() {
    assert(size_ > 0);
    std::destroy_at(data() + --size_);
  }
  // Keeps the first `n` elements (n <= size()).
  void truncate(std::size_t n) {
    while (size_ > n) pop_back();
  }
  void clear() { truncate(0); }

  friend bool operator==(const SmallVec& a, const SmallVec& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  T* inline_ptr() { return std::launder(reinterpret_cast<T*>(inline_)); }
  const T* inline_ptr() const { return std::launder(reinterpret_cast<const T*>(inline_)); }

  // Appends without clearing, so callers start from an empty vector. Reserving up front limits it
  // to one allocation.
  template <class It>
  void assign(It first, It last) {
    reserve(static_cast<std::size_t>(std::distance(first, last)));
    for (; first != last; ++first) emplace_back(*first);
  }
  void take(SmallVec&& other) {
    // A heap block changes owner whole, so pointers to its elements stay valid; in-object elements
    // must be moved one by one, at most N of them, which never allocates. Either way the source
    // ends up empty and reusable.
    if (other.heap_) {
      heap_ = std::exchange(other.heap_, nullptr);
      cap_ = std::exchange(other.cap_, N);
      size_ = std::exchange(other.size_, 0);
    } else {
      heap_ = nullptr;
      cap_ = N;
      size_ = 0;
      for (T& v : other) emplace_back(std::move(v));
      other.clear();
    }
  }
  void destroy() {
    clear();
    // Deallocation must be given the same count as the allocation, so cap_ is reset only
    // afterwards.
    if (heap_) std::allocator<T>{}.deallocate(heap_, cap_);
    heap_ = nullptr;
    cap_ = N;
  }

  alignas(T) unsigned char inline_[sizeof(T) * N];
  T* heap_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = N;
};

}  // namespace platform::bao
