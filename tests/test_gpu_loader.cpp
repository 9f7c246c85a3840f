// The GPU loader against the device stand-in: chunks land byte for byte, the
// safetensors header reader, and every CUDA failure path with its lines.
#include "support/output_capture.hpp"
#include "gpu/loader.hpp"

#include "cudart_sim.h"
#include "runtime/json.hpp"
#include "runtime/logger.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tavro {
namespace {

using namespace std::chrono_literals;

// Redirects standard output and standard error (where the logger writes its
// info and error lines) into files until finish().
using CapturedOutput = test::OutputCapture;

// A safetensors file whose data region lives in a RAM buffer, as the
// downloader hands it to the consumers.
struct ModelFile {
  std::int32_t id;
  std::string header;
  std::vector<std::byte> data;

  // Byte i of the data is (i * 31 + fileId * 7) & 0xFF, so files with different ids hold different
  // bytes. For example, byte 0 is 7 for file 1 and 14 for file 2, so a chunk landing in the wrong
  // file's region fails arrived(). The header describes one U8 tensor "w" whose offsets [0,
  // dataBytes] cover the whole data region, which is what parseSafetensorsHeader accepts.
  ModelFile(std::int32_t fileId, std::size_t dataBytes) : id(fileId), data(dataBytes) {
    const std::string n = std::to_string(dataBytes);
    header = R"({"__metadata__":{"format":"pt"},"w":{"dtype":"U8","shape":[)" + n + R"(],"data_offsets":[0,)" +
             n + "]}}";
    for (std::size_t i = 0; i < dataBytes; ++i) data[i] = static_cast<std::byte>((i * 31 + fileId * 7) & 0xFF);
  }
  // A safetensors file starts with an 8-byte header length, then the header text, then the data.
  // File offsets of the data therefore begin 8 bytes past the header's size.
  std::uint64_t dataStart() const { return header.size() + 8; }
  std::uint64_t fileSize() const { return dataStart() + data.size(); }
  // The message carries the file id, a pointer into the RAM buffer at begin, the chunk's absolute
  // file offset (dataStart() + begin, not the offset inside the data) and its length.
  ChunkCompleteMessage chunk(std::uint64_t begin, std::uint64_t length) const {
    return {id, data.data() + begin, dataStart() + begin, length};
  }
  // Splits the data into consecutive chunks with the last one short. For example, 1000 bytes by
  // 128 gives seven chunks of 128 and one of 104 at offset 896. An empty data region gives no
  // chunk.
  std::vector<ChunkCompleteMessage> chunks(std::uint64_t chunkSize) const {
    std::vector<ChunkCompleteMessage> all;
    for (std::uint64_t begin = 0; begin < data.size(); begin += chunkSize) {
      all.push_back(chunk(begin, std::min<std::uint64_t>(chunkSize, data.size() - begin)));
    }
    return all;
  }
};

// Runs waitAll to its end on a loop of the calling thread; rethrows its error.
void runWaitAll(AsyncGPULoader& loader) {
  rt::asio::io_context loop;
  // waitAll is spawned as a task on this thread's loop, so run() below returns only once that task
  // has finished.
  rt::TaskHandle handle = rt::spawn(loop.get_executor(), loader.waitAll());
  loop.run();
  // joinBlocking after the loop has run rethrows whatever waitAll raised, which is how the
  // FatalError tests catch it.
  handle.joinBlocking();
}

void send(AsyncGPULoader& loader, const std::vector<ChunkCompleteMessage>& messages) {
  ChunkChannel::Handle channel = loader.getChannel();
  // putBlocking waits while the channel is full, so a send larger than kChannelCapacity completes
  // only if the loader keeps taking messages.
  for (const auto& message : messages) channel->putBlocking(message);
}

// Looks up the entry under the map's mutex and returns nullptr when the file id has none.
DeviceState* findState(std::int32_t fileId) {
  std::lock_guard lock(g_deviceStates.mutex);
  auto found = g_deviceStates.states.find(fileId);
  return found == g_deviceStates.states.end() ? nullptr : &found->second;
}

// Compares the file's first data.size() bytes at the device address with the RAM buffer. A missing
// entry or a null device address counts as not arrived.
bool arrived(const ModelFile& file) {
  const DeviceState* state = findState(file.id);
  return state != nullptr && state->devicePtr != nullptr &&
         std::memcmp(state->devicePtr, file.data.data(), file.data.size()) == 0;
}

class GpuLoaderTest : public ::testing::Test {
 protected:
  // The Info level lets the "Allocated ... bytes of VRAM" lines reach the capture. Both variables
  // are cleared so that one test's injected failures and delays never reach the next.
  void SetUp() override {
    rt::log::setMinLevel(static_cast<int>(rt::log::Level::Info));
    ::unsetenv("TAVRO_SIM_FAIL");
    ::unsetenv("TAVRO_SIM_COPY_DELAY_US");
    // Entries left by an earlier test would otherwise be found by findState and make its checks
    // pass or fail wrongly.
    clearDeviceStates();
    tavrosim_reset_counters();
  }
  void TearDown() override {
    ::unsetenv("TAVRO_SIM_FAIL");
    ::unsetenv("TAVRO_SIM_COPY_DELAY_US");
    clearDeviceStates();
    tavrosim_clear_sticky_error();  // a lost device lasts for the process: the next test gets a new one
    // Every copy must have unregistered its source and every task must have destroyed its stream
    // by the end of each test, failed or not.
    EXPECT_EQ(tavrosim_registered_ranges(), 0u) << "a chunk stayed page-locked";
    EXPECT_EQ(tavrosim_live_streams(), 0u) << "a copy task left its stream";
  }
  // The device addresses are collected under the lock and released only after it is dropped, so
  // cudaFree never runs while the mutex is held. Null addresses of empty files are passed on as
  // well.
  static void clearDeviceStates() {
    std::vector<void*> regions;
    {
      std::lock_guard lock(g_deviceStates.mutex);
      for (auto& [id, state] : g_deviceStates.states) regions.push_back(state.devicePtr);
      g_deviceStates.states.clear();
    }
    for (void* region : regions) cudaFree(region);
  }
  static void initialize(AsyncGPULoader& loader, const ModelFile& file) {
    // The arguments are the file id, the whole file size, the header length and the header text,
    // from which the loader derives the data start and the region size.
    loader.initializeFile(file.id, file.fileSize(), file.header.size(), file.header);
  }
};

// Two files sent through three copy tasks must each land whole at their own device region, with
// one allocation line per file, no error line and every stream created and destroyed once per
// task.
TEST_F(GpuLoaderTest, CopiesEveryChunkToItsPlaceByteForByte) {
  ::setenv("TAVRO_SIM_COPY_DELAY_US", "1500", 1);  // copies overlap, and each lasts over 1 ms
  // 1000 bytes in chunks of 128 gives 8 chunks ending with 104 bytes. 777 bytes in chunks of 100
  // gives 8 chunks ending with 77 bytes. Interleaved, that makes 16 messages.
  const ModelFile first(1, 1000), second(2, 777);
  std::vector<ChunkCompleteMessage> messages;
  {
    // Interleaved files, chunks out of order, the last chunk of each short.
    auto a = first.chunks(128), b = second.chunks(100);
    // After the reversal, file 1's chunk at data offset 896 goes first, followed by file 2's chunk
    // at offset 0, and so on.
    std::reverse(a.begin(), a.end());
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
      if (i < a.size()) messages.push_back(a[i]);
      if (i < b.size()) messages.push_back(b[i]);
    }
  }
  CapturedOutput output;
  {
    AsyncGPULoader loader(3);
    initialize(loader, first);
    initialize(loader, second);
    send(loader, messages);
    runWaitAll(loader);
    EXPECT_FALSE(loader.lostChunks());
  }
  output.finish();

