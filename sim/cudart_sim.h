/* Test introspection of the device stand-in (the libcudart.so.12 built from
 * sim/). Plain C so Python tests can call it through ctypes.
 *
 * Behaviour switches, read from the environment at every call:
 *   TAVRO_SIM_FAIL          comma-separated "name" or "name:N": that entry
 *                           point fails every call after its first N
 *                           successful ones (N defaults to 0). Forced codes:
 *                           cudaSetDevice 101, cudaMalloc 2,
 *                           cudaStreamQuery 700, anything else 1.
 *   TAVRO_SIM_COPY_DELAY_US extra microseconds each async copy takes.
 *
 * An illegal address (700: a copy outside every live allocation, or a forced
 * cudaStreamQuery failure) is sticky, as on a real device: every later call
 * but cudaGetErrorString answers 700 until the process ends. Releases still
 * free the stand-in's own resources. */
#ifndef TAVRO_CUDART_SIM_H
#define TAVRO_CUDART_SIM_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Device allocations (cudaMalloc and cuMemAlloc) not yet freed, and their
 * total size in bytes. */
size_t tavrosim_live_allocations(void);
size_t tavrosim_live_bytes(void);

/* Host ranges registered with cudaHostRegister and not yet unregistered. */
size_t tavrosim_registered_ranges(void);

/* Streams created and not yet destroyed. */
size_t tavrosim_live_streams(void);

/* 1 when [ptr, ptr + size) lies inside one live device allocation. */
int tavrosim_is_device_range(const void* ptr, size_t size);

/* Calls of the entry point `name` ("cudaMalloc", "cuMemFree", ...): every
 * call, and only the calls that returned 0. Unknown names give 0. */
unsigned long long tavrosim_call_count(const char* name);
unsigned long long tavrosim_success_count(const char* name);

/* Copies that ran while their source was not inside a registered host range
 * (the caller unregistered it, or never registered it). */
unsigned long long tavrosim_unregistered_copies(void);

/* 700 once the device is lost (see above), else 0. */
int tavrosim_sticky_error(void);

/* Forgets a lost device. A real device needs a new process; tests that go on
 * in the same process after one use this instead. */
void tavrosim_clear_sticky_error(void);

/* Zeroes every counter above except the live counts. The "name:N"
 * allowances of TAVRO_SIM_FAIL count successes since the last reset. */
void tavrosim_reset_counters(void);

#ifdef __cplusplus
}
#endif

#endif /* TAVRO_CUDART_SIM_H */
