// How long the GUI thread goes without running its events: a timer on it notes
// the longest pause between two of its ticks, the time the window could not
// respond. A backstop for gross freezes only (kGrossFreezeMs): whether the
// thread waited on the server is EventLoopWatch's to tell, at any load.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>

inline constexpr qint64 kGrossFreezeMs = 2000;

class GapWatch {
public:
    GapWatch() {
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] { max_gap_ms_ = std::max(max_gap_ms_, clock_.restart()); });
        start();
    }
    // Measures afresh from now.
    void start() {
        max_gap_ms_ = 0;
        clock_.start();
        timer_.start(20);
    }
    qint64 max_gap_ms() const { return std::max(max_gap_ms_, clock_.elapsed()); }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 max_gap_ms_ = 0;
};
