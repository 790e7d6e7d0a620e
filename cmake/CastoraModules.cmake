# SPDX-License-Identifier: GPL-3.0-or-later
# Helpers shared by the modules' CMakeLists: folder discovery and test registration.

# Adds every direct subfolder of DIR that has a CMakeLists.txt, in name order.
function(castora_add_subdirectories dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${dir}
       ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

# castora_add_gtest(NAME LABEL unit|engine|e2e SOURCES ... LIBS ... [TIMEOUT s])
# One GoogleTest binary, its cases registered with CTest under the given label.
function(castora_add_gtest name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  # Parameterised cases are named by their suites' name generators; the parameter's printed bytes stay
  # out of the CTest name.
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
    DISCOVERY_TIMEOUT 60
    NO_PRETTY_VALUES)
endfunction()

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