  EXPECT_TRUE(arrived(first));
  EXPECT_TRUE(arrived(second));
  EXPECT_EQ(output.infoLines(), (std::vector<std::string>{"[GPULoader] File 1: Allocated 1000 bytes of VRAM",
                                                          "[GPULoader] File 2: Allocated 777 bytes of VRAM"}));
  EXPECT_TRUE(output.errorLines().empty());
  // Each source buffer must stay registered until its asynchronous copy has ended.
  EXPECT_EQ(tavrosim_unregistered_copies(), 0u) << "a source was unregistered while its copy ran";
  EXPECT_EQ(tavrosim_call_count("cudaStreamCreate"), 3u);
  EXPECT_EQ(tavrosim_success_count("cudaStreamDestroy"), 3u);
  // Each completed copy adds its time to the file's entry, so both totals are above zero.
  EXPECT_GT(findState(1)->transferSeconds, 0.0);
  EXPECT_GT(findState(2)->transferSeconds, 0.0);
}

// ---- the safetensors header -------------------------------------------------

// "__metadata__" holding `depth` nested arrays; the header object is one more level.
std::string deepMetadataHeader(std::size_t depth) {
  // The header object counts as one level, so depth kMaxJsonDepth - 1 reaches exactly the limit
  // and is accepted. Depth kMaxJsonDepth goes one past it and fails as "too deep".
  return R"({"__metadata__":)" + std::string(depth, '[') + std::string(depth, ']') +
         R"(,"w":{"dtype":"U8","shape":[4],"data_offsets":[0,4]}})";
}

