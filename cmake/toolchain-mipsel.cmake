# ISP cross build: MIPS32 little-endian Linux (camhub, wdmd, device tools).
#   cmake -S . -B build/isp -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mipsel.cmake
set(CAM_CROSS_TRIPLET mipsel-linux-gnu)
set(CAM_CROSS_ARCH mipsel)
set(CAM_CROSS_CPU mips)
set(CAM_CROSS_QEMU qemu-mipsel)
set(CAM_CROSS_PROCESSOR isp)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-common.cmake)
