// The one way the dialogs wait on the server without blocking the GUI thread:
// the work runs on a thread of its own, with settings whose interrupter ends
// its waits at once, and its answer comes back to the GUI thread as a queued
// call to a context object. Giving up deletes that object, so a late answer is
// dropped, and triggers the interrupter; the GUI thread never waits for the
// thread, which ends on its own within moments.
#pragma once

#include "histlink/histlink.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>

// Why the work failed: the error's text and, from the server, its SQLSTATE.
struct ServerFailure {
    std::string what;
    std::string sqlstate; // empty when the server sent none
};

class ServerWait {
public:
    // `log_name`: the module logger that notes what cannot be said elsewhere.
    explicit ServerWait(const char *log_name) : log_name_(log_name) {}
    ~ServerWait(); // gives up a wait under way
    ServerWait(const ServerWait &) = delete;
    ServerWait &operator=(const ServerWait &) = delete;

    bool running() const { return receiver_ != nullptr; }

    // Gives up a wait under way, then runs `work` on a thread of its own with
    // `settings` and an interrupter of their own, and, once it ended, `done`
    // on this thread with what it threw (nothing when it succeeded), unless
    // the wait was given up meanwhile. Without an event descriptor for the
    // interrupter the work still runs, bounded by the settings' time limits.
    // Call from the GUI thread only, as give_up().
    void start(histlink::ConnSettings settings, std::function<void(const histlink::ConnSettings &)> work,
               std::function<void(const std::optional<ServerFailure> &)> done);
    // Ends the wait under way at once and drops its answer; never blocks.
    void give_up();

private:
    const char *log_name_;
    std::shared_ptr<histlink::Interrupter> interrupter_;
    std::unique_ptr<QObject> receiver_; // the answer's context, while one is wanted
};
