// The device stand-in: memory, streams, page-locked ranges, error codes and
// failures on request. Calls pass through the allocation tracker, which
// forwards results unchanged.
#include "cudart_sim.h"
#include "ffi/cuda.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kInvalidValue = 1;
constexpr int kOutOfMemory = 2;
constexpr int kInvalidDevice = 101;
constexpr int kInvalidHandle = 400;
constexpr int kNotReady = 600;
constexpr int kIllegalAddress = 700;
constexpr int kAlreadyRegistered = 712;
constexpr int kNotRegistered = 713;

// Counts are compared with a snapshot taken in SetUp, not with zero, so the checks hold whatever
// the process already holds.
class Sim : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failure list or copy delay left by an earlier test would change every result below.
    unsetenv("TAVRO_SIM_FAIL");
    unsetenv("TAVRO_SIM_COPY_DELAY_US");
    // Restarts the per-name call and success counts that the forced-failure allowance is measured
    // against.
    tavrosim_reset_counters();
    allocations_ = tavrosim_live_allocations();
    bytes_ = tavrosim_live_bytes();
    ranges_ = tavrosim_registered_ranges();
    streams_ = tavrosim_live_streams();
  }
  void TearDown() override {
    unsetenv("TAVRO_SIM_FAIL");
    unsetenv("TAVRO_SIM_COPY_DELAY_US");
    tavrosim_clear_sticky_error();  // what a new process would give the next test
    // Every test gives back what it took.
    EXPECT_EQ(tavrosim_live_allocations(), allocations_);
    EXPECT_EQ(tavrosim_live_bytes(), bytes_);
    EXPECT_EQ(tavrosim_registered_ranges(), ranges_);
    EXPECT_EQ(tavrosim_live_streams(), streams_);
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; on failure it
  // returns null.
  static void* deviceAlloc(std::size_t size) {
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, size), 0);
    return p;
  }

  std::size_t allocations_ = 0, bytes_ = 0, ranges_ = 0, streams_ = 0;
};

// Polls until the stream stops answering "not ready".
int waitStream(cudaStream_t stream) {
  // Returns the first answer other than not-ready: 0 once the queued copies ran, or an error code
  // such as 700.
  int rc;
  while ((rc = cudaStreamQuery(stream)) == kNotReady) std::this_thread::yield();
  return rc;
}

TEST_F(Sim, AllocationsAreHostMemoryTrackedUntilFreed) {
  void* a = deviceAlloc(1000);
  void* b = nullptr;
  ASSERT_EQ(cuMemAlloc(&b, 24), 0);  // the driver allocates from the same device
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Device addresses are aligned to 256 bytes.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % 256, 0u);
  EXPECT_EQ(tavrosim_live_allocations(), allocations_ + 2);
  // Requested sizes are counted as given: 1000 + 24 = 1024.
  EXPECT_EQ(tavrosim_live_bytes(), bytes_ + 1024);
  std::memset(a, 0x5a, 1000);  // a device address is a host address

  // The range check is inclusive of the last byte: a + 999 is inside, but a length of 1001, or a
  // start one byte before a, is not.
  EXPECT_TRUE(tavrosim_is_device_range(a, 1000));
  EXPECT_TRUE(tavrosim_is_device_range(static_cast<char*>(a) + 999, 1));
  EXPECT_FALSE(tavrosim_is_device_range(a, 1001));
  EXPECT_FALSE(tavrosim_is_device_range(static_cast<char*>(a) - 1, 2));

  EXPECT_EQ(cuMemFree(b), 0);
  EXPECT_EQ(cudaFree(a), 0);
  EXPECT_FALSE(tavrosim_is_device_range(a, 1));
  EXPECT_EQ(cudaFree(a), kInvalidValue) << "double free";
}

