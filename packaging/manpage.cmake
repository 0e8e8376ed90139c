# Writes a gzipped man page from a template and the text a program prints, so that the page
# and the program's own help cannot drift apart. Run as
#   cmake -DPROGRAM=... [-DARGS=...] -DTEMPLATE=... -DVERSION=... -DOUT=page.1.gz -P manpage.cmake
cmake_policy(VERSION 3.25)
execute_process(COMMAND ${PROGRAM} ${ARGS} OUTPUT_VARIABLE help RESULT_VARIABLE rc
  WORKING_DIRECTORY ${WORK_DIR} INPUT_FILE /dev/null)
if(NOT rc MATCHES "^[0-9]+$")
  message(FATAL_ERROR "${PROGRAM} did not run: ${rc}")
endif()
# ZP4 prints its banner (with the build time) before the help; the page starts at the help.
if(START)
  string(FIND "${help}" "${START}" at)
  if(at LESS 0)
    message(FATAL_ERROR "${PROGRAM} printed no \"${START}\"")
  endif()
  string(SUBSTRING "${help}" ${at} -1 help)
endif()
string(STRIP "${help}" help)
# roff: a backslash is \e; a line may not start with a control character.
string(REPLACE "\\" "\\e" help "${help}")
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
set(HELP "${help}")
configure_file(${TEMPLATE} ${OUT_PAGE} @ONLY)
execute_process(COMMAND ${GZIP} -9nf ${OUT_PAGE} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${OUT_PAGE}")
endif()
