# The public C header compiled as strict C99, and its structures and log
# levels held to the Python module's ctypes mirror.
add_executable(c_layout ${CMAKE_CURRENT_LIST_DIR}/../c_host/layout.c)
target_include_directories(c_layout PRIVATE $<TARGET_PROPERTY:tavro,INTERFACE_INCLUDE_DIRECTORIES>)
set_target_properties(c_layout PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_compile_options(c_layout PRIVATE -pedantic-errors -Werror)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME c_header_layout
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/../c_host/layout_check.py $<TARGET_FILE:c_layout>)
