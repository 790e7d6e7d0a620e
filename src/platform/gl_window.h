// SPDX-License-Identifier: GPL-3.0-or-later
// An OpenGL drawing window inside a native parent window. The window outlives the runs that draw into
// it: each engine thread makes a context of its own current on it, and when that context is released
// the last picture stays in the window (as its background) until the next run draws.
#pragma once

#include <memory>

namespace platform {

// Makes Xlib safe for the several threads that open displays (the GUI and each engine run). Call first
// in main(), before any other X call.
void initX11Threads();

class GlWindow : public std::enable_shared_from_this<GlWindow> {
public:
    // Opens a display connection of its own and creates a child window of `parent` at (0, 0) with the
    // given size, below its siblings, not yet shown. Null on failure (logged). Any thread.
    static std::shared_ptr<GlWindow> create(unsigned long parent, int width, int height);
    // Destroys the window and closes the connection. No context may be current on it any more.
    ~GlWindow();

    unsigned long parent() const;

    // A rendering context current on the thread that made it, drawing into the window.
    class Context {
    public:
        // Keeps what the window shows as its background, then releases and destroys the context.
        // The thread that made the context.
        ~Context();
        // Shows what was drawn (a swap of the double-buffered window) and sends it to the server now.
        void present();
        // Resizes the window. The thread that made the context.
        void resize(int width, int height);
        // Sets how the textures bound on the first texture units are sampled when drawn: the nearest
        // texel, or a blend of the four around it. False when no texture is bound yet. The thread that
        // made the context.
        bool sampleNearest(bool nearest);

        Context(const Context&) = delete;
        Context& operator=(const Context&) = delete;

    private:
        friend class GlWindow;
        struct Handles;
        explicit Context(std::unique_ptr<Handles> handles);
        std::unique_ptr<Handles> h_;
    };

    // Shows the window, creates a context and makes it current on the calling thread. Null on failure
    // (logged).
    std::unique_ptr<Context> makeCurrent();

    GlWindow(const GlWindow&) = delete;
    GlWindow& operator=(const GlWindow&) = delete;

private:
    struct Handles;
    explicit GlWindow(std::unique_ptr<Handles> handles);
    std::unique_ptr<Handles> h_;
};

}  // namespace platform
