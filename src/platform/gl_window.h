// An OpenGL drawing window inside a native parent window, with its context current on the thread that
// made it. The preview's engine thread owns one per capture; nothing here is shared between threads.
#pragma once

#include <memory>

namespace platform {

// Makes Xlib safe for the several threads that open displays (the GUI and each engine run). Call first
// in main(), before any other X call.
void initX11Threads();

class GlWindow {
public:
    // Opens a display connection of its own, creates a child window of `parent` at (0, 0) with the given
    // size, below its siblings, and a context made current on the calling thread. Null on failure (logged).
    static std::unique_ptr<GlWindow> createCurrent(unsigned long parent, int width, int height);
    // Releases the context from this thread and destroys the window and the connection.
    ~GlWindow();

    void resize(int width, int height);
    // Shows what was drawn: flush, then a swap of the double-buffered window.
    void present();

    GlWindow(const GlWindow&) = delete;
    GlWindow& operator=(const GlWindow&) = delete;

private:
    struct Handles;
    explicit GlWindow(std::unique_ptr<Handles> handles);
    std::unique_ptr<Handles> h_;
};

}  // namespace platform
