# The NFS mount client speaks Sun RPC through libtirpc. The device's build
# has no libtirpc to link, so it goes without the client.
if(CMAKE_CROSSCOMPILING)
  set(KX_NFS_DEFAULT OFF)
else()
  set(KX_NFS_DEFAULT ON)
endif()
option(KX_NFS "Build the NFS mount client (needs libtirpc)" ${KX_NFS_DEFAULT})
if(KX_NFS)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(KX_TIRPC REQUIRED libtirpc)
  # By name, so that the static executable takes libtirpc.a and the tests
  # the shared library.
  if(NOT KX_SANITIZE)
    find_library(KX_TIRPC_ARCHIVE NAMES libtirpc.a REQUIRED)
  endif()
  target_include_directories(kx_system SYSTEM PUBLIC ${KX_TIRPC_INCLUDE_DIRS})
  if(NOT KX_SANITIZE)
    # The static executable cannot link Kerberos, which Debian ships shared
    # only; the client never uses it.
    target_sources(kestrix PRIVATE ${CMAKE_SOURCE_DIR}/src/system/gss_absent.c)
  endif()
  target_link_libraries(kx_system PUBLIC tirpc)
  target_compile_definitions(kx_system PUBLIC KX_NFS=1)
else()
  target_compile_definitions(kx_system PUBLIC KX_NFS=0)
endif()
