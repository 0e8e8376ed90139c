# Every target of this tree is built with -Wall -Wextra -Wshadow. A build with tests (the
# one developers and CI run, and the ZP4.exe cross build beside it) turns warnings into
# errors, so a new warning fails there; -DWARNINGS_AS_ERRORS=OFF for another compiler.
option(WARNINGS_AS_ERRORS "Treat compiler warnings as errors" ${BUILD_TESTING})
add_compile_options(-Wall -Wextra -Wshadow)
# The sanitizers' instrumentation makes GCC report uninitialised reads inside the standard
# library (std::regex's std::function) that are not there.
if(SANITIZE)
  add_compile_options(-Wno-maybe-uninitialized)
endif()
if(WARNINGS_AS_ERRORS)
  add_compile_options(-Werror)
endif()
