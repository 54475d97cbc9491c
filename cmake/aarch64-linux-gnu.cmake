# Building for 64-bit ARM (aarch64) Linux on another machine, with Debian's cross compiler
# (package g++-aarch64-linux-gnu), as scripts/cross.sh and the aarch64 preset do:
#   cmake -S . -B build-aarch64 --toolchain cmake/aarch64-linux-gnu.cmake -DPIXDAQ_CORE_ONLY=ON
# Libraries of the target are looked for where Debian's multiarch puts them
# (/usr/lib/aarch64-linux-gnu, the C library of the cross toolchain in /usr/aarch64-linux-gnu);
# programs that run at build time are this machine's.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config of the target")

# The target's programs run here under qemu-user where it is installed (qemu-user-static).
find_program(PIXDAQ_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(PIXDAQ_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PIXDAQ_QEMU_AARCH64})
endif()
