// SPDX-License-Identifier: GPL-3.0-or-later
// The preview's GLX window: a child window of our own on a private X connection, so the engine threads
// never share Xlib state with the GUI toolkit. The window stays between runs; only contexts come and go.
#include "platform/gl_window.h"

#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/log.h"

namespace platform {

namespace {
// A fault that repeats with every frame would fill the log (and the problem report made of it): each
// error code is logged the first few times, then once more to say that it is only counted.
constexpr int kXErrorLinesPerCode = 3;
std::atomic<int> xErrorsSeen[256];

int logXError(Display* display, XErrorEvent* event) {
    const int seen = xErrorsSeen[event->error_code].fetch_add(1);
    if (seen > kXErrorLinesPerCode)
        return 0;
    char text[256] = {0};
    XGetErrorText(display, event->error_code, text, sizeof text);
    if (seen == kXErrorLinesPerCode) {
        WRITE_LOG(LOG_ERROR, "X error %d (%s) repeats: no further line for it", event->error_code, text);
        return 0;
    }
    WRITE_LOG(LOG_ERROR, "X error %d (%s), request %d", event->error_code, text, event->request_code);
    return 0;
}
}  // namespace

void initX11Threads() {
    XInitThreads();
    // The default handler ends the process; a preview window that vanishes under a frame must not.
    XSetErrorHandler(logXError);
}

struct GlWindow::Handles {
    Display* display = nullptr;
    unsigned long parent = 0;
    Window window = 0;
    Colormap colormap = 0;
    XVisualInfo visual{};
    bool mapped = false;

    ~Handles() {
        if (!display)
            return;
        if (window)
            XDestroyWindow(display, window);
        if (colormap)
            XFreeColormap(display, colormap);
        XCloseDisplay(display);
    }
};

struct GlWindow::Context::Handles {
    std::shared_ptr<GlWindow> owner;
    GLXContext context = nullptr;
    bool presented = false;  // something was shown with this context

    // The window's picture becomes its background: the X server repaints every exposed part of the
    // window with it (a dialog closing over it, a run ending) until the next run draws.
    void keepLastPicture() {
        GlWindow::Handles& w = *owner->h_;
        Window root = 0;
        int x = 0, y = 0;
        unsigned width = 0, height = 0, border = 0, depth = 0;
        if (!XGetGeometry(w.display, w.window, &root, &x, &y, &width, &height, &border, &depth))
            return;
        const Visual* v = w.visual.visual;
        if (v->red_mask != 0xff0000 || v->green_mask != 0xff00 || v->blue_mask != 0xff || width == 0 ||
            height == 0)
            return;
        const size_t row = static_cast<size_t>(width) * 4;
        // Freed by XDestroyImage.
        auto* pixels = static_cast<char*>(std::malloc(row * height));
        auto* flipped = static_cast<char*>(std::malloc(row * height));
        if (!pixels || !flipped) {
            std::free(pixels);
            std::free(flipped);
            return;
        }
        // The back buffer still holds the picture last swapped to the window.
        glReadBuffer(GL_BACK);
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        glReadPixels(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height), GL_BGRA,
                     GL_UNSIGNED_BYTE, pixels);
        for (unsigned r = 0; r < height; ++r)  // OpenGL's rows run bottom-up
            std::memcpy(flipped + r * row, pixels + (height - 1 - r) * row, row);
        std::free(pixels);
        XImage* image = XCreateImage(w.display, w.visual.visual, w.visual.depth, ZPixmap, 0, flipped, width,
                                     height, 32, static_cast<int>(row));
        if (!image) {
            std::free(flipped);
            return;
        }
        Pixmap pixmap = XCreatePixmap(w.display, w.window, width, height, w.visual.depth);
        GC gc = XCreateGC(w.display, pixmap, 0, nullptr);
        XPutImage(w.display, pixmap, gc, image, 0, 0, 0, 0, width, height);
        XFreeGC(w.display, gc);
        XDestroyImage(image);
        XSetWindowBackgroundPixmap(w.display, w.window, pixmap);
        XFreePixmap(w.display, pixmap);  // the window keeps its own reference
    }

