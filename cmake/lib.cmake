# The password check needs crypt(3) from libxcrypt. The device's build links
# a static copy cross-built from Debian's source package into the build folder.
if(CMAKE_CROSSCOMPILING)
  set(KX_XCRYPT_DIR ${CMAKE_BINARY_DIR}/xcrypt)
  add_custom_command(
    OUTPUT ${KX_XCRYPT_DIR}/lib/libcrypt.a ${KX_XCRYPT_DIR}/include/crypt.h
    COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/xcrypt-mips.sh ${KX_XCRYPT_DIR}
    COMMENT "Building libxcrypt for mips-linux-gnu"
    VERBATIM)
  add_custom_target(kx_xcrypt_build DEPENDS ${KX_XCRYPT_DIR}/lib/libcrypt.a)
  add_library(kx_xcrypt STATIC IMPORTED GLOBAL)
  set_target_properties(kx_xcrypt PROPERTIES IMPORTED_LOCATION ${KX_XCRYPT_DIR}/lib/libcrypt.a)
  add_dependencies(kx_xcrypt kx_xcrypt_build)
  add_dependencies(kx_lib kx_xcrypt_build)
  # The header comes from the same build as the library.
  target_include_directories(kx_lib BEFORE PRIVATE ${KX_XCRYPT_DIR}/include)
  target_link_libraries(kx_lib PUBLIC kx_xcrypt)
else()
  find_library(KX_CRYPT_LIBRARY crypt REQUIRED)
  target_link_libraries(kx_lib PUBLIC ${KX_CRYPT_LIBRARY})
endif()
