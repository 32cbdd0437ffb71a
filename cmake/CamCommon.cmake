# Shared compile settings and helper functions of the tree.

add_compile_options(-Wall -Wextra -Wformat=2 -Werror=format-security)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  # Notes that GCC 7.1 changed how ARM passes some arguments: every part of
  # the program is built by one compiler, so nothing is affected.
  add_compile_options(-Wno-psabi)
endif()
# 32-bit targets: off_t is 64-bit like on the host. time_t stays 32-bit
# there, as Debian's armhf and mipsel libraries are built with it.
add_compile_definitions(_FILE_OFFSET_BITS=64)

# 64-bit atomics need libatomic on MIPS32 (no 64-bit load-linked/store-
# conditional); CAM_ATOMIC_LIB is "atomic" there and empty elsewhere.
include(CheckCXXSourceCompiles)
set(cam_atomic_probe "#include <atomic>\n#include <cstdint>\nstd::atomic<int64_t> v{0};\nint main() { v.store(1); return static_cast<int>(v.fetch_add(1)); }\n")
check_cxx_source_compiles("${cam_atomic_probe}" CAM_ATOMIC64_BUILTIN)
set(CAM_ATOMIC_LIB "")
if(NOT CAM_ATOMIC64_BUILTIN)
  set(CMAKE_REQUIRED_LIBRARIES atomic)
  check_cxx_source_compiles("${cam_atomic_probe}" CAM_ATOMIC64_LIBATOMIC)
  unset(CMAKE_REQUIRED_LIBRARIES)
  if(NOT CAM_ATOMIC64_LIBATOMIC)
    message(FATAL_ERROR "64-bit atomics do not link, not even with libatomic")
  endif()
  set(CAM_ATOMIC_LIB atomic)
endif()

# Folders (relative to the source root) each processor's build leaves out
# (CAM_EXCLUDED_DIRS) and, inside those, the ones it keeps all the same
# (CAM_KEPT_DIRS); tests/<folder> goes with <folder>. The simulated world
# (sim/), bench/ and the whole-camera tests stay on the host, except the
# stand-ins of the processor's own devices that its unit tests use.
set(CAM_HOST_ONLY_DIRS sim bench tests/sim tests/system)
set(CAM_KEPT_DIRS "")
if(CAM_PROCESSOR STREQUAL "host")
  set(CAM_EXCLUDED_DIRS "")
elseif(CAM_PROCESSOR STREQUAL "isp")
  set(CAM_EXCLUDED_DIRS ${CAM_HOST_ONLY_DIRS} uplinkd platform/modem)
  set(CAM_KEPT_DIRS sim/bootloader sim/card sim/common sim/i2c sim/mcu sim/wire)
elseif(CAM_PROCESSOR STREQUAL "modem")
  set(CAM_EXCLUDED_DIRS ${CAM_HOST_ONLY_DIRS} camhub wdmd tools platform/media)
else()
  message(FATAL_ERROR "CAM_PROCESSOR must be host, isp or modem")
endif()

