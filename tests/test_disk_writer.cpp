// The disk cache: exact copies from out-of-order chunks, written under a
// temporary name and renamed only when whole; incomplete copies discarded with
// older files kept; failures that stay confined to their file; shutdown.
#include "cache/disk_writer.hpp"

#include "runtime/logger.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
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
  // File id carried by every chunk message of this model; it also picks the cache file's name
  // through diskCachePath.
  std::int32_t id;
  std::string header;
  std::vector<std::byte> bytes;

  // Data begins after the 8-byte length prefix and the header text. For example, a 100-byte header
  // puts the first data byte at offset 108.
  std::uint64_t dataStart() const { return 8 + header.size(); }
};

// The header is headerSize spaces wrapped in '{' and '}', so headerSize must be at least 1. The
// data is dataSize bytes from an mt19937 seeded with seed, so the same seed always gives the same
// bytes. The total size is 8 + headerSize + dataSize.
Model makeModel(std::int32_t id, std::size_t headerSize, std::size_t dataSize, unsigned seed) {
  Model model{id, std::string(headerSize, ' '), {}};
  model.header.front() = '{';
  model.header.back() = '}';
  std::uint64_t length = headerSize;
  // The prefix is little-endian: byte i holds bits 8i to 8i+7 of the header length.
  for (int i = 0; i < 8; ++i) model.bytes.push_back(static_cast<std::byte>((length >> (8 * i)) & 0xFF));
  for (char c : model.header) model.bytes.push_back(static_cast<std::byte>(c));
  std::mt19937 random(seed);
  for (std::size_t i = 0; i < dataSize; ++i) model.bytes.push_back(static_cast<std::byte>(random() & 0xFF));
  return model;
}

// Splits the data region into chunks of the given sizes, cycling through them.
std::vector<ChunkCompleteMessage> chunksOf(const Model& model, const std::vector<std::uint64_t>& sizes) {
  std::vector<ChunkCompleteMessage> chunks;
  // Chunks cover only the data region, never the prefix or header.
  std::uint64_t offset = model.dataStart();
  for (std::size_t i = 0; offset < model.bytes.size(); ++i) {
    // The last chunk is cut to what remains. For example, a 1613-byte region split by {512} gives
    // 512, 512, 512 and 77.
    const std::uint64_t length = std::min<std::uint64_t>(sizes[i % sizes.size()], model.bytes.size() - offset);
    // The message points into model.bytes, so the Model must outlive every message made from it.
    chunks.push_back({model.id, model.bytes.data() + offset, offset, length});
    offset += length;
  }
  return chunks;
}

std::vector<std::byte> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses keep this a variable rather than a function declaration. A file that
  // cannot be opened yields an empty vector.
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::byte> bytes(raw.size());
  std::transform(raw.begin(), raw.end(), bytes.begin(), [](char c) { return static_cast<std::byte>(c); });
  return bytes;
}

// The temporary stream is flushed and closed at the end of the statement.
void writeFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The names in a directory, sorted.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  // Only the file names are kept, so results compare directly with expected name lists.
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The temporary name of a copy of model file `id` written by this process.
bool isTemporaryOf(const std::string& name, std::int32_t id) {
  char model[48];
  // %05d pads to five digits, and longer ids print in full, for example model-123456.
  std::snprintf(model, sizeof model, "model-%05d", static_cast<int>(id));
  // The name is a dot, the model name, this process's pid, a number and .tmp, so temporaries from
  // another process never match.
  const std::regex pattern("\\." + std::string(model) + "\\.safetensors\\." + std::to_string(::getpid()) +
                           "\\.[0-9]+\\.tmp");
  return std::regex_match(name, pattern);
}

// Runs the consumer's waitAll as a task of a loop on this thread, the way the
// streaming thread does.
void runWaitAll(IChunkConsumer& consumer) {
  boost::asio::io_context loop;
  // waitAll is spawned as a task on the loop's executor rather than called directly.
  rt::TaskHandle handle = rt::spawn(loop.get_executor(), consumer.waitAll());
  // run drives the task on this thread until the loop has no work left; only then is the handle
  // joined.
  loop.run();
  handle.joinBlocking();
}

