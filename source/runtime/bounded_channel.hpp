#pragma once
// BoundedChannel<T>: a bounded FIFO between cooperative tasks and plain
// threads on any thread. A closed channel still hands out what it holds; only
// then do takes fail.
#include "runtime/errors.hpp"
#include "runtime/event_loop.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace tavro::rt {

inline constexpr const char* kSendOnClosed = "Sending on closed channel.";
inline constexpr const char* kTakeFromEmpty = "Attempt to consume from an empty channel.";

template <class T>
class BoundedChannel {
  struct Private {};

 public:
  using Handle = std::shared_ptr<BoundedChannel>;

  static Handle make(std::size_t capacity) { return std::make_shared<BoundedChannel>(Private{}, capacity); }
  BoundedChannel(Private, std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Waits while full; raises kSendOnClosed on a closed channel.
  Task<void> put(T value) {
    std::unique_lock lock(mutex_);
    while (!closed_ && items_.size() >= capacity_) co_await spaceWaiters_.wait(lock);
    pushLocked(std::move(value));
  }
  void putBlocking(T value) {
    std::unique_lock lock(mutex_);
    ++blockedPutters_;
    spaceFreed_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    --blockedPutters_;
    pushLocked(std::move(value));
  }

  // Waits while open and empty; raises kTakeFromEmpty once closed and drained.
  Task<T> take() {
    T value;
    if (!co_await tryTake(value)) throw Error(kTakeFromEmpty);
    co_return value;
  }
  T takeBlocking() {
    T value;
    if (!tryTakeBlocking(value)) throw Error(kTakeFromEmpty);
    return value;
  }

  // The reporting take: false once the channel is closed and drained.
  Task<bool> tryTake(T& out) {
    std::unique_lock lock(mutex_);
    while (!closed_ && items_.empty()) co_await itemWaiters_.wait(lock);
    co_return popLocked(out);
  }
  bool tryTakeBlocking(T& out) {
    std::unique_lock lock(mutex_);
    ++blockedTakers_;
    itemAdded_.wait(lock, [&] { return closed_ || !items_.empty(); });
    --blockedTakers_;
    return popLocked(out);
  }

  // Wakes every waiter; queued elements can still be taken.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    itemWaiters_.wakeAll();
    spaceWaiters_.wakeAll();
    itemAdded_.notify_all();
    spaceFreed_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  void pushLocked(T value) {
    if (closed_) throw Error(kSendOnClosed);
    items_.push_back(std::move(value));
    itemWaiters_.wakeOne();
    if (blockedTakers_ > 0) itemAdded_.notify_one();
  }
  bool popLocked(T& out) {
    if (items_.empty()) return false;
    out = std::move(items_.front());
    items_.pop_front();
    spaceWaiters_.wakeOne();
    if (blockedPutters_ > 0) spaceFreed_.notify_one();
    return true;
  }

  mutable std::mutex mutex_;
  const std::size_t capacity_;
  std::deque<T> items_;
  bool closed_ = false;
  WaitList itemWaiters_;
  WaitList spaceWaiters_;
  std::condition_variable itemAdded_;
  std::condition_variable spaceFreed_;
  unsigned blockedTakers_ = 0;
  unsigned blockedPutters_ = 0;
};

}  // namespace tavro::rt
