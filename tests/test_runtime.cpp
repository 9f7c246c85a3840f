// Event loop, tasks, joins and BoundedChannel across tasks and threads.
#include "runtime/bounded_channel.hpp"
#include "runtime/event_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <thread>
#include <vector>

namespace tavro::rt {
namespace {

using namespace std::chrono_literals;

// Runs `body` as a task on a fresh loop until nothing is left to wait for.
template <class F>
void runTask(F body) {
  asio::io_context loop;
  TaskHandle handle = spawn(loop.get_executor(), std::move(body));
  loop.run();
  handle.joinBlocking();
}

TEST(BoundedChannel, ClosedChannelHandsOutWhatItHoldsThenReportsTheEnd) {
  auto channel = BoundedChannel<int>::make(4);
  runTask([&]() -> Task<void> {
    co_await channel->put(1);
    co_await channel->put(2);
    channel->close();
    EXPECT_EQ(co_await channel->take(), 1);
    int value = 0;
    EXPECT_TRUE(co_await channel->tryTake(value));
    EXPECT_EQ(value, 2);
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
    co_await sleepFor(5ms);
    order.push_back(10);
    EXPECT_EQ(co_await channel->take(), 1);
    EXPECT_EQ(co_await channel->take(), 2);
  });
  loop.run();
  producer.joinBlocking();
  consumer.joinBlocking();
  EXPECT_EQ(order, (std::vector<int>{1, 10, 2}));
}

TEST(BoundedChannel, BlockedTakeWakesOnCloseAcrossThreads) {
  auto channel = BoundedChannel<int>::make(1);
  std::atomic<bool> ended{false};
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
  auto channel = BoundedChannel<int>::make(3);
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  {
    WorkerPool pool(6);
    std::vector<TaskHandle> producers, consumers;
    for (int p = 0; p < kProducers; ++p) {
      producers.push_back(spawn(pool.executor(), [&, p]() -> Task<void> {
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
    channel->close();
    for (auto& c : consumers) c.joinBlocking();
    blockingConsumer.join();
  }
  const long n = kProducers * kPerProducer;
  EXPECT_EQ(count, n);
  EXPECT_EQ(sum, n * (n - 1) / 2);
}

TEST(TaskHandle, JoinRethrowsWhatEndedTheTask) {
  asio::io_context loop;
  auto failing = spawn(loop.get_executor(), []() -> Task<void> {
    co_await sleepFor(1ms);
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
  EXPECT_TRUE(isFatal(std::make_exception_ptr(std::bad_alloc())));
  EXPECT_THROW(ordinaryMessage(std::make_exception_ptr(FatalError("CUDA_OOM"))), FatalError);
}

}  // namespace
}  // namespace tavro
