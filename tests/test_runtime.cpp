// Event loop, tasks, joins and BoundedChannel across tasks and threads.
#include "runtime/bounded_channel.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/files.hpp"
#include "runtime/timing.hpp"
#include "support/scoped_env.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <vector>

namespace tavro::rt {
namespace {

using namespace std::chrono_literals;

// Runs `body` as a task on a fresh loop until nothing is left to wait for.
template <class F>
void runTask(F body) {
  // A fresh loop per call, so tasks from one test never share a loop with another.
  asio::io_context loop;
  TaskHandle handle = spawn(loop.get_executor(), std::move(body));
  // run() returns once no task or handler is left waiting.
  loop.run();
  // Called after the loop ended, so the task has finished; any failure it ended with can come out
  // here.
  handle.joinBlocking();
}

TEST(BoundedChannel, ClosedChannelHandsOutWhatItHoldsThenReportsTheEnd) {
  auto channel = BoundedChannel<int>::make(4);
  runTask([&]() -> Task<void> {
    co_await channel->put(1);
    co_await channel->put(2);
    // Closing with items still queued: those items still come out in order before the end is
    // reported.
    channel->close();
    EXPECT_EQ(co_await channel->take(), 1);
    int value = 0;
    EXPECT_TRUE(co_await channel->tryTake(value));
    EXPECT_EQ(value, 2);
    // On a closed, drained channel tryTake answers false, while take and put below throw Error.
    EXPECT_FALSE(co_await channel->tryTake(value));
    try {
      co_await channel->take();
      ADD_FAILURE() << "take on a drained channel returned";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "Attempt to consume from an empty channel.");
    }
    try {
      co_await channel->put(3);
      ADD_FAILURE() << "put on a closed channel returned";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "Sending on closed channel.");
    }
  });
}

TEST(BoundedChannel, PutWaitsForRoomWithoutBlockingTheThread) {
  auto channel = BoundedChannel<int>::make(1);
  std::vector<int> order;
  asio::io_context loop;
  auto producer = spawn(loop.get_executor(), [&]() -> Task<void> {
    co_await channel->put(1);
    order.push_back(1);
    co_await channel->put(2);  // waits until the consumer took 1
    order.push_back(2);
  });
  auto consumer = spawn(loop.get_executor(), [&]() -> Task<void> {
    // The consumer sleeps first, so the producer fills the single slot and must wait on its second
    // put.
    co_await sleepFor(5ms);
    order.push_back(10);
    EXPECT_EQ(co_await channel->take(), 1);
    EXPECT_EQ(co_await channel->take(), 2);
  });
  loop.run();
  producer.joinBlocking();
  consumer.joinBlocking();
  // The order 1, 10, 2 proves put(2) finished only after the consumer ran on the same one-thread
  // loop. That is possible only if put suspended the task instead of blocking the thread.
  EXPECT_EQ(order, (std::vector<int>{1, 10, 2}));
}

TEST(BoundedChannel, BlockedTakeWakesOnCloseAcrossThreads) {
  auto channel = BoundedChannel<int>::make(1);
  std::atomic<bool> ended{false};
  // A plain thread blocks in tryTakeBlocking on the empty channel while a task waits on the same
  // channel.
  std::thread thread([&] {
    int value;
    EXPECT_FALSE(channel->tryTakeBlocking(value));
    ended = true;
  });
  asio::io_context loop;
  auto waiter = spawn(loop.get_executor(), [&]() -> Task<void> {
    int value;
    EXPECT_FALSE(co_await channel->tryTake(value));
  });
  // A third thread closes after 10 ms, and both waiters, blocking and suspended, must wake with
  // false.
  std::thread closer([&] {
    std::this_thread::sleep_for(10ms);
    channel->close();
  });
  loop.run();  // stays alive while the task waits on the channel
  waiter.joinBlocking();
  closer.join();
  thread.join();
  EXPECT_TRUE(ended);
}

