# Cross build for Debian armhf (32-bit Arm, hardware floating point), run
# under qemu-user.
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
zelvo_debian_cross_toolchain(arm arm-linux-gnueabihf qemu-arm)
