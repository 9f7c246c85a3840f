# The library exports exactly its C entry points and the interposers.
add_test(NAME exported_symbols
  COMMAND sh -c "nm -D --defined-only '$<TARGET_FILE:tavro>' | awk '{print $NF}' | LC_ALL=C sort | diff -u '${CMAKE_CURRENT_SOURCE_DIR}/exported_symbols.txt' -")