// Puts the messages from several plain threads at once, each its own share.
void deliver(IChunkConsumer& consumer, const std::vector<ChunkCompleteMessage>& messages, int threads = 3) {
  std::vector<std::thread> producers;
  for (int t = 0; t < threads; ++t) {
    // t is captured by value because the loop variable changes; everything else by reference,
    // which holds because every thread is joined before return.
    producers.emplace_back([&, t] {
      // Each producer takes its own channel handle from the consumer.
      ChunkChannel::Handle channel = consumer.getChannel();
      // Thread t sends messages t, t+threads, t+2·threads and so on. With threads set to 1, every
      // message goes in its original order.
      for (std::size_t i = t; i < messages.size(); i += threads) channel->putBlocking(messages[i]);
    });
  }
  // All puts have returned once this loop ends.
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
    // gtest's capture redirects both streams until the captured text is fetched. The destructor
    // fetches it even when an ASSERT ends the test early, so the next capture starts clean.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
  }
  ~LogCapture() {
    if (!stopped_) stop();
  }
  Logs stop() {
    // The flag stops the destructor from fetching the captured text a second time.
    stopped_ = true;
    Logs logs;
    logs.info = lines(testing::internal::GetCapturedStdout(), false);
    logs.errors = lines(testing::internal::GetCapturedStderr(), true);
    return logs;
  }

 private:
  static std::vector<std::string> lines(const std::string& text, bool errorPrefix) {
    // Removes terminal colour escape sequences such as ESC[31m.
    static const std::regex colour("\x1b\\[[0-9;]*m");
    std::vector<std::string> out;
    std::istringstream in(std::regex_replace(text, colour, ""));
    for (std::string line; std::getline(in, line);) {
      if (errorPrefix) {
        // Every stderr line must carry the " ERR] " tag. Everything up to and including its six
        // characters is erased, leaving only the message. A line without the tag fails the test
        // but is kept whole.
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
  // The info line the tests expect once for each chunk written.
  return "[DiskCache] File " + std::to_string(m.fileId) + ": Persisted " + std::to_string(m.length) +
         " bytes at offset " + std::to_string(m.offset);
}
std::string headerLine(std::int32_t id) { return "[DiskCache] File " + std::to_string(id) + ": Wrote header to cache file."; }

std::string completeLine(std::int32_t id) {
  // Uses diskCachePath with the same "cache" directory the tests pass to the cache, so the
  // expected path matches.
  return "[DiskCache] File " + std::to_string(id) + ": Complete cache file at " + diskCachePath("cache", id);
}
std::string discardLine(std::int32_t id, std::uint64_t written, std::uint64_t size) {
  return "[DiskCache] File " + std::to_string(id) + ": Incomplete copy discarded (" + std::to_string(written) +
         " of " + std::to_string(size) + " bytes written)";
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  // Lines from several writers arrive in any order, so lists are compared after sorting.
  std::sort(v.begin(), v.end());
  return v;
}

class DiskCache : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tavro-disk-cache-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so pattern then names the created directory.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    home_ = fs::current_path();
    // The tests use relative paths such as "cache", so they run inside the fresh directory.
    // TearDown restores the old directory before removing this one.
    fs::current_path(dir_);
    level_ = rt::log::minLevel();
    // Info level is needed for the Persisted, header and Complete lines to be printed and
    // captured. The old level is restored in TearDown.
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
  // Model 1 is 8 + 100 + 1613 = 1721 bytes, so its 512-byte chunks start at 108, 620, 1132 and
  // 1644. The other two models use sizes down to a single byte.
  std::vector<Model> models{makeModel(1, 100, 3 * 512 + 77, 1), makeModel(2, 37, 5000, 2),
                            makeModel(123456, 10, 700, 3)};
  std::vector<ChunkCompleteMessage> messages = chunksOf(models[0], {512});
  for (const auto* model : {&models[1], &models[2]}) {
    auto more = chunksOf(*model, {1, 97, 13, 64, 5, 33});
    messages.insert(messages.end(), more.begin(), more.end());
  }
  // A fixed seed keeps the shuffled order the same on every run.
  std::shuffle(messages.begin(), messages.end(), std::mt19937(7));

  LogCapture capture;
  AsyncDiskCache cache("cache", 4);
  // Each file is set up with its id, total size, header length and header text before any of its
  // chunks is sent.
  for (const auto& m : models) cache.initializeFile(m.id, m.bytes.size(), m.header.size(), m.header);
  deliver(cache, messages);
  // Until waitAll each copy has only its temporary name.
  const std::vector<std::string> before = entries("cache");
  // Temporary names all start with ".model-", and 00001 < 00002 < 123456 as text, so the sorted
  // entries line up with models.
  ASSERT_EQ(before.size(), models.size());
  for (std::size_t i = 0; i < models.size(); ++i) EXPECT_TRUE(isTemporaryOf(before[i], models[i].id)) << before[i];
  runWaitAll(cache);  // must not return before every queued chunk is written
  const Logs logs = capture.stop();

  for (const auto& m : models) {
    const fs::path path = diskCachePath("cache", m.id);
    // The whole file must equal the model: prefix, header and every data byte.
    EXPECT_TRUE(readFile(path) == m.bytes) << path;
  }
  // After waitAll only the final names remain; no temporary is left behind.
  EXPECT_EQ(entries("cache"), (std::vector<std::string>{"model-00001.safetensors", "model-00002.safetensors",
                                                        "model-123456.safetensors"}));

  std::vector<std::string> expected;
  for (const auto& m : models) expected.push_back(headerLine(m.id));
  for (const auto& m : models) expected.push_back(completeLine(m.id));
  for (const auto& m : messages) expected.push_back(persistedLine(m));
  // Exactly one header line and one Complete line per model, plus one Persisted line per chunk,
  // and nothing else.
  EXPECT_EQ(sorted(logs.info), sorted(expected));
  // The first chunk of model 1 starts at 8 + 100 = 108.
  EXPECT_NE(std::find(logs.info.begin(), logs.info.end(), "[DiskCache] File 1: Persisted 512 bytes at offset 108"),
            logs.info.end());
  // The last chunk starts at 108 + 3 × 512 = 1644 and holds the remaining 77 bytes.
  EXPECT_NE(std::find(logs.info.begin(), logs.info.end(), "[DiskCache] File 1: Persisted 77 bytes at offset 1644"),
            logs.info.end());
  EXPECT_EQ(logs.errors, std::vector<std::string>{});
}

TEST_F(DiskCache, AnOlderLongerFileIsReplacedByAnExactCopy) {
  fs::create_directory("cache");
  // The older file is 4096 bytes, longer than the 308-byte model, so any leftover tail would make
  // the comparison fail.
  writeFile("cache/model-00001.safetensors", std::string(4096, '\xEE'));
  const Model model = makeModel(1, 20, 280, 4);

  AsyncDiskCache cache("cache", 2);
  cache.initializeFile(1, model.bytes.size(), model.header.size(), model.header);
  // A single producer sends the 50-byte chunks in order.
  deliver(cache, chunksOf(model, {50}), 1);
  runWaitAll(cache);

  EXPECT_TRUE(readFile("cache/model-00001.safetensors") == model.bytes);
}

// Two calls in one directory write the same model file at once: the name ends
// up holding one whole copy, the one renamed last.
TEST_F(DiskCache, TwoCachesInOneDirectoryLeaveOneWholeFile) {
  // The two copies differ in header length and total size: 2038 bytes against 1598.
  const Model first = makeModel(1, 30, 2000, 10), second = makeModel(1, 90, 1500, 11);
  AsyncDiskCache one("cache", 2), two("cache", 2);
  one.initializeFile(1, first.bytes.size(), first.header.size(), first.header);
  two.initializeFile(1, second.bytes.size(), second.header.size(), second.header);
  const auto firstChunks = chunksOf(first, {128}), secondChunks = chunksOf(second, {128});
  // The puts alternate, so both caches write the same model file at the same time.
  for (std::size_t i = 0; i < std::max(firstChunks.size(), secondChunks.size()); ++i) {
    if (i < firstChunks.size()) one.getChannel()->putBlocking(firstChunks[i]);
    if (i < secondChunks.size()) two.getChannel()->putBlocking(secondChunks[i]);
  }
  runWaitAll(one);
  // After the first waitAll, the name holds the first copy in full.
  EXPECT_TRUE(readFile("cache/model-00001.safetensors") == first.bytes);
  runWaitAll(two);
  // The second rename replaces the first copy with an exact second copy.
  EXPECT_TRUE(readFile("cache/model-00001.safetensors") == second.bytes);
  // Both temporary copies are gone once both caches have finished.
  EXPECT_EQ(entries("cache"), std::vector<std::string>{"model-00001.safetensors"});
}

// A copy that lacks a byte never takes the model's name: an older file there
// stays as it was, the temporary copy is removed, and the other file is whole.
TEST_F(DiskCache, AnIncompleteCopyIsDiscardedAndTheOlderFileKept) {
  enum class Fault { ChunkMissing, TemporaryRemoved, ChunkOutsideData, HeaderOfOtherSize };
  struct Case {
    const char* name;
    Fault fault;
    std::uint64_t written;  // as the discard line counts them (header included)
    const char* error;      // a substring of the one error line before the discard line; null: none
  };
  // Both models are 8 + 16 + 900 = 924 bytes, with data from different seeds.
  const Model bad = makeModel(1, 16, 900, 5);
  const Model good = makeModel(2, 16, 900, 6);
  // The counts traced: a missing 100-byte chunk leaves 824 written; a vanished temporary keeps
  // only the 24 prefix and header bytes; an extra chunk from 874 to 974 comes after all 924 were
  // written; a header length of 17 against 16 characters writes nothing.
  const Case cases[] = {
      {"a chunk never arrived", Fault::ChunkMissing, bad.bytes.size() - 100, nullptr},
      {"the temporary copy vanished", Fault::TemporaryRemoved, bad.dataStart(),
       "[DiskCache] File write error for file 1: cannot open cache/.model-00001.safetensors."},
      {"a chunk past the end", Fault::ChunkOutsideData, bad.bytes.size(),
       "[DiskCache] File write error for file 1: a chunk of 100 bytes at offset 874 lies outside the data region "
       "of a file of 924 bytes"},
      {"a header of another length", Fault::HeaderOfOtherSize, 0,
       "[DiskCache] Error writing header to cache for file 1: the header text has 16 bytes, its length names 17"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with a fresh directory whose model-00001 holds the older copy.
    fs::remove_all("cache");
    fs::create_directory("cache");
    writeFile("cache/model-00001.safetensors", "older copy");

    LogCapture capture;
    // One writer: the chunks are written in the order they are sent, so the
    // count at the discard is known (with more, a chunk taken before the
    // faulty one may be skipped or written).
    AsyncDiskCache cache("cache", 1);
    // Only the header case declares a header one byte longer than its text.
    const std::uint64_t headerSize = bad.header.size() + (c.fault == Fault::HeaderOfOtherSize ? 1 : 0);
    cache.initializeFile(bad.id, bad.bytes.size(), headerSize, bad.header);
    cache.initializeFile(good.id, good.bytes.size(), good.header.size(), good.header);
    // The temporary is removed right after initializeFile, before any chunk is sent. The first
    // test shows the temporary exists by then.
    if (c.fault == Fault::TemporaryRemoved) {
      for (const auto& name : entries("cache")) {
        if (isTemporaryOf(name, bad.id)) fs::remove("cache/" + name);
      }
    }
    // The good file's chunks go first, so it is finished before the bad file's fault.
    std::vector<ChunkCompleteMessage> messages = chunksOf(good, {100});
    auto badChunks = chunksOf(bad, {100});
    // Index 3 is the chunk at offset 24 + 3 × 100 = 324.
    if (c.fault == Fault::ChunkMissing) badChunks.erase(badChunks.begin() + 3);
    // The offset and length are what matter: 874 + 100 = 974 runs past the 924-byte file. The
    // pointer is just any readable data.
    if (c.fault == Fault::ChunkOutsideData) badChunks.push_back({bad.id, bad.bytes.data(), 874, 100});
    messages.insert(messages.end(), badChunks.begin(), badChunks.end());
    // One producer: the faulty chunk ends the bad file's writes in order.
    deliver(cache, messages, 1);
    runWaitAll(cache);
    const Logs logs = capture.stop();

    EXPECT_EQ(slurp("cache/model-00001.safetensors"), "older copy");
    EXPECT_TRUE(readFile("cache/model-00002.safetensors") == good.bytes);
    EXPECT_EQ(entries("cache"), (std::vector<std::string>{"model-00001.safetensors", "model-00002.safetensors"}));
    // The good file completes exactly once, and the bad file never does.
    EXPECT_EQ(std::count(logs.info.begin(), logs.info.end(), completeLine(2)), 1);
    EXPECT_EQ(std::count(logs.info.begin(), logs.info.end(), completeLine(1)), 0);
    // The failure is reported, then the discard.
    ASSERT_FALSE(logs.errors.empty());
    // The discard line comes last among the errors, with the case's written count and the 924-byte
    // size.
    EXPECT_EQ(logs.errors.back(), discardLine(1, c.written, bad.bytes.size()));
    // An error line appears before the discard exactly when the case names one.
    EXPECT_EQ(logs.errors.size() > 1, c.error != nullptr) << testing::PrintToString(logs.errors);
    // Every line before the discard must contain the case's error text.
    for (std::size_t i = 0; c.error != nullptr && i + 1 < logs.errors.size(); ++i) {
      EXPECT_NE(logs.errors[i].find(c.error), std::string::npos) << logs.errors[i];
    }
  }
}

// Whatever has the model's name is replaced as an entry, never written
// through: a link's target and a FIFO's reader see nothing. A directory
// cannot be replaced; it stays and the copy is removed.
TEST_F(DiskCache, WhatHasTheModelsNameIsReplacedNeverWrittenThrough) {
  enum class Entry { Link, Fifo, Directory };
  const struct {
    const char* name;
    Entry entry;
  } cases[] = {{"a link", Entry::Link}, {"a FIFO", Entry::Fifo}, {"a directory", Entry::Directory}};
  const Model model = makeModel(1, 16, 900, 5);
  const std::string path = "cache/model-00001.safetensors";

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all("cache");
    fs::create_directory("cache");
    writeFile("victim", "keep me");
    // The relative target resolves from the cache directory to the victim file in the test
    // directory.
    if (c.entry == Entry::Link) fs::create_symlink("../victim", path);
    if (c.entry == Entry::Fifo) {
      // A FIFO at the model's name must be replaced as an entry; the test expects it never to be
      // opened.
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    }
    if (c.entry == Entry::Directory) fs::create_directory(path);

    LogCapture capture;
    AsyncDiskCache cache("cache", 3);
    cache.initializeFile(model.id, model.bytes.size(), model.header.size(), model.header);
    deliver(cache, chunksOf(model, {100}));
    runWaitAll(cache);
    const Logs logs = capture.stop();

    // In every case the link's target keeps its contents.
    EXPECT_EQ(slurp("victim"), "keep me");
    // Only the model's name remains; in the directory case the temporary copy was removed.
    EXPECT_EQ(entries("cache"), std::vector<std::string>{"model-00001.safetensors"});
    if (c.entry != Entry::Directory) {
      // Checked first: reading a FIFO would wait for a writer.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)) && readFile(path) == model.bytes);
      EXPECT_EQ(logs.errors, std::vector<std::string>{});
      continue;
    }
    // symlink_status inspects the entry itself, so the directory must still be a directory.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(path)));
    ASSERT_EQ(logs.errors.size(), 1u) << testing::PrintToString(logs.errors);
    // The single error reports the failed rename of the temporary copy.
    EXPECT_NE(logs.errors[0].find("[DiskCache] File write error for file 1: cannot rename cache/.model-00001."),
              std::string::npos)
        << logs.errors[0];
    // The reason text comes from the system error for renaming onto a directory.
    EXPECT_NE(logs.errors[0].find(" to " + path + ": Is a directory"), std::string::npos) << logs.errors[0];
  }
}

TEST_F(DiskCache, APlainFileNamedCacheFailsEveryWriteButNotTheConstruction) {
  // A regular file named "cache" sits where the directory should be.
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

  // The blocking file keeps its contents.
  EXPECT_EQ(slurp("cache"), "not a directory");
  // No header, Persisted or Complete line is printed.
  EXPECT_TRUE(logs.info.empty());
  for (const Model* m : {&one, &two}) {
    const std::string tag = std::to_string(m->id);
    const auto header = logs.errorsContaining("[DiskCache] Error writing header to cache for file " + tag + ": ");
    ASSERT_EQ(header.size(), 1u);
    // The ids are single digits, so "0000" + tag gives five digits. [0-9.]+ covers the pid and
    // number between their dots.
    const std::regex opening("cannot open cache/\\.model-0000" + tag + "\\.safetensors\\.[0-9.]+tmp for writing: "
                             "Not a directory$");
    EXPECT_TRUE(std::regex_search(header[0], opening)) << header[0];
    // The copy is abandoned at once: its chunks add no line of their own.
    EXPECT_EQ(logs.errorsContaining(discardLine(m->id, 0, m->bytes.size())).size(), 1u);
  }
  // Two errors per model: the header failure and the discard, and no others.
  EXPECT_EQ(logs.errors.size(), 4u);
}

TEST_F(DiskCache, ConstructionMakesTheDirectoryOrRaises) {
  // blocker is an empty regular file; dangling is a link to a target that does not exist.
  writeFile("blocker", "");
  fs::create_symlink("nowhere", "dangling");
  struct Case {
    const char* dir;
    std::int32_t workers;
    const char* error;  // null: construction succeeds
  };
  // The cases: nested directories are created; a dangling link is accepted as it is; a path under
  // a regular file fails; zero writers is refused.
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
      // waitAll ends the writers before the cache is destroyed.
      runWaitAll(cache);
      continue;
    }
    try {
      AsyncDiskCache cache(c.dir, c.workers);
      ADD_FAILURE() << "construction succeeded";
    } catch (const Error& e) {
      // Only a substring of the message is checked.
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  // The nested directories were all created.
  EXPECT_TRUE(fs::is_directory("deep/er/cache"));
  EXPECT_TRUE(fs::is_symlink("dangling"));
  // The link stays a link, and its target is never created.
  EXPECT_FALSE(fs::exists(fs::symlink_status("nowhere")));
  // The refused zero-writer case left no directory behind.
  EXPECT_FALSE(fs::exists(fs::symlink_status("fresh")));
}

TEST_F(DiskCache, WaitAllWithoutChunksEndsTheWritersAndClosesTheChannel) {
  AsyncDiskCache cache("cache", 4);
  const ChunkChannel::Handle channel = cache.getChannel();
  // Every call returns the same channel handle.
  EXPECT_EQ(channel, cache.getChannel());
  runWaitAll(cache);
  runWaitAll(cache);  // a second call does nothing
  EXPECT_TRUE(channel->closed());
  // Once waitAll has closed the channel, even a default message put on it throws Error.
  EXPECT_THROW(channel->putBlocking({}), Error);
}

TEST_F(DiskCache, ACacheDroppedWithoutWaitAllLetsThePoolShutDownAndLeavesNoCopy) {
  const Model model = makeModel(1, 16, 900, 5);
  fs::create_directory("cache");
  writeFile("cache/model-00001.safetensors", "older copy");
  {
    AsyncDiskCache cache("cache", 4);
    cache.initializeFile(model.id, model.bytes.size(), model.header.size(), model.header);
    // Every chunk is sent, but waitAll is never called before the cache is destroyed.
    deliver(cache, chunksOf(model, {100}), 1);
  }
  pool_.shutdown();  // would hang while a writer still waited on the channel
  // The temporary copy is removed, and the older file keeps both its name and its contents.
  EXPECT_EQ(entries("cache"), std::vector<std::string>{"model-00001.safetensors"});
  EXPECT_EQ(slurp("cache/model-00001.safetensors"), "older copy");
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
  // A trailing slash on the directory is not doubled, and ids longer than five digits are printed
  // in full.
  for (const auto& c : cases) EXPECT_EQ(diskCachePath(c.dir, c.id), c.path);
}

}  // namespace
}  // namespace tavro
