# cmake --install: the library with its SONAME, the C header, a CMake package
# (find_package(tavro) -> tavro::tavro) and tavro.pc. The device stand-in is a
# test fixture and is never installed.
include(CMakePackageConfigHelpers)

install(TARGETS tavro EXPORT tavroTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/tavro/tavro.h ${PROJECT_BINARY_DIR}/include/tavro/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tavro)

set(TAVRO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tavro)
install(EXPORT tavroTargets NAMESPACE tavro:: DESTINATION ${TAVRO_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tavroConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tavroConfig.cmake INSTALL_DESTINATION ${TAVRO_CMAKE_DIR})
# The structures may change with the major version; the SONAME says the same.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tavroConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tavroConfig.cmake ${PROJECT_BINARY_DIR}/tavroConfigVersion.cmake
  DESTINATION ${TAVRO_CMAKE_DIR})

# pkg-config: paths relative to the .pc file, so that `--prefix` at install
# time still gives a working file.
function(tavro_pc_path variable dir)
  if(IS_ABSOLUTE ${dir})
    set(${variable} ${dir} PARENT_SCOPE)
  else()
    set(${variable} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
file(RELATIVE_PATH TAVRO_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" TAVRO_PC_TO_PREFIX "${TAVRO_PC_TO_PREFIX}")
tavro_pc_path(TAVRO_PC_LIBDIR ${CMAKE_INSTALL_LIBDIR})
tavro_pc_path(TAVRO_PC_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/tavro.pc.in ${PROJECT_BINARY_DIR}/tavro.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tavro.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
