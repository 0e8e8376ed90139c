# Runs clang-format --dry-run -Werror over the C++ files git tracks.
cmake_policy(VERSION 3.25)
execute_process(COMMAND ${GIT} -C ${ROOT} ls-files -- *.cpp *.h *.c
  OUTPUT_VARIABLE files RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "git ls-files failed: ${err}")
endif()
string(REPLACE "\n" ";" files "${files}")
execute_process(COMMAND ${CLANG_FORMAT} --dry-run -Werror ${files}
  WORKING_DIRECTORY ${ROOT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the files above are not in the .clang-format style (clang-format -i FILE)")
endif()
