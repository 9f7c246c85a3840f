/*
 * Runs Asio coroutines as spawned tasks that each carry a four-character tag, lets coroutines and
 * plain threads wait for a task to end, and owns a pool of single-threaded io_context loops. spawn
 * wraps the executor in TaggedExecutor, so every handler of the task puts its tag in thread-local
 * storage while it runs. A task's end goes through TaskState::finish, which wakes WaitList
 * coroutines and condition-variable waiters under the state's mutex. WaitList pairs a wake with a
 * suspension through a shared Slot, whichever of the two comes first. WorkerPool registers itself
 * in a global pointer that current() reads and shutdown clears.
 */
#include "runtime/event_loop.hpp"

#include "runtime/errors.hpp"
#include "runtime/url_text.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace tavro::rt {

namespace {
// Per thread: the full name given to setThreadName, and the tag of the task whose handler is
// running here.
thread_local std::string t_threadName;
thread_local char t_taskTag[5] = "----";
std::atomic<std::uint32_t> g_nextTaskId{1};
std::atomic<WorkerPool*> g_currentPool{nullptr};

// Writes the low 16 bits of id as four upper-case hex digits, most significant first; e.g. id
// 0x1A2B3 gives "A2B3". The fifth byte stays the terminator.
void setTaskTag(std::uint32_t id) noexcept {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (int i = 3; i >= 0; --i) {
    t_taskTag[i] = kDigits[id & 0xF];
    id >>= 4;
  }
}
}  // namespace

void setThreadName(std::string_view name) {
  t_threadName.assign(name);
  // The OS takes at most 15 characters plus the terminator, while t_threadName keeps the whole
  // name for log lines.
  const std::string shortName(name.substr(0, 15));
  pthread_setname_np(pthread_self(), shortName.c_str());
}

std::string threadTag() {
  if (!t_threadName.empty()) return t_threadName;
  char tag[9];
  // Eight hex digits and the terminator fill the 9-byte buffer exactly.
  std::snprintf(tag, sizeof tag, "%08X", static_cast<unsigned>(::syscall(SYS_gettid)));
  return tag;
}

std::string_view taskTag() noexcept { return t_taskTag; }

Task<void> WaitList::wait(std::unique_lock<std::mutex>& lock) {
  // Shared by the waiter list, the hand-over lambda and whoever wakes it, so the slot outlives
  // whichever side finishes first.
  auto slot = std::make_shared<Slot>();
  waiters_.push_back(slot);
  // The lock is released only after the slot is queued, so a wake issued under that lock from now
  // on finds the slot.
  lock.unlock();
  // Named, not a temporary of the co_await expression: g++ 12 mishandles
  // temporaries with captures there.
  auto handOver = [slot](auto handler) {
    // Once the continuation is stored, another thread may resume the task
    // and destroy this lambda before it returns: work on a local reference.
    const std::shared_ptr<Slot> self = slot;
    std::lock_guard guard(self->mutex);
    // Woken before the continuation arrived: wake() found no handler and left resumption to this
    // side, so the handler is posted at once instead of stored.
    if (self->woken) {
      auto executor = asio::get_associated_executor(handler);
      asio::post(executor, std::move(handler));
      return;
    }
    // The tracked executor keeps the waiter's io_context from running out of work and returning
    // from run() while this suspension is all it has.
    self->keepAlive =
        asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    self->resume.emplace(std::move(handler));
  };
  auto suspended = asio::async_initiate<decltype(asio::use_awaitable), void()>(handOver, asio::use_awaitable);
  co_await std::move(suspended);
  // Reacquired before returning, as callers recheck their condition under the lock.
  lock.lock();
}

void WaitList::wake(const std::shared_ptr<Slot>& slot) {
  std::lock_guard guard(slot->mutex);
  slot->woken = true;
  if (!slot->resume) return;  // the coroutine posts itself when it hands over
  // The tracked executor is moved out, so its hold on the loop ends when this returns, by which
  // time the posted resumption keeps the loop busy.
  Executor executor = std::move(slot->keepAlive);
  asio::post(executor, [resume = std::move(*slot->resume)]() mutable { std::move(resume)(); });
  // With the handler gone, a repeated wake on the same slot finds nothing to resume.
  slot->resume.reset();
}

void WaitList::wakeOne() {
  if (waiters_.empty()) return;
  // Waiters are woken in the order they queued; the slot leaves the list before its wake, so the
  // list wakes it once.
  std::shared_ptr<Slot> slot = std::move(waiters_.front());
  waiters_.pop_front();
  wake(slot);
}

void WaitList::wakeAll() {
  while (!waiters_.empty()) wakeOne();
}

// Setting failure and done under the mutex before waking both kinds of waiter means a joiner that
// checks done under that mutex cannot miss the end.
void detail::TaskState::finish(std::exception_ptr error) {
  std::lock_guard lock(mutex);
  failure = std::move(error);
  done = true;
  joiners.wakeAll();
  finished.notify_all();
}

