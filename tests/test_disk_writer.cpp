// The disk cache: exact copies from out-of-order chunks, truncation of older
// files, failures that stay confined to their file or chunk, and shutdown.
#include "cache/disk_writer.hpp"

#include "runtime/logger.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tavro {
namespace {

namespace fs = std::filesystem;

// A model file as the server holds it: length prefix, header, data region.
struct Model {
  std::int32_t id;
  std::string header;
  std::vector<std::byte> bytes;

  std::uint64_t dataStart() const { return 8 + header.size(); }
};

Model makeModel(std::int32_t id, std::size_t headerSize, std::size_t dataSize, unsigned seed) {
  Model model{id, std::string(headerSize, ' '), {}};
  model.header.front() = '{';
  model.header.back() = '}';
  std::uint64_t length = headerSize;
  for (int i = 0; i < 8; ++i) model.bytes.push_back(static_cast<std::byte>((length >> (8 * i)) & 0xFF));
  for (char c : model.header) model.bytes.push_back(static_cast<std::byte>(c));
  std::mt19937 random(seed);
  for (std::size_t i = 0; i < dataSize; ++i) model.bytes.push_back(static_cast<std::byte>(random() & 0xFF));
  return model;
}

// Splits the data region into chunks of the given sizes, cycling through them.
std::vector<ChunkCompleteMessage> chunksOf(const Model& model, const std::vector<std::uint64_t>& sizes) {
  std::vector<ChunkCompleteMessage> chunks;
  std::uint64_t offset = model.dataStart();
  for (std::size_t i = 0; offset < model.bytes.size(); ++i) {
    const std::uint64_t length = std::min<std::uint64_t>(sizes[i % sizes.size()], model.bytes.size() - offset);
    chunks.push_back({model.id, model.bytes.data() + offset, offset, length});
    offset += length;
  }
  return chunks;
}

std::vector<std::byte> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::byte> bytes(raw.size());
  std::transform(raw.begin(), raw.end(), bytes.begin(), [](char c) { return static_cast<std::byte>(c); });
  return bytes;
}

void writeFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs the consumer's waitAll as a task of a loop on this thread, the way the
// streaming thread does.
void runWaitAll(IChunkConsumer& consumer) {
  boost::asio::io_context loop;
  rt::TaskHandle handle = rt::spawn(loop.get_executor(), consumer.waitAll());
  loop.run();
  handle.joinBlocking();
}

// Puts the messages from several plain threads at once, each its own share.
void deliver(IChunkConsumer& consumer, const std::vector<ChunkCompleteMessage>& messages, int threads = 3) {
  std::vector<std::thread> producers;
  for (int t = 0; t < threads; ++t) {
    producers.emplace_back([&, t] {
      ChunkChannel::Handle channel = consumer.getChannel();
      for (std::size_t i = t; i < messages.size(); i += threads) channel->putBlocking(messages[i]);
    });
  }
  for (auto& p : producers) p.join();
}

// Captured log output as messages: colour codes and error prefixes removed.
struct Logs {
  std::vector<std::string> info;
  std::vector<std::string> errors;

  std::vector<std::string> errorsContaining(const std::string& text) const {
    std::vector<std::string> found;
    for (const auto& e : errors) {
      if (e.find(text) != std::string::npos) found.push_back(e);
    }
    return found;
  }
};

class LogCapture {
 public:
  LogCapture() {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
  }
  ~LogCapture() {
    if (!stopped_) stop();
  }
  Logs stop() {
    stopped_ = true;
    Logs logs;
    logs.info = lines(testing::internal::GetCapturedStdout(), false);
    logs.errors = lines(testing::internal::GetCapturedStderr(), true);
    return logs;
  }

 private:
  static std::vector<std::string> lines(const std::string& text, bool errorPrefix) {
    static const std::regex colour("\x1b\\[[0-9;]*m");
    std::vector<std::string> out;
    std::istringstream in(std::regex_replace(text, colour, ""));
    for (std::string line; std::getline(in, line);) {
      if (errorPrefix) {
        const auto tag = line.find(" ERR] ");
        EXPECT_NE(tag, std::string::npos) << line;
        if (tag != std::string::npos) line.erase(0, tag + 6);
      }
      out.push_back(line);
    }
    return out;
  }
  bool stopped_ = false;
};

std::string persistedLine(const ChunkCompleteMessage& m) {
  return "[DiskCache] File " + std::to_string(m.fileId) + ": Persisted " + std::to_string(m.length) +
         " bytes at offset " + std::to_string(m.offset);
}
std::string headerLine(std::int32_t id) { return "[DiskCache] File " + std::to_string(id) + ": Wrote header to cache file."; }

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class DiskCache : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tavro-disk-cache-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    home_ = fs::current_path();
    fs::current_path(dir_);
    level_ = rt::log::minLevel();
    rt::log::setMinLevel(static_cast<int>(rt::log::Level::Info));
  }
  void TearDown() override {
    pool_.shutdown();
    rt::log::setMinLevel(level_);
    fs::current_path(home_);
    fs::remove_all(dir_);
  }

  rt::WorkerPool pool_{4};
  fs::path dir_, home_;
  int level_ = 0;
};