// Each case must parse without throwing and yield its tensors in the order the header lists them,
// with name, dtype, shape and offsets as written. This holds even where the offsets are out of
// order, as in the "members in any order" case.
TEST(SafetensorsHeader, AcceptsEveryEntryInsideTheDataRegionWithAMatchingSize) {
  constexpr auto kMaxI64 = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* what;
    std::string json;
    std::uint64_t dataSize;
    std::vector<TensorInfo> tensors;
  };
  const std::vector<Case> cases = {
      {"empty header", "{}", 0, {}},
      {"metadata of any kind is skipped", R"({"__metadata__":"anything"})", 0, {}},
      {"metadata nested to the depth limit", deepMetadataHeader(rt::kMaxJsonDepth - 1), 4, {{"w", "U8", {4}, {0, 4}}}},
      {"scalar, extra members ignored",
       R"({"__metadata__":{"format":"pt"},"s":{"dtype":"F32","shape":[],"data_offsets":[0,4],"extra":[1.5]}})", 4,
       {{"s", "F32", {}, {0, 4}}}},
      {"every byte-sized dtype",
       R"({"a":{"dtype":"BOOL","shape":[3],"data_offsets":[0,3]},"b":{"dtype":"F8_E5M2","shape":[1],"data_offsets":[3,4]},)"
       R"("c":{"dtype":"BF16","shape":[2,2],"data_offsets":[4,12]},"d":{"dtype":"U32","shape":[1],"data_offsets":[12,16]},)"
       R"("e":{"dtype":"F64","shape":[1,1],"data_offsets":[16,24]}})",
       24,
       {{"a", "BOOL", {3}, {0, 3}}, {"b", "F8_E5M2", {1}, {3, 4}}, {"c", "BF16", {2, 2}, {4, 12}},
        {"d", "U32", {1}, {12, 16}}, {"e", "F64", {1, 1}, {16, 24}}}},
      {"empty tensors, huge dimensions before a zero, at the region's end",
       R"({"e":{"dtype":"F16","shape":[0,4],"data_offsets":[8,8]},)"
       R"("z":{"dtype":"I64","shape":[9223372036854775807,4611686018427387904,0],"data_offsets":[8,8]},)"
       R"("w":{"dtype":"U8","shape":[8],"data_offsets":[0,8]}})",
       8,
       {{"e", "F16", {0, 4}, {8, 8}}, {"z", "I64", {kMaxI64, 4611686018427387904, 0}, {8, 8}},
        {"w", "U8", {8}, {0, 8}}}},
      {"members in any order tile the region; empty tensors at its start and between",
       R"({"c":{"dtype":"U8","shape":[3],"data_offsets":[5,8]},"b":{"dtype":"U8","shape":[0],"data_offsets":[5,5]},)"
       R"("a":{"dtype":"U8","shape":[5],"data_offsets":[0,5]},"z":{"dtype":"U8","shape":[0],"data_offsets":[0,0]}})",
       8,
       {{"c", "U8", {3}, {5, 8}}, {"b", "U8", {0}, {5, 5}}, {"a", "U8", {5}, {0, 5}}, {"z", "U8", {0}, {0, 0}}}},
      {"other dtypes are kept as written, unsized",
       R"({"q":{"dtype":"F4","shape":[3],"data_offsets":[0,2]},"x":{"dtype":"weird","shape":[7,7],"data_offsets":[2,2]}})",
       2,
       {{"q", "F4", {3}, {0, 2}}, {"x", "weird", {7, 7}, {2, 2}}}},
      {"only the exact name is metadata", R"({"__METADATA__":{"dtype":"U8","shape":[1],"data_offsets":[0,1]}})", 1,
       {{"__METADATA__", "U8", {1}, {0, 1}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<TensorInfo> tensors;
    // The cases include a shape with kMaxI64 and 2^62 ahead of a zero dimension, so a zero byte
    // count is expected there even though the earlier dimensions alone would not fit 64 bits. F4
    // and "weird" have no element size, so only their offsets are checked.
    ASSERT_NO_THROW(tensors = parseSafetensorsHeader(c.json, c.dataSize));
    ASSERT_EQ(tensors.size(), c.tensors.size());
    for (std::size_t i = 0; i < tensors.size(); ++i) {
      EXPECT_EQ(tensors[i].name, c.tensors[i].name);
      EXPECT_EQ(tensors[i].dtype, c.tensors[i].dtype);
      EXPECT_EQ(tensors[i].shape, c.tensors[i].shape);
      EXPECT_EQ(tensors[i].data_offsets, c.tensors[i].data_offsets);
    }
  }
}

// A header whose entry "b" holds `body`, after a good entry "a" (data region 16 bytes).
std::string withEntry(const std::string& body) {
  // Entry "a" is F32 [2], 8 bytes at [0, 8]. Over the 16-byte region, entry "b" must cover [8, 16]
  // for the header to be accepted, and each body below breaks one rule.
  return R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":)" + body + "}";
}

struct BadHeader {
  const char* what;
  std::string json;
  // Compared in full with what(), so the wording of each message is part of the contract.
  std::string reason;  // the error's message
};

// Headers that fail over a data region of 16 bytes, and why.
std::vector<BadHeader> badHeaders() {
  // Every message about a single entry starts with the tensor's quoted name.
  const std::string t = R"(tensor "b": )";
  return {
      {"malformed JSON", "{\"a\":", "malformed JSON: incomplete JSON"},
      {"header is an array", R"([{"dtype":"F32","shape":[],"data_offsets":[0,4]}])", "the header is not a JSON object"},
      {"header is a string", R"("text")", "the header is not a JSON object"},
      {"metadata one level past the depth limit", deepMetadataHeader(rt::kMaxJsonDepth), "malformed JSON: too deep"},
      {"a few hundred KB of brackets", "{\"a\":" + std::string(300000, '[') + std::string(300000, ']') + "}",
       "malformed JSON: too deep"},
      {"entry not an object", withEntry("[1,2]"), t + "entry is not an object"},
      {"missing dtype", withEntry(R"({"shape":[2],"data_offsets":[8,16]})"), t + "missing \"dtype\""},
      {"dtype not a string", withEntry(R"({"dtype":5,"shape":[2],"data_offsets":[8,16]})"), t + "\"dtype\" is not a string"},
      {"missing shape", withEntry(R"({"dtype":"F32","data_offsets":[8,16]})"), t + "missing \"shape\""},
      {"shape not an array", withEntry(R"({"dtype":"F32","shape":2,"data_offsets":[8,16]})"),
       t + "\"shape\" is not an array"},
      {"shape 2.0", withEntry(R"({"dtype":"F32","shape":[2.0],"data_offsets":[8,16]})"),
       t + "\"shape\" holds a value that is not a non-negative integer"},
      {"shape 1e3", withEntry(R"({"dtype":"F32","shape":[1e3],"data_offsets":[8,16]})"),
       t + "\"shape\" holds a value that is not a non-negative integer"},
      {"shape negative", withEntry(R"({"dtype":"x","shape":[-1],"data_offsets":[8,16]})"),
       t + "\"shape\" holds a value that is not a non-negative integer"},
      {"shape 2^63", withEntry(R"({"dtype":"x","shape":[9223372036854775808],"data_offsets":[8,16]})"),
       t + "\"shape\" holds a value that is not a non-negative integer"},
      {"shape holds a string", withEntry(R"({"dtype":"F32","shape":["2"],"data_offsets":[8,16]})"),
       t + "\"shape\" holds a value that is not a non-negative integer"},
      {"missing data_offsets", withEntry(R"({"dtype":"F32","shape":[2]})"), t + "missing \"data_offsets\""},
      {"one offset", withEntry(R"({"dtype":"x","shape":[2],"data_offsets":[8]})"),
       t + "\"data_offsets\" does not hold exactly two values"},
      {"three offsets", withEntry(R"({"dtype":"x","shape":[2],"data_offsets":[8,12,16]})"),
       t + "\"data_offsets\" does not hold exactly two values"},
      {"negative offset", withEntry(R"({"dtype":"x","shape":[2],"data_offsets":[-8,16]})"),
       t + "\"data_offsets\" holds a value that is not a non-negative integer"},
      {"offset 2.0", withEntry(R"({"dtype":"x","shape":[2],"data_offsets":[8,16.0]})"),
       t + "\"data_offsets\" holds a value that is not a non-negative integer"},
      {"offset 2^64", withEntry(R"({"dtype":"x","shape":[2],"data_offsets":[8,18446744073709551616]})"),
       t + "\"data_offsets\" holds a value that is not a non-negative integer"},
      {"offsets reversed", withEntry(R"({"dtype":"x","shape":[2],"data_offsets":[16,8]})"),
       t + "\"data_offsets\" [16, 8] are reversed"},
      {"end past the data region", withEntry(R"({"dtype":"F32","shape":[3],"data_offsets":[8,20]})"),
       t + "\"data_offsets\" end 20 lies beyond the data region of 16 bytes"},
      {"unsized dtype past the data region", withEntry(R"({"dtype":"F4","shape":[2],"data_offsets":[16,17]})"),
       t + "\"data_offsets\" end 17 lies beyond the data region of 16 bytes"},
      {"end at 2^64 - 1", withEntry(R"({"dtype":"U8","shape":[1],"data_offsets":[18446744073709551614,18446744073709551615]})"),
       t + "\"data_offsets\" end 18446744073709551615 lies beyond the data region of 16 bytes"},
      {"bytes do not match dtype and shape", withEntry(R"({"dtype":"F32","shape":[3],"data_offsets":[8,16]})"),
       t + "holds 8 bytes, but its dtype F32 and shape need 12"},
      {"shape product wraps to the span", withEntry(R"({"dtype":"U8","shape":[4294967296,4294967296],"data_offsets":[8,8]})"),
       t + "the shape's byte count does not fit 64 bits"},
      {"element size makes it wrap", withEntry(R"({"dtype":"F64","shape":[2305843009213693952],"data_offsets":[8,8]})"),
       t + "the shape's byte count does not fit 64 bits"},
      // The tensors must tile the data region: the header, not the server, decides its size.
      {"a gap between tensors", withEntry(R"({"dtype":"U8","shape":[4],"data_offsets":[12,16]})"),
       t + "begins at 12, but the tensors before it end at 8"},
      {"a gap at the start", R"({"b":{"dtype":"U8","shape":[8],"data_offsets":[8,16]}})",
       t + "begins at 8, but the tensors before it end at 0"},
      {"an empty tensor past a gap",
       R"({"a":{"dtype":"U8","shape":[8],"data_offsets":[0,8]},"b":{"dtype":"U8","shape":[0],"data_offsets":[12,12]},)"
       R"("c":{"dtype":"U8","shape":[4],"data_offsets":[12,16]}})",
       t + "begins at 12, but the tensors before it end at 8"},
      {"overlapping tensors", withEntry(R"({"dtype":"U8","shape":[8],"data_offsets":[4,12]})"),
       t + "begins at 4, inside the tensor before it, which ends at 8"},
      {"the same bytes twice", withEntry(R"({"dtype":"F32","shape":[2],"data_offsets":[0,8]})"),
       t + "begins at 0, inside the tensor before it, which ends at 8"},
      {"tensors ending short of the region", withEntry(R"({"dtype":"U8","shape":[4],"data_offsets":[8,12]})"),
       "the tensors end at 12, but the data region holds 16 bytes"},
      {"no tensor over a region that is not empty", R"({"__metadata__":{"format":"pt"}})",
       "the tensors end at 0, but the data region holds 16 bytes"},
  };
}

// Each header must throw Error over a 16-byte data region, and the message must match exactly. A
// return counts as a failure.
TEST(SafetensorsHeader, RejectsTheWholeHeaderAndSaysWhy) {
  for (const BadHeader& c : badHeaders()) {
    SCOPED_TRACE(c.what);
    try {
      // The bad cases trace the checks. For "shape product wraps to the span", 2^32 * 2^32 wraps
      // to 0, which equals the span 8 - 8, so the overflow must be caught before sizes are
      // compared. For "the same bytes twice", "b" at [0, 8] is measured against "a" ending at 8,
      // so tiling is checked in offset order rather than in the order the header lists the
      // tensors.
      parseSafetensorsHeader(c.json, 16);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.reason);
    }
  }
}

TEST(SafetensorsHeader, ShowsOnlyTheBeginningOfANameAndNoControlBytes) {
  struct Case {
    std::string json, shown;
  };
  const std::string name(1000, 'n');
  for (const Case& c : {Case{R"({")" + name + R"(":7})", name.substr(0, 64) + "..."},
                        Case{R"({"a\n[tavro ERR] forged\u0000\u007f":7})", "a?[tavro ERR] forged??"}}) {
    try {
      parseSafetensorsHeader(c.json, 0);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "tensor \"" + c.shown + "\": entry is not an object");
    }
  }
}

