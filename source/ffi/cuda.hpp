#pragma once
// The few CUDA runtime and driver entry points the library calls, declared in
// our own words. libtavro.so links libcudart.so.12 by name.
//
// Each entry point is listed once, as X(result, name, parameters), so that a
// test can compare the list with the toolkit's own declarations where a
// toolkit is installed (tests/cuda_declarations_check.cpp). Defining
// TAVRO_CUDA_LIST_ONLY before including this header gives the list and the
// types without declaring any C function.
#include <cstddef>

struct tavro_cuda_stream;

namespace tavro::cuda {
using Error = int;                  // cudaError_t (the runtime's) and CUresult (the driver's)
using Stream = tavro_cuda_stream*;  // cudaStream_t: opaque
inline constexpr Error kSuccess = 0;
inline constexpr Error kErrorNotReady = 600;
inline constexpr int kMemcpyHostToDevice = 1;
}  // namespace tavro::cuda

#define TAVRO_CUDA_RUNTIME_ENTRY_POINTS(X)                                                                         \
  X(tavro::cuda::Error, cudaSetDevice, (int device))                                                             \
  X(tavro::cuda::Error, cudaMalloc, (void** devPtr, std::size_t size))                                           \
  X(tavro::cuda::Error, cudaFree, (void* devPtr))                                                                \
  X(tavro::cuda::Error, cudaStreamCreate, (tavro::cuda::Stream * stream))                                        \
  X(tavro::cuda::Error, cudaStreamDestroy, (tavro::cuda::Stream stream))                                         \
  X(tavro::cuda::Error, cudaStreamQuery, (tavro::cuda::Stream stream))                                           \
  X(tavro::cuda::Error, cudaHostRegister, (void* ptr, std::size_t size, unsigned int flags))                     \
  X(tavro::cuda::Error, cudaHostUnregister, (void* ptr))                                                         \
  X(tavro::cuda::Error, cudaMemcpyAsync,                                                                         \
    (void* dst, const void* src, std::size_t count, int kind, tavro::cuda::Stream stream))                       \
  X(const char*, cudaGetErrorString, (tavro::cuda::Error error))

// Driver entry points: only interposed and forwarded. The device address is a
// 64-bit value, held here in a pointer.
#define TAVRO_CUDA_DRIVER_ENTRY_POINTS(X)                             \
  X(tavro::cuda::Error, cuMemAlloc, (void** devPtr, std::size_t size)) \
  X(tavro::cuda::Error, cuMemFree, (void* devPtr))

#ifndef TAVRO_CUDA_LIST_ONLY
extern "C" {
typedef tavro::cuda::Error cudaError_t;
typedef tavro::cuda::Stream cudaStream_t;

#define TAVRO_CUDA_DECLARE(result, name, parameters) result name parameters;
TAVRO_CUDA_RUNTIME_ENTRY_POINTS(TAVRO_CUDA_DECLARE)
TAVRO_CUDA_DRIVER_ENTRY_POINTS(TAVRO_CUDA_DECLARE)
#undef TAVRO_CUDA_DECLARE
}  // extern "C"
#endif

#define TAVRO_EXPORT __attribute__((visibility("default")))
