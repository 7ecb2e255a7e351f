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
  # By name, so that the static executable takes libcrypt.a and the tests
  # the shared library.
  find_library(KX_CRYPT_LIBRARY crypt REQUIRED)
  if(NOT KX_SANITIZE)
    find_library(KX_CRYPT_ARCHIVE NAMES libcrypt.a REQUIRED)
  endif()
  target_link_libraries(kx_lib PUBLIC crypt)
endif()

# The static executable answers name lookups from the C library's built-in
# services: its link routes the lookup routines of src/lib/name_lookups.def
# through src/lib/name_lookups.cpp, by a response file the preprocessor makes
# from that list.
if(NOT KX_SANITIZE)
  set(KX_NAME_LOOKUPS_RSP ${CMAKE_BINARY_DIR}/name-lookups.rsp)
  add_custom_command(
    OUTPUT ${KX_NAME_LOOKUPS_RSP}
    COMMAND ${CMAKE_CXX_COMPILER} -E -P -x c++ -I${CMAKE_SOURCE_DIR}/src/lib
            ${CMAKE_SOURCE_DIR}/src/lib/name_lookups.rsp.in -o ${KX_NAME_LOOKUPS_RSP}
    DEPENDS ${CMAKE_SOURCE_DIR}/src/lib/name_lookups.rsp.in ${CMAKE_SOURCE_DIR}/src/lib/name_lookups.def
    COMMENT "Making the linker's list of wrapped name lookups"
    VERBATIM)
  add_custom_target(kx_name_lookups DEPENDS ${KX_NAME_LOOKUPS_RSP})
  add_dependencies(kestrix kx_name_lookups)
  target_link_options(kestrix PRIVATE "LINKER:@${KX_NAME_LOOKUPS_RSP}")
  set_property(TARGET kestrix APPEND PROPERTY LINK_DEPENDS ${KX_NAME_LOOKUPS_RSP})
endif()
