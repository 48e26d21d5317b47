// The non-linear time slider of the time navigation bar. Positions 0..1000 map
// piecewise-linearly onto nine anchor offsets (one year before to one year after
// the window end the slider holds), so the middle resolves minutes and the ends
// months. Position 500 is always the window end; the handle springs back there
// after every release.
#pragma once

#include <QSlider>
#include <QString>
#include <QtGlobal>

#include <array>
#include <functional>

class QMouseEvent;
class QPaintEvent;

// The present moment in microseconds since the epoch. The slider and the custom
// range dialog read time only through one of these, so tests can hold it still.
using EpochClock = std::function<qint64()>;
qint64 system_epoch_us();

class EpochRuler : public QSlider {
    Q_OBJECT

public:
    explicit EpochRuler(Qt::Orientation orientation = Qt::Horizontal, QWidget *parent = nullptr);
    explicit EpochRuler(EpochClock clock, Qt::Orientation orientation = Qt::Horizontal, QWidget *parent = nullptr);

    // Back to live: the end becomes now and -1 is emitted, every time.
    void setValueToNow();
    // The window end was moved by other means (custom range, cursor zoom); emits nothing.
    void moveTimeValue(double timestamp);

    // Position of the present moment against the current window end (not rounded).
    double time2slider() const;
    // The moment a position stands for, in microseconds since the epoch.
    qint64 slider2time(int new_slider_value) const;

    // Position of the present moment relative to the window end; 500 while live.
    double splitValue = 500.0;
    // The window end that position 500 stands for, microseconds since the epoch.
    qint64 current_window_end_time = 0;

    static constexpr int kAnchors = 9;
    // Anchor offsets from the window end in seconds of local wall-clock time
    // (a month is 30 days, a year 365 days).
    static constexpr std::array<qint64, kAnchors> delta_time{-365 * 86400, -30 * 86400, -86400,     -3600,      0,
                                                             3600,         86400,       30 * 86400, 365 * 86400};
    static constexpr std::array<int, kAnchors> slide_pos{60, 120, 200, 350, 500, 650, 800, 880, 940};
    static const std::array<QString, kAnchors> labels;

Q_SIGNALS:
    // -1: the window ends at the present (live); otherwise the new window end in
    // whole epoch seconds (64-bit, so ends after 2038 survive).
    void changed_endtime_signal(qint64 endtime);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    // Anchor times against the current window end, in seconds relative to it.
    std::array<double, kAnchors> anchor_offsets() const;

    EpochClock clock_;
    // True while the stored end stands for the present (after construction and
    // every return to live). Such an end goes stale as the display runs on, so a
    // press re-reads the clock before the release measures from it.
    bool ends_now_ = true;
};

int epochRuler_main(int argc, char **argv);