TEST_F(DiskCache, CopiesEveryFileByteForByteFromShuffledChunks) {
  std::vector<Model> models{makeModel(1, 100, 3 * 512 + 77, 1), makeModel(2, 37, 5000, 2),
                            makeModel(123456, 10, 700, 3)};
  std::vector<ChunkCompleteMessage> messages = chunksOf(models[0], {512});
  for (const auto* model : {&models[1], &models[2]}) {
    auto more = chunksOf(*model, {1, 97, 13, 64, 5, 33});
    messages.insert(messages.end(), more.begin(), more.end());
  }
  std::shuffle(messages.begin(), messages.end(), std::mt19937(7));

  LogCapture capture;
  AsyncDiskCache cache("cache", 4);
  for (const auto& m : models) cache.initializeFile(m.id, m.bytes.size(), m.header.size(), m.header);
  deliver(cache, messages);
  runWaitAll(cache);  // must not return before every queued chunk is written
  const Logs logs = capture.stop();

  EXPECT_TRUE(fs::is_directory("cache"));
  for (const auto& m : models) {
    const fs::path path = diskCachePath("cache", m.id);
    EXPECT_TRUE(readFile(path) == m.bytes) << path;
  }
  EXPECT_TRUE(fs::exists("cache/model-00001.safetensors"));
  EXPECT_TRUE(fs::exists("cache/model-123456.safetensors"));

  std::vector<std::string> expected;
  for (const auto& m : models) expected.push_back(headerLine(m.id));
  for (const auto& m : messages) expected.push_back(persistedLine(m));
  EXPECT_EQ(sorted(logs.info), sorted(expected));
  EXPECT_NE(std::find(logs.info.begin(), logs.info.end(), "[DiskCache] File 1: Persisted 512 bytes at offset 108"),
            logs.info.end());
  EXPECT_NE(std::find(logs.info.begin(), logs.info.end(), "[DiskCache] File 1: Persisted 77 bytes at offset 1644"),
            logs.info.end());
  EXPECT_EQ(logs.errors, std::vector<std::string>{});
}

TEST_F(DiskCache, AnOlderLongerFileIsReplacedByAnExactCopy) {
  fs::create_directory("cache");
  writeFile("cache/model-00001.safetensors", std::string(4096, '\xEE'));
  const Model model = makeModel(1, 20, 280, 4);

  AsyncDiskCache cache("cache", 2);
  cache.initializeFile(1, model.bytes.size(), model.header.size(), model.header);
  deliver(cache, chunksOf(model, {50}), 1);
  runWaitAll(cache);

  EXPECT_TRUE(readFile("cache/model-00001.safetensors") == model.bytes);
}

// One file's cache file is spoiled; the other file's copy must still be exact
// and the spoiled file's every chunk must be reported, with path and reason.
TEST_F(DiskCache, AFailingFileHarmsNothingElse) {
  enum class Spoil { LinkAtPath, RemovedAfterHeader, DirectoryAtPath };
  struct Case {
    const char* name;
    Spoil spoil;
    bool headerFails;
    const char* reason;
  };
  const Case cases[] = {
      {"a link at the path is not followed", Spoil::LinkAtPath, true, "Too many levels of symbolic links"},
      {"a removed file is not recreated", Spoil::RemovedAfterHeader, false, "No such file or directory"},
      {"a directory at the path", Spoil::DirectoryAtPath, true, "Is a directory"},
  };
  const Model bad = makeModel(1, 16, 900, 5);
  const Model good = makeModel(2, 16, 900, 6);
  const std::string badPath = "cache/model-00001.safetensors";

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("cache");
    fs::remove_all("victim");
    fs::create_directory("cache");
    writeFile("victim", "keep me");
    if (c.spoil == Spoil::LinkAtPath) fs::create_symlink("../victim", badPath);
    if (c.spoil == Spoil::DirectoryAtPath) fs::create_directory(badPath);

    LogCapture capture;
    AsyncDiskCache cache("cache", 3);
    cache.initializeFile(bad.id, bad.bytes.size(), bad.header.size(), bad.header);
    cache.initializeFile(good.id, good.bytes.size(), good.header.size(), good.header);
    if (c.spoil == Spoil::RemovedAfterHeader) fs::remove(badPath);

    const auto badChunks = chunksOf(bad, {100});
    const auto goodChunks = chunksOf(good, {100});
    std::vector<ChunkCompleteMessage> messages;
    for (std::size_t i = 0; i < goodChunks.size(); ++i) {
      messages.push_back(goodChunks[i]);
      messages.push_back(badChunks[i]);
    }
    deliver(cache, messages);
    runWaitAll(cache);
    const Logs logs = capture.stop();

    EXPECT_TRUE(readFile("cache/model-00002.safetensors") == good.bytes);
    EXPECT_EQ(slurp("victim"), "keep me");
    if (c.spoil == Spoil::RemovedAfterHeader) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(badPath)));
    }

    const auto headerErrors = logs.errorsContaining("[DiskCache] Error writing header to cache for file 1: ");
    ASSERT_EQ(headerErrors.size(), c.headerFails ? 1u : 0u);
    if (c.headerFails) {
      EXPECT_NE(headerErrors[0].find(badPath), std::string::npos) << headerErrors[0];
      EXPECT_NE(headerErrors[0].find(c.reason), std::string::npos) << headerErrors[0];
    }
    const auto chunkErrors = logs.errorsContaining("[DiskCache] File write error for file 1: ");
    EXPECT_EQ(chunkErrors.size(), badChunks.size());
    for (const auto& line : chunkErrors) {
      EXPECT_NE(line.find(badPath), std::string::npos) << line;
      EXPECT_NE(line.find(c.reason), std::string::npos) << line;
    }
    EXPECT_EQ(logs.errors.size(), headerErrors.size() + chunkErrors.size());
    for (const auto& line : logs.info) EXPECT_EQ(line.find("File 1: Persisted"), std::string::npos) << line;
  }
}