TEST(BoundedChannel, ManyProducersAndConsumersOnAPoolLoseNothing) {
  constexpr int kProducers = 8, kPerProducer = 500;
  // Capacity 3 for 4,000 values forces producers to wait repeatedly, on pool threads and against a
  // blocking consumer.
  auto channel = BoundedChannel<int>::make(3);
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  {
    WorkerPool pool(6);
    std::vector<TaskHandle> producers, consumers;
    for (int p = 0; p < kProducers; ++p) {
      producers.push_back(spawn(pool.executor(), [&, p]() -> Task<void> {
        // Producer p sends p*500 to p*500+499, so together the values are 0 to 3,999, each exactly
        // once.
        for (int i = 0; i < kPerProducer; ++i) co_await channel->put(p * kPerProducer + i);
      }));
    }
    for (int c = 0; c < 4; ++c) {
      consumers.push_back(spawn(pool.executor(), [&]() -> Task<void> {
        int value;
        while (co_await channel->tryTake(value)) {
          sum += value;
          ++count;
        }
      }));
    }
    std::thread blockingConsumer([&] {
      int value;
      while (channel->tryTakeBlocking(value)) {
        sum += value;
        ++count;
      }
    });
    for (auto& p : producers) {
      try { p.joinBlocking(); } catch (const std::exception& e) { ADD_FAILURE() << e.what(); }
    }
    // Closed only after every producer finished, so consumers drain what remains and then end.
    channel->close();
    for (auto& c : consumers) c.joinBlocking();
    blockingConsumer.join();
  }
  const long n = kProducers * kPerProducer;
  EXPECT_EQ(count, n);
  // 0 to 3,999 sums to 4000*3999/2 = 7,998,000. Any lost or doubled value would change either the
  // count or the sum.
  EXPECT_EQ(sum, n * (n - 1) / 2);
}

TEST(TaskHandle, JoinRethrowsWhatEndedTheTask) {
  asio::io_context loop;
  auto failing = spawn(loop.get_executor(), []() -> Task<void> {
    co_await sleepFor(1ms);
    // Throws after a sleep, so the joiner is already waiting in join() when the task ends.
    throw Error("boom");
  });
  bool caught = false;
  auto joiner = spawn(loop.get_executor(), [&]() -> Task<void> {
    try {
      co_await failing.join();
    } catch (const Error& e) {
      caught = std::string(e.what()) == "boom";
    }
  });
  loop.run();
  joiner.joinBlocking();
  EXPECT_TRUE(caught);
}

TEST(WorkerPool, ShutdownJoinsEveryThread) {
  WorkerPool pool(3);
  // While the pool exists, current() returns it on the thread that created it; after shutdown it
  // returns nullptr.
  EXPECT_EQ(WorkerPool::current(), &pool);
  std::atomic<int> ran{0};
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < 10; ++i) {
    tasks.push_back(spawn(pool.executor(), [&]() -> Task<void> {
      ++ran;
      co_return;
    }));
  }
  for (auto& t : tasks) t.joinBlocking();
  pool.shutdown();
  EXPECT_EQ(ran, 10);
  EXPECT_EQ(WorkerPool::current(), nullptr);
}

// Every kind of wait: a timer, a post, a channel, a join and socket I/O.
// After each, a line written by the task carries the task's own tag.
TEST(TaskTag, NamesTheWritingTaskAfterEveryKindOfWait) {
  asio::io_context loop;
  asio::local::stream_protocol::socket reader(loop), writer(loop);
  // A connected socket pair: task 1's read waits on real socket I/O until task 2 writes one byte.
  asio::local::connect_pair(reader, writer);
  auto channel = BoundedChannel<int>::make(1);
  std::map<int, std::set<std::string>> seen;  // task -> tags it saw
  // Records taskTag() as seen at that moment, grouped per task so each task's tags can be
  // compared.
  const auto note = [&](int task) { seen[task].insert(std::string(taskTag())); };
  std::vector<TaskHandle> tasks;
  tasks.push_back(spawn(loop.get_executor(), [&]() -> Task<void> {
    note(0);
    asio::steady_timer timer(co_await asio::this_coro::executor, 2ms);
    co_await timer.async_wait(asio::use_awaitable);
    note(0);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    note(0);
    co_await channel->put(1);
    note(0);
  }));
  tasks.push_back(spawn(loop.get_executor(), [&]() -> Task<void> {
    note(1);
    char byte = 0;
    co_await asio::async_read(reader, asio::buffer(&byte, 1), asio::use_awaitable);
    note(1);
    co_await channel->take();
    note(1);
  }));
  tasks.push_back(spawn(loop.get_executor(), [&]() -> Task<void> {
    note(2);
    co_await sleepFor(1ms);
    note(2);
    co_await asio::async_write(writer, asio::buffer("x", 1), asio::use_awaitable);
    note(2);
    co_await tasks[0].join();
    note(2);
  }));
  // Outside any task the tag is "----".
  EXPECT_EQ(taskTag(), "----");
  loop.run();
  for (const auto& task : tasks) task.joinBlocking();
  EXPECT_EQ(taskTag(), "----") << "outside every task";
  std::set<std::string> all;
  for (const auto& [task, tags] : seen) {
    // Across all of its waits each task saw one tag, never "----", and the three tasks' tags
    // differ.
    EXPECT_EQ(tags.size(), 1u) << "task " << task;
    EXPECT_NE(*tags.begin(), "----") << "task " << task;
    all.insert(*tags.begin());
  }
  EXPECT_EQ(all.size(), 3u) << "one tag per task";
}

