# The in-process test servers and helpers shared by the unit tests.
target_sources(unit_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../support/range_server.cpp)
target_include_directories(unit_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
