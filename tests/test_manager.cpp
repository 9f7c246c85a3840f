// DownloadManager::call with a recording consumer against the loopback test
// server: every file's chunks, the benchmark summary and its counts, the
// transfer-time report, and calls whose files fail.
#include "core/manager.hpp"
#include "gpu/loader.hpp"
#include "support/output_capture.hpp"
#include "support/range_server.hpp"
#include "support/scoped_env.hpp"
#include "support/test_helpers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace tavro {
namespace {

using test::le64;
using test::OutputCapture;
using test::RangeServer;
using test::RecordingConsumer;
using Fault = RangeServer::Fault;

// Forty-eight '=' characters. The benchmark summary and the transfer-time report frame their lines
// with this rule, so indexOf(info, kRule) finds the summary's top rule.
const std::string kRule(48, '=');


// One U8 tensor covers the data region, as the header check requires.
std::string modelFile(std::uint64_t headerSize, std::uint64_t dataSize, unsigned seed) {
  // The file is le64(headerSize), then the JSON header padded with spaces to exactly headerSize
  // bytes, then dataSize data bytes. A dataSize of 0 gives the header "{}" with no tensor.
  const std::string n = std::to_string(dataSize);
  std::string header = dataSize == 0 ? "{}" : R"({"d":{"dtype":"U8","shape":[)" + n + R"(],"data_offsets":[0,)" + n + "]}}";
  // Without this check, resize would silently cut a long header. For n = "1" the JSON is exactly
  // 53 characters, which is the tightest size the tests use. For n = "1000" it is 60, which fits
  // in 64.
  EXPECT_LE(header.size(), headerSize) << "a header too small for its tensor";
  header.resize(headerSize, ' ');
  std::string data(dataSize, '\0');
  // The byte at i is (i * 29 + seed * 101) % 251, so files with different seeds differ. For
  // example, seed 1 gives 101 at i = 0.
  for (std::size_t i = 0; i < dataSize; ++i) data[i] = static_cast<char>((i * 29 + seed * 101) % 251);
  return le64(headerSize) + header + data;
}

// Returns lines.size() when the line is absent, or when `from` is past the end (it is clamped).
// Tests rely on that: a missing line then fails EXPECT_LT or the size assertion in
// expectBenchmark.
std::size_t indexOf(const std::vector<std::string>& lines, const std::string& line, std::size_t from = 0) {
  const auto it = std::find(lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end(), line);
  return static_cast<std::size_t>(it - lines.begin());
}

// Everything one call() left behind, gathered after its loop, pool and manager are done.
// waitAllCalls counts the consumer's waitAll ticks.
struct CallRun {
  std::vector<std::string> info;
  std::vector<std::string> errors;
  bool returned = false;
  bool loopStopped = false;
  bool modelComplete = false;
  std::uint64_t bytes = 0;
  std::vector<RecordingConsumer::Received> received;
  std::size_t waitAllCalls = 0;
};

class Manager : public testing::Test {
 protected:
  // The transfer-time report reads the process-wide device states; each test
  // starts from an empty map and gives back what was there.
  void SetUp() override {
    std::lock_guard lock(g_deviceStates.mutex);
    // Swapping under the map's own mutex leaves the global map empty for the test. TearDown swaps
    // back, which restores the saved states and keeps whatever the test added in savedStates_,
    // where it is dropped.
    savedStates_.swap(g_deviceStates.states);
  }
  void TearDown() override {
    std::lock_guard lock(g_deviceStates.mutex);
    g_deviceStates.states.swap(savedStates_);
  }

  // One whole call on a fresh loop, with a worker pool alive as in a real call.
  CallRun call(const std::vector<std::string>& urls, std::uint32_t workers, std::uint64_t chunkSize,
               const std::string& token = "") {
    CallRun run;
    auto consumer = std::make_shared<RecordingConsumer>(RecordingConsumer::Mode::Drain);
    {
      OutputCapture output;
      // Sized with two threads beyond the worker count. The bad_alloc test below builds the same
      // pool for 2 workers.
      rt::WorkerPool pool(workers + 2);
      DownloadManager manager(urls, test::sharedHttpSettings(), token, chunkSize, workers, {{"recorder", consumer}});
      boost::asio::io_context loop;
      const rt::TaskHandle task = rt::spawn(loop.get_executor(), [&]() -> rt::Task<void> {
        co_await manager.call();
        run.returned = true;
      });
      // This first run ends when call() stops the loop, which is checked as loopStopped.
      loop.run();
      run.loopStopped = loop.stopped();
      loop.restart();  // lets whatever the stop cut off finish
      loop.run();
      // joinBlocking passes on the task's exception, which is how the fatal-error test sees
      // FatalError leave call().
      task.joinBlocking();
      pool.shutdown();
      run.modelComplete = manager.modelComplete();
      run.bytes = manager.bytesDownloaded();
      run.info = output.infoLines();
      run.errors = output.errorMessages();
    }
    // Read only after the capture, pool and manager have gone out of scope, so nothing can still
    // be delivering chunks.
    run.received = consumer->received();
    run.waitAllCalls = consumer->waitAllTicks().size();
    return run;
  }