if(CAM_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(CAM_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT CAM_SANITIZE STREQUAL "")
  message(FATAL_ERROR "CAM_SANITIZE must be empty, address or thread")
endif()

if(CAM_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "CAM_FUZZ needs clang (CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # scripts/test builds only this target in the fuzz build.
  add_custom_target(cam_fuzzers)
endif()

if(CAM_TARGET_PATHS)
  add_compile_definitions(CAM_TARGET_PATHS=1)
endif()

# True in <out> when the build of CAM_PROCESSOR leaves out the folder <dir>
# (absolute): it, or the source folder that tests/<...> mirrors, lies in a
# folder of CAM_EXCLUDED_DIRS and neither it nor a folder it holds is kept
# by CAM_KEPT_DIRS. An entry under tests/ leaves that test folder out
# whatever is kept.
function(cam_dir_excluded dir out)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
  set(paths ${rel})
  if(rel MATCHES "^tests/(.+)$")
    list(APPEND paths ${CMAKE_MATCH_1})
  endif()
  foreach(ex ${CAM_EXCLUDED_DIRS})
    if(ex MATCHES "^tests/" AND (rel STREQUAL ex OR rel MATCHES "^${ex}/"))
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  foreach(p ${paths})
    foreach(keep ${CAM_KEPT_DIRS})
      if(p STREQUAL keep OR p MATCHES "^${keep}/" OR keep MATCHES "^${p}/")
        set(${out} FALSE PARENT_SCOPE)
        return()
      endif()
    endforeach()
  endforeach()
  foreach(p ${paths})
    foreach(ex ${CAM_EXCLUDED_DIRS})
      if(p STREQUAL ex OR p MATCHES "^${ex}/")
        set(${out} TRUE PARENT_SCOPE)
        return()
      endif()
    endforeach()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# Adds every immediate subfolder of the current source folder that has a
# CMakeLists.txt, except the names given as arguments and the folders this
# processor's build leaves out.
function(cam_add_subdirs)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt
       AND NOT child IN_LIST ARGN)
      cam_dir_excluded(${CMAKE_CURRENT_SOURCE_DIR}/${child} skip)
      if(NOT skip)
        add_subdirectory(${child})
      endif()
    endif()
  endforeach()
endfunction()

# cam_add_test(NAME <name> SOURCES <files...> [LIBS <libs...>] [LABELS <labels...>]
#              [TIMEOUT <s>] [ENV <VAR=value...>] [DEPENDS <programs...>])
# One GoogleTest executable, run by ctest as one test. Label "system" marks
# tests that need the simulated world, "hostonly" tests that cannot run on a
# target processor under qemu-user; the cross builds leave both out. "unit"
# is the default.
function(cam_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;SHARDS" "SOURCES;LIBS;LABELS;ENV;DEPENDS" ${ARGN})
  if(NOT CAM_TESTS)
    return()
  endif()
  if(NOT CAM_PROCESSOR STREQUAL "host" AND ("system" IN_LIST T_LABELS OR "hostonly" IN_LIST T_LABELS))
    return()
  endif()
  # A cross build leaves out a test whose programs or libraries (stand-ins
  # of the world) it does not build.
  if(NOT CAM_PROCESSOR STREQUAL "host")
    foreach(dep ${T_DEPENDS} ${T_LIBS})
      if(NOT TARGET ${dep})
        return()
      endif()
    endforeach()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE cam_test_support GTest::gtest GTest::gtest_main ${T_LIBS})
  # Programs the test starts are built with it.
  if(T_DEPENDS)
    add_dependencies(${T_NAME} ${T_DEPENDS})
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(env "CAM_BUILD_DIR=${CMAKE_BINARY_DIR}" "CAM_SOURCE_DIR=${CMAKE_SOURCE_DIR}" ${T_ENV})
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    # testsupport::Child runs the build's own programs through it.
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
    list(APPEND env "CAM_EMULATOR=${emulator}")
  endif()
  # SHARDS N: a long binary runs as N ctest entries (NAME.0 ... NAME.N-1),
  # each a share of its cases (GoogleTest's sharding), in parallel.
  if(T_SHARDS AND T_SHARDS GREATER 1)
    math(EXPR last "${T_SHARDS} - 1")
    foreach(i RANGE ${last})
      add_test(NAME ${T_NAME}.${i} COMMAND ${T_NAME})
      set_tests_properties(${T_NAME}.${i} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
                           ENVIRONMENT "${env};GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${i}")
    endforeach()
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${env}")
  endif()
endfunction()

# cam_program_link(TARGET <program> DIR <folder> NAMES <names...>)
# Makes <folder>/<name> run the built <program> with argv[0] = <name> (for
# stand-in folders put first on PATH): a symbolic link on the host, in a
# cross build a /bin/sh script that runs it through the emulator.
function(cam_program_link)
  cmake_parse_arguments(L "" "TARGET;DIR" "NAMES" ${ARGN})
  file(MAKE_DIRECTORY ${L_DIR})
  foreach(name ${L_NAMES})
    if(CMAKE_CROSSCOMPILING_EMULATOR)
      list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
      file(GENERATE OUTPUT ${L_DIR}/${name}
        CONTENT "#!/bin/sh\nexec ${emulator} -0 \"$0\" '$<TARGET_FILE:${L_TARGET}>' \"$@\"\n"
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    else()
      add_custom_command(TARGET ${L_TARGET} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:${L_TARGET}> ${L_DIR}/${name})
    endif()
  endforeach()
endfunction()

# cam_add_fuzzer(NAME <name> SOURCES <files...> [LIBS <libs...>])
# A libFuzzer target, built only with CAM_FUZZ=ON. scripts/test runs every
# target listed in fuzzers.txt of the build folder for a bounded time.
function(cam_add_fuzzer)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT CAM_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  add_dependencies(cam_fuzzers ${F_NAME})
  set_property(GLOBAL APPEND PROPERTY CAM_FUZZERS $<TARGET_FILE:${F_NAME}>)
endfunction()
