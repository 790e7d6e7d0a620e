// The preview's GLX window: a child window of our own on a private X connection, so the engine thread
// never shares Xlib state with the GUI toolkit.
#include "platform/gl_window.h"

#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "foundation/log.h"

namespace platform {

namespace {
int logXError(Display* display, XErrorEvent* event) {
    char text[256] = {0};
    XGetErrorText(display, event->error_code, text, sizeof text);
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
    Window window = 0;
    Colormap colormap = 0;
    GLXContext context = nullptr;

    ~Handles() {
        if (!display)
            return;
        if (context) {
            glXMakeCurrent(display, None, nullptr);
            glXDestroyContext(display, context);
        }
        if (window)
            XDestroyWindow(display, window);
        if (colormap)
            XFreeColormap(display, colormap);
        XCloseDisplay(display);
    }
};

GlWindow::GlWindow(std::unique_ptr<Handles> handles) : h_(std::move(handles)) {}

GlWindow::~GlWindow() = default;

std::unique_ptr<GlWindow> GlWindow::createCurrent(unsigned long parent, int width, int height) {
    if (!parent) {
        WRITE_LOG(LOG_ERROR, "no preview window");
        return nullptr;
    }
    auto h = std::make_unique<Handles>();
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
    h->colormap = XCreateColormap(h->display, parent, visual->visual, AllocNone);
    XSetWindowAttributes wa{};
    wa.colormap = h->colormap;
    wa.background_pixel = BlackPixel(h->display, DefaultScreen(h->display));
    wa.border_pixel = 0;
    h->window = XCreateWindow(h->display, parent, 0, 0, width > 0 ? width : 1, height > 0 ? height : 1, 0,
                              visual->depth, InputOutput, visual->visual,
                              CWColormap | CWBackPixel | CWBorderPixel, &wa);
    h->context = glXCreateContext(h->display, visual, nullptr, True);
    XFree(visual);
    if (!h->window || !h->context) {
        WRITE_LOG(LOG_ERROR, "cannot create the preview window or its GL context");
        return nullptr;
    }
    // Below every sibling: the controls over the client area stay visible on top of the picture.
    XLowerWindow(h->display, h->window);
    XMapWindow(h->display, h->window);
    XSync(h->display, False);
    if (!glXMakeCurrent(h->display, h->window, h->context)) {
        WRITE_LOG(LOG_ERROR, "glXMakeCurrent failed");
        return nullptr;
    }
    return std::unique_ptr<GlWindow>(new GlWindow(std::move(h)));
}

void GlWindow::resize(int width, int height) {
    if (width <= 0 || height <= 0)
        return;
    XResizeWindow(h_->display, h_->window, width, height);
    XSync(h_->display, False);
}

void GlWindow::present() {
    glFlush();
    glXSwapBuffers(h_->display, h_->window);
    // A software renderer puts the image with a buffered X request; send it now, not with the next frame.
    XFlush(h_->display);
}

}  // namespace platform
