# Shared part of the cross toolchain files: Debian's cross compiler for
# CAM_CROSS_TRIPLET, the sysroot that `scripts/bootstrap --cross` unpacks
# (build/sysroot/<arch>, or CAM_SYSROOT from the environment) and qemu-user
# as the emulator that ctest runs the unit tests with.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${CAM_CROSS_CPU})
set(CMAKE_C_COMPILER ${CAM_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CAM_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${CAM_CROSS_TRIPLET})

if(DEFINED ENV{CAM_SYSROOT} AND NOT "$ENV{CAM_SYSROOT}" STREQUAL "")
  set(cam_sysroot "$ENV{CAM_SYSROOT}")
else()
  get_filename_component(cam_sysroot "${CMAKE_CURRENT_LIST_DIR}/../build/sysroot/${CAM_CROSS_ARCH}" ABSOLUTE)
endif()
if(NOT EXISTS "${cam_sysroot}/usr/lib/${CAM_CROSS_TRIPLET}")
  message(FATAL_ERROR "No ${CAM_CROSS_ARCH} sysroot at ${cam_sysroot}: run scripts/bootstrap --cross")
endif()
set(CMAKE_SYSROOT "${cam_sysroot}")
set(CMAKE_FIND_ROOT_PATH "${cam_sysroot}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config looks only at the target's .pc files, with sysroot paths.
set(ENV{PKG_CONFIG_LIBDIR} "${cam_sysroot}/usr/lib/${CAM_CROSS_TRIPLET}/pkgconfig:${cam_sysroot}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${cam_sysroot}")

# Built programs run under qemu-user with the sysroot's loader and
# libraries; no binfmt registration is needed. The emulator is named by its
# full path: the programs the platform starts get only their world's PATH.
find_program(CAM_QEMU_PROGRAM ${CAM_CROSS_QEMU} NO_CMAKE_FIND_ROOT_PATH)
if(NOT CAM_QEMU_PROGRAM)
  set(CAM_QEMU_PROGRAM ${CAM_CROSS_QEMU})
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${CAM_QEMU_PROGRAM} -L "${cam_sysroot}")

set(CAM_PROCESSOR ${CAM_CROSS_PROCESSOR} CACHE STRING "Processor the build is for: host, isp or modem")
