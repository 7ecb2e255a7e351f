# The install test runs the installation of this very build.
target_compile_definitions(test_core PRIVATE KX_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KX_BINARY_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(test_core kx_install_list)
