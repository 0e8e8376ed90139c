# Fails when a C++ file below ${ROOT}/User includes a header that only POSIX systems have,
# unless the file is the _posix source of a platform service: the headset tool is a Windows
# program too, and every other source must build there.
cmake_policy(VERSION 3.25)
file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/User/*.cpp ${ROOT}/User/*.h)
set(posix_only
  "unistd\\.h|fcntl\\.h|termios\\.h|termio\\.h|signal\\.h|poll\\.h|pthread\\.h|semaphore\\.h|sched\\.h"
  "|dlfcn\\.h|dirent\\.h|grp\\.h|pwd\\.h|libgen\\.h|spawn\\.h|syslog\\.h|utime\\.h|glob\\.h"
  "|sys/[^>\"]+|arpa/[^>\"]+|netinet/[^>\"]+|linux/[^>\"]+|asm/[^>\"]+")
string(JOIN "" posix_only ${posix_only})
set(found "")
foreach(f IN LISTS files)
  if(f MATCHES "_posix\\.(cpp|h)$")
    continue()
  endif()
  file(STRINGS ${ROOT}/${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line IN LISTS lines)
    if(line MATCHES "#[ \t]*include[ \t]*[<\"](${posix_only})[>\"]")
      string(APPEND found "${f}: <${CMAKE_MATCH_1}>\n")
    endif()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "POSIX-only headers outside a _posix source (move the call behind a "
    "platform header with a _posix and a _win32 source):\n${found}")
endif()
