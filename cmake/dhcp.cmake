# The DHCP daemons log through the maker's library (a stand-in here) and
# report to the control daemon (ctld, a stand-in for tests and the boot).
add_subdirectory(${CMAKE_SOURCE_DIR}/tools ${CMAKE_BINARY_DIR}/tools)
target_link_libraries(kx_dhcp PUBLIC zembra)
install(TARGETS ctld RUNTIME DESTINATION sbin)