TEST_F(DiskCache, APlainFileNamedCacheFailsEveryWriteButNotTheConstruction) {
  writeFile("cache", "not a directory");
  const Model one = makeModel(1, 16, 250, 8), two = makeModel(2, 16, 250, 9);
  std::vector<ChunkCompleteMessage> messages = chunksOf(one, {100});
  const auto more = chunksOf(two, {100});
  messages.insert(messages.end(), more.begin(), more.end());

  LogCapture capture;
  {
    AsyncDiskCache cache("cache", 4);
    for (const Model* m : {&one, &two}) cache.initializeFile(m->id, m->bytes.size(), m->header.size(), m->header);
    deliver(cache, messages);
    runWaitAll(cache);
  }
  const Logs logs = capture.stop();

  EXPECT_EQ(slurp("cache"), "not a directory");
  EXPECT_TRUE(logs.info.empty());
  for (int id : {1, 2}) {
    const std::string path = diskCachePath("cache", id);
    const std::string tag = std::to_string(id);
    const auto header = logs.errorsContaining("[DiskCache] Error writing header to cache for file " + tag + ": ");
    ASSERT_EQ(header.size(), 1u);
    EXPECT_NE(header[0].find(path + " for writing: Not a directory"), std::string::npos) << header[0];
    const auto chunks = logs.errorsContaining("[DiskCache] File write error for file " + tag + ": ");
    EXPECT_EQ(chunks.size(), 3u);
  }
  EXPECT_EQ(logs.errors.size(), 2u + messages.size());
}

TEST_F(DiskCache, ConstructionMakesTheDirectoryOrRaises) {
  writeFile("blocker", "");
  fs::create_symlink("nowhere", "dangling");
  struct Case {
    const char* dir;
    std::int32_t workers;
    const char* error;  // null: construction succeeds
  };
  const Case cases[] = {
      {"deep/er/cache", 1, nullptr},
      {"dangling", 2, nullptr},  // any entry counts as existing
      {"blocker/cache", 4, "cannot create directory blocker/cache: Not a directory"},
      {"fresh", 0, "at least one writer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    if (c.error == nullptr) {
      AsyncDiskCache cache(c.dir, c.workers);
      runWaitAll(cache);
      continue;
    }
    try {
      AsyncDiskCache cache(c.dir, c.workers);
      ADD_FAILURE() << "construction succeeded";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  EXPECT_TRUE(fs::is_directory("deep/er/cache"));
  EXPECT_TRUE(fs::is_symlink("dangling"));
  EXPECT_FALSE(fs::exists(fs::symlink_status("nowhere")));
  EXPECT_FALSE(fs::exists(fs::symlink_status("fresh")));
}

TEST_F(DiskCache, WaitAllWithoutChunksEndsTheWritersAndClosesTheChannel) {
  AsyncDiskCache cache("cache", 4);
  const ChunkChannel::Handle channel = cache.getChannel();
  EXPECT_EQ(channel, cache.getChannel());
  runWaitAll(cache);
  runWaitAll(cache);  // a second call does nothing
  EXPECT_TRUE(channel->closed());
  EXPECT_THROW(channel->putBlocking({}), Error);
}

TEST_F(DiskCache, ACacheDroppedWithoutWaitAllLetsThePoolShutDown) {
  { AsyncDiskCache cache("cache", 4); }
  pool_.shutdown();  // would hang while a writer still waited on the channel
  SUCCEED();
}

TEST(DiskCachePath, NamesTheFileByItsZeroPaddedId) {
  const struct {
    const char* dir;
    std::int32_t id;
    const char* path;
  } cases[] = {
      {"cache", 1, "cache/model-00001.safetensors"},
      {"cache/", 42, "cache/model-00042.safetensors"},
      {"/abs/dir", 99999, "/abs/dir/model-99999.safetensors"},
      {"c", 1234567, "c/model-1234567.safetensors"},
  };
  for (const auto& c : cases) EXPECT_EQ(diskCachePath(c.dir, c.id), c.path);
}

}  // namespace
}  // namespace tavro
