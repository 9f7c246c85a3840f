// The allocation interposers and the VRAM allocation log. The log is opened
// once per process, so each case re-runs this binary as a fresh child that
// plays a short script of calls (see runScript) and then exits.
#include "ffi/criu_mem_tracker.hpp"
#include "ffi/cuda.hpp"

#include <gtest/gtest.h>

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* kScriptVariable = "TAVRO_TEST_TRACKER_SCRIPT";
constexpr const char* kHeader = "TIMESTAMP,API,PTR,SIZE,BACKTRACE";

// ---- the child side ---------------------------------------------------------

void report(int rc, const void* ptr) { std::printf("%d %p\n", rc, ptr); }

// Calls cudaMalloc from a thread with the shortest stack the platform gives,
// then prints the thread's own frames for comparison with the record.
void* shallowThread(void*) {
  void* ptr = nullptr;
  const int rc = cudaMalloc(&ptr, 16);
  void* frames[16];
  const int depth = backtrace(frames, 16);
  char** symbols = backtrace_symbols(frames, depth);
  report(rc, ptr);
  for (int i = 0; symbols != nullptr && i < depth; ++i) std::printf("frame %s\n", symbols[i]);
  std::free(symbols);
  return nullptr;
}

// Words separated by blanks, each "verb" or "verb:argument"; one output line
// per word, "<result code> <address>".
int runScript(const std::string& script) {
  std::istringstream words(script);
  std::string word;
  void* last = nullptr;
  auto pointerOf = [&](const std::string& arg) -> void* {
    if (arg == "null") return nullptr;
    if (arg == "bogus") return reinterpret_cast<void*>(0x1000);
    return last;
  };
  while (words >> word) {
    const std::size_t colon = word.find(':');
    const std::string verb = word.substr(0, colon);
    const std::string arg = colon == std::string::npos ? "" : word.substr(colon + 1);
    void* ptr = nullptr;
    int rc = 0;
    if (verb == "malloc" || verb == "cumalloc") {
      rc = (verb == "malloc" ? cudaMalloc : cuMemAlloc)(&ptr, std::stoull(arg));
      if (rc == 0 && ptr != nullptr) last = ptr;
    } else if (verb == "mallocnull") {
      rc = cudaMalloc(nullptr, std::stoull(arg));
    } else if (verb == "free" || verb == "cufree") {
      ptr = pointerOf(arg);
      rc = (verb == "free" ? cudaFree : cuMemFree)(ptr);
    } else if (verb == "pause") {
      tavro_tracker_pause();
    } else if (verb == "resume") {
      tavro_tracker_resume();
    } else if (verb == "threads") {  // threads:T:N, each thread N x (malloc, free)
      const std::size_t sep = arg.find(':');
      const int count = std::stoi(arg.substr(0, sep));
      const int rounds = std::stoi(arg.substr(sep + 1));
      std::atomic<int> failures{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < count; ++t) {
        threads.emplace_back([&] {
          for (int i = 0; i < rounds; ++i) {
            void* p = nullptr;
            if (cudaMalloc(&p, 64) != 0 || cudaFree(p) != 0) ++failures;
          }
        });
      }
      for (auto& thread : threads) thread.join();
      rc = failures.load();
    } else if (verb == "fork") {  // fork:N, parent and child each N x (malloc, free)
      std::fflush(stdout);
      const pid_t pid = fork();
      if (pid < 0) return 3;
      int failures = 0;
      for (int i = 0; i < std::stoi(arg); ++i) {
        void* p = nullptr;
        if (cudaMalloc(&p, 64) != 0 || cudaFree(p) != 0) ++failures;
      }
      if (pid == 0) _exit(failures == 0 ? 0 : 1);
      int status = 0;
      waitpid(pid, &status, 0);
      rc = failures + (WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1);
    } else if (verb == "shallow") {
      std::fflush(stdout);
      pthread_t thread;
      if (pthread_create(&thread, nullptr, shallowThread, nullptr) != 0) return 3;
      pthread_join(thread, nullptr);
      continue;
    } else {
      return 2;
    }
    report(rc, ptr);
  }
  return 0;
}

// Runs the script under `levels` more stack frames, so that every record
// made on this thread has more frames than the log keeps.
__attribute__((noinline)) int underFrames(int levels, const std::string& script) {
  if (levels == 0) return runScript(script);
  const int rc = underFrames(levels - 1, script);
  asm volatile("" ::: "memory");  // keeps the call a real call
  return rc;
}

// In the child, the script runs before any test is registered.
[[maybe_unused]] const bool kScriptChild = [] {
  const char* script = std::getenv(kScriptVariable);
  if (script != nullptr) std::exit(underFrames(6, script));
  return false;
}();

// ---- the parent side --------------------------------------------------------

