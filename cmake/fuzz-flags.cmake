# The fuzzing build (make fuzz, the last part of make check): clang with
# libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer over every
# object, so coverage reaches into the code the harnesses call.
option(KX_FUZZ "Build the libFuzzer harnesses of tests/fuzz (clang only)" OFF)
if(NOT KX_FUZZ)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "KX_FUZZ needs clang: configure with CC=clang-14 CXX=clang++-14")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer -g)
add_link_options(-fsanitize=address,undefined)