// ---- a file's device state ----------------------------------------------------

TEST_F(GpuLoaderTest, FileStateHoldsItsAllocationAndALaterFileOfTheSameIdReplacesIt) {
  // Both files use id 1: the 1000-byte one first, then one with an empty data region that replaces
  // it.
  const ModelFile big(1, 1000), small(1, 0);
  CapturedOutput output;
  initializeDeviceState(big.id, big.fileSize(), big.header.size(), big.header);
  DeviceState* state = findState(1);
  ASSERT_NE(state, nullptr);
  void* const bigRegion = state->devicePtr;
  // The entry's address must cover a device allocation of the whole 1000-byte data region.
  EXPECT_EQ(tavrosim_is_device_range(bigRegion, 1000), 1);
  EXPECT_EQ(state->dataStart, big.header.size() + 8);
  ASSERT_EQ(state->tensors.size(), 1u);
  EXPECT_EQ(state->tensors[0].name, "w");
  EXPECT_EQ(state->tensors[0].shape, (std::vector<std::int64_t>{1000}));
  // Set to a nonzero value so the check after the replacement shows that the time is reset.
  state->transferSeconds = 3.0;

  // An empty data region asks for 0 bytes; the null address is kept.
  initializeDeviceState(small.id, small.fileSize(), small.header.size(), small.header);
  output.finish();
  // Replacement updates the existing entry in place rather than inserting a new one, so the
  // earlier pointer still finds it.
  EXPECT_EQ(findState(1), state) << "the entry moved";
  EXPECT_EQ(state->devicePtr, nullptr);
  EXPECT_EQ(state->transferSeconds, 0.0);
  EXPECT_EQ(state->dataStart, small.header.size() + 8);
  EXPECT_EQ(output.infoLines(), (std::vector<std::string>{"[GPULoader] File 1: Allocated 1000 bytes of VRAM",
                                                          "[GPULoader] File 1: Allocated 0 bytes of VRAM"}));
  EXPECT_TRUE(output.errorLines().empty());
  // The replaced allocation is released, through the tracked release.
  EXPECT_EQ(tavrosim_is_device_range(bigRegion, 1), 0);
  // Exactly one successful cudaFree, which is the release of the 1000-byte region.
  EXPECT_EQ(tavrosim_success_count("cudaFree"), 1u);
}