  RangeServer server;
  // Declared after server, so server is built first and its base URL exists. The variable points
  // to server.base() + "/hub" for the whole test.
  test::ScopedEnv endpoint{"HF_ENDPOINT", server.base() + "/hub"};

 private:
  std::unordered_map<std::int32_t, DeviceState> savedStates_;
};

// `line` is `before`, a number with two decimals (or one of `others`), then `after`.
bool showsNumber(const std::string& line, const std::string& before, const std::string& after,
                 const std::vector<std::string>& others = {}) {
  // The size check keeps substr from underflowing when `before` and `after` overlap. For example,
  // the line "ab" with before "ab" and after "b" passes both affix tests but has size 2 < 3.
  if (!line.starts_with(before) || !line.ends_with(after) || line.size() < before.size() + after.size()) return false;
  const std::string number = line.substr(before.size(), line.size() - before.size() - after.size());
  if (std::find(others.begin(), others.end(), number) != others.end()) return true;
  const std::size_t dot = number.find('.');
  const auto digits = [](std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // The number must be digits, a dot, then exactly two digits. "1.50" passes; "1.5", ".50" and
  // "12" fail.
  return dot != std::string::npos && digits(std::string_view(number).substr(0, dot)) &&
         number.size() == dot + 3 && digits(std::string_view(number).substr(dot + 1));
}

// The ten summary lines from `at`: fixed texts and the shape of the numbers.
void expectBenchmark(const std::vector<std::string>& info, std::size_t at, std::size_t files, std::uint32_t fibers,
                     const std::string& sizeGb) {
  // Stops this helper when fewer than ten lines remain, for example when indexOf found no rule and
  // returned info.size().
  ASSERT_LE(at + 10, info.size());
  EXPECT_EQ(info[at], kRule);
  EXPECT_EQ(info[at + 1], "GLOBAL DOWNLOAD BENCHMARK (RAM LOAD COMPLETE)");
  EXPECT_EQ(info[at + 2], kRule);
  EXPECT_EQ(info[at + 3], "Total Files: " + std::to_string(files));
  EXPECT_EQ(info[at + 4], "Total Fibers Spawned: " + std::to_string(fibers));
  EXPECT_EQ(info[at + 5], "Total Cumulative Size: " + sizeGb + " GB");
  EXPECT_TRUE(showsNumber(info[at + 6], "Time to First Chunk (GPU Start): ", " seconds")) << info[at + 6];
  EXPECT_TRUE(showsNumber(info[at + 7], "Total Time (Network to RAM): ", " seconds")) << info[at + 7];
  // Under 1 ms of total time the throughput is a division by zero.
  EXPECT_TRUE(showsNumber(info[at + 8], "Network Throughput: ", " Gbps", {"inf", "nan", "-nan"})) << info[at + 8];
  EXPECT_EQ(info[at + 9], kRule);
}

TEST_F(Manager, DownloadsEveryFileAndPrintsTheSummaryInOrder) {
  // The pairs are (headerSize, dataSize). With chunk size 100, the data sizes 250, 1000 and 1 need
  // 3, 10 and 1 chunks.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> shapes = {{100, 250}, {64, 1000}, {53, 1}};
  std::vector<std::string> urls, files;
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    files.push_back(modelFile(shapes[i].first, shapes[i].second, static_cast<unsigned>(i + 1)));
    const std::string path = "/hub/org/m/resolve/main/model-" + std::to_string(i + 1) + ".safetensors";
    server.serve(path, files.back());
    urls.push_back(server.url(path));
  }

  // Two workers, 100-byte chunks and token "secret". The token must reach the server as "Bearer
  // secret" in every request.
  const CallRun run = call(urls, 2, 100, "secret");
  EXPECT_TRUE(run.returned);
  EXPECT_TRUE(run.loopStopped) << "call() stops the loop it runs on";
  // The streamed errors[0] is evaluated only when the check fails, which is exactly when errors is
  // non-empty.
  EXPECT_TRUE(run.errors.empty()) << run.errors[0];
  EXPECT_TRUE(run.modelComplete);
  EXPECT_EQ(run.bytes, 250u + 1000u + 1u);
  EXPECT_EQ(run.waitAllCalls, 1u);

  // Every chunk of every file reached the consumer once, with its bytes.
  std::map<std::int32_t, std::uint64_t> covered;
  std::set<std::pair<std::int32_t, std::uint64_t>> seen;
  for (const auto& received : run.received) {
    const auto& message = received.message;
    ASSERT_GE(message.fileId, 1);
    ASSERT_LE(message.fileId, 3);
    // Keyed by (fileId, offset). A second insert of the same pair returns false.
    EXPECT_TRUE(seen.insert({message.fileId, message.offset}).second) << "chunk handed on twice";
    // files[id - 1] includes the size prefix and the header, so message.offset is a position in
    // the whole served file. The chunk lengths still sum to the data sizes only, as `covered`
    // shows.
    EXPECT_EQ(received.bytes, files[static_cast<std::size_t>(message.fileId - 1)].substr(message.offset, message.length));
    covered[message.fileId] += message.length;
  }
  // 3 + 10 + 1 = ceil(250/100) + ceil(1000/100) + ceil(1/100).
  EXPECT_EQ(seen.size(), 3u + 10u + 1u);
  EXPECT_EQ(covered, (std::map<std::int32_t, std::uint64_t>{{1, 250}, {2, 1000}, {3, 1}}));
  for (const auto& request : server.requests()) EXPECT_EQ(request.authorization(), "Bearer secret");

  const auto& info = run.info;
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(info[0], "[Manager] Registered consumer: recorder");
  std::vector<std::string> queued;
  for (const auto& url : urls) queued.push_back("[Manager] Queuing Target URL: " + url);
  EXPECT_EQ(test::startingWith(info, "[Manager] Queuing Target URL: "), queued);

  // The first rule in the output is the summary's top rule. Every "RAM Download Complete!" line
  // must come before it.
  const std::size_t summary = indexOf(info, kRule);
  for (int file = 1; file <= 3; ++file) {
    EXPECT_LT(indexOf(info, "[File " + std::to_string(file) + "] RAM Download Complete!"), summary);
  }
  // The fiber count is the 2 workers, plus 1, plus one for each of the 3 files. The failure cases
  // below add one only for files that got their first chunk. 1251 bytes print as "0.00" GB.
  expectBenchmark(info, summary, 3, 2 + 1 + 3, "0.00");
  // Ten summary lines plus three manager lines. With the device states emptied in SetUp, no
  // transfer-time lines appear.
  ASSERT_EQ(info.size(), summary + 13) << "no transfer-time report without device states";
  EXPECT_EQ(info[summary + 10], "[Manager] Background consumers (GPU / Disk) are finishing work. Waiting...");
  EXPECT_EQ(info[summary + 11], "[Manager] Background processing complete.");
  EXPECT_EQ(info[summary + 12], "[Manager] System completely loaded! GPU inference could start RIGHT NOW.");
}

TEST_F(Manager, FilesThatFailBeforeTheirFirstChunkAddNoFiberAndTheSummaryStillComes) {
  const std::string good = server.url("/hub/good");
  const std::string missing = server.url("/hub/missing");
  // A loopback URL on test::closedPort(), the second failing file in the "all fail" case.
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::closedPort()) + "/m";
  server.serve("/hub/good", modelFile(100, 250, 7));
  struct Case {
    const char* name;
    std::vector<std::string> urls;
    std::uint32_t workers;
    std::uint32_t fibers;
    std::uint64_t bytes;
    std::size_t errorLines;
  };
  const Case cases[] = {
      {"one of two fails", {missing, good}, 3, 3 + 1 + 1, 250, 1},
      {"all fail", {missing, refused}, 2, 2 + 1, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CallRun run = call(c.urls, c.workers, 100);
    EXPECT_TRUE(run.returned);
    EXPECT_FALSE(run.modelComplete);
    EXPECT_EQ(run.bytes, c.bytes);
    EXPECT_EQ(run.received.size(), c.bytes == 0 ? 0u : 3u);
    EXPECT_EQ(run.errors.size(), c.errorLines);
    // File 1 is the missing URL in both cases, so its single error line is the same.
    EXPECT_EQ(test::startingWith(run.errors, "[File 1] "),
              std::vector<std::string>{"[File 1] Error during download: Failed to fetch info: Not Found"});

    const std::size_t summary = indexOf(run.info, kRule);
    expectBenchmark(run.info, summary, c.urls.size(), c.fibers, "0.00");
    // With no bytes, the throughput is 0 divided by a time that may itself be 0. The line can
    // therefore read 0.00, nan or -nan.
    if (c.bytes == 0) {
      // The watcher never got a chunk: its time stays 0.
      EXPECT_EQ(run.info[summary + 6], "Time to First Chunk (GPU Start): 0.00 seconds");
      const std::string& throughput = run.info[summary + 8];
      EXPECT_TRUE(throughput == "Network Throughput: 0.00 Gbps" || throughput == "Network Throughput: nan Gbps" ||
                  throughput == "Network Throughput: -nan Gbps")
          << throughput;
    }
    ASSERT_FALSE(run.info.empty());
    EXPECT_EQ(run.info.back(), "[Manager] System completely loaded! GPU inference could start RIGHT NOW.");
  }
}

TEST_F(Manager, AFailedChunkLeavesTheModelIncomplete) {
  // The server cuts one answer short. Only 150 bytes arrive: two whole chunks, and nothing counted
  // from the 100-byte chunk that stopped at 50.
  server.serve("/hub/m", modelFile(100, 250, 3), Fault::ShortBody, 208);
  const CallRun run = call({server.url("/hub/m")}, 2, 100);
  EXPECT_TRUE(run.returned);
  EXPECT_FALSE(run.modelComplete);
  EXPECT_EQ(run.bytes, 150u);
  EXPECT_EQ(run.received.size(), 2u);
  EXPECT_EQ(run.errors, (std::vector<std::string>{"[File 1 | Task 1] error: the answer ended after 50 of 100 bytes",
                                                  "[File 1] Warning: only 2 / 3 chunks completed successfully."}));
  // The file still delivered a first chunk, so it adds its fiber: 2 workers + 1 + 1.
  expectBenchmark(run.info, indexOf(run.info, kRule), 1, 2 + 1 + 1, "0.00");
  EXPECT_EQ(run.info.back(), "[Manager] System completely loaded! GPU inference could start RIGHT NOW.");
}

TEST_F(Manager, TheTransferTimeReportListsOnlyPositiveTimesAndTheirSum) {
  {
    std::lock_guard lock(g_deviceStates.mutex);
    // Only the positive times 1.5 and 0.25 may be listed. 0.0 and NaN are skipped, and the
    // cumulative line sums to 1.75.
    g_deviceStates.states[41].transferSeconds = 1.5;
    g_deviceStates.states[42].transferSeconds = 0.0;
    g_deviceStates.states[43].transferSeconds = std::numeric_limits<double>::quiet_NaN();
    g_deviceStates.states[44].transferSeconds = 0.25;
  }
  server.serve("/hub/m", modelFile(100, 250, 5));
  const CallRun run = call({server.url("/hub/m")}, 1, 100);
  EXPECT_TRUE(run.modelComplete);

  const auto& info = run.info;
  const std::size_t complete = indexOf(info, "[Manager] Background processing complete.");
  // Two per-file lines, rule, cumulative line, rule, then the final line: seven after "Background
  // processing complete.".
  ASSERT_EQ(info.size(), complete + 7);
  std::vector<std::string> perFile(info.begin() + static_cast<std::ptrdiff_t>(complete + 1),
                                   info.begin() + static_cast<std::ptrdiff_t>(complete + 3));
  // Sorted because the order of the per-file lines is not asserted. They come from an
  // unordered_map.
  std::sort(perFile.begin(), perFile.end());
  EXPECT_EQ(perFile, (std::vector<std::string>{"[Manager] File 41 Total Active PCIe Transfer Time: 1.50 seconds",
                                               "[Manager] File 44 Total Active PCIe Transfer Time: 0.25 seconds"}));
  EXPECT_EQ(info[complete + 3], kRule);
  EXPECT_EQ(info[complete + 4], "Total Active PCIe Transfer Time (Cumulative): 1.75 seconds");
  EXPECT_EQ(info[complete + 5], kRule);
  EXPECT_EQ(info[complete + 6], "[Manager] System completely loaded! GPU inference could start RIGHT NOW.");
}

// A fatal error in a chunk worker: every chunk is still answered, so every
// file ends, and the error leaves call() through the worker's join. A lost
// completion would hang the call: run in a child, bounded.
TEST_F(Manager, AChunkWorkersFatalErrorEndsEveryFileAndLeavesTheCall) {
  // The forced faults exist only in builds with test hooks.
  if (!rt::kTestHooks) GTEST_SKIP() << "built without TAVRO_TEST_HOOKS";
  // "threadsafe" makes the death test re-run the test binary for its child, instead of forking
  // this process with its server threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  server.serve("/hub/a", modelFile(100, 1000, 1));
  server.serve("/hub/b", modelFile(100, 700, 2));
  const auto callWithAFailingWorker = [&] {
    ::alarm(10);
    ::setenv("TAVRO_TEST_FAULT", "chunk-worker:3", 1);
    // Reads the TAVRO_TEST_FAULT value set just above, so the fault takes effect in this child
    // only.
    rt::loadForcedFaults();
    std::string outcome = "call() returned";
    try {
      call({server.url("/hub/a"), server.url("/hub/b")}, 2, 100);
    } catch (const FatalError& e) {
      outcome = e.what();
    }
    // Only the outcome reaches stderr, and _Exit(0) skips destructors and atexit handlers. The
    // regex must match the FatalError message alone; "call() returned" fails it.
    std::fprintf(stderr, "%s", outcome.c_str());
    std::_Exit(0);
  };
  EXPECT_EXIT(callWithAFailingWorker(), testing::ExitedWithCode(0), "^forced fault in a chunk worker$");
}

// Memory that runs out where call() starts a task, at each such place in turn
// (the watcher, 2 workers, then a downloader and a task per file): call()
// raises it only after draining the consumers and joining what it started. A
// task left waiting hangs the loop or the pool's shutdown: run in a child, bounded.
TEST_F(Manager, MemoryThatRunsOutWhereATaskStartsEndsTheCallOnceWhatStartedHasEnded) {
  if (!rt::kTestHooks) GTEST_SKIP() << "built without TAVRO_TEST_HOOKS";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The same two files as above: the 7 spawn sites are the watcher, 2 workers, and a downloader
  // and a task for each of the 2 files.
  server.serve("/hub/a", modelFile(100, 1000, 1));
  server.serve("/hub/b", modelFile(100, 700, 2));
  const auto failAtEverySpawnSite = [&] {
    ::alarm(30);
    std::string outcomes;
    for (int site = 0; site < 7; ++site) {
      // Scoped to one iteration, so each site's fault is set, loaded and then cleared before the
      // next.
      const test::ScopedEnv fault("TAVRO_TEST_FAULT", "call-spawn:" + std::to_string(site));
      rt::loadForcedFaults();
      auto consumer = std::make_shared<RecordingConsumer>(RecordingConsumer::Mode::Drain);
      std::string outcome = "returned";
      {
        OutputCapture output;
        rt::WorkerPool pool(4);
        DownloadManager manager({server.url("/hub/a"), server.url("/hub/b")}, test::sharedHttpSettings(), "", 100,
                                2, {{"recorder", consumer}});
        boost::asio::io_context loop;
        // Spawns call() itself rather than a wrapper, so its bad_alloc reaches joinBlocking
        // unchanged.
        const rt::TaskHandle task = rt::spawn(loop.get_executor(), manager.call());
        loop.run();
        loop.restart();  // the task's own completion, cut off by the stop
        loop.run();
        try {
          task.joinBlocking();
        } catch (const std::bad_alloc&) {
          outcome = "bad_alloc";
        }
        pool.shutdown();
      }
      // "drained" means the consumer saw exactly one waitAll, which proves call() drained it
      // before raising.
      outcomes += outcome + (consumer->waitAllTicks().size() == 1 ? " drained|" : " not drained|");
    }
    std::fprintf(stderr, "%s", outcomes.c_str());
    std::_Exit(0);
  };
  // Each of the seven sites must end in bad_alloc with the consumer drained. A hang trips the
  // 30-second alarm and fails the exit check.
  EXPECT_EXIT(failAtEverySpawnSite(), testing::ExitedWithCode(0), "^(bad_alloc drained\\|){7}$");
}

}  // namespace
}  // namespace tavro
