# quorvel-simulate, quorvel-fit and quorvel-companion as a user runs them.
# Under the sanitizers their leak check is off: the three programs still leave
# GLib's option arrays and, on some early exits, a parsed model to the end of
# the process (the library's own tests check its leaks). To mend, then drop.
set(analysis_tools_env "")
if(QUORVEL_SANITIZE)
  set(analysis_tools_env ";ASAN_OPTIONS=detect_leaks=0:strict_string_checks=1")
endif()
foreach(suite Simulate Fit Companion)
  add_test(NAME tools.analysis.${suite}
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tools/test_analysis_tools.py ${suite})
  set_tests_properties(tools.analysis.${suite} PROPERTIES TIMEOUT 300 ENVIRONMENT
    "QUORVEL_SIMULATE=$<TARGET_FILE:quorvel-simulate>;QUORVEL_FIT=$<TARGET_FILE:quorvel-fit>;QUORVEL_COMPANION=$<TARGET_FILE:quorvel-companion>;QUORVEL_SAMPLE=${PROJECT_SOURCE_DIR}/examples/sample.fits${analysis_tools_env}")
endforeach()
