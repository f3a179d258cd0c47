# Coverage hooks for libFuzzer in every target of a fuzzing build, so that the
# library code the harnesses reach guides the fuzzer too. The sanitizers come
# from qmSanitize.cmake; the harnesses alone link the libFuzzer main.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "QM_BUILD_FUZZ needs clang (libFuzzer): configure with CXX=clang++")
endif()
add_compile_options(-fsanitize=fuzzer-no-link)
