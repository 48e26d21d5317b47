// Whether the thread that runs the application's event loop waited on the
// server: histlink counts every wait made on the thread registered with it.
// Unlike a clock this tells the same at any load.
#pragma once

#include "histlink/histlink.h"

#include <future>
#include <string>
#include <thread>
#include <utility>

class EventLoopWatch {
public:
    // Made on the thread that runs the event loop; counts from now on.
    EventLoopWatch() {
        histlink::reset_event_loop_waits();
        histlink::set_event_loop_thread(std::this_thread::get_id());
    }
    ~EventLoopWatch() { histlink::set_event_loop_thread({}); }
    EventLoopWatch(const EventLoopWatch &) = delete;
    EventLoopWatch &operator=(const EventLoopWatch &) = delete;

    std::uint64_t waits() const { return histlink::event_loop_waits().count; }
    // For a failure message: how many, and what the last one waited for.
    std::string text() const {
        const histlink::EventLoopWaits w = histlink::event_loop_waits();
        return std::to_string(w.count) + " waits on the server on the event loop's thread" +
               (w.count ? ", the last for " + w.last : std::string());
    }
};

// Runs the test's own statements on a thread of their own, so that a watch
// counts only what the program does on the event loop's thread.
template <class F> auto off_event_loop(F &&f) {
    return std::async(std::launch::async, std::forward<F>(f)).get();
}
