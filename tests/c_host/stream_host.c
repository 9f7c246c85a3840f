/* A C host of libtavro: streams one model, prints its table and releases it.
 *
 *   stream_host MODEL [CHUNK_SIZE]
 *
 * One line per tensor: "ROW<TAB>NAME<TAB>DTYPE<TAB>SHAPE<TAB>BYTES<TAB>DIGEST",
 * SHAPE the dimensions joined by "x" (empty for a scalar), DIGEST the FNV-1a
 * 64-bit hash of the tensor's bytes in hexadecimal. The bytes are read at the
 * device address, which only the device stand-in allows (its device memory is
 * host memory); a host of a real GPU copies them out with cudaMemcpy first.
 * Exit status: what stream_model returned, or 3 when a row breaks the table's
 * rules. */
#include <tavro/tavro.h>

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { BAD_ROW = 3 };

/* Bytes per element of a safetensors dtype; 0 for an unknown one. */
static size_t elementSize(const char* dtype) {
  static const struct {
    const char* name;
    size_t size;
  } sizes[] = {{"BOOL", 1}, {"U8", 1},  {"I8", 1},  {"F8_E4M3", 1}, {"F8_E5M2", 1},
               {"U16", 2},  {"I16", 2}, {"F16", 2}, {"BF16", 2},    {"U32", 4},
               {"I32", 4},  {"F32", 4}, {"U64", 8}, {"I64", 8},     {"F64", 8}};
  size_t i;
  for (i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
    if (strcmp(dtype, sizes[i].name) == 0) return sizes[i].size;
  }
  return 0;
}

static uint64_t fnv1a64(const unsigned char* bytes, uint64_t length) {
  uint64_t hash = UINT64_C(0xcbf29ce484222325);
  uint64_t i;
  for (i = 0; i < length; ++i) {
    hash ^= bytes[i];
    hash *= UINT64_C(0x100000001b3);
  }
  return hash;
}

/* Prints one row; returns 0, or BAD_ROW with the reason on standard error. */
static int printRow(const CTensor* row) {
  uint64_t elements = 1, bytes, d;
  if (row->name == NULL || row->dtype == NULL) {
    fprintf(stderr, "stream_host: a row without name or dtype\n");
    return BAD_ROW;
  }
  if ((row->ndim == 0) != (row->shape == NULL)) {
    fprintf(stderr, "stream_host: %s: ndim %" PRIu64 " with shape %p\n", row->name, row->ndim, (void*)row->shape);
    return BAD_ROW;
  }
  if (elementSize(row->dtype) == 0) {
    fprintf(stderr, "stream_host: %s: unknown dtype %s\n", row->name, row->dtype);
    return BAD_ROW;
  }
  printf("ROW\t%s\t%s\t", row->name, row->dtype);
  for (d = 0; d < row->ndim; ++d) {
    printf(d == 0 ? "%" PRId64 : "x%" PRId64, row->shape[d]);
    elements *= (uint64_t)row->shape[d];
  }
  bytes = elements * elementSize(row->dtype);
  printf("\t%" PRIu64 "\t%016" PRIx64 "\n", bytes, fnv1a64((const unsigned char*)row->dataPtr, bytes));
  return 0;
}

int main(int argc, char** argv) {
  StreamConfig config;
  CTensor* tensors = NULL;
  size_t count = 0, i;
  int code, status = 0;

  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: stream_host MODEL [CHUNK_SIZE]\n");
    return 2;
  }
  memset(&config, 0, sizeof config);
  config.authToken = NULL; /* HF_TOKEN, if set */
  config.chunkSize = argc == 3 ? strtoull(argv[2], NULL, 10) : UINT64_C(8) << 20;
  config.downloadWorkers = 4;
  config.gpuWorkers = 2;
  config.disableDiskCache = true;
  config.logLevel = TAVRO_LOG_WARNING;

  code = stream_model(argv[1], &config, &tensors, &count);
  if (code != TAVRO_STREAM_OK) {
    fprintf(stderr, "stream_host: stream_model returned %d\n", code);
    free_model_memory(NULL, 0); /* what the failed call left on the device */
    return code;
  }
  for (i = 0; i < count && status == 0; ++i) status = printRow(&tensors[i]);
  fflush(stdout);
  free_model_memory(tensors, count);
  tavro_teardown();
  return status;
}
