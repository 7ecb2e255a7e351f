# `make run`'s boot is driven from the tests through the script itself.
target_compile_definitions(test_system PRIVATE KX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
# The NFS server the mount tests talk to is unpacked here by scripts/deps.sh.
target_compile_definitions(test_system PRIVATE KX_PEERS="${CMAKE_SOURCE_DIR}/build/peers/root")
