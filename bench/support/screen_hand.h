// The mouse as a hand moves it, through the X server's test extension, and the
// screen as the display server holds it. It works on a display connection of
// its own, so that a thread beside the GUI thread can drive it: the program
// then receives the moves as real input, queued and compressed by its event
// loop as a busy program's are.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class ScreenHand {
public:
    // Opens $DISPLAY and the test extension; error() tells what is missing.
    ScreenHand();
    ~ScreenHand();
    ScreenHand(const ScreenHand &) = delete;
    ScreenHand &operator=(const ScreenHand &) = delete;

    const std::string &error() const { return error_; }
    // Moves the pointer to a screen position.
    void move(int x, int y);
    // Presses or releases the left button where the pointer is.
    void left_button(bool down);
    // The screen's pixels in a rectangle, 0xRRGGBB each, row after row.
    std::vector<std::uint32_t> grab(int x, int y, int width, int height);

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
    std::string error_;
};
