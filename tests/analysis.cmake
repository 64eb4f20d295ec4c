# The analysis layer's suites (tests/analysis/test_*.cc), one executable each.
find_package(Eigen3 REQUIRED NO_MODULE)
file(GLOB analysis_suites CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/analysis/test_*.cc)
foreach(src ${analysis_suites})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE quorvel_fixtures GTest::gtest_main Eigen3::Eigen)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src/analysis
                             ${CMAKE_CURRENT_SOURCE_DIR}/analysis)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ENVIRONMENT "QUORVEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endforeach()
