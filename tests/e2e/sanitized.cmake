# The end-to-end suite against the ASan + UBSan build. The interpreter itself
# (not a launcher script) runs with the sanitizer runtime and libstdc++
# preloaded: it links neither, and the first C++ throw would otherwise die
# inside ASan. Every Python object lives in malloc'ed memory, so the leak checks
# that conftest.py runs at the end of the session and host_child.py in each
# child host process see what is reachable.
# Reports go to files, since pytest captures stderr and an abort would lose
# them; any report fails the run and is printed.
execute_process(COMMAND ${TAVRO_PYTHON} -c "import sys; print(sys.executable)"
                OUTPUT_VARIABLE TAVRO_PYTHON_EXECUTABLE OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                OUTPUT_VARIABLE TAVRO_ASAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so.6
                OUTPUT_VARIABLE TAVRO_STDCXX_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(reports ${CMAKE_BINARY_DIR}/e2e-sanitizer-reports)
add_test(NAME e2e
  COMMAND sh -c [[
    reports=$0 python=$1; shift
    rm -rf "$reports" && mkdir -p "$reports" || exit 1
    "$python" -m pytest "$@"
    status=$?
    for report in "$reports"/*; do
      [ -e "$report" ] || continue
      echo "== sanitizer report $report"; cat "$report"; status=1
    done
    exit $status]]
    ${reports} ${TAVRO_PYTHON_EXECUTABLE} ${TAVRO_PYTEST_ARGS}
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(e2e PROPERTIES
  ENVIRONMENT "LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/sim;TAVRO_BUILD_DIR=${CMAKE_BINARY_DIR};\
LD_PRELOAD=${TAVRO_ASAN_RUNTIME}:${TAVRO_STDCXX_RUNTIME};PYTHONMALLOC=malloc;\
ASAN_OPTIONS=detect_leaks=1:leak_check_at_exit=0:log_path=${reports}/asan;\
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:log_path=${reports}/ubsan;\
LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/e2e/lsan.supp"
  TIMEOUT 1200)
