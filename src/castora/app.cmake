# The desktop client: preview surface, microphone control, main window, dialogs, user feedback, and main().
pkg_check_modules(CASTORA_APP_AVDEVICE REQUIRED IMPORTED_TARGET libavdevice libavformat libavutil)

add_library(castora_preview STATIC ${CMAKE_CURRENT_SOURCE_DIR}/preview.cpp)
target_include_directories(castora_preview PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(castora_preview
  PUBLIC castora_foundation castora_platform_media PkgConfig::CASTORA_APP_AVDEVICE)
