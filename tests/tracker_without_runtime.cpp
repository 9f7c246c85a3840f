// The interposers in a process that holds no CUDA runtime or driver: every
// call fails with the tracker's own code and leaves no record, and a runtime
// loaded later is found by the next call.
#include "ffi/criu_mem_tracker.hpp"
#include "ffi/cuda.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

class NoRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    if (dlsym(RTLD_DEFAULT, "cudaSetDevice") != nullptr) {
      GTEST_SKIP() << "a runtime is already loaded in this process";
    }
    log_ = fs::temp_directory_path() / ("tavro-no-runtime-" + std::to_string(getpid()) + ".csv");
    fs::remove(log_);
    setenv("TAVRO_VRAM_LOG", log_.c_str(), 1);
  }
  void TearDown() override { fs::remove(log_); }

  fs::path log_;
};

TEST_F(NoRuntime, EveryInterposerFailsWithoutARecord) {
  using tavro::tracker::kNoNextDefinition;
  int host = 0;
  for (int round = 0; round < 3; ++round) {  // a miss is not cached as final
    void* ptr = &host;
    EXPECT_EQ(cudaMalloc(&ptr, 64), kNoNextDefinition);
    EXPECT_EQ(ptr, &host) << "nothing was called";
    EXPECT_EQ(cudaMalloc(nullptr, 64), kNoNextDefinition);
    EXPECT_EQ(cudaFree(&host), kNoNextDefinition);
    EXPECT_EQ(cudaFree(nullptr), kNoNextDefinition);
    EXPECT_EQ(cuMemAlloc(&ptr, 64), kNoNextDefinition);
    EXPECT_EQ(cuMemFree(&host), kNoNextDefinition);
    EXPECT_EQ(cuMemFree(nullptr), kNoNextDefinition);
  }
  tavro_tracker_pause();
  tavro_tracker_resume();
  EXPECT_FALSE(fs::exists(log_));
}

TEST_F(NoRuntime, ARuntimeLoadedLaterIsFound) {
  void* ptr = nullptr;
  ASSERT_EQ(cuMemAlloc(&ptr, 64), tavro::tracker::kNoNextDefinition);
  // Loaded into the global scope, it becomes the next definition.
  void* runtime = dlopen(TAVRO_SIM_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(runtime, nullptr) << dlerror();
  ASSERT_EQ(cuMemAlloc(&ptr, 64), 0);
  ASSERT_NE(ptr, nullptr);
  EXPECT_EQ(cudaFree(ptr), 0);

  std::ifstream in(log_);
  std::string header, alloc, release;
  std::getline(in, header);
  std::getline(in, alloc);
  std::getline(in, release);
  EXPECT_EQ(header, "TIMESTAMP,API,PTR,SIZE,BACKTRACE");
  EXPECT_NE(alloc.find(",cuMemAlloc,"), std::string::npos) << alloc;
  EXPECT_NE(alloc.find(",64,"), std::string::npos) << alloc;
  EXPECT_NE(release.find(",cudaFree,"), std::string::npos) << release;
}

}  // namespace
