# SPDX-License-Identifier: GPL-3.0-or-later
# Camera (V4L2) and microphone (PulseAudio) discovery: the only code that includes the kernel's video
# header and the PulseAudio client headers for the device catalogue.
pkg_check_modules(CASTORA_DEVICES_PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(CASTORA_DEVICES_AV REQUIRED IMPORTED_TARGET libavcodec libavutil)

add_library(castora_platform_devices STATIC
  ${CMAKE_CURRENT_LIST_DIR}/v4l2_cameras.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pulse_sources.cpp)
target_include_directories(castora_platform_devices PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(castora_platform_devices
  PUBLIC castora_foundation
  PRIVATE PkgConfig::CASTORA_DEVICES_PULSE PkgConfig::CASTORA_DEVICES_AV)
