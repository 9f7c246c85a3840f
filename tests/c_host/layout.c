/* The public structures and log levels as a C99 compiler lays them out, one
 * per line, for layout_check.py:
 *   struct NAME SIZE
 *   field NAME.FIELD OFFSET SIZE [signed|unsigned]   (in declaration order;
 *                                                       integers say which)
 *   constant NAME VALUE */
#include <tavro/tavro.h>

#include <stddef.h>
#include <stdio.h>

#define STRUCT(type) printf("struct %s %zu\n", #type, sizeof(type))
#define FIELD(type, member) \
  printf("field %s.%s %zu %zu\n", #type, #member, offsetof(type, member), sizeof(((type*)0)->member))
/* -1 stored in an integer field stays below 1 only when the field is signed. */
#define INTEGER_FIELD(type, member)                                                          \
  do {                                                                                       \
    type sample = {0};                                                                       \
    sample.member = -1;                                                                      \
    printf("field %s.%s %zu %zu %s\n", #type, #member, offsetof(type, member),               \
           sizeof(sample.member), sample.member < 1 ? "signed" : "unsigned");                \
  } while (0)
#define CONSTANT(name) printf("constant %s %d\n", #name, name)

int main(void) {
  STRUCT(StreamConfig);
  FIELD(StreamConfig, authToken);
  INTEGER_FIELD(StreamConfig, chunkSize);
  INTEGER_FIELD(StreamConfig, downloadWorkers);
  INTEGER_FIELD(StreamConfig, gpuWorkers);
  FIELD(StreamConfig, disableDiskCache);
  INTEGER_FIELD(StreamConfig, logLevel);

  STRUCT(CTensor);
  FIELD(CTensor, name);
  FIELD(CTensor, dataPtr);
  FIELD(CTensor, shape);
  INTEGER_FIELD(CTensor, ndim);
  FIELD(CTensor, dtype);

  CONSTANT(TAVRO_LOG_TRACE);
  CONSTANT(TAVRO_LOG_VERBOSE);
  CONSTANT(TAVRO_LOG_DEBUG);
  CONSTANT(TAVRO_LOG_DIAGNOSTIC);
  CONSTANT(TAVRO_LOG_INFO);
  CONSTANT(TAVRO_LOG_WARNING);
  CONSTANT(TAVRO_LOG_ERROR);
  CONSTANT(TAVRO_LOG_CRITICAL);
  CONSTANT(TAVRO_LOG_FATAL);
  CONSTANT(TAVRO_LOG_NONE);
  return 0;
}