// The file size is the header length + 8 + 16, so each rejected header still gets a 16-byte
// allocation. No tensor is listed, and lostChunks() is true even though no chunk was sent.
TEST_F(GpuLoaderTest, RejectedHeaderListsNoTensorAndCountsTheFileAsFailed) {
  // The same headers the downloader rejects, over a data region of 16 bytes.
  for (const BadHeader& c : badHeaders()) {
    SCOPED_TRACE(c.what);
    CapturedOutput output;
    {
      AsyncGPULoader loader(1);
      loader.initializeFile(4, c.json.size() + 8 + 16, c.json.size(), c.json);
      runWaitAll(loader);
      EXPECT_TRUE(loader.lostChunks()) << "the model did not arrive whole";
    }
    output.finish();
    const DeviceState* state = findState(4);
    ASSERT_NE(state, nullptr);
    // Allocation comes before the header check, so the region exists despite the parse error.
    EXPECT_EQ(tavrosim_is_device_range(state->devicePtr, 16), 1);
    EXPECT_TRUE(state->tensors.empty()) << "a row of a rejected header";
    EXPECT_EQ(output.errorMessages(),
              std::vector<std::string>{"[GPULoader] Failed to parse safetensors JSON header for file 4: " + c.reason});
    EXPECT_EQ(output.infoLines(), (std::vector<std::string>{"[GPULoader] File 4: Allocated 16 bytes of VRAM"}));
    // Frees the region and removes entry 4 before the next case initializes it again.
    clearDeviceStates();
  }

  // Its neighbour at the depth limit is accepted: same reader, same limit.
  const std::string deepest = deepMetadataHeader(rt::kMaxJsonDepth - 1);
  AsyncGPULoader loader(1);
  // Four bytes match the single U8 [4] tensor "w" of deepMetadataHeader.
  loader.initializeFile(5, deepest.size() + 8 + 4, deepest.size(), deepest);
  runWaitAll(loader);
  EXPECT_FALSE(loader.lostChunks());
  ASSERT_EQ(findState(5)->tensors.size(), 1u);
  EXPECT_EQ(findState(5)->tensors[0].name, "w");
}