struct Output {
  int rc;
  std::string ptr;
};

struct ChildRun {
  int pid = -1;
  int exitCode = -1;
  std::vector<Output> results;      // one per script word
  std::vector<std::string> frames;  // printed by "shallow"
};

struct Record {
  long time = 0;
  std::string api, ptr;
  unsigned long long size = 0;
  std::vector<std::string> frames;
};

std::vector<std::string> readLines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A record line has four comma-separated columns and then frames each ended
// by ';'. Anything else (an interleaved or cut line) fails the test.
Record parseRecord(const std::string& line) {
  Record record;
  std::size_t at = 0;
  std::string columns[4];
  for (auto& column : columns) {
    const std::size_t comma = line.find(',', at);
    if (comma == std::string::npos) {
      ADD_FAILURE() << "short record: " << line;
      return record;
    }
    column = line.substr(at, comma - at);
    at = comma + 1;
  }
  record.time = std::stol(columns[0]);
  record.api = columns[1];
  record.ptr = columns[2];
  record.size = std::stoull(columns[3]);
  const std::string trace = line.substr(at);
  EXPECT_TRUE(trace.empty() || trace.back() == ';') << line;
  std::size_t start = 0;
  for (std::size_t semi; (semi = trace.find(';', start)) != std::string::npos; start = semi + 1) {
    record.frames.push_back(trace.substr(start, semi - start));
    EXPECT_FALSE(record.frames.back().empty()) << line;
  }
  return record;
}

// A sanitizer's backtrace interceptor puts its own frames on top of every
// capture; the frames that matter start below them.
std::size_t sanitizerFrames(const std::vector<std::string>& frames) {
  std::size_t n = 0;
  while (n < frames.size() && (frames[n].find("/libasan.so") != std::string::npos ||
                               frames[n].find("/libtsan.so") != std::string::npos)) {
    ++n;
  }
  return n;
}

class AllocationLog : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tavro-tracker-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path logPath() const { return dir_ / "vram.csv"; }

  // Runs `script` in a fresh copy of this binary. `env` entries replace the
  // test's own; by default the log goes to logPath(). The child's frames in
  // this binary carry `argv0` as the binary's name.
  ChildRun run(const std::string& script, std::vector<std::string> env = {},
               const fs::path& cwd = {}, std::string argv0 = "unit_tests") {
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      if (name != "TAVRO_VRAM_LOG" && name != "TAVRO_SIM_FAIL" && name != kScriptVariable) {
        entries.push_back(entry);
      }
    }
    bool logSet = false;
    for (const auto& e : env) logSet = logSet || e.rfind("TAVRO_VRAM_LOG=", 0) == 0;
    if (!logSet) env.push_back("TAVRO_VRAM_LOG=" + logPath().string());
    entries.insert(entries.end(), env.begin(), env.end());
    entries.push_back(std::string(kScriptVariable) + "=" + script);
    std::vector<char*> envp;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);

    ChildRun result;
    int out[2];
    if (pipe(out) != 0) return result;
    const std::string errPath = (dir_ / "stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    char* argv[] = {argv0.data(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    close(out[0]);
    if (spawned != 0) return result;
    result.pid = pid;
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    errors_ = readLines(errPath);

    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("frame ", 0) == 0) {
        result.frames.push_back(line.substr(6));
      } else {
        Output output;
        std::istringstream fields(line);
        fields >> output.rc >> output.ptr;
        result.results.push_back(output);
      }
    }
    return result;
  }

  std::vector<int> codesOf(const ChildRun& run) {
    std::vector<int> codes;
    for (const auto& r : run.results) codes.push_back(r.rc);
    return codes;
  }

  fs::path dir_;
  std::vector<std::string> errors_;  // the last child's standard error
};

struct Expected {
  std::size_t word;  // the script word whose address the record carries
  const char* api;
  unsigned long long size;
};

struct LogCase {
  const char* what;
  const char* script;
  const char* fail;  // TAVRO_SIM_FAIL for the child
  std::vector<int> codes;
  std::vector<Expected> records;
};

