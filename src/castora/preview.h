// The preview surface: the engine's OpenGL output device draws into the main window through these.
#pragma once

#include <atomic>
#include <cstddef>

struct AVFormatContext;

// The control-message handler given to the engine for the preview output. Runs on the engine thread.
int glControlMessage(AVFormatContext* s, int type, void* data, size_t data_size);

// Set once the preview has prepared its first drawing buffer in the current capture.
extern std::atomic<bool> firstFrameShown;