TEST_F(Sim, AllocationEdgeCasesAnswerLikeTheRealRuntime) {
  void* p = reinterpret_cast<void*>(0x1);
  // A zero-byte runtime allocation succeeds, sets the pointer to null and creates nothing, whereas
  // the driver call below refuses zero.
  EXPECT_EQ(cudaMalloc(&p, 0), 0);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(tavrosim_live_allocations(), allocations_);
  EXPECT_EQ(cudaMalloc(nullptr, 16), kInvalidValue);
  // A request of half the address space fails with out-of-memory instead of invalid-argument.
  EXPECT_EQ(cudaMalloc(&p, SIZE_MAX / 2), kOutOfMemory);
  EXPECT_EQ(cudaFree(nullptr), 0);
  int host = 0;
  EXPECT_EQ(cudaFree(&host), kInvalidValue);

  EXPECT_EQ(cuMemAlloc(&p, 0), kInvalidValue);
  EXPECT_EQ(cuMemAlloc(nullptr, 8), kInvalidValue);
  EXPECT_EQ(cuMemFree(nullptr), 0);
  EXPECT_EQ(cuMemFree(&host), kInvalidValue);

  // Only device 0 exists; 1 and -1 are both refused.
  EXPECT_EQ(cudaSetDevice(0), 0);
  EXPECT_EQ(cudaSetDevice(1), kInvalidDevice);
  EXPECT_EQ(cudaSetDevice(-1), kInvalidDevice);
}

TEST_F(Sim, LargeBlocksAreUsableEndToEnd) {
  constexpr std::size_t kSize = (8u << 20) + 123;  // huge-page advice on an odd-sized block
  auto* p = static_cast<unsigned char*>(deviceAlloc(kSize));
  // Writing the first and last byte shows the whole odd-sized block is usable.
  p[0] = 1;
  p[kSize - 1] = 2;
  EXPECT_EQ(p[0] + p[kSize - 1], 3);
  EXPECT_EQ(cudaFree(p), 0);
}

TEST_F(Sim, StreamAnswersNotReadyUntilItsCopiesRanInOrder) {
  // The delay is long enough that the query right after queuing still sees the copies pending.
  setenv("TAVRO_SIM_COPY_DELAY_US", "50000", 1);
  auto* device = static_cast<char*>(deviceAlloc(8));
  std::string first(8, 'a'), second(4, 'b');
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), 0);
  ASSERT_EQ(cudaMemcpyAsync(device, first.data(), 8, 1, stream), 0);
  ASSERT_EQ(cudaMemcpyAsync(device + 2, second.data(), 4, 1, stream), 0);
  // Each copy stays queued until it has run, so the answer cannot be 0 yet.
  EXPECT_EQ(cudaStreamQuery(stream), kNotReady);
  EXPECT_EQ(waitStream(stream), 0);
  // The first copy writes eight 'a', then the second overwrites bytes 2..5, giving "aabbbbaa";
  // this only holds if the copies ran in queue order.
  EXPECT_EQ(std::string(device, 8), "aabbbbaa");
  EXPECT_EQ(cudaStreamQuery(stream), 0);
  EXPECT_EQ(cudaStreamDestroy(stream), 0);
  EXPECT_EQ(cudaFree(device), 0);
}

TEST_F(Sim, DestroyLetsQueuedCopiesFinish) {
  setenv("TAVRO_SIM_COPY_DELAY_US", "20000", 1);
  auto* device = static_cast<char*>(deviceAlloc(3));
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), 0);
  ASSERT_EQ(cudaMemcpyAsync(device, "xyz", 3, 1, stream), 0);
  // Destroy waits for the queued copy, so its bytes are already in place on the next line.
  EXPECT_EQ(cudaStreamDestroy(stream), 0);
  EXPECT_EQ(std::string(device, 3), "xyz");
  // Once destroyed, the handle is unknown to both query and a second destroy.
  EXPECT_EQ(cudaStreamQuery(stream), kInvalidHandle);
  EXPECT_EQ(cudaStreamDestroy(stream), kInvalidHandle);
  EXPECT_EQ(cudaFree(device), 0);
}

TEST_F(Sim, CopyOutsideALiveAllocationIsCaughtBeforeItWrites) {
  auto* device = static_cast<char*>(deviceAlloc(16));
  std::memset(device, 0, 16);
  std::string source(32, 'z');
  char host[4] = {};
  void* gone = deviceAlloc(4);
  ASSERT_EQ(cudaFree(gone), 0);

  const std::vector<std::pair<void*, std::size_t>> badDestinations = {
      {device + 8, 9},  // runs past the end of the block
      {host, 4},        // plain host memory
      {device - 1, 1},  // just before the block
      {gone, 4},        // a freed block
  };
  for (const auto& [dst, count] : badDestinations) {
    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaStreamCreate(&stream), 0);
    // Queuing a bad copy succeeds; the bad address is reported only when the stream runs it.
    ASSERT_EQ(cudaMemcpyAsync(dst, source.data(), count, 1, stream), 0);
    EXPECT_EQ(waitStream(stream), kIllegalAddress);
    EXPECT_EQ(cudaStreamDestroy(stream), kIllegalAddress);
    // The 700 is sticky, so without clearing it the next iteration's cudaStreamCreate would fail.
    tavrosim_clear_sticky_error();
  }
  // No bad copy wrote a byte, neither into the block nor into the host buffer.
  EXPECT_EQ(std::string(device, 16), std::string(16, '\0'));
  EXPECT_EQ(std::string(host, 4), std::string(4, '\0'));
  EXPECT_EQ(cudaFree(device), 0);
}

