# The build scripts' tests run them from the source tree.
target_compile_definitions(test_lib PRIVATE KX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