// A device failure while preparing a file must raise FatalError, write exactly one CUDA line and
// no info line, leave no entry behind and keep the count of live allocations unchanged.
TEST_F(GpuLoaderTest, DeviceFailuresWhilePreparingAFileAreFatalAndLeaveNoEntry) {
  struct Case {
    const char* fail;
    std::uint64_t fileSize;
    const char* fatal;
    const char* line;
    unsigned long long mallocCalls;
  };
  const ModelFile file(1, 64);
  const Case cases[] = {
      {"cudaSetDevice", file.fileSize(), "CUDA Error: cudaSetDevice failed",
       "[CUDA Error] cudaSetDevice: invalid device ordinal (Code 101)", 0},
      {"cudaMalloc", file.fileSize(), "CUDA_OOM", "[CUDA Error] cudaMalloc: out of memory (Code 2)", 1},
      // A header longer than the file: the size wraps and cannot be allocated.
      {nullptr, 10, "CUDA_OOM", "[CUDA Error] cudaMalloc: out of memory (Code 2)", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fatal + std::string(" / ") + (c.fail ? c.fail : "wrapped size"));
    if (c.fail) ::setenv("TAVRO_SIM_FAIL", c.fail, 1);
    const std::size_t allocations = tavrosim_live_allocations();
    // Reset after the failure is set, so the cudaMalloc count covers only this one call.
    tavrosim_reset_counters();
    CapturedOutput output;
    std::string raised;
    try {
      initializeDeviceState(file.id, c.fileSize, file.header.size(), file.header);
    } catch (const FatalError& e) {
      raised = e.what();
    }
    output.finish();
    ::unsetenv("TAVRO_SIM_FAIL");
    EXPECT_EQ(raised, c.fatal);
    EXPECT_EQ(output.errorMessages(), std::vector<std::string>{c.line});
    EXPECT_TRUE(output.infoLines().empty());
    EXPECT_EQ(findState(file.id), nullptr);
    EXPECT_EQ(tavrosim_live_allocations(), allocations);
    EXPECT_EQ(tavrosim_call_count("cudaMalloc"), c.mallocCalls);
  }
}

// ---- the copy tasks ----------------------------------------------------------

