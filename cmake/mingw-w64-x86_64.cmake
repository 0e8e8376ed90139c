# Cross build for 64-bit Windows with Debian's mingw-w64 (g++-mingw-w64-x86-64): ZP4.exe, and
# T3947_Headset_Config.exe when T3947_QT_WIN64 names a static Qt 5 for mingw-w64 (the folder
# scripts/qt-win64 installs it in).
# Usage: cmake -S . -B build-win64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#          [-DT3947_QT_WIN64=$(scripts/qt-win64 --print-prefix)]
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The posix threading flavour provides std::thread and std::mutex to the shared code.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# One self-contained file: no libgcc, libstdc++ or winpthread DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests and benchmarks stay on the host; the headset tool needs the static Qt.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES T3947_QT_WIN64)
if(T3947_QT_WIN64)
  list(APPEND CMAKE_FIND_ROOT_PATH ${T3947_QT_WIN64})
  set(BUILD_HEADSET_TOOL ON CACHE BOOL "" FORCE)
else()
  set(BUILD_HEADSET_TOOL OFF CACHE BOOL "" FORCE)
endif()
set(BUILD_TESTING OFF CACHE BOOL "" FORCE)
set(BUILD_BENCHMARKS OFF CACHE BOOL "" FORCE)
