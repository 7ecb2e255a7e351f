target_compile_definitions(test_dhcp PRIVATE KX_CTLD="$<TARGET_FILE:ctld>")
add_dependencies(test_dhcp ctld)
