# -DSANITIZE=address,undefined or -DSANITIZE=thread instruments the whole tree.
set(SANITIZE "" CACHE STRING "Sanitizers to build with (address,undefined or thread)")
if(SANITIZE)
  add_compile_options(-fsanitize=${SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${SANITIZE})
endif()
