# Cross build for Debian arm64 on an amd64 Debian machine, with Debian's cross
# compiler and the arm64 libraries installed beside the machine's own
# (`scripts/deps.sh arm64`, which adds the architecture to dpkg).
#
# What is built runs under qemu-user: CMake starts test programs through the
# emulator, and the tests start the agent through a script that does the same
# (tests/CMakeLists.txt). qemu takes its libraries from the multiarch folders
# under / (-L /); the cross toolchain's own loader under /usr/aarch64-linux-gnu
# paired with the multiarch libc hangs in pthread_create.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(PKG_CONFIG_EXECUTABLE /usr/bin/aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for arm64")
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64-static;-L;/)
