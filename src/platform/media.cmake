# SPDX-License-Identifier: GPL-3.0-or-later
# Audio volume and level meter on PulseAudio, the preview's OpenGL window, and machine facts for the log.
pkg_check_modules(CASTORA_MEDIA_PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(CASTORA_MEDIA_X11 REQUIRED IMPORTED_TARGET x11 gl)

add_library(castora_platform_media STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/pulse_source.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/peak_meter.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/gl_window.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/system_info.cpp)
target_include_directories(castora_platform_media PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(castora_platform_media
  PUBLIC castora_foundation
  PRIVATE PkgConfig::CASTORA_MEDIA_PULSE PkgConfig::CASTORA_MEDIA_X11 Threads::Threads)
