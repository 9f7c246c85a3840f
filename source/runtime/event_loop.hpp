#pragma once
// Cooperative tasks on Asio event loops: spawn, join (from a task or a plain
// thread), cooperative sleep, the per-call worker-thread pool, and the wait
// list that channels and joins suspend on.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace tavro::rt {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
template <class T = void>
using Task = asio::awaitable<T>;

// Names the calling thread for log lines (and for the OS, cut to 15 bytes).
void setThreadName(std::string_view name);
// The calling thread's name, or its 32-bit id as "%08X" when it has none.
std::string threadTag();

// Four characters naming the running cooperative task, "----" outside one.
std::string_view taskTag() noexcept;

// Suspended coroutines (resumed on their own executor) waiting for an event
// guarded by the owner's mutex. Plain threads wait on the owner's condition
// variable instead.
class WaitList {
 public:
  // Called with `lock` held: registers the calling coroutine, releases the
  // lock while suspended, and returns with the lock held again.
  Task<void> wait(std::unique_lock<std::mutex>& lock);
  // Called with the owner's lock held.
  void wakeOne();
  void wakeAll();
  bool empty() const noexcept { return waiters_.empty(); }

 private:
  // One suspended coroutine. Woken may come before or after the coroutine
  // has handed over its continuation, hence the slot's own small lock.
  struct Slot {
    std::mutex mutex;
    bool woken = false;
    std::optional<asio::any_completion_handler<void()>> resume;
    Executor keepAlive;  // counts as outstanding work of the waiter's loop
  };
  static void wake(const std::shared_ptr<Slot>& slot);
  std::deque<std::shared_ptr<Slot>> waiters_;
};

namespace detail {
struct TaskState {
  std::mutex mutex;
  std::condition_variable finished;
  WaitList joiners;
  bool done = false;
  std::exception_ptr failure;
  void finish(std::exception_ptr error);
};
}  // namespace detail

// A joinable handle of a spawned task.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
  // Waits cooperatively; rethrows what ended the task.
  Task<void> join() const;
  // Blocks the calling thread; rethrows what ended the task.
  void joinBlocking() const;
  bool valid() const noexcept { return state_ != nullptr; }

 private:
  std::shared_ptr<detail::TaskState> state_;
};

// Starts `task` on `executor`.
TaskHandle spawn(const Executor& executor, Task<void> task);

namespace detail {
template <class F>
Task<void> runCallable(F f) {
  co_await f();  // `f` lives in this frame, so its captures outlive the task
}
}  // namespace detail

// Starts the task that `f()` returns; `f` (a lambda with captures, say) is
// kept alive until the task ends.
template <class F>
  requires std::is_invocable_r_v<Task<void>, F&>
TaskHandle spawn(const Executor& executor, F f) {
  return spawn(executor, detail::runCallable(std::move(f)));
}

// Forced faults, for failures that cannot be provoked cheaply. They exist only
// in builds configured with TAVRO_TEST_HOOKS; elsewhere every point passes and
// the library neither reads nor names the variable. TAVRO_TEST_FAULT lists
// points as "name" or "name:N" (comma-separated): the point passes N times
// (default 0), then fails at every pass. Names: "pool-thread" (a worker-pool
// thread does not start), "chunk-worker" (a chunk worker meets a fatal
// error), "result-table" (memory for a result table row runs out),
// "call-spawn" (memory runs out where DownloadManager::call starts a task).
enum class FaultPoint : std::size_t { PoolThreadStart, ChunkWorker, ResultTable, CallSpawn, Count };
#ifdef TAVRO_TEST_HOOKS
inline constexpr bool kTestHooks = true;
// Reads TAVRO_TEST_FAULT and restarts the counts; each call does it first.
// An unknown name or a malformed count raises Error, so a test cannot pass
// on a fault that never fired.
void loadForcedFaults();
// True when this pass of `point` is to fail.
bool forcedFault(FaultPoint point) noexcept;
#else
inline constexpr bool kTestHooks = false;
inline void loadForcedFaults() noexcept {}
constexpr bool forcedFault(FaultPoint) noexcept { return false; }
#endif

// Sleeps without blocking the thread's other tasks.
Task<void> sleepFor(std::chrono::nanoseconds duration);

// Stops the event loop that runs `executor`'s tasks, the loop of the calling
// task's thread when it is the task's own executor. It must be an
// io_context's executor, as every loop of the library is.
void stopLoop(const Executor& executor);

// The per-call worker-thread pool: named threads, each running its own event
// loop, so a task's I/O completes and resumes on the thread that started it
// without waking another. Tasks are spread over the threads in turn.
class WorkerPool {
 public:
  // A thread that cannot start: the ones already started are stopped and
  // joined, then FatalError leaves.
  explicit WorkerPool(unsigned threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The loop of the next thread in turn.
  Executor executor();
  // Lets the threads finish what is queued, then joins them.
  void shutdown();

  // The pool of the running call; null between calls.
  static WorkerPool* current() noexcept;

 private:
  struct Worker {
    asio::io_context loop{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::thread thread;
  };
  // Raises FatalError when the OS cannot start the thread.
  static std::thread startThread(asio::io_context& loop, unsigned index, unsigned threads);

  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace tavro::rt
