#pragma once
// Helpers for tests of the chunk path: running a task to its end, shared
// HTTP settings, and a chunk consumer that records what the bus hands it.
#include "core/consumer.hpp"
#include "runtime/event_loop.hpp"
#include "runtime/http_client.hpp"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tavro::test {

// Runs the task that `body()` returns on a fresh loop until nothing is left
// to wait for, then rethrows what ended it.
template <class F>
void runTask(F body) {
  boost::asio::io_context loop;
  rt::TaskHandle handle = rt::spawn(loop.get_executor(), std::move(body));
  loop.run();
  handle.joinBlocking();
}

// Default HTTP settings; loading the trust store is slow, so tests share one.
inline std::shared_ptr<const rt::HttpSettings> sharedHttpSettings() {
  static const auto settings = rt::HttpSettings::create();
  return settings;
}

// Orders events across consumers.
inline std::atomic<int> g_eventTick{0};

class RecordingConsumer final : public IChunkConsumer {
 public:
  // Queue: messages stay in the channel until waitAll takes them.
  // Drain: a plain thread takes them as they arrive, as real consumers do.
  enum class Mode { Queue, Drain };

  struct InitializedFile {
    std::int32_t fileId = 0;
    std::uint64_t fileSize = 0;
    std::uint64_t headerSize = 0;
    std::string headerJson;
    std::size_t messagesBefore = 0;  // messages received or queued when it was called
    int tick = 0;
  };
  struct Received {
    ChunkCompleteMessage message;
    std::string bytes;  // the chunk's bytes when taken; empty for a null data pointer
  };

  explicit RecordingConsumer(Mode mode = Mode::Queue, std::size_t capacity = kChannelCapacity)
      : channel_(ChunkChannel::make(capacity)) {
    if (mode == Mode::Drain) {
      drainer_ = std::thread([this] {
        ChunkCompleteMessage message;
        while (channel_->tryTakeBlocking(message)) record(message);
      });
    }
  }
  ~RecordingConsumer() override {
    channel_->close();
    if (drainer_.joinable()) drainer_.join();
  }

  ChunkChannel::Handle getChannel() override { return channel_; }

  void initializeFile(std::int32_t fileId, std::uint64_t fileSize, std::uint64_t headerSize,
                      const std::string& headerJson) override {
    std::lock_guard lock(mutex_);
    files_.push_back({fileId, fileSize, headerSize, headerJson, received_.size() + channel_->size(), ++g_eventTick});
  }

  rt::Task<void> waitAll() override {
    {
      std::lock_guard lock(mutex_);
      waitAllTicks_.push_back(++g_eventTick);
    }
    channel_->close();
    if (drainer_.joinable()) {
      drainer_.join();
      co_return;
    }
    ChunkCompleteMessage message;
    while (co_await channel_->tryTake(message)) record(message);
  }

  ChunkChannel& channel() { return *channel_; }
  std::vector<Received> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::vector<InitializedFile> files() const {
    std::lock_guard lock(mutex_);
    return files_;
  }
  std::vector<int> waitAllTicks() const {
    std::lock_guard lock(mutex_);
    return waitAllTicks_;
  }

 private:
  void record(const ChunkCompleteMessage& message) {
    Received entry{message, {}};
    if (message.data != nullptr) entry.bytes.assign(reinterpret_cast<const char*>(message.data), message.length);
    std::lock_guard lock(mutex_);
    received_.push_back(std::move(entry));
  }

  ChunkChannel::Handle channel_;
  mutable std::mutex mutex_;
  std::vector<Received> received_;
  std::vector<InitializedFile> files_;
  std::vector<int> waitAllTicks_;
  std::thread drainer_;
};

// A safetensors length prefix: the value as 8 little-endian bytes.
inline std::string le64(std::uint64_t value) {
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

}  // namespace tavro::test
