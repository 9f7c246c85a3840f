# The allocation tracker in a process without any CUDA runtime: linked with
# the tracker alone, never with the device stand-in. The stand-in is only
# dlopen'ed by path, to check that a runtime loaded later is found.
add_executable(tracker_without_runtime ${CMAKE_CURRENT_LIST_DIR}/../tracker_without_runtime.cpp)
target_link_libraries(tracker_without_runtime PRIVATE tavro_tracker GTest::gtest GTest::gtest_main)
target_compile_definitions(tracker_without_runtime PRIVATE
  TAVRO_SIM_LIBRARY="$<TARGET_FILE:cudart_sim>")
add_dependencies(tracker_without_runtime cudart_sim)
gtest_discover_tests(tracker_without_runtime DISCOVERY_MODE PRE_TEST)
