# zp_fuzz_target(NAME n LIBS l...)
# The fuzz target of one parser, <n>_fuzz.cpp in the calling folder, with its seed corpus in
# corpus/. Included twice:
#  - from fuzz/ (ZP_FUZZ_MODE libfuzzer, -DBUILD_FUZZERS=ON with clang): a libFuzzer program
#    fuzz_<n>;
#  - from tests/fuzz_smoke/ (ZP_FUZZ_MODE smoke): the same source linked with the replay
#    driver as fuzz_smoke_<n>, registered as a test that replays the corpus and mutations.
# A target whose libraries are not part of this build (no Qt) is left out.
function(zp_fuzz_target)
  cmake_parse_arguments(ARG "" "NAME" "LIBS" ${ARGN})
  foreach(lib IN LISTS ARG_LIBS)
    if(NOT TARGET ${lib})
      return()
    endif()
  endforeach()
  set(src ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_NAME}_fuzz.cpp)
  if(ZP_FUZZ_MODE STREQUAL "libfuzzer")
    set(exe fuzz_${ARG_NAME})
    add_executable(${exe} ${src})
    target_compile_options(${exe} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${exe} PRIVATE -fsanitize=fuzzer,address,undefined)
  else()
    set(exe fuzz_smoke_${ARG_NAME})
    add_executable(${exe} ${src} ${ZP_FUZZ_REPLAY_SOURCE})
    add_test(NAME ${exe} COMMAND ${exe} ${CMAKE_CURRENT_SOURCE_DIR}/corpus)
    set_tests_properties(${exe} PROPERTIES ENVIRONMENT "${zp_test_env}" TIMEOUT 60)
  endif()
  target_include_directories(${exe} PRIVATE ${ZP_FUZZ_DIR})
  target_link_libraries(${exe} PRIVATE ${ARG_LIBS})
  set_property(TARGET ${exe} PROPERTY AUTOMOC OFF)
endfunction()
