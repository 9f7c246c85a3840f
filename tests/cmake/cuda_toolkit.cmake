# Our CUDA declarations against an installed toolkit's headers, checked at
# compile time: found through CUDA_HOME or the nvcc on PATH. Without them the
# test reports a skip with its reason.
set(TAVRO_CUDA_HINTS)
if(DEFINED ENV{CUDA_HOME})
  list(APPEND TAVRO_CUDA_HINTS $ENV{CUDA_HOME}/include)
endif()
find_program(TAVRO_NVCC nvcc NO_CACHE)
if(TAVRO_NVCC)
  get_filename_component(TAVRO_NVCC_BIN ${TAVRO_NVCC} DIRECTORY)
  list(APPEND TAVRO_CUDA_HINTS ${TAVRO_NVCC_BIN}/../include)
endif()
find_path(TAVRO_CUDA_INCLUDE_DIR cuda_runtime_api.h HINTS ${TAVRO_CUDA_HINTS} NO_DEFAULT_PATH NO_CACHE)

if(TAVRO_CUDA_INCLUDE_DIR AND EXISTS ${TAVRO_CUDA_INCLUDE_DIR}/cuda.h)
  add_executable(cuda_declarations_check ${CMAKE_CURRENT_LIST_DIR}/../cuda_declarations_check.cpp)
  # Only this check sees the toolkit's headers.
  target_include_directories(cuda_declarations_check PRIVATE ${PROJECT_SOURCE_DIR}/source)
  target_include_directories(cuda_declarations_check SYSTEM PRIVATE ${TAVRO_CUDA_INCLUDE_DIR})
  add_test(NAME cuda_declarations_match_toolkit COMMAND cuda_declarations_check)
else()
  add_test(NAME cuda_declarations_match_toolkit
    COMMAND sh -c "echo 'skipped: no CUDA toolkit headers (set CUDA_HOME or put nvcc on PATH)'; exit 77")
  set_tests_properties(cuda_declarations_match_toolkit PROPERTIES SKIP_RETURN_CODE 77)
endif()