TEST_F(GpuLoaderTest, ChunkWithoutAPlaceIsDroppedBeforeAnyCudaCallAndTheNextOneCopies) {
  const ModelFile file(1, 300);
  struct Case {
    ChunkCompleteMessage bad;
    std::string line;
  };
  const Case cases[] = {
      {{99, file.data.data(), file.dataStart(), 10}, "[GPULoader] Error: No device state found for file 99"},
      {{1, file.data.data(), 10, 10},
       "[GPULoader] Error: Chunk offset 10 is before data start " + std::to_string(file.dataStart()) + " for file 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The previous case's entry for file 1 and its counters would otherwise carry over.
    clearDeviceStates();
    tavrosim_reset_counters();
    CapturedOutput output;
    AsyncGPULoader loader(1);
    initialize(loader, file);
    // The bad chunk goes first, so the good whole-file chunk shows that the task goes on after a
    // drop.
    send(loader, {c.bad, file.chunk(0, 300)});
    runWaitAll(loader);
    output.finish();
    EXPECT_EQ(output.errorMessages(), std::vector<std::string>{c.line});
    EXPECT_EQ(tavrosim_call_count("cudaHostRegister"), 1u);
    EXPECT_EQ(loader.lostChunkCount(), 1u);
    EXPECT_TRUE(arrived(file));
  }
}

// Each failed step of a copy writes its line, loses its chunk and books no time. The CUDA calls
// made after a failure are visible through their counts.
TEST_F(GpuLoaderTest, FailedCopyStepsAreLoggedInOrderAndAddNoTime) {
  // A failing unregister makes its call visible as a line; the test removes
  // those registrations itself afterwards.
  const std::string queryLine =
      "[CUDA Error] Stream query failed: an illegal memory access was encountered (Code 700)";
  const std::string unregisterLine = "[CUDA Error] cudaHostUnregister: invalid argument (Code 1)";
  // Each of the two 100-byte chunks fails the same way, so its lines appear twice in a row.
  const auto twice = [](const std::vector<std::string>& lines) {  // the task goes on with the next chunk
    std::vector<std::string> both = lines;
    both.insert(both.end(), lines.begin(), lines.end());
    return both;
  };
  struct Case {
    const char* fail;
    std::vector<std::string> lines;
    unsigned long long unregisterCalls;
    unsigned long long queryCalls;
  };
  const Case cases[] = {
      {"cudaHostRegister,cudaHostUnregister", twice({"[CUDA Error] cudaHostRegister: invalid argument (Code 1)"}), 0,
       0},
      {"cudaMemcpyAsync,cudaHostUnregister",
       twice({"[CUDA Error] cudaMemcpyAsync: invalid argument (Code 1)", unregisterLine}),
       2,
       0},
      // An illegal address loses the device, as on a real one: the second
      // chunk and the stream's end meet the same error.
      {"cudaStreamQuery,cudaHostUnregister",
       {queryLine, unregisterLine, "[GPULoader] Error loading chunk for file 1 to GPU: " + queryLine,
        "[CUDA Error] cudaHostRegister: an illegal memory access was encountered (Code 700)",
        "[CUDA Error] cudaStreamDestroy: an illegal memory access was encountered (Code 700)"},
       1,
       1},
  };
  // 200 bytes in chunks of 100 gives exactly two chunks, matching lostChunkCount() == 2.
  const ModelFile file(1, 200);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    clearDeviceStates();
    tavrosim_reset_counters();
    ::setenv("TAVRO_SIM_COPY_DELAY_US", "2000", 1);
    // Before the loader thread starts: setenv races with its getenv. None of
    // these entry points runs before the chunks are sent.
    ::setenv("TAVRO_SIM_FAIL", c.fail, 1);
    CapturedOutput output;
    AsyncGPULoader loader(1);
    initialize(loader, file);
    send(loader, file.chunks(100));
    runWaitAll(loader);
    output.finish();
    ::unsetenv("TAVRO_SIM_FAIL");

    EXPECT_EQ(output.errorMessages(), c.lines);
    // The raw lines carry the loader thread's "[gpu-loader(" tag in front of the message compared
    // above.
    for (const std::string& line : output.errorLines()) EXPECT_EQ(line.rfind("[gpu-loader(", 0), 0u) << line;
    EXPECT_EQ(tavrosim_call_count("cudaHostUnregister"), c.unregisterCalls);
    EXPECT_EQ(tavrosim_call_count("cudaStreamQuery"), c.queryCalls);
    EXPECT_EQ(loader.lostChunkCount(), 2u);
    EXPECT_TRUE(loader.lostChunks());
    // No failed copy adds time, so the file's total stays at zero.
    EXPECT_EQ(findState(1)->transferSeconds, 0.0);
    tavrosim_clear_sticky_error();
    // The failing unregister left the sources registered, and TearDown expects no registered
    // range.
    for (const auto& chunk : file.chunks(100)) cudaHostUnregister(const_cast<std::byte*>(chunk.data));
  }
}

// The entry of file 1 is removed while its only chunk is being copied. That chunk alone is lost
// with its own line, the entry does not come back, and file 2, sent afterwards, arrives whole with
// its time booked.
TEST_F(GpuLoaderTest, AnEntryReleasedWhileItsChunkIsCopiedFailsThatChunkOnly) {
  // Copies of 300 ms: the entries are taken out of the map (as a release
  // would) while the copy task waits for its stream.
  ::setenv("TAVRO_SIM_COPY_DELAY_US", "300000", 1);
  const ModelFile file(1, 300), other(2, 100);
  CapturedOutput output;
  std::vector<void*> regions;
  {
    AsyncGPULoader loader(1);
    initialize(loader, file);
    send(loader, {file.chunk(0, 300)});
    while (tavrosim_call_count("cudaMemcpyAsync") == 0) std::this_thread::sleep_for(1ms);
    {
      std::lock_guard lock(g_deviceStates.mutex);
      // The regions are kept rather than freed, because the pending copy still writes into region
      // 1.
      for (auto& [id, state] : g_deviceStates.states) regions.push_back(state.devicePtr);
      g_deviceStates.states.clear();
    }
    // A later file, whose entry the task still finds and books its time to.
    initialize(loader, other);
    send(loader, other.chunks(100));
    runWaitAll(loader);
    EXPECT_EQ(loader.lostChunkCount(), 1u);
  }
  output.finish();
  for (void* region : regions) cudaFree(region);  // after the copy that wrote into it
  EXPECT_EQ(output.errorMessages(),
            std::vector<std::string>{
                "[GPULoader] Error: The device state of file 1 was released while its chunk was copied"});
  // Finishing the copy must not insert the removed entry again.
  EXPECT_EQ(findState(1), nullptr) << "a released entry came back";
  EXPECT_TRUE(arrived(other));
  EXPECT_GT(findState(2)->transferSeconds, 0.0);
}

