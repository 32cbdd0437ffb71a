# Shared compile settings and helper functions of the tree.

add_compile_options(-Wall -Wextra -Wformat=2 -Werror=format-security)
# 32-bit targets: off_t and time_t stay 64-bit like on the host.
add_compile_definitions(_FILE_OFFSET_BITS=64)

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

# Adds every immediate subfolder of the current source folder that has a
# CMakeLists.txt, except the names given as arguments.
function(cam_add_subdirs)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt
       AND NOT child IN_LIST ARGN)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# cam_add_test(NAME <name> SOURCES <files...> [LIBS <libs...>] [LABELS <labels...>]
#              [TIMEOUT <s>] [ENV <VAR=value...>])
# One GoogleTest executable, run by ctest as one test. Label "system" marks
# tests that need the simulated world (host only); "unit" is the default.
function(cam_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(NOT CAM_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE cam_test_support GTest::gtest GTest::gtest_main ${T_LIBS})
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
  set(env "CAM_BUILD_DIR=${CMAKE_BINARY_DIR}" "CAM_SOURCE_DIR=${CMAKE_SOURCE_DIR}" ${T_ENV})
  set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${env}")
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
