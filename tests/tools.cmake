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

foreach(suite Filter Summary)
  add_test(NAME tools.model.${suite}
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tools/test_filter_model.py ${suite})
  set_tests_properties(tools.model.${suite} PROPERTIES TIMEOUT 300
    ENVIRONMENT "${QUORVEL_TOOLS_ENV};QUORVEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endforeach()

foreach(suite Report ExitStatus RuleControl Fix Rules)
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

# Looking at the data: quorvel-export everywhere; the plot and report tools,
# which need the oidata package, where it is built (not under the
# sanitizers, whose run-time the interpreter would have to preload).
set(QUORVEL_LOOK_ENV
  "QUORVEL_EXPORT=$<TARGET_FILE:quorvel-export>"
  "QUORVEL_SAMPLE=${PROJECT_SOURCE_DIR}/examples/sample.fits"
  "QUORVEL_DATA=${PROJECT_SOURCE_DIR}/tests/data"
  "QUORVEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
foreach(suite Values Quoting Selection Files OddTables)
  add_test(NAME tools.export.${suite}
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tools/test_export.py ${suite})
  set_tests_properties(tools.export.${suite} PROPERTIES ENVIRONMENT "${QUORVEL_LOOK_ENV}"
    TIMEOUT 300)
endforeach()
if(TARGET oidata_model_PYTHON3 AND NOT QUORVEL_SANITIZE)
  list(APPEND QUORVEL_LOOK_ENV
    "PYTHONPATH=${PROJECT_BINARY_DIR}/python/python3" "PYTHONDONTWRITEBYTECODE=1"
    "MPLBACKEND=Agg"
    "QUORVEL_PLOT=${PROJECT_BINARY_DIR}/tools/quorvel-plot"
    "QUORVEL_REPORT=${PROJECT_BINARY_DIR}/tools/quorvel-report")
  foreach(suite ToTable Plots Large Tool)
    add_test(NAME tools.plot.${suite}
      COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tools/test_plot.py ${suite})
    set_tests_properties(tools.plot.${suite} PROPERTIES ENVIRONMENT "${QUORVEL_LOOK_ENV}"
      TIMEOUT 300)
  endforeach()
  add_test(NAME tools.table
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tools/test_table.py)
  set_tests_properties(tools.table PROPERTIES ENVIRONMENT "${QUORVEL_LOOK_ENV}" TIMEOUT 300)
  add_test(NAME tools.selection
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tools/test_selection.py)
  set_tests_properties(tools.selection PROPERTIES TIMEOUT 300 ENVIRONMENT
    "${QUORVEL_LOOK_ENV};QUORVEL_FILTER=$<TARGET_FILE:quorvel-filter>")
  add_test(NAME tools.report
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tools/test_report.py)
  set_tests_properties(tools.report PROPERTIES ENVIRONMENT "${QUORVEL_LOOK_ENV}" TIMEOUT 300)
endif()

foreach(suite RealFiles Correlations CommandLine Selection)
  add_test(NAME tools.bin.${suite}
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tools/test_bin.py ${suite})
  set_tests_properties(tools.bin.${suite} PROPERTIES TIMEOUT 300 ENVIRONMENT
    "QUORVEL_BIN=$<TARGET_FILE:quorvel-bin>;QUORVEL_CHECK=$<TARGET_FILE:quorvel-check>;QUORVEL_FILTER=$<TARGET_FILE:quorvel-filter>;QUORVEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endforeach()
# pip install . into a fresh virtual environment: a build of its own, so not
# under the sanitizers (the interpreter would need their run-time).
if(NOT QUORVEL_SANITIZE AND EXISTS /usr/bin/python3)
  add_test(NAME tools.pip_install
    COMMAND /bin/sh ${CMAKE_CURRENT_SOURCE_DIR}/tools/pip_install.sh ${PROJECT_SOURCE_DIR}
            /usr/bin/python3 ${PROJECT_SOURCE_DIR}/examples/sample.fits)
  set_tests_properties(tools.pip_install PROPERTIES TIMEOUT 1200)
endif()

# Every writer through the one publisher: the kinds of output name, and (by
# a preloaded shim) file systems without unnamed files or hard links, and
# fatal signals while the output is still unnamed.
add_library(publish_shim SHARED tools/publish_shim.c)
target_link_libraries(publish_shim PRIVATE ${CMAKE_DL_LIBS})
set(QUORVEL_PUBLISH_ENV
  "QUORVEL_FILTER=$<TARGET_FILE:quorvel-filter>"
  "QUORVEL_CONVERT=$<TARGET_FILE:quorvel-convert>"
  "QUORVEL_MERGE=$<TARGET_FILE:quorvel-merge>"
  "QUORVEL_EXPORT=$<TARGET_FILE:quorvel-export>"
  "QUORVEL_BIN=$<TARGET_FILE:quorvel-bin>"
  "QUORVEL_SAMPLE=${PROJECT_SOURCE_DIR}/examples/sample.fits"
  "QUORVEL_PUBLISH_SHIM=$<TARGET_FILE:publish_shim>")
if(TARGET oidata_model_PYTHON3 AND NOT QUORVEL_SANITIZE)
  list(APPEND QUORVEL_PUBLISH_ENV
    "PYTHONPATH=${PROJECT_BINARY_DIR}/python/python3" "PYTHONDONTWRITEBYTECODE=1"
    "MPLBACKEND=Agg"
    "QUORVEL_PLOT=${PROJECT_BINARY_DIR}/tools/quorvel-plot"
    "QUORVEL_REPORT=${PROJECT_BINARY_DIR}/tools/quorvel-report")
endif()
foreach(suite Names Unusual Signals)
  add_test(NAME tools.publish.${suite}
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tools/test_publish.py ${suite})
  set_tests_properties(tools.publish.${suite} PROPERTIES ENVIRONMENT "${QUORVEL_PUBLISH_ENV}"
    TIMEOUT 600)
endforeach()