TEST_F(Sim, IllegalAddressIsStickyForTheProcess) {
  auto* device = static_cast<char*>(deviceAlloc(16));
  void* kept = deviceAlloc(8);
  std::vector<char> host(64, 'h');
  // The registration gives cudaHostUnregister below a real range to release.
  ASSERT_EQ(cudaHostRegister(host.data(), 8, 0), 0);
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), 0);
  ASSERT_EQ(cudaMemcpyAsync(device + 8, host.data(), 9, 1, stream), 0);
  EXPECT_EQ(waitStream(stream), kIllegalAddress);
  EXPECT_EQ(tavrosim_sticky_error(), kIllegalAddress);

  // A real device's context is lost: every later call answers 700, also on
  // another thread, and only a new process recovers.
  void* p = nullptr;
  cudaStream_t other = nullptr;
  const std::vector<std::pair<const char*, std::function<int()>>> calls = {
      {"cudaStreamQuery", [&] { return cudaStreamQuery(stream); }},
      {"cudaSetDevice", [] { return cudaSetDevice(0); }},
      {"cudaMalloc", [&] { return cudaMalloc(&p, 8); }},
      {"cuMemAlloc", [&] { return cuMemAlloc(&p, 8); }},
      {"cudaStreamCreate", [&] { return cudaStreamCreate(&other); }},
      {"cudaHostRegister", [&] { return cudaHostRegister(host.data() + 32, 8, 0); }},
      {"cudaMemcpyAsync", [&] { return cudaMemcpyAsync(device, host.data(), 8, 1, stream); }},
      {"cudaSetDevice on another thread", [] {
         int rc = -1;
         std::thread([&rc] { rc = cudaSetDevice(0); }).join();
         return rc;
       }},
      // Releases answer 700 too (the stand-in still frees its own memory).
      {"cudaHostUnregister", [&] { return cudaHostUnregister(host.data()); }},
      {"cudaStreamDestroy", [&] { return cudaStreamDestroy(stream); }},
      {"cudaFree", [&] { return cudaFree(kept); }},
      {"cudaFree", [&] { return cudaFree(device); }},
  };
  for (const auto& [name, call] : calls) EXPECT_EQ(call(), kIllegalAddress) << name;
  // Failed calls leave their out-parameters untouched.
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(cudaGetErrorString(kIllegalAddress), std::string("an illegal memory access was encountered"));
  // The error stays until TearDown clears it; TearDown's counts still match because these releases
  // freed their memory.
  EXPECT_EQ(tavrosim_sticky_error(), kIllegalAddress);
}

TEST_F(Sim, CopyArgumentsAndStreamHandlesAreChecked) {
  auto* device = static_cast<char*>(deviceAlloc(4));
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), 0);
  EXPECT_EQ(cudaMemcpyAsync(device, "abcd", 4, 2, stream), 21) << "only host to device";
  EXPECT_EQ(cudaMemcpyAsync(device, nullptr, 4, 1, stream), kInvalidValue);
  // A zero-length copy succeeds without needing a valid source.
  EXPECT_EQ(cudaMemcpyAsync(device, "abcd", 0, 1, stream), 0);
  EXPECT_EQ(cudaStreamCreate(nullptr), kInvalidValue);
  // A device address used as a stream handle is not a created stream, so streams are checked by
  // lookup.
  auto* unknown = reinterpret_cast<cudaStream_t>(device);
  EXPECT_EQ(cudaMemcpyAsync(device, "abcd", 4, 1, unknown), kInvalidHandle);
  EXPECT_EQ(cudaStreamQuery(unknown), kInvalidHandle);
  // The default stream copies at once.
  EXPECT_EQ(cudaMemcpyAsync(device, "abcd", 4, 1, nullptr), 0);
  EXPECT_EQ(std::string(device, 4), "abcd");
  // The default stream never has pending work.
  EXPECT_EQ(cudaStreamQuery(nullptr), 0);
  EXPECT_EQ(cudaStreamDestroy(stream), 0);
  EXPECT_EQ(cudaFree(device), 0);
}