TEST_F(AllocationLog, RecordsEverySuccessfulEventWithItsFrames) {
  const std::vector<LogCase> cases = {
      {"all four entry points", "malloc:1024 free cumalloc:64 cufree", "",
       {0, 0, 0, 0},
       {{0, "cudaMalloc", 1024}, {1, "cudaFree", 0}, {2, "cuMemAlloc", 64}, {3, "cuMemFree", 0}}},
      {"paused before the first event", "pause malloc:64 resume malloc:128", "",
       {0, 0, 0, 0},
       {{3, "cudaMalloc", 128}}},
      {"paused midway", "malloc:64 pause malloc:32 free resume malloc:16", "",
       {0, 0, 0, 0, 0, 0},
       {{0, "cudaMalloc", 64}, {5, "cudaMalloc", 16}}},
      {"null and failed calls between records",
       "malloc:8 malloc:0 mallocnull:8 free:null free:bogus cumalloc:0 malloc:64", "",
       {0, 0, 1, 0, 1, 1, 0},
       {{0, "cudaMalloc", 8}, {6, "cudaMalloc", 64}}},
      {"forced failures pass through", "malloc:64 malloc:64 cumalloc:64 free",
       "cudaMalloc:1,cuMemAlloc",
       {0, 2, 1, 0},
       {{0, "cudaMalloc", 64}, {3, "cudaFree", 0}}},
      {"a null driver release opens the log only", "cufree:null", "", {0}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(logPath());
    const long before = static_cast<long>(std::time(nullptr));
    const ChildRun child = run(c.script, {std::string("TAVRO_SIM_FAIL=") + c.fail});
    const long after = static_cast<long>(std::time(nullptr));
    ASSERT_EQ(child.exitCode, 0);
    EXPECT_EQ(codesOf(child), c.codes);

    const auto lines = readLines(logPath());
    ASSERT_EQ(lines.size(), c.records.size() + 1);
    EXPECT_EQ(lines[0], kHeader);
    for (std::size_t i = 0; i < c.records.size(); ++i) {
      const Record record = parseRecord(lines[i + 1]);
      const Expected& expected = c.records[i];
      EXPECT_EQ(record.api, expected.api);
      EXPECT_EQ(record.size, expected.size);
      EXPECT_EQ(record.ptr, child.results.at(expected.word).ptr);
      EXPECT_NE(record.ptr, "(nil)");
      EXPECT_GE(record.time, before);
      EXPECT_LE(record.time, after);
      ASSERT_EQ(record.frames.size(), 6u) << lines[i + 1];
      // The logging routine's frame, then the interposer's (an exported name).
      const std::size_t top = sanitizerFrames(record.frames);
      ASSERT_LT(top + 1, record.frames.size());
      EXPECT_NE(record.frames[top + 1].find(std::string("(") + expected.api + "+"),
                std::string::npos)
          << lines[i + 1];
    }
  }
}

TEST_F(AllocationLog, EventsThatRecordNothingLeaveNoLog) {
  const std::vector<LogCase> cases = {
      {"failed allocation", "malloc:64", "cudaMalloc", {2}, {}},
      {"null or empty runtime calls", "malloc:0 mallocnull:8 free:null free:bogus", "",
       {0, 1, 0, 1}, {}},
      {"failed driver calls", "cumalloc:0 cufree:null", "cuMemFree", {1, 1}, {}},
      {"recording off", "pause malloc:64 free cumalloc:64 cufree", "", {0, 0, 0, 0, 0}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ChildRun child = run(c.script, {std::string("TAVRO_SIM_FAIL=") + c.fail});
    ASSERT_EQ(child.exitCode, 0);
    EXPECT_EQ(codesOf(child), c.codes);
    EXPECT_FALSE(fs::exists(logPath()));
  }
}

TEST_F(AllocationLog, EmptyPathMakesNoLogAndPrintsNothing) {
  const fs::path cwd = dir_ / "cwd";
  fs::create_directory(cwd);
  const ChildRun child = run("malloc:64 free cumalloc:8 cufree", {"TAVRO_VRAM_LOG="}, cwd);
  ASSERT_EQ(child.exitCode, 0);
  EXPECT_EQ(codesOf(child), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_TRUE(fs::is_empty(cwd));
  EXPECT_TRUE(errors_.empty());
}

TEST_F(AllocationLog, AnEarlierLogIsReplaced) {
  std::ofstream(logPath()) << "1,cudaMalloc,0x1,1,\nstale\n";
  const ChildRun child = run("malloc:64");
  ASSERT_EQ(child.exitCode, 0);
  const auto lines = readLines(logPath());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], kHeader);
  EXPECT_EQ(parseRecord(lines[1]).ptr, child.results[0].ptr);
}

TEST_F(AllocationLog, ALinkAtThePathIsNotFollowed) {
  const fs::path target = dir_ / "target";
  std::ofstream(target) << "keep\n";
  fs::create_symlink(target, logPath());
  const ChildRun child = run("malloc:64 free");
  ASSERT_EQ(child.exitCode, 0);
  EXPECT_EQ(codesOf(child), (std::vector<int>{0, 0}));
  EXPECT_EQ(readLines(target), std::vector<std::string>{"keep"});
  EXPECT_TRUE(fs::is_symlink(logPath()));
}

// The record's frames are the logging routine's, the interposer's, then the
// caller's: on a short stack all of them, and exactly the caller's own frames.
TEST_F(AllocationLog, ShortStackWritesEveryFrameInnermostFirst) {
  const ChildRun child = run("shallow");
  ASSERT_EQ(child.exitCode, 0);
  ASSERT_EQ(child.results.size(), 1u);
  ASSERT_FALSE(child.frames.empty());
  const auto lines = readLines(logPath());
  ASSERT_EQ(lines.size(), 2u);
  const Record record = parseRecord(lines[1]);
  EXPECT_EQ(record.ptr, child.results[0].ptr);
  const std::size_t top = sanitizerFrames(record.frames);
  const std::size_t own = sanitizerFrames(child.frames);
  // The thread's own frames, from its function out.
  const std::vector<std::string> caller(child.frames.begin() + own, child.frames.end());
  ASSERT_FALSE(caller.empty());
  ASSERT_EQ(record.frames.size(), std::min<std::size_t>(6, top + 2 + caller.size()));
  for (std::size_t k = 1; top + k + 2 < record.frames.size(); ++k) {
    EXPECT_EQ(record.frames[top + k + 2], caller[k]) << "frame " << top + k + 2;
  }
}

TEST_F(AllocationLog, ConcurrentWritersLeaveOneHeaderAndWholeLines) {
  constexpr int kThreads = 8, kRounds = 150;
  const ChildRun child = run("threads:8:150");
  ASSERT_EQ(child.exitCode, 0);
  ASSERT_EQ(codesOf(child), std::vector<int>{0}) << "failed calls";
  const auto lines = readLines(logPath());
  ASSERT_EQ(lines.size(), 1u + 2 * kThreads * kRounds);
  EXPECT_EQ(lines[0], kHeader);
  long previous = 0;
  int mallocs = 0, frees = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const Record record = parseRecord(lines[i]);
    mallocs += record.api == "cudaMalloc" && record.size == 64;
    frees += record.api == "cudaFree" && record.size == 0;
    EXPECT_GE(record.time, previous) << "line " << i;
    EXPECT_GE(record.frames.size(), 1u);
    EXPECT_LE(record.frames.size(), 6u);
    previous = record.time;
  }
  EXPECT_EQ(mallocs, kThreads * kRounds);
  EXPECT_EQ(frees, kThreads * kRounds);
}

