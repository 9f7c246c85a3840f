# The checked-in SigV4 reference URLs must still be what botocore makes
# (exit code 77, a skip, when botocore is not installed).
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  add_test(NAME sigv4_golden_matches_botocore
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/sigv4_reference.py --check)
  set_tests_properties(sigv4_golden_matches_botocore PROPERTIES SKIP_RETURN_CODE 77 LABELS s3)
endif()