TEST(ForcedFault, PassesTheAllowanceThenFailsAtEveryPass) {
  if (!kTestHooks) GTEST_SKIP() << "built without TAVRO_TEST_HOOKS";
  struct Case {
    const char* setting;
    std::vector<bool> poolThreadFails;  // five passes; empty: the setting is refused
  };
  // An unset, empty or different point never fires. A bare "pool-thread" fails every pass, and
  // ":2" lets two passes through before failing. A trailing comma is accepted. A misspelled point,
  // an empty element between commas, an empty, negative or malformed count are refused with Error.
  const Case cases[] = {
      {nullptr, {false, false, false, false, false}},
      {"", {false, false, false, false, false}},
      {"chunk-worker", {false, false, false, false, false}},
      {"pool-thread", {true, true, true, true, true}},
      {"chunk-worker,pool-thread:2", {false, false, true, true, true}},
      // A fault that could never fire would let its test pass for nothing.
      {"pool-threads:1", {}},
      {"pool-thread,", {true, true, true, true, true}},
      {"pool-thread,,chunk-worker", {}},
      {"pool-thread:", {}},
      {"pool-thread:-1", {}},
      {"pool-thread:2x", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "(unset)");
    const test::ScopedEnv env("TAVRO_TEST_FAULT", c.setting ? std::optional<std::string>(c.setting) : std::nullopt);
    if (c.poolThreadFails.empty()) {
      EXPECT_THROW(loadForcedFaults(), Error);
      continue;
    }
    loadForcedFaults();
    std::vector<bool> fails;
    // Five checks of the pool-thread point, matched one for one against the row.
    for (int i = 0; i < 5; ++i) fails.push_back(forcedFault(FaultPoint::PoolThreadStart));
    EXPECT_EQ(fails, c.poolThreadFails);
  }
  ::unsetenv("TAVRO_TEST_FAULT");
  loadForcedFaults();
}

std::size_t threadsOfThisProcess() {
  // On Linux, /proc/self/task lists one entry per thread of the process.
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator()));
}

// Without the join of the threads already started, destroying them while
// joinable ends the process: run in a child, bounded.
// In the child: a pool of 8 whose fourth thread cannot start.
[[noreturn]] void startPoolWithAFailingThread() {
  ::alarm(10);
  ::setenv("TAVRO_TEST_FAULT", "pool-thread:3", 1);
  // Three passes succeed and the fourth fails, which the expected message reports as thread 4 of
  // 8.
  loadForcedFaults();
  std::thread([] {}).join();  // a sanitizer starts its own helper thread with the first one
  // Counted after the sanitizer helper exists, so only the pool's threads can change the count.
  const std::size_t before = threadsOfThisProcess();
  std::string message;
  try {
    WorkerPool pool(8);
  } catch (const FatalError& e) {
    message = e.what();
  }
  // A joined thread may stay listed in /proc for a moment after its join.
  bool gone = threadsOfThisProcess() == before;
  // Polls for up to 500 x 10 ms, about five seconds, for the count to fall back.
  for (int i = 0; i < 500 && !gone; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    gone = threadsOfThisProcess() == before;
  }
  const bool joined = gone && WorkerPool::current() == nullptr;
  // Prints "message|status" for the regex below. _Exit then ends the child without running
  // destructors or exit handlers.
  std::fprintf(stderr, "%s|%s", message.c_str(), joined ? "joined" : "left running");
  std::_Exit(0);
}

TEST(WorkerPool, AThreadThatCannotStartStopsAndJoinsTheOthers) {
  if (!kTestHooks) GTEST_SKIP() << "built without TAVRO_TEST_HOOKS";
  // The "threadsafe" style runs the child as a fresh run of the test binary instead of forking a
  // process that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(startPoolWithAFailingThread(), testing::ExitedWithCode(0),
              "^Cannot start thread 4 of 8 of the worker-thread pool: Resource temporarily unavailable\\|joined$");
}