// Another process holds the log: this one writes its own file beside it,
// says where in one line, and leaves the other's file as it was.
TEST_F(AllocationLog, ALogHeldByAnotherProcessIsLeftAlone) {
  const int holder = open(logPath().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(write(holder, "other\n", 6), 6);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  const ChildRun child = run("malloc:64 free");
  close(holder);
  ASSERT_EQ(child.exitCode, 0);
  EXPECT_EQ(readLines(logPath()), std::vector<std::string>{"other"});

  const fs::path own = logPath().string() + "." + std::to_string(child.pid);
  const auto lines = readLines(own);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], kHeader);
  EXPECT_EQ(parseRecord(lines[1]).api, "cudaMalloc");
  EXPECT_EQ(parseRecord(lines[1]).ptr, child.results[0].ptr);
  EXPECT_EQ(parseRecord(lines[2]).api, "cudaFree");
  const std::string note = "[VRAM log] " + logPath().string() +
                           " is in use by another process; this process logs to " + own.string();
  EXPECT_EQ(errors_, std::vector<std::string>{note});
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3)
      << "the log, this process's own log and the captured standard error";
}

// A process forked after the log is open shares its file and its offset:
// records far longer than a stdio buffer, written by both at once, must each
// still land as one whole line.
TEST_F(AllocationLog, LongRecordsOfAForkedChildAndItsParentStayWholeLines) {
  constexpr int kRounds = 300;
  const ChildRun child = run("malloc:8 fork:300", {}, {}, std::string(3000, 'n'));
  ASSERT_EQ(child.exitCode, 0);
  ASSERT_EQ(codesOf(child), (std::vector<int>{0, 0}));
  const auto lines = readLines(logPath());
  ASSERT_EQ(lines.size(), 2u + 2 * 2 * kRounds);
  EXPECT_EQ(lines[0], kHeader);
  std::size_t shortest = std::string::npos, longest = 0;
  int mallocs = 0, frees = 0;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const Record record = parseRecord(lines[i]);
    mallocs += record.api == "cudaMalloc";
    frees += record.api == "cudaFree";
    EXPECT_EQ(record.frames.size(), 6u) << "line " << i;
    shortest = std::min(shortest, lines[i].size());
    longest = std::max(longest, lines[i].size());
  }
  EXPECT_EQ(mallocs, 1 + 2 * kRounds);
  EXPECT_EQ(frees, 2 * kRounds);
  EXPECT_GT(shortest, 4096u) << "each record is longer than a stdio buffer";
  EXPECT_LT(longest, 8192u) << "a frame's text is cut, so a record stays within its bound";
}

}  // namespace
