// Compile-time check of our own CUDA declarations (ffi/cuda.hpp) against the
// installed toolkit's headers: every entry point we declare has the toolkit's
// signature up to types of the same size and passing (the toolkit's enums
// and handles where we use int and an opaque pointer), and the codes and the
// copy kind we use have the toolkit's values. Built only where a toolkit is
// installed (tests/cmake/cuda_toolkit.cmake); nothing of the toolkit is copied.
#include <cuda.h>
#include <cuda_runtime_api.h>

#define TAVRO_CUDA_LIST_ONLY
#include "ffi/cuda.hpp"

#include <type_traits>

namespace {

struct OpaqueStream {};

// The toolkit's type as we pass it: its enums as int, its stream handle and
// ours as one opaque handle, its 64-bit device address as a pointer.
template <class T>
struct Passed {
  using type = T;
};
template <>
struct Passed<cudaError_t> {
  using type = int;
};
template <>
struct Passed<CUresult> {
  using type = int;
};
template <>
struct Passed<cudaMemcpyKind> {
  using type = int;
};
template <>
struct Passed<cudaStream_t> {
  using type = OpaqueStream;
};
template <>
struct Passed<tavro::cuda::Stream> {
  using type = OpaqueStream;
};
template <>
struct Passed<cudaStream_t*> {
  using type = OpaqueStream*;
};
template <>
struct Passed<tavro::cuda::Stream*> {
  using type = OpaqueStream*;
};
template <>
struct Passed<CUdeviceptr> {
  using type = void*;
};
template <>
struct Passed<CUdeviceptr*> {
  using type = void**;
};
template <class R, class... A>
struct Passed<R (*)(A...)> {
  using type = typename Passed<R>::type (*)(typename Passed<A>::type...);
};

// The mapped types are passed alike: same size, integers in integer registers.
static_assert(sizeof(cudaError_t) == sizeof(int) && sizeof(CUresult) == sizeof(int));
static_assert(sizeof(cudaMemcpyKind) == sizeof(int));
static_assert(sizeof(cudaStream_t) == sizeof(tavro::cuda::Stream));
static_assert(sizeof(CUdeviceptr) == sizeof(void*));

#define TAVRO_CHECK_ENTRY_POINT(result, name, parameters)                                             \
  static_assert(std::is_same_v<Passed<decltype(&::name)>::type, Passed<result(*) parameters>::type>, \
                #name ": our declaration differs from the toolkit's");
TAVRO_CUDA_RUNTIME_ENTRY_POINTS(TAVRO_CHECK_ENTRY_POINT)
TAVRO_CUDA_DRIVER_ENTRY_POINTS(TAVRO_CHECK_ENTRY_POINT)
#undef TAVRO_CHECK_ENTRY_POINT

static_assert(tavro::cuda::kSuccess == cudaSuccess && tavro::cuda::kSuccess == CUDA_SUCCESS);
static_assert(tavro::cuda::kErrorNotReady == cudaErrorNotReady);
static_assert(tavro::cuda::kMemcpyHostToDevice == cudaMemcpyHostToDevice);

}  // namespace

// Reached only when everything above compiled.
int main() { return 0; }
