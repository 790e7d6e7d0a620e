// SPDX-License-Identifier: GPL-3.0-or-later
// The preview surface: the engine's OpenGL output device draws into the main window through these.
#pragma once

#include <atomic>
#include <cstddef>

struct AVFormatContext;

// The control-message handler given to the engine for the preview output. Runs on the engine thread.
int glControlMessage(AVFormatContext* s, int type, void* data, size_t data_size);

// Set once the preview has prepared its first drawing buffer in the current capture.
extern std::atomic<bool> firstFrameShown;

// Pictures put on screen since the process started (measurements read it).
extern std::atomic<unsigned long long> previewFramesShown;

// Set by the GUI thread on every size change of the client area; the engine thread applies it at the
// device's next buffer preparation.
extern std::atomic<bool> glResized;

// Makes an OpenGL context for the client area's drawing window current on the calling (engine) thread,
// making the window at the first run. The context is released when the device destroys its buffer or
// the thread ends; the window and its last picture stay until the next run draws.
void createGlContext();

// Tells the open device the client area's current size. Engine thread.
void resizeGl();

// The native window of the client area and its size in pixels; set by the shell on the GUI thread.
void setPreviewWindow(unsigned long nativeWindow, int width, int height);
// A size change of the client area: stores the size and sets glResized. GUI thread.
void previewWindowResized(int width, int height);