    ~Handles() {
        if (!context)
            return;
        Display* display = owner->h_->display;
        if (presented)
            keepLastPicture();
        glXMakeCurrent(display, None, nullptr);
        glXDestroyContext(display, context);
        XSync(display, False);
    }
};

GlWindow::GlWindow(std::unique_ptr<Handles> handles) : h_(std::move(handles)) {}

GlWindow::~GlWindow() = default;

unsigned long GlWindow::parent() const {
    return h_->parent;
}

std::shared_ptr<GlWindow> GlWindow::create(unsigned long parent, int width, int height) {
    if (!parent) {
        WRITE_LOG(LOG_ERROR, "no preview window");
        return nullptr;
    }
    auto h = std::make_unique<Handles>();
    h->parent = parent;
    h->display = XOpenDisplay(nullptr);
    if (!h->display) {
        WRITE_LOG(LOG_ERROR, "cannot open X display '%s'", XDisplayName(nullptr));
        return nullptr;
    }
    int attributes[] = {GLX_RGBA, GLX_DOUBLEBUFFER, GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8,
                        None};
    XVisualInfo* visual = glXChooseVisual(h->display, DefaultScreen(h->display), attributes);
    if (!visual) {
        WRITE_LOG(LOG_ERROR, "no RGBA double-buffered GLX visual");
        return nullptr;
    }
    h->visual = *visual;
    XFree(visual);
    h->colormap = XCreateColormap(h->display, parent, h->visual.visual, AllocNone);
    XSetWindowAttributes wa{};
    wa.colormap = h->colormap;
    wa.background_pixel = BlackPixel(h->display, DefaultScreen(h->display));
    wa.border_pixel = 0;
    h->window = XCreateWindow(h->display, parent, 0, 0, width > 0 ? width : 1, height > 0 ? height : 1, 0,
                              h->visual.depth, InputOutput, h->visual.visual,
                              CWColormap | CWBackPixel | CWBorderPixel, &wa);
    if (!h->window) {
        WRITE_LOG(LOG_ERROR, "cannot create the preview window");
        return nullptr;
    }
    // Below every sibling: the controls over the client area stay visible on top of the picture.
    XLowerWindow(h->display, h->window);
    XSync(h->display, False);
    return std::shared_ptr<GlWindow>(new GlWindow(std::move(h)));
}

std::unique_ptr<GlWindow::Context> GlWindow::makeCurrent() {
    auto c = std::make_unique<Context::Handles>();
    c->owner = shared_from_this();
    c->context = glXCreateContext(h_->display, &h_->visual, nullptr, True);
    if (!c->context) {
        WRITE_LOG(LOG_ERROR, "cannot create the preview's GL context");
        return nullptr;
    }
    if (!h_->mapped) {
        XMapWindow(h_->display, h_->window);
        h_->mapped = true;
    }
    XSync(h_->display, False);
    if (!glXMakeCurrent(h_->display, h_->window, c->context)) {
        WRITE_LOG(LOG_ERROR, "glXMakeCurrent failed");
        return nullptr;
    }
    return std::unique_ptr<Context>(new Context(std::move(c)));
}

GlWindow::Context::Context(std::unique_ptr<Handles> handles) : h_(std::move(handles)) {}

GlWindow::Context::~Context() = default;

void GlWindow::Context::resize(int width, int height) {
    if (width <= 0 || height <= 0)
        return;
    GlWindow::Handles& w = *h_->owner->h_;
    XResizeWindow(w.display, w.window, width, height);
    XSync(w.display, False);
}

bool GlWindow::Context::sampleNearest(bool nearest) {
    GLint active = GL_TEXTURE0;
    glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
    const GLint filter = nearest ? GL_NEAREST : GL_LINEAR;
    bool found = false;
    for (GLenum unit = 0; unit < 4; ++unit) {
        glActiveTexture(GL_TEXTURE0 + unit);
        GLint texture = 0;
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture);
        if (!texture)
            continue;
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
        found = true;
    }
    glActiveTexture(static_cast<GLenum>(active));
    return found;
}

void GlWindow::Context::present() {
    GlWindow::Handles& w = *h_->owner->h_;
    glXSwapBuffers(w.display, w.window);
    // A software renderer puts the image with a buffered X request; send it now, not with the next frame.
    XFlush(w.display);
    h_->presented = true;
}

}  // namespace platform
