# Test helpers shared by every folder under tests/.
find_package(GTest REQUIRED)
include(GoogleTest)

# Debian's python3 carries python3-pytest; a python3 earlier on PATH may not.
find_program(ZP_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT ZP_PYTHON)
  find_program(ZP_PYTHON NAMES python3 REQUIRED)
endif()

# Environment every test gets: where the sources, the virtual devices and the programs are.
# Only a -DSANITIZE=thread build reads TSAN_OPTIONS: the reports that come from Qt's own work.
set(zp_test_env "REPO_ROOT=${PROJECT_SOURCE_DIR}" "PYTHONPATH=${PROJECT_SOURCE_DIR}"
  "ZP_PYTHON=${ZP_PYTHON}" "BUILD_DIR=${PROJECT_BINARY_DIR}"
  "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/tsan_qt.supp")
list(APPEND zp_test_env "ZP4_BIN=$<TARGET_FILE:ZP4>")
if(ZP4_EXE)
  list(APPEND zp_test_env "ZP4_EXE=${ZP4_EXE}")
endif()
if(TARGET T3947_Headset_Config)
  list(APPEND zp_test_env "T3947_BIN=$<TARGET_FILE:T3947_Headset_Config>")
endif()

# zp_add_gtest(NAME n SOURCES s... [LIBS l...])
function(zp_add_gtest)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  # NO_PRETTY_VALUES: a parameterised case is named by its generator (or index) alone, never by
  # a dump of its value, so a name from a CI log pasted into ctest -R finds the same case.
  gtest_discover_tests(${ARG_NAME} DISCOVERY_TIMEOUT 60 TEST_PREFIX ${ARG_NAME}. NO_PRETTY_VALUES
    PROPERTIES ENVIRONMENT "${zp_test_env}" TIMEOUT 300)
endfunction()

# zp_add_qtest(NAME n SOURCES s... [LIBS l...]) : a Qt Test program run offscreen.
function(zp_add_qtest)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${ARG_NAME} ${ARG_SOURCES})
  set_target_properties(${ARG_NAME} PROPERTIES AUTOMOC ON)
  target_link_libraries(${ARG_NAME} PRIVATE ${ARG_LIBS} Qt5::Test)
  add_test(NAME ${ARG_NAME} COMMAND ${ARG_NAME})
  set_tests_properties(${ARG_NAME} PROPERTIES
    ENVIRONMENT "${zp_test_env};QT_QPA_PLATFORM=offscreen" TIMEOUT 300)
endfunction()

# zp_add_pytest(NAME n FILE f.py) : pytest end-to-end tests of the real programs. Each keeps its
# temporary folders in the build tree: in the shared /tmp/pytest-of-<user>, another pytest run
# of the same user (another build, another test) removes the folders of a running one.
function(zp_add_pytest)
  cmake_parse_arguments(ARG "" "NAME;FILE" "" ${ARGN})
  add_test(NAME ${ARG_NAME}
    COMMAND ${ZP_PYTHON} -m pytest -q -p no:cacheprovider --basetemp=${CMAKE_CURRENT_BINARY_DIR}/pytest-${ARG_NAME}
      ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_FILE})
  set_tests_properties(${ARG_NAME} PROPERTIES ENVIRONMENT "${zp_test_env}" TIMEOUT 600)
endfunction()
