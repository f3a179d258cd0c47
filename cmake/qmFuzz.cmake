# Sanitizer flags for every target of a fuzzing build, so that the library
# code the harnesses reach is instrumented too.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "QM_BUILD_FUZZ needs clang (libFuzzer): configure with CXX=clang++")
endif()
add_compile_options(-fsanitize=address,undefined -fsanitize=fuzzer-no-link
                    -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
