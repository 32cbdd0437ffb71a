# Modem cross build: 32-bit ARM Linux, hard float (uplinkd).
#   cmake -S . -B build/modem -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
set(CAM_CROSS_TRIPLET arm-linux-gnueabihf)
set(CAM_CROSS_ARCH armhf)
set(CAM_CROSS_CPU arm)
set(CAM_CROSS_QEMU qemu-arm)
set(CAM_CROSS_PROCESSOR modem)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-common.cmake)