Task<void> TaskHandle::join() const {
  std::unique_lock lock(state_->mutex);
  while (!state_->done) co_await state_->joiners.wait(lock);
  // A null failure means the task returned normally.
  if (state_->failure) std::rethrow_exception(state_->failure);
}

void TaskHandle::joinBlocking() const {
  std::unique_lock lock(state_->mutex);
  state_->finished.wait(lock, [&] { return state_->done; });
  if (state_->failure) std::rethrow_exception(state_->failure);
}

namespace {
// Sets a task's tag for as long as one of its handlers runs, and puts the
// previous one back: a handler may run inline inside another task's.
class TagScope {
 public:
  explicit TagScope(std::uint32_t id) noexcept {
    // The whole five bytes are saved, terminator included, so nested scopes put back exactly the
    // outer tag.
    std::memcpy(saved_, t_taskTag, sizeof saved_);
    setTaskTag(id);
  }
  ~TagScope() { std::memcpy(t_taskTag, saved_, sizeof saved_); }
  TagScope(const TagScope&) = delete;
  TagScope& operator=(const TagScope&) = delete;

 private:
  char saved_[5];
};

// The executor of one spawned task: every handler of the task (its start and
// each resumption after any kind of wait: I/O, timer, channel, join) runs
// through it, so the writing task's tag is current on whatever thread runs it.
class TaggedExecutor {
 public:
  TaggedExecutor(Executor inner, std::uint32_t id) noexcept : inner_(std::move(inner)), id_(id) {
    // A task spawned from a task wraps the loop's executor, not the parent's tag.
    if (const auto* parent = inner_.target<TaggedExecutor>()) inner_ = parent->inner_;
  }

  template <class F>
  void execute(F f) const {
    // The tag holds only while f runs; TagScope's destructor restores the previous one even if f
    // throws.
    inner_.execute([id = id_, f = std::move(f)]() mutable {
      TagScope scope(id);
      f();
    });
  }

  // Forwarding the context query lets stopLoop reach the underlying io_context through a tagged
  // executor.
  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(inner_, asio::execution::context);
  }
  template <class Property>
    requires std::is_same_v<Property, asio::execution::blocking_t::never_t> ||
             std::is_same_v<Property, asio::execution::blocking_t::possibly_t> ||
             std::is_same_v<Property, asio::execution::outstanding_work_t::tracked_t> ||
             std::is_same_v<Property, asio::execution::outstanding_work_t::untracked_t> ||
             std::is_same_v<Property, asio::execution::relationship_t::fork_t> ||
             std::is_same_v<Property, asio::execution::relationship_t::continuation_t>
  TaggedExecutor require(Property property) const {
    // Each property is applied with prefer to the inner executor, so one it lacks leaves it
    // unchanged, and the private constructor skips the unwrapping of the public one.
    return TaggedExecutor(asio::prefer(inner_, property), id_, Unwrapped{});
  }

  // Equal only for the same task on the same inner executor.
  friend bool operator==(const TaggedExecutor& a, const TaggedExecutor& b) noexcept {
    return a.id_ == b.id_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const TaggedExecutor& a, const TaggedExecutor& b) noexcept { return !(a == b); }

 private:
  struct Unwrapped {};
  TaggedExecutor(Executor inner, std::uint32_t id, Unwrapped) noexcept : inner_(std::move(inner)), id_(id) {}

  Executor inner_;
  std::uint32_t id_;
};
}  // namespace

TaskHandle spawn(const Executor& executor, Task<void> task) {
  auto state = std::make_shared<detail::TaskState>();
  // Relaxed ordering suffices: ids need only be distinct, and ids start at 1.
  const std::uint32_t id = g_nextTaskId.fetch_add(1, std::memory_order_relaxed);
  // The completion handler receives the task's exception, or null, and publishes it in the shared
  // state, which the returned handle also keeps alive.
  asio::co_spawn(Executor(TaggedExecutor(executor, id)), std::move(task),
                 [state](std::exception_ptr error) { state->finish(std::move(error)); });
  return TaskHandle(std::move(state));
}

#ifdef TAVRO_TEST_HOOKS
namespace {
// Listed in FaultPoint's order, since a point's enum value indexes these arrays.
constexpr std::array<std::string_view, static_cast<std::size_t>(FaultPoint::Count)> kFaultNames = {
    "pool-thread", "chunk-worker", "result-table", "call-spawn"};
using Allowances = std::array<long long, kFaultNames.size()>;
// Per point: passes allowed before it fails (-1: never fails), passes so far.
std::array<std::atomic<long long>, kFaultNames.size()> g_faultAllowance = {-1, -1, -1, -1};
std::array<std::atomic<unsigned long long>, kFaultNames.size()> g_faultPasses{};

std::size_t faultIndex(std::string_view name) {
  for (std::size_t i = 0; i < kFaultNames.size(); ++i) {
    if (kFaultNames[i] == name) return i;
  }
  throw Error("TAVRO_TEST_FAULT: unknown fault point \"" + excerpt(name) + "\"");
}

long long parseAllowance(std::string_view item, std::string_view count) {
  long long allowed = 0;
  const auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), allowed);
  // An empty count, trailing characters as in "3x", overflow and negatives are all refused.
  if (count.empty() || error != std::errc() || end != count.data() + count.size() || allowed < 0) {
    throw Error("TAVRO_TEST_FAULT: malformed count in \"" + excerpt(item) + "\"");
  }
  return allowed;
}

