/*
 * libtavro's C interface: stream the weights of a safetensors model from a
 * hub or an S3 bucket into CUDA device memory, and release them again.
 * Usable from C99 and from C++.
 *
 * The records below are laid out as the platform's C compiler lays out a
 * plain C struct of these types, in this field order; the Python module's
 * ctypes mirror is held to the same layout by a test. A host built against
 * this header needs a library of the same major version (the SONAME
 * libtavro.so.<major> says which).
 */
#ifndef TAVRO_TAVRO_H
#define TAVRO_TAVRO_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <tavro/version.h>

#if defined(__GNUC__)
#define TAVRO_API __attribute__((visibility("default")))
#else
#define TAVRO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* What stream_model returns. */
#define TAVRO_STREAM_OK 0     /* the whole model is on the device; the table is stored */
#define TAVRO_STREAM_FAILED 1 /* refused, not resolved, or not arrived whole */
#define TAVRO_STREAM_FATAL 2  /* device selection, device memory or the library's own memory failed */

/* StreamConfig.logLevel: the minimum level of the library's logger, for the
 * call and after it. Progress lines ("[Native API] ...") show at every level. */
#define TAVRO_LOG_TRACE 0
#define TAVRO_LOG_VERBOSE 1
#define TAVRO_LOG_DEBUG 2
#define TAVRO_LOG_DIAGNOSTIC 3
#define TAVRO_LOG_INFO 4
#define TAVRO_LOG_WARNING 5
#define TAVRO_LOG_ERROR 6
#define TAVRO_LOG_CRITICAL 7
#define TAVRO_LOG_FATAL 8
#define TAVRO_LOG_NONE 9

/* The settings of one call. The host owns it; the library reads it only
 * while stream_model runs. */
typedef struct StreamConfig {
  const char* authToken;    /* hub token; NULL or "" selects HF_TOKEN */
  uint64_t chunkSize;       /* bytes per ranged request, > 0 (UINT64_MAX: one chunk per file) */
  uint32_t downloadWorkers; /* concurrent downloads, 1..256 */
  int32_t gpuWorkers;       /* concurrent device copies, 1..64 */
  bool disableDiskCache;    /* true: no copy under ./cache */
  int32_t logLevel;         /* TAVRO_LOG_* */
} StreamConfig;

/* One row of the result table: one tensor on the device. */
typedef struct CTensor {
  char* name;     /* NUL-terminated, as the file's header names it */
  void* dataPtr;  /* device address of the tensor's first byte */
  int64_t* shape; /* ndim dimensions; NULL when ndim is 0 */
  uint64_t ndim;
  char* dtype; /* NUL-terminated element type as the header writes it, e.g. "F16" */
} CTensor;

/*
 * Streams the model named by modelUrl (an owner/name repository id, a hub
 * URL, or s3://bucket/prefix) into device memory. Blocks until done. One call
 * at a time per process: a second call while one runs returns
 * TAVRO_STREAM_FAILED at once.
 *
 * On TAVRO_STREAM_OK, *outTensors receives the table (NULL when the model has
 * no tensor) and *outCount its row count; the table, its strings and its shape
 * arrays then belong to the host, which hands them back to free_model_memory
 * exactly once. On any other result neither is written, but device memory may
 * remain allocated: call free_model_memory(NULL, 0) after every failed call
 * (not after one refused because another call was running).
 */
TAVRO_API int stream_model(const char* modelUrl, const StreamConfig* config, CTensor** outTensors,
                           size_t* outCount);

/*
 * Releases the device memory of every model streamed since the last release,
 * then frees `tensors` (the table stream_model stored, with its `count` rows)
 * unless it is NULL. Waits for a running stream_model to end first. The
 * device addresses of the table are invalid afterwards.
 */
TAVRO_API void free_model_memory(CTensor* tensors, size_t count);

/* Prints that it was called; releases nothing. */
TAVRO_API void tavro_teardown(void);

/*
 * Switch the recording of the process's CUDA allocations and releases in the
 * VRAM allocation log (TAVRO_VRAM_LOG) off and on. Events while paused are
 * lost, not kept for later. Recording is on when the library loads.
 */
TAVRO_API void tavro_tracker_pause(void);
TAVRO_API void tavro_tracker_resume(void);

#ifdef __cplusplus
}
#endif

#endif /* TAVRO_TAVRO_H */