// With this setting, exactly one of the three tasks fails to create its stream and ends. Only two
// streams are destroyed, yet the other two tasks copy all 20 chunks.
TEST_F(GpuLoaderTest, TaskWithoutAStreamEndsAndTheOthersDoTheWork) {
  ::setenv("TAVRO_SIM_FAIL", "cudaStreamCreate:2", 1);
  const ModelFile file(1, 2000);
  CapturedOutput output;
  AsyncGPULoader loader(3);
  initialize(loader, file);
  send(loader, file.chunks(100));
  runWaitAll(loader);
  output.finish();
  EXPECT_EQ(output.errorMessages(),
            std::vector<std::string>{"[CUDA Error] cudaStreamCreate: invalid argument (Code 1)"});
  EXPECT_TRUE(arrived(file));
  EXPECT_FALSE(loader.lostChunks());
  EXPECT_EQ(tavrosim_call_count("cudaStreamDestroy"), 2u);
}

TEST_F(GpuLoaderTest, WithNoCopyTaskEveryChunkIsDroppedAndCountedLost) {
  const std::string dropLine = "[GPULoader] Error: No copy task could start; every chunk is dropped";
  const std::string createLine = "[CUDA Error] cudaStreamCreate: invalid argument (Code 1)";
  struct Case {
    std::int32_t workers;
    const char* fail;
    std::vector<std::string> lines;
  };
  // Two tasks that both fail cudaStreamCreate, no task at all, and a negative task count all leave
  // nothing to copy. Each case gets the one drop line after any CUDA lines.
  const Case cases[] = {
      {2, "cudaStreamCreate", {createLine, createLine, dropLine}},
      {0, nullptr, {dropLine}},
      {-1, nullptr, {dropLine}},
  };
  const ModelFile file(1, 300);
  // More messages than the channel holds: without a drain the sends would block.
  const std::vector<ChunkCompleteMessage> messages(kChannelCapacity + 50, file.chunk(0, 1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.workers);
    if (c.fail) ::setenv("TAVRO_SIM_FAIL", c.fail, 1);
    CapturedOutput output;
    AsyncGPULoader loader(c.workers);
    send(loader, messages);
    runWaitAll(loader);
    output.finish();
    ::unsetenv("TAVRO_SIM_FAIL");
    EXPECT_EQ(output.errorMessages(), c.lines);
    EXPECT_EQ(loader.lostChunkCount(), messages.size());
  }
}

// A failing cudaSetDevice on the loader thread starts no stream. It drains and counts every
// message, closes the channel and raises FatalError from the first waitAll only.
TEST_F(GpuLoaderTest, DeviceSelectionFailingOnTheLoaderThreadDrainsEverythingAndIsRaisedOnce) {
  ::setenv("TAVRO_SIM_FAIL", "cudaSetDevice", 1);
  const ModelFile file(1, 300);
  const std::vector<ChunkCompleteMessage> messages(kChannelCapacity + 50, file.chunk(0, 1));
  CapturedOutput output;
  AsyncGPULoader loader(2);
  send(loader, messages);
  std::string raised;
  try {
    runWaitAll(loader);
  } catch (const FatalError& e) {
    raised = e.what();
  }
  // The second call neither throws again nor waits on anything.
  EXPECT_NO_THROW(runWaitAll(loader));  // a second call does nothing
  output.finish();
  EXPECT_EQ(raised, "CUDA Error: cudaSetDevice failed in worker");
  EXPECT_EQ(output.errorMessages(),
            std::vector<std::string>{"[CUDA Error] cudaSetDevice: invalid device ordinal (Code 101)"});
  EXPECT_EQ(loader.lostChunkCount(), messages.size());
  EXPECT_EQ(tavrosim_call_count("cudaStreamCreate"), 0u);
  EXPECT_TRUE(loader.getChannel()->closed());
}

// Loaders with no chunks end without any line. Each task still creates and destroys its stream, 4
// + 2 = 6 in all, even when waitAll is never called.
TEST_F(GpuLoaderTest, IdleLoaderEndsQuietly) {
  CapturedOutput output;
  {
    AsyncGPULoader loader(4);
    runWaitAll(loader);
    EXPECT_FALSE(loader.lostChunks());
    runWaitAll(loader);
  }
  { AsyncGPULoader neverWaited(2); }  // the destructor closes and joins
  output.finish();
  EXPECT_TRUE(output.infoLines().empty());
  EXPECT_TRUE(output.errorLines().empty());
  EXPECT_EQ(tavrosim_call_count("cudaStreamCreate"), 6u);
  EXPECT_EQ(tavrosim_success_count("cudaStreamDestroy"), 6u);
}

}  // namespace
}  // namespace tavro
