# The capture session: device catalogue, format choice, option lists and monitor (castora_session_core,
# no engine needed), and the capture pipeline that runs them on the engine worker (castora_session).
# Both leave the shell's feedback, statistics labels and preview to the program that links them.
pkg_check_modules(CASTORA_SESSION_AV REQUIRED IMPORTED_TARGET libavdevice libavformat libavcodec libavutil)

add_library(castora_session_core STATIC
  ${CMAKE_CURRENT_LIST_DIR}/devices.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capture_format.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capture_monitor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capture_options.cpp)
target_include_directories(castora_session_core PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(castora_session_core PUBLIC castora_foundation castora_platform_devices)

add_library(castora_session STATIC ${CMAKE_CURRENT_LIST_DIR}/capture_pipeline.cpp)
target_link_libraries(castora_session
  PUBLIC castora_session_core castora_worker castora_engine
  PRIVATE PkgConfig::CASTORA_SESSION_AV)