// Opening must not block on what it finds, and keeps only regular files. Run
// in a child, bounded: a FIFO without a reader blocks a plain open for ever.
// In the child: every kind of entry that is not a regular file.
[[noreturn]] void openWhatIsNotARegularFile() {
  ::alarm(10);
  char pattern[] = "/tmp/tavro-files-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  const std::string fifo = dir + "/fifo", withReader = dir + "/fifo-with-reader", sock = dir + "/socket";
  ::mkfifo(fifo.c_str(), 0600);
  ::mkfifo(withReader.c_str(), 0600);
  // Opening for reading with O_NONBLOCK succeeds without a writer, so this FIFO has a reader while
  // the first has none.
  const int reader = ::open(withReader.c_str(), O_RDONLY | O_NONBLOCK);
  // Binding a Unix socket to a path creates a socket entry in the directory.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", sock.c_str());
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  struct Case {
    std::string path;
    const char* mode;
  };
  const Case refused[] = {{fifo, "w"},       {fifo, "rb+"},        {withReader, "w"}, {withReader, "rb+"},
                          {"/dev/null", "w"}, {"/dev/null", "rb+"}, {dir, "rb+"},      {sock, "rb+"}};
  std::string report;
  for (const Case& c : refused) {
    errno = 0;
    const bool opened = openNoFollow(c.path, c.mode) != nullptr;
    // Each open must fail, with kNotRegularFile, or EISDIR for the directory. Any other result is
    // added to the report, so an empty report means all were refused.
    if (opened || (errno != kNotRegularFile && errno != EISDIR)) report += c.path + " " + c.mode + "; ";
  }
  // A regular file opens as before, in blocking mode.
  UniqueFile file = openNoFollow(dir + "/regular", "wb");
  // The regular file must open, and its descriptor must not be left in non-blocking mode.
  if (!file || (::fcntl(::fileno(file.get()), F_GETFL) & O_NONBLOCK) != 0) report += "regular file; ";
  ::close(reader);
  ::close(listener);
  file.reset();
  std::filesystem::remove_all(dir);
  std::fprintf(stderr, "refused all but:%s", report.c_str());
  std::_Exit(0);
}

// What every timing line books: whole milliseconds, in seconds.
TEST(Timing, CountsWholeMillisecondsOnly) {
  EXPECT_EQ(wholeMillisecondsAsSeconds(0ns), 0.0);
  // Values are truncated, not rounded: 900 us counts as 0 ms, and 1,999 us as 1 ms, or 0.001 s.
  EXPECT_EQ(wholeMillisecondsAsSeconds(900us), 0.0);
  EXPECT_DOUBLE_EQ(wholeMillisecondsAsSeconds(1999us), 0.001);
  EXPECT_DOUBLE_EQ(wholeMillisecondsAsSeconds(2500ms), 2.5);
}

// A task that ends its own thread's loop: run() returns although another task
// still waits (a stop that did nothing would leave run_for to its deadline).
TEST(StopLoop, EndsTheLoopOfTheCallingTaskWhileOthersStillWait) {
  asio::io_context loop;
  // Sleeps an hour, so the loop still has work when the other task stops it.
  spawn(loop.get_executor(), []() -> Task<void> { co_await sleepFor(1h); });
  bool stopped = false;
  spawn(loop.get_executor(), [&]() -> Task<void> {
    stopLoop(co_await asio::this_coro::executor);
    stopped = true;
  });
  // Without a working stop, run_for would return only at its 60-second deadline.
  loop.run_for(60s);
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(loop.stopped());
}

TEST(OpenNoFollow, RefusesWhatIsNotARegularFileWithoutBlocking) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(openWhatIsNotARegularFile(), testing::ExitedWithCode(0), "^refused all but:$");
}

}  // namespace
}  // namespace tavro::rt

namespace tavro {
namespace {

TEST(Errors, ClassesAndMessagesWithoutSourceLocations) {
  const auto refused = std::make_exception_ptr(
      boost::system::system_error(boost::asio::error::connection_refused, "connect"));
  EXPECT_FALSE(isFatal(refused));
  EXPECT_EQ(ordinaryMessage(refused), "Connection refused");
  EXPECT_TRUE(isFatal(std::make_exception_ptr(FatalError("CUDA_OOM"))));
  // Running out of memory counts as fatal, just like FatalError.
  EXPECT_TRUE(isFatal(std::make_exception_ptr(std::bad_alloc())));
  // A fatal exception is rethrown instead of being turned into a message.
  EXPECT_THROW(ordinaryMessage(std::make_exception_ptr(FatalError("CUDA_OOM"))), FatalError);
}

}  // namespace
}  // namespace tavro
