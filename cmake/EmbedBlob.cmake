# Embedding binary files into a program as constant data.
#
#   zp_embed_blob(TARGET <target> FILE <path> [EXPECT_SIZE <bytes>] [MAX_SIZE <bytes>])
#
# Adds a generated source to <target> that defines, in namespace zp_embedded,
#   extern const unsigned char <name>[];  extern const std::size_t <name>_size;
# where <name> is the file name without its extension. The source is regenerated at build
# time whenever the file changes, so dropping in a new file and rebuilding is enough.
# A file that is missing, empty, larger than MAX_SIZE or of another size than EXPECT_SIZE
# fails the build, naming the file and both sizes.
#
# Run as a script (cmake -P) it does the generation itself.

if(CMAKE_SCRIPT_MODE_FILE)
  file(SIZE "${ZP_BLOB_IN}" size)
  if(size EQUAL 0)
    message(FATAL_ERROR "${ZP_BLOB_IN}: empty file")
  endif()
  if(ZP_BLOB_MAX_SIZE AND size GREATER ZP_BLOB_MAX_SIZE)
    message(FATAL_ERROR "${ZP_BLOB_IN}: ${size} bytes, more than the ${ZP_BLOB_MAX_SIZE} allowed")
  endif()
  if(ZP_BLOB_EXPECT_SIZE AND NOT size EQUAL ZP_BLOB_EXPECT_SIZE)
    message(FATAL_ERROR "${ZP_BLOB_IN}: ${size} bytes, expected ${ZP_BLOB_EXPECT_SIZE}")
  endif()
  file(READ "${ZP_BLOB_IN}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # 16 bytes per line keeps the generated file readable.
  string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
  file(WRITE "${ZP_BLOB_OUT}.tmp"
    "// Generated from ${ZP_BLOB_IN} by cmake/EmbedBlob.cmake; do not edit.\n"
    "#include <cstddef>\n\n"
    "namespace zp_embedded {\n"
    "extern const unsigned char ${ZP_BLOB_SYMBOL}[];\n"
    "extern const std::size_t ${ZP_BLOB_SYMBOL}_size;\n"
    "const unsigned char ${ZP_BLOB_SYMBOL}[] = {\n    ${bytes}\n};\n"
    "const std::size_t ${ZP_BLOB_SYMBOL}_size = ${size};\n"
    "} // namespace zp_embedded\n")
  file(RENAME "${ZP_BLOB_OUT}.tmp" "${ZP_BLOB_OUT}")
  return()
endif()

set(ZP_EMBED_BLOB_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

function(zp_embed_blob)
  cmake_parse_arguments(ARG "" "TARGET;FILE;EXPECT_SIZE;MAX_SIZE" "" ${ARGN})
  get_filename_component(path "${ARG_FILE}" ABSOLUTE)
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "Embedded file ${path} is missing")
  endif()
  get_filename_component(symbol "${path}" NAME_WE)
  string(MAKE_C_IDENTIFIER "${symbol}" symbol)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol}.cpp")
  add_custom_command(OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DZP_BLOB_IN=${path} -DZP_BLOB_OUT=${out} -DZP_BLOB_SYMBOL=${symbol}
      -DZP_BLOB_EXPECT_SIZE=${ARG_EXPECT_SIZE} -DZP_BLOB_MAX_SIZE=${ARG_MAX_SIZE}
      -P "${ZP_EMBED_BLOB_SCRIPT}"
    DEPENDS "${path}" "${ZP_EMBED_BLOB_SCRIPT}"
    COMMENT "Embedding ${ARG_FILE}"
    VERBATIM)
  target_sources(${ARG_TARGET} PRIVATE "${out}")
endfunction()
