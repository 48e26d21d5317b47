// A named pipe that nobody writes to: a reader that opens it waits for ever.
// So that such a test fails instead of hanging, the pipe is opened for
// writing and closed again once the deadline has passed, which lets a blocked
// reader go on with an empty file; released() then tells the test.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

class UnansweredFifo {
public:
    explicit UnansweredFifo(std::string path, std::chrono::seconds deadline = std::chrono::seconds(60))
        : path_(std::move(path)) {
        if (::mkfifo(path_.c_str(), 0644) != 0)
            throw std::runtime_error("mkfifo failed: " + path_);
        guard_ = std::thread([this, deadline] {
            std::unique_lock<std::mutex> lock(mutex_);
            if (stop_cv_.wait_for(lock, deadline, [this] { return stop_; }))
                return;
            // Succeeds only while a reader has the pipe open or is opening it.
            while (!stop_) {
                const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    ::close(fd);
                    released_ = true;
                }
                stop_cv_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stop_; });
            }
        });
    }
    ~UnansweredFifo() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        stop_cv_.notify_all();
        guard_.join();
        ::unlink(path_.c_str());
    }
    UnansweredFifo(const UnansweredFifo &) = delete;
    UnansweredFifo &operator=(const UnansweredFifo &) = delete;

    const std::string &path() const { return path_; }
    // A reader was still waiting on the pipe at the deadline.
    bool released() const { return released_; }

private:
    std::string path_;
    std::mutex mutex_;
    std::condition_variable stop_cv_;
    bool stop_ = false;
    std::atomic<bool> released_{false};
    std::thread guard_;
};
