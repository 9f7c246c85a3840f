# The package as users install it (tests/install): pip from the checkout into
# fresh virtual environments, and the manylinux wheel of scripts/wheel.sh, each
# streaming a model from a local hub. It compiles the library once more, in the
# checkout's build-wheel/. Not in sanitized builds: their runs preload the
# sanitizer runtime into Python, which the installed library is not built for.
# install_skips shows "Skipped" in ctest when a test did not run, and why.
if(NOT TAVRO_SANITIZE AND NOT TAVRO_TSAN AND NOT TAVRO_FUZZ AND (NOT DEFINED TAVRO_E2E OR TAVRO_E2E))
  find_program(TAVRO_INSTALL_PYTHON python3 REQUIRED NO_CACHE)
  set(TAVRO_INSTALL_REPORT ${CMAKE_BINARY_DIR}/install-report.xml)
  add_test(NAME install
    COMMAND ${TAVRO_INSTALL_PYTHON} -m pytest -q -rs -p no:cacheprovider
            --junitxml=${TAVRO_INSTALL_REPORT} ${CMAKE_CURRENT_LIST_DIR}/../install
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set_tests_properties(install PROPERTIES
    ENVIRONMENT "TAVRO_BUILD_DIR=${CMAKE_BINARY_DIR}"
    FIXTURES_SETUP install_run
    TIMEOUT 3600)
  add_test(NAME install_skips
    COMMAND ${TAVRO_INSTALL_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/../e2e/skip_report.py ${TAVRO_INSTALL_REPORT} install)
  set_tests_properties(install_skips PROPERTIES FIXTURES_REQUIRED install_run SKIP_RETURN_CODE 77)
endif()
