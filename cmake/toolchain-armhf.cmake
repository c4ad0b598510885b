# Cross build for Debian armhf on an amd64 Debian machine, with Debian's cross
# compiler and the armhf libraries installed beside the machine's own
# (`scripts/deps.sh armhf`, which adds the architecture to dpkg).
#
# What is built runs under qemu-user: CMake starts test programs through the
# emulator, and the tests start the agent through a script that does the same
# (tests/CMakeLists.txt). qemu takes its libraries from the multiarch folders
# under / (-L /); the cross toolchain's own loader under /usr/arm-linux-gnueabihf
# paired with the multiarch libc hangs in pthread_create.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(PKG_CONFIG_EXECUTABLE /usr/bin/arm-linux-gnueabihf-pkg-config CACHE FILEPATH "pkg-config for armhf")
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-arm-static;-L;/)
