# What a cross build for a Debian architecture on an amd64 Debian machine
# sets, with Debian's cross compiler and the target's libraries installed
# beside the machine's own (`scripts/deps.sh ARCH`, which adds the
# architecture to dpkg). The toolchain file of each architecture names its
# processor, its GNU triplet and its qemu-user program (without -static).
#
# What is built runs under qemu-user: CMake starts test programs through the
# emulator, and the tests start the agent through a script that does the same
# (tests/CMakeLists.txt). qemu takes its libraries from the multiarch folders
# under / (-L /); the cross toolchain's own loader under /usr/TRIPLET paired
# with the multiarch libc hangs in pthread_create.
macro(zelvo_debian_cross_toolchain processor triplet qemu)
    set(CMAKE_SYSTEM_NAME Linux)
    set(CMAKE_SYSTEM_PROCESSOR ${processor})
    set(CMAKE_C_COMPILER ${triplet}-gcc)
    set(CMAKE_CXX_COMPILER ${triplet}-g++)
    set(PKG_CONFIG_EXECUTABLE /usr/bin/${triplet}-pkg-config CACHE FILEPATH
        "pkg-config of the target architecture")
    # Debian 12's qemu-user-static names its programs qemu-ARCH-static;
    # Debian 13's qemu-user is static and names them qemu-ARCH.
    find_program(ZELVO_QEMU NAMES ${qemu}-static ${qemu} PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${ZELVO_QEMU};-L;/)
endmacro()
