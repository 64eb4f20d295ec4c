# quorvel-simulate, quorvel-fit and quorvel-companion as a user runs them
# (under the sanitizers too, leaks checked). Their --plot drawings need the
# oidata package and run where it is built, but not under the sanitizers,
# whose run-time the interpreter would have to preload.
set(analysis_tools_env
  "QUORVEL_SIMULATE=$<TARGET_FILE:quorvel-simulate>"
  "QUORVEL_FIT=$<TARGET_FILE:quorvel-fit>"
  "QUORVEL_COMPANION=$<TARGET_FILE:quorvel-companion>"
  "QUORVEL_FILTER=$<TARGET_FILE:quorvel-filter>"
  "QUORVEL_SAMPLE=${PROJECT_SOURCE_DIR}/examples/sample.fits")
set(analysis_tools_suites Simulate Fit Companion)
if(TARGET oidata_model_PYTHON3 AND NOT QUORVEL_SANITIZE)
  list(APPEND analysis_tools_suites Plots)
endif()
foreach(suite ${analysis_tools_suites})
  add_test(NAME tools.analysis.${suite}
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tools/test_analysis_tools.py ${suite})
  set_tests_properties(tools.analysis.${suite} PROPERTIES TIMEOUT 300
    ENVIRONMENT "${analysis_tools_env}")
endforeach()
