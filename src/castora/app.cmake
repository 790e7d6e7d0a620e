# SPDX-License-Identifier: GPL-3.0-or-later
# The desktop client: preview surface, microphone control, main window, dialogs, user feedback, and main().
pkg_check_modules(CASTORA_APP_AVDEVICE REQUIRED IMPORTED_TARGET libavdevice libavformat libavutil)

add_library(castora_preview STATIC ${CMAKE_CURRENT_SOURCE_DIR}/preview.cpp)
target_include_directories(castora_preview PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(castora_preview
  PUBLIC castora_foundation castora_platform_media PkgConfig::CASTORA_APP_AVDEVICE)

find_package(Qt6 REQUIRED COMPONENTS Widgets)

# The shell needs the capture session, the service client and the worker; the program needs the engine.
if(NOT TARGET castora_session OR NOT EXISTS ${PROJECT_SOURCE_DIR}/src/api/CMakeLists.txt
   OR NOT EXISTS ${PROJECT_SOURCE_DIR}/src/worker/CMakeLists.txt)
  message(STATUS "castora: the shell waits for the capture session, the service client and the worker")
  return()
endif()

# The window, its dialogs, user feedback and microphone control.
add_library(castora_shell STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/castora.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/dialogs.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/feedback.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/microphone.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/service_flows.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/castora.h
  ${CMAKE_CURRENT_SOURCE_DIR}/dialogs.h
  ${CMAKE_CURRENT_SOURCE_DIR}/microphone.h
  ${PROJECT_SOURCE_DIR}/resources/castora.qrc)
set_target_properties(castora_shell PROPERTIES AUTOMOC ON AUTORCC ON)
target_include_directories(castora_shell PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(castora_shell
  PUBLIC castora_preview castora_session castora_api castora_worker castora_platform_media Qt6::Widgets)
# The about box shows the version.
target_compile_definitions(castora_shell PRIVATE CASTORA_VERSION="${PROJECT_VERSION}")

if(EXISTS ${PROJECT_SOURCE_DIR}/src/ff/CMakeLists.txt)
  add_executable(castora ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp ${CMAKE_CURRENT_SOURCE_DIR}/command_line.cpp)
  target_compile_definitions(castora PRIVATE CASTORA_VERSION="${PROJECT_VERSION}" CASTORA_APP_ID="${CASTORA_APP_ID}")
  target_link_libraries(castora PRIVATE castora_shell)
endif()