Allowances parseFaultList(std::string_view list) {
  Allowances allowances;
  allowances.fill(-1);
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    // An item without a comma is the last; a doubled comma yields an empty item that faultIndex
    // refuses, while a single trailing comma just ends the loop.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    const std::size_t colon = item.find(':');
    const std::size_t index = faultIndex(item.substr(0, colon));
    // A name given twice keeps its later setting; a bare name means 0, failing at its first pass.
    allowances[index] = colon == std::string_view::npos ? 0 : parseAllowance(item, item.substr(colon + 1));
  }
  return allowances;
}
}  // namespace

void loadForcedFaults() {
  const char* configured = std::getenv("TAVRO_TEST_FAULT");
  // An unset variable parses as an empty list, so every point is reset to never failing.
  const Allowances allowances = parseFaultList(configured != nullptr ? configured : "");
  for (std::size_t i = 0; i < kFaultNames.size(); ++i) {
    g_faultAllowance[i].store(allowances[i]);
    g_faultPasses[i].store(0);
  }
}

bool forcedFault(FaultPoint point) noexcept {
  const auto i = static_cast<std::size_t>(point);
  const long long allowed = g_faultAllowance[i].load(std::memory_order_relaxed);
  if (allowed < 0) return false;
  // With allowance 2, passes 0 and 1 succeed and pass 2 and every later one fail.
  return g_faultPasses[i].fetch_add(1) >= static_cast<unsigned long long>(allowed);
}
#endif  // TAVRO_TEST_HOOKS

Task<void> sleepFor(std::chrono::nanoseconds duration) {
  // The timer lives in the coroutine frame, so it stays valid for the whole wait, on the calling
  // task's executor.
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

void stopLoop(const Executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  // The cast is only valid for an io_context, as the header requires of every executor passed
  // here.
  static_cast<asio::io_context&>(context).stop();
}

WorkerPool::WorkerPool(unsigned threads) {
  try {
    // A bad_alloc here also goes through the catch below, with no thread started yet.
    workers_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
      auto worker = std::make_unique<Worker>();
      // The work guard keeps loop.run() from returning while the loop is idle; shutdown releases
      // it.
      worker->guard.emplace(asio::make_work_guard(worker->loop));
      worker->thread = startThread(worker->loop, i, threads);
      // With the capacity reserved, push_back moves a unique_ptr without allocating, so it cannot
      // throw and destroy a worker whose thread is already joinable.
      workers_.push_back(std::move(worker));
    }
  } catch (...) {
    // A joinable std::thread must not be destroyed: stop and join the
    // threads already running before the failure leaves.
    shutdown();
    throw;
  }
  // The pool is published only after every thread has started.
  g_currentPool.store(this);
}

std::thread WorkerPool::startThread(asio::io_context& loop, unsigned index, unsigned threads) {
  try {
    if (forcedFault(FaultPoint::PoolThreadStart)) {
      // A forced fault raises the same exception a real failure would, so it takes the same path
      // below.
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    // The thread refers to the loop by reference, which stays valid because each Worker sits on
    // the heap behind a unique_ptr.
    return std::thread([&loop, index] {
      setThreadName("pool-" + std::to_string(index));
      loop.run();
    });
  } catch (const std::system_error& error) {
    // index + 1 counts from one in the message: the third of four threads reads "thread 3 of 4".
    throw FatalError("Cannot start thread " + std::to_string(index + 1) + " of " + std::to_string(threads) +
                     " of the worker-thread pool: " + error.what());
  }
}

WorkerPool::~WorkerPool() { shutdown(); }

Executor WorkerPool::executor() {
  // A pool built with zero threads lands here on every request.
  if (workers_.empty()) throw FatalError("the worker-thread pool has no thread");
  // With three threads, turns 0, 1, 2, 3 go to threads 0, 1, 2, 0; the counter wrapping would only
  // shift the rotation.
  const std::size_t turn = next_.fetch_add(1, std::memory_order_relaxed);
  return workers_[turn % workers_.size()]->loop.get_executor();
}

void WorkerPool::shutdown() {
  WorkerPool* self = this;
  // Clears the global only if it still names this pool, so another pool's registration stays.
  g_currentPool.compare_exchange_strong(self, nullptr);
  // Every guard is released before the first join, so all loops drain their queued handlers and
  // leave run() side by side; a second shutdown finds nothing joinable and does nothing.
  for (auto& worker : workers_) worker->guard.reset();
  for (auto& worker : workers_) {
    if (worker->thread.joinable()) worker->thread.join();
  }
}

WorkerPool* WorkerPool::current() noexcept { return g_currentPool.load(); }

}  // namespace tavro::rt