TEST_F(Sim, CopiesFromUnregisteredSourcesAreCounted) {
  auto* device = static_cast<char*>(deviceAlloc(64));
  std::vector<char> host(64, 'h');
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), 0);
  ASSERT_EQ(cudaHostRegister(host.data(), 32, 0), 0);
  ASSERT_EQ(cudaMemcpyAsync(device, host.data(), 32, 1, stream), 0);
  ASSERT_EQ(waitStream(stream), 0);
  EXPECT_EQ(tavrosim_unregistered_copies(), 0u);
  // The source covers bytes 16..47, but only 0..31 are registered, so the copy succeeds yet is
  // counted as unregistered.
  ASSERT_EQ(cudaMemcpyAsync(device, host.data() + 16, 32, 1, stream), 0);  // half outside
  ASSERT_EQ(waitStream(stream), 0);
  EXPECT_EQ(tavrosim_unregistered_copies(), 1u);
  EXPECT_EQ(cudaHostUnregister(host.data()), 0);
  EXPECT_EQ(cudaStreamDestroy(stream), 0);
  EXPECT_EQ(cudaFree(device), 0);
}

TEST_F(Sim, OverlappingRegistrationsAreRefused) {
  std::vector<char> host(4096);
  char* base = host.data() + 1024;
  // Registers the half-open range [base, base + 1024).
  ASSERT_EQ(cudaHostRegister(base, 1024, 0), 0);
  const std::vector<std::pair<char*, std::size_t>> overlapping = {
      {base, 1024}, {base + 100, 10}, {base - 10, 11}, {base + 1023, 100}, {base - 10, 2048}};
  for (const auto& [ptr, size] : overlapping) {
    EXPECT_EQ(cudaHostRegister(ptr, size, 0), kAlreadyRegistered)
        << "offset " << (ptr - base) << " size " << size;
  }
  // Ranges that only touch an end, [base - 10, base) and [base + 1024, base + 1034), do not
  // overlap.
  EXPECT_EQ(cudaHostRegister(base - 10, 10, 0), 0) << "adjacent below";
  EXPECT_EQ(cudaHostRegister(base + 1024, 10, 0), 0) << "adjacent above";
  EXPECT_EQ(tavrosim_registered_ranges(), ranges_ + 3);

  EXPECT_EQ(cudaHostRegister(nullptr, 16, 0), kInvalidValue);
  EXPECT_EQ(cudaHostRegister(base, 0, 0), kInvalidValue);
  // Unregistering needs the exact start of a range.
  EXPECT_EQ(cudaHostUnregister(base + 1), kNotRegistered) << "not the start of a range";
  EXPECT_EQ(cudaHostUnregister(base), 0);
  EXPECT_EQ(cudaHostUnregister(base), kNotRegistered);
  EXPECT_EQ(cudaHostUnregister(base - 10), 0);
  EXPECT_EQ(cudaHostUnregister(base + 1024), 0);
}

TEST_F(Sim, ErrorTexts) {
  const std::vector<std::pair<int, std::string>> texts = {
      {0, "no error"},
      {1, "invalid argument"},
      {2, "out of memory"},
      {101, "invalid device ordinal"},
      {600, "device not ready"},
      {700, "an illegal memory access was encountered"},
      {712, "part or all of the requested memory range is already mapped"},
      {713, "pointer does not correspond to a registered memory region"},
      {-1, "unrecognized error code"},
      {4242, "unrecognized error code"},
  };
  // Unknown codes, negative or large, share one generic text.
  for (const auto& [code, text] : texts) EXPECT_EQ(cudaGetErrorString(code), text) << code;
}

