#pragma once
// The few CUDA runtime and driver entry points the library calls, declared in
// our own words. libtavro.so links libcudart.so.12 by name.
#include <cstddef>

extern "C" {

typedef int cudaError_t;
typedef struct tavro_cuda_stream* cudaStream_t;

cudaError_t cudaSetDevice(int device);
cudaError_t cudaMalloc(void** devPtr, std::size_t size);
cudaError_t cudaFree(void* devPtr);
cudaError_t cudaStreamCreate(cudaStream_t* stream);
cudaError_t cudaStreamDestroy(cudaStream_t stream);
cudaError_t cudaStreamQuery(cudaStream_t stream);
cudaError_t cudaHostRegister(void* ptr, std::size_t size, unsigned int flags);
cudaError_t cudaHostUnregister(void* ptr);
cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t count, int kind, cudaStream_t stream);
const char* cudaGetErrorString(cudaError_t error);

// Driver entry points: only interposed and forwarded.
int cuMemAlloc(void** devPtr, std::size_t size);
int cuMemFree(void* devPtr);

}  // extern "C"

namespace tavro::cuda {
inline constexpr cudaError_t kSuccess = 0;
inline constexpr cudaError_t kErrorNotReady = 600;
inline constexpr int kMemcpyHostToDevice = 1;
}  // namespace tavro::cuda

#define TAVRO_EXPORT __attribute__((visibility("default")))
