# libFuzzer harnesses: tests/fuzz/NAME.cpp becomes build/fuzz/fuzz_NAME, with
# its seeds in tests/fuzz/corpus/NAME and the inputs that once failed in
# tests/fuzz/regressions/NAME. tests/fuzz/run.sh runs them.
if(NOT KX_FUZZ)
  return()
endif()

set(KX_FUZZ_DIR ${CMAKE_SOURCE_DIR}/tests/fuzz)
add_library(kx_fuzz_support STATIC ${KX_FUZZ_DIR}/fuzz_support.cpp)
target_include_directories(kx_fuzz_support PUBLIC ${KX_FUZZ_DIR})
target_link_libraries(kx_fuzz_support PUBLIC kx_lib ${CMAKE_DL_LIBS})

# make fuzzers builds the harnesses and what they link, nothing else.
add_custom_target(kx_fuzzers)

function(kx_fuzzer name)
  add_executable(fuzz_${name} ${KX_FUZZ_DIR}/${name}.cpp)
  add_dependencies(kx_fuzzers fuzz_${name})
  target_link_libraries(fuzz_${name} PRIVATE ${ARGN} kx_fuzz_support kx_lib)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# One line per harness: its name and the libraries whose parsers it feeds.
kx_fuzzer(log_ring kx_logging)
kx_fuzzer(syslog_datagram kx_logging)
kx_fuzzer(klogd_lines kx_logging)
kx_fuzzer(dhcp_client kx_dhcp)
kx_fuzzer(dhcp_server kx_dhcp)
kx_fuzzer(dhcp_server_config kx_dhcp)
kx_fuzzer(shell_script kx_shell)
kx_fuzzer(test_expression kx_utils)
kx_fuzzer(date_input kx_utils)
kx_fuzzer(tftp_reply kx_net)
kx_fuzzer(arping_reply kx_net)
kx_fuzzer(ping_reply kx_net)
kx_fuzzer(inittab kx_system)
kx_fuzzer(getty_input kx_system)
kx_fuzzer(login_input kx_system)
kx_fuzzer(mount_fstab kx_system)
kx_fuzzer(nfs_mount_reply kx_system)