TEST_F(Sim, ForcedFailuresReturnEachEntryPointsCode) {
  struct Case {
    const char* name;
    int code;
    std::function<int()> call;
  };
  void* p = nullptr;
  cudaStream_t stream = nullptr;
  char host[8];
  const std::vector<Case> cases = {
      {"cudaSetDevice", kInvalidDevice, [] { return cudaSetDevice(0); }},
      {"cudaMalloc", kOutOfMemory, [&] { return cudaMalloc(&p, 8); }},
      {"cudaFree", kInvalidValue, [] { return cudaFree(nullptr); }},
      {"cuMemAlloc", kInvalidValue, [&] { return cuMemAlloc(&p, 8); }},
      {"cuMemFree", kInvalidValue, [] { return cuMemFree(nullptr); }},
      {"cudaStreamCreate", kInvalidValue, [&] { return cudaStreamCreate(&stream); }},
      {"cudaStreamDestroy", kInvalidValue, [] { return cudaStreamDestroy(nullptr); }},
      {"cudaStreamQuery", kIllegalAddress, [] { return cudaStreamQuery(nullptr); }},
      {"cudaHostRegister", kInvalidValue, [&] { return cudaHostRegister(host, 8, 0); }},
      {"cudaHostUnregister", kInvalidValue, [&] { return cudaHostUnregister(host); }},
      {"cudaMemcpyAsync", kInvalidValue,
       [&] { return cudaMemcpyAsync(host, host, 0, 1, nullptr); }},
  };
  for (const auto& c : cases) {
    // Listed among others, with blanks around the comma.
    const std::string list = std::string("cudaSetDeviceX, ") + c.name + " ,cuda";
    setenv("TAVRO_SIM_FAIL", list.c_str(), 1);
    // Forcing wins even where the call would otherwise be a harmless no-op, as with
    // cudaFree(nullptr).
    EXPECT_EQ(c.call(), c.code) << c.name;
    // A forced failure counts as a call but never as a success.
    EXPECT_EQ(tavrosim_call_count(c.name), 1u) << c.name;
    EXPECT_EQ(tavrosim_success_count(c.name), 0u) << c.name;
    tavrosim_clear_sticky_error();  // a forced 700 loses the device
  }
  // Forced failures create no streams or allocations.
  EXPECT_EQ(tavrosim_live_streams(), streams_);
  EXPECT_EQ(tavrosim_live_allocations(), allocations_);
  unsetenv("TAVRO_SIM_FAIL");  // read at every call
  EXPECT_EQ(cudaSetDevice(0), 0);
  // An unknown name has a count of zero.
  EXPECT_EQ(tavrosim_call_count("nonsense"), 0u);
}

TEST_F(Sim, AllowanceCountsOnlySuccessfulCalls) {
  // "name:N" lets N calls succeed and then forces failures.
  setenv("TAVRO_SIM_FAIL", "cudaHostRegister:2", 1);
  std::vector<char> host(64);
  EXPECT_EQ(cudaHostRegister(host.data(), 8, 0), 0);
  // The refused duplicate counts as a call but uses no allowance, so 5 calls make 2 successes.
  EXPECT_EQ(cudaHostRegister(host.data(), 8, 0), kAlreadyRegistered);  // uses no allowance
  EXPECT_EQ(cudaHostRegister(host.data() + 8, 8, 0), 0);
  // A third success would exceed the allowance of 2, so this and later calls are forced to fail.
  EXPECT_EQ(cudaHostRegister(host.data() + 16, 8, 0), kInvalidValue);
  EXPECT_EQ(cudaHostRegister(host.data() + 24, 8, 0), kInvalidValue);
  EXPECT_EQ(tavrosim_call_count("cudaHostRegister"), 5u);
  EXPECT_EQ(tavrosim_success_count("cudaHostRegister"), 2u);

  tavrosim_reset_counters();  // restarts the allowance
  EXPECT_EQ(cudaHostRegister(host.data() + 16, 8, 0), 0);
  EXPECT_EQ(cudaHostUnregister(host.data()), 0);
  EXPECT_EQ(cudaHostUnregister(host.data() + 8), 0);
  EXPECT_EQ(cudaHostUnregister(host.data() + 16), 0);
}

TEST_F(Sim, AllowanceHoldsUnderConcurrentCallers) {
  setenv("TAVRO_SIM_FAIL", "cudaHostRegister:50", 1);
  constexpr int kThreads = 8, kEach = 20;
  std::vector<char> host(kThreads * kEach);
  std::atomic<int> registered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each thread registers its own one-byte ranges, so only the allowance can refuse them;
        // exactly 50 of the 160 must succeed.
        if (cudaHostRegister(&host[t * kEach + i], 1, 0) == 0) ++registered;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(registered.load(), 50);
  // Bytes that were never registered answer not-registered, which is ignored; the 50 real ranges
  // are released for TearDown's count.
  for (char& byte : host) cudaHostUnregister(&byte);
}

}  // namespace
