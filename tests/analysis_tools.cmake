# quorvel-simulate, quorvel-fit and quorvel-companion as a user runs them.
foreach(suite Simulate Fit Companion)
  add_test(NAME tools.analysis.${suite}
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tools/test_analysis_tools.py ${suite})
  set_tests_properties(tools.analysis.${suite} PROPERTIES TIMEOUT 300 ENVIRONMENT
    "QUORVEL_SIMULATE=$<TARGET_FILE:quorvel-simulate>;QUORVEL_FIT=$<TARGET_FILE:quorvel-fit>;QUORVEL_COMPANION=$<TARGET_FILE:quorvel-companion>;QUORVEL_SAMPLE=${PROJECT_SOURCE_DIR}/examples/sample.fits")
endforeach()
