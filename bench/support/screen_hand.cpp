/*
 * Injects pointer input and reads back screen pixels over a private X connection. The constructor
 * opens the display and looks up two functions in libXtst; a failure is only recorded. Callers
 * must therefore find error() empty before they use move or left_button, which call through those
 * pointers unchecked.
 */
#include "screen_hand.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>

// The test extension's client library is loaded at run time: only the screen
// run needs it, and only its shared object is installed, not its headers.
struct ScreenHand::Impl {
    Display *display = nullptr;
    void *xtst = nullptr;
    // dlsym returns untyped addresses, so these signatures must match the library's functions
    // exactly.
    int (*fake_motion)(Display *, int, int, int, unsigned long) = nullptr;
    int (*fake_button)(Display *, unsigned int, Bool, unsigned long) = nullptr;
};

ScreenHand::ScreenHand() : d_(std::make_unique<Impl>()) {
    d_->display = XOpenDisplay(nullptr);
    if (!d_->display) {
        error_ = "cannot open the X display";
        return;
    }
    d_->xtst = dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
    if (d_->xtst) {
        d_->fake_motion = reinterpret_cast<decltype(d_->fake_motion)>(dlsym(d_->xtst, "XTestFakeMotionEvent"));
        d_->fake_button = reinterpret_cast<decltype(d_->fake_button)>(dlsym(d_->xtst, "XTestFakeButtonEvent"));
    }
    if (!d_->fake_motion || !d_->fake_button)
        error_ = "the X test extension's library (libXtst.so.6) is missing";
}

ScreenHand::~ScreenHand() {
    // The display goes first: closing it may run hooks that the extension's library registered,
    // and their code must still be loaded.
    if (d_->display)
        XCloseDisplay(d_->display);
    if (d_->xtst)
        dlclose(d_->xtst);
}

void ScreenHand::move(int x, int y) {
    // Screen -1 means the screen the pointer is on now.
    d_->fake_motion(d_->display, -1, x, y, CurrentTime);
    // Xlib buffers requests, so without the flush the move could wait until some later call.
    XFlush(d_->display);
}

void ScreenHand::left_button(bool down) {
    d_->fake_button(d_->display, 1, down ? True : False, CurrentTime);
    XFlush(d_->display);
}

std::vector<std::uint32_t> ScreenHand::grab(int x, int y, int width, int height) {
    std::vector<std::uint32_t> out;
    XImage *image = XGetImage(d_->display, DefaultRootWindow(d_->display), x, y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    // A failed capture gives an empty vector, not a partial one.
    if (!image)
        return out;
    out.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    // XGetPixel handles the image's own byte order and depth; the mask clears any bits above the
    // 24 of colour.
    for (int row = 0; row < height; ++row)
        for (int col = 0; col < width; ++col)
            out.push_back(static_cast<std::uint32_t>(XGetPixel(image, col, row)) & 0xffffffu);
    XDestroyImage(image);
    return out;
}
