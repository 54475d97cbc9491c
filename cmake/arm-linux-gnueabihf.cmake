# Building for 32-bit ARM (armhf: ARMv7 with hardware floating point) Linux on another machine,
# with Debian's cross compiler (package g++-arm-linux-gnueabihf), as scripts/cross.sh and the
# armhf preset do; see aarch64-linux-gnu.cmake beside it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(PKG_CONFIG_EXECUTABLE arm-linux-gnueabihf-pkg-config CACHE FILEPATH "pkg-config of the target")

# The target's programs run here under qemu-user where it is installed (qemu-user-static).
find_program(PIXDAQ_QEMU_ARM NAMES qemu-arm-static qemu-arm)
if(PIXDAQ_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PIXDAQ_QEMU_ARM})
endif()
