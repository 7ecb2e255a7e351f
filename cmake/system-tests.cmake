# The NFS server the mount tests talk to is unpacked here by scripts/deps.sh.
target_compile_definitions(test_system PRIVATE KX_PEERS="${CMAKE_SOURCE_DIR}/build/peers/root")
