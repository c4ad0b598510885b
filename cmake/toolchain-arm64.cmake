# Cross build for Debian arm64 (64-bit Arm), run under qemu-user.
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
zelvo_debian_cross_toolchain(aarch64 aarch64-linux-gnu qemu-aarch64)
