// The chunk event bus: fan-out to the registered consumers, the first-chunk
// signal raised exactly once, closed and full consumer channels.
#include "core/consumer.hpp"
#include "runtime/event_loop.hpp"
#include "support/test_helpers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

namespace tavro {
namespace {

using namespace std::chrono_literals;
using test::RecordingConsumer;

// Builds the message for chunk `index`: the tests read its third field back as `offset` and its
// fourth as `length`, so the offset is 108 + index * 100 and the length is 100 (index 2 gives
// 308).
ChunkCompleteMessage chunkMessage(std::uint64_t index) {
  return {1, nullptr, 108 + index * 100, 100};
}

// Everything the signal holds once no more is put into it.
std::vector<bool> drainSignal(SignalChannel& signal) {
  // Closing first makes the blocking take return false once the channel is empty, so the loop ends
  // instead of waiting for a put that never comes.
  signal.close();
  std::vector<bool> values;
  bool value = false;
  while (signal.tryTakeBlocking(value)) values.push_back(value);
  return values;
}

// Waits (up to a generous limit) until `done` holds.
template <class P>
bool eventually(P done) {
  // Polls every millisecond and gives up after ten seconds with false, so a stuck condition fails
  // the test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// With nothing registered, the first broadcast still puts one `true` into the signal, and the
// second puts nothing.
TEST(EventBus, WithoutConsumersABroadcastOnlyRaisesTheSignalAndOnlyOnce) {
  auto signal = SignalChannel::make(1);
  ChunkEventBus bus(signal);
  bus.initializeFile(1, 358, 100, "{}");
  test::runTask([&]() -> rt::Task<void> {
    const ChunkCompleteMessage first = chunkMessage(0);
    co_await bus.broadcast(first);
    EXPECT_EQ(signal->size(), 1u);
    bool value = false;
    // Taking the value empties the one-place signal, so a second raise would neither block nor go
    // unseen: the drain at the end would find it.
    EXPECT_TRUE(co_await signal->tryTake(value));
    EXPECT_TRUE(value);
    const ChunkCompleteMessage second = chunkMessage(1);
    co_await bus.broadcast(second);
    co_await bus.waitAll();
  });
  EXPECT_TRUE(drainSignal(*signal).empty());
}

// Null registrations are skipped, and the same consumer registered twice receives each file and
// message twice.
TEST(EventBus, NullIsIgnoredAndAConsumerRegisteredTwiceIsServedTwice) {
  auto signal = SignalChannel::make(1);
  ChunkEventBus bus(signal);
  auto twice = std::make_shared<RecordingConsumer>();
  auto once = std::make_shared<RecordingConsumer>();
  bus.registerConsumer(nullptr);
  bus.registerConsumer(twice);
  bus.registerConsumer(nullptr);
  bus.registerConsumer(twice);
  bus.registerConsumer(once);

  // The arguments come back unchanged as fileId, fileSize, headerSize and headerJson in the checks
  // below.
  bus.initializeFile(7, 358, 100, R"({"t":1})");
  test::runTask([&]() -> rt::Task<void> {
    const ChunkCompleteMessage message = chunkMessage(2);
    co_await bus.broadcast(message);
    co_await bus.waitAll();
  });

  const auto twiceFiles = twice->files();
  const auto onceFiles = once->files();
  ASSERT_EQ(twiceFiles.size(), 2u);
  ASSERT_EQ(onceFiles.size(), 1u);
  EXPECT_EQ(onceFiles[0].fileId, 7);
  EXPECT_EQ(onceFiles[0].fileSize, 358u);
  EXPECT_EQ(onceFiles[0].headerSize, 100u);
  EXPECT_EQ(onceFiles[0].headerJson, R"({"t":1})");
  // The second notification of `twice` comes before the only one of `once`, so file notifications
  // follow registration order, duplicates included.
  EXPECT_LT(twiceFiles[1].tick, onceFiles[0].tick) << "registration order";

  ASSERT_EQ(twice->received().size(), 2u);
  ASSERT_EQ(once->received().size(), 1u);
  for (const auto& received : twice->received()) {
    // Both deliveries carry chunkMessage(2): offset 108 + 2 * 100 = 308.
    EXPECT_EQ(received.message.offset, 308u);
    EXPECT_EQ(received.message.length, 100u);
  }
  // Drained twice, in registration order.
  const auto twiceTicks = twice->waitAllTicks();
  ASSERT_EQ(twiceTicks.size(), 2u);
  ASSERT_EQ(once->waitAllTicks().size(), 1u);
  EXPECT_LT(twiceTicks[1], once->waitAllTicks()[0]);
  // One broadcast with consumers raises the signal exactly once.
  EXPECT_EQ(drainSignal(*signal), std::vector<bool>{true});
}

TEST(EventBus, AConsumerWhoseChannelIsClosedMissesMessagesAndTheOthersDoNot) {
  // Also with only closed channels, the signal is still raised.
  for (const bool withOpenConsumer : {true, false}) {
    SCOPED_TRACE(withOpenConsumer ? "closed then open" : "closed only");
    auto signal = SignalChannel::make(4);  // room to see a second raise instead of waiting on it
    ChunkEventBus bus(signal);
    auto closed = std::make_shared<RecordingConsumer>();
    auto open = std::make_shared<RecordingConsumer>();
    // The channel is closed before registration, so every broadcast meets it closed and must
    // neither block nor fail on it.
    closed->channel().close();
    bus.registerConsumer(closed);
    if (withOpenConsumer) bus.registerConsumer(open);
    test::runTask([&]() -> rt::Task<void> {
      for (std::uint64_t i = 0; i < 3; ++i) {
        const ChunkCompleteMessage message = chunkMessage(i);
        co_await bus.broadcast(message);
      }
      co_await bus.waitAll();
    });
    EXPECT_TRUE(closed->received().empty());
    if (withOpenConsumer) {
      const auto received = open->received();
      ASSERT_EQ(received.size(), 3u);
      // The open consumer gets every message in broadcast order: offsets 108, 208, 308.
      for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(received[i].message.offset, 108 + i * 100);
    }
    // Three broadcasts still leave a single `true`, with or without an open consumer, even though
    // the four places would hold more.
    EXPECT_EQ(drainSignal(*signal), std::vector<bool>{true});
  }
}

TEST(EventBus, SixteenBroadcastsAtOnceRaiseTheSignalExactlyOnce) {
  constexpr int kBroadcasts = 16;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto signal = SignalChannel::make(1);
    ChunkEventBus bus(signal);
    auto consumer = std::make_shared<RecordingConsumer>();
    bus.registerConsumer(consumer);
    // Each broadcast on its own thread and loop, released together.
    std::latch start(kBroadcasts);
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kBroadcasts; ++i) {
      threads.emplace_back([&, i] {
        const ChunkCompleteMessage message = chunkMessage(static_cast<std::uint64_t>(i));
        // No thread starts its broadcast until all 16 have built their messages, which bunches the
        // broadcasts together.
        start.arrive_and_wait();
        test::runTask([&]() -> rt::Task<void> { co_await bus.broadcast(message); });
        ++finished;
      });
    }
    // A second put into the one-place signal would wait for ever.
    const bool allReturned = eventually([&] { return finished == kBroadcasts; });
    const std::vector<bool> values = drainSignal(*signal);  // also frees a stuck broadcast
    // Joining only after the drain matters: a broadcast stuck on the full signal returns only once
    // the drain has closed it.
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(allReturned) << "a broadcast waited on the signal";
    ASSERT_EQ(values, std::vector<bool>{true});
    // Every broadcast's message reached the single consumer, whichever one raised the signal.
    EXPECT_EQ(consumer->channel().size(), static_cast<std::size_t>(kBroadcasts));
  }
}

TEST(EventBus, ABroadcastWaitsOnAFullChannelAndRaisesTheSignalOnlyAfterwards) {
  auto signal = SignalChannel::make(1);
  ChunkEventBus bus(signal);
  // A channel with room for one message, which the put below fills before any broadcast starts.
  auto full = std::make_shared<RecordingConsumer>(RecordingConsumer::Mode::Queue, 1);
  auto later = std::make_shared<RecordingConsumer>();
  bus.registerConsumer(full);
  bus.registerConsumer(later);
  test::runTask([&]() -> rt::Task<void> {
    const ChunkCompleteMessage queued = chunkMessage(0);
    // This fills `full`, so the broadcast below has to wait on its first consumer.
    co_await full->channel().put(queued);
  });

  // Two workers run the broadcaster off the test thread, so the test can watch it stuck and then
  // free it.
  rt::WorkerPool pool(2);
  std::atomic<bool> returned{false};
  const rt::TaskHandle broadcaster = rt::spawn(pool.executor(), [&]() -> rt::Task<void> {
    const ChunkCompleteMessage message = chunkMessage(1);
    co_await bus.broadcast(message);
    returned = true;
  });
  // Gives the broadcaster time to reach the full channel; the checks below show it stopped there
  // and touched nothing after it.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned);
  EXPECT_EQ(later->channel().size(), 0u) << "a later consumer got the message before the full one";
  EXPECT_EQ(signal->size(), 0u) << "signal raised before the message was queued everywhere";

  ChunkCompleteMessage taken;
  // Taking the queued chunk 0 (offset 108) frees the place the blocked broadcast is waiting for.
  ASSERT_TRUE(full->channel().tryTakeBlocking(taken));
  EXPECT_EQ(taken.offset, 108u);
  broadcaster.joinBlocking();
  EXPECT_TRUE(returned);
  // `full` now holds only chunk 1, the message that had been waiting.
  EXPECT_EQ(full->channel().size(), 1u);
  EXPECT_EQ(later->channel().size(), 1u);
  EXPECT_EQ(drainSignal(*signal), std::vector<bool>{true});
}

}  // namespace
}  // namespace tavro
