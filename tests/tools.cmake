# The command-line tools as a user runs them (tests/tools/), the sample file,
# the demo, and installing the package for a consumer.
set(QUORVEL_TOOLS_ENV
  "QUORVEL_FILTER=$<TARGET_FILE:quorvel-filter>"
  "QUORVEL_SUMMARY=$<TARGET_FILE:quorvel-summary>"
  "QUORVEL_CHECK=$<TARGET_FILE:quorvel-check>"
  "QUORVEL_MAKE_SAMPLE=$<TARGET_FILE:quorvel-make-sample>"
  "QUORVEL_SAMPLE=${PROJECT_SOURCE_DIR}/examples/sample.fits")

if(QUORVEL_SANITIZE)
  # A consumer of a sanitized library must be built with the same runtime.
  set(QUORVEL_CONSUMER_FLAGS "-fsanitize=address,undefined")
endif()

foreach(suite Summary FilterOptions FilterRun Overwrite LiteralNames NoPartialOutput Sample)
  add_test(NAME tools.${suite}
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tools/test_tools.py ${suite})
  set_tests_properties(tools.${suite} PROPERTIES ENVIRONMENT "${QUORVEL_TOOLS_ENV}"
    TIMEOUT 300)
endforeach()

foreach(suite Report ExitStatus Rules)
  add_test(NAME tools.check.${suite}
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tools/test_check.py ${suite})
  set_tests_properties(tools.check.${suite} PROPERTIES TIMEOUT 300
    ENVIRONMENT "${QUORVEL_TOOLS_ENV};QUORVEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endforeach()

add_test(NAME tools.demo
  COMMAND /bin/sh ${PROJECT_SOURCE_DIR}/scripts/demo.sh ${PROJECT_BINARY_DIR})
set_tests_properties(tools.demo PROPERTIES ENVIRONMENT "${QUORVEL_TOOLS_ENV}"
  PASS_REGULAR_EXPRESSION "Filter accepts:.*TARGET_ID=1.*1 OI_WAVELENGTH tables:.*INSNAME='SYNTH_H6'.*in the output")

add_test(NAME tools.install
  COMMAND /bin/sh ${CMAKE_CURRENT_SOURCE_DIR}/tools/install_consumer.sh
          ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
set_tests_properties(tools.install PROPERTIES TIMEOUT 300
  ENVIRONMENT "${QUORVEL_TOOLS_ENV};QUORVEL_CONSUMER_FLAGS=${QUORVEL_CONSUMER_FLAGS}")

add_test(NAME tools.convert
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tools/test_convert.py)
set_tests_properties(tools.convert PROPERTIES TIMEOUT 300 ENVIRONMENT
  "QUORVEL_CONVERT=$<TARGET_FILE:quorvel-convert>;QUORVEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")

add_test(NAME tools.merge
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tools/test_merge.py)
set_tests_properties(tools.merge PROPERTIES TIMEOUT 300 ENVIRONMENT
  "QUORVEL_MERGE=$<TARGET_FILE:quorvel-merge>;QUORVEL_CONVERT=$<TARGET_FILE:quorvel-convert>;QUORVEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
