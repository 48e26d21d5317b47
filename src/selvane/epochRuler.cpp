#include "epochRuler.h"

#include "modal_runner.h"

#include <QApplication>
#include <QColor>
#include <QDateTime>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionSlider>

#include <chrono>
#include <cmath>

const std::array<QString, EpochRuler::kAnchors> EpochRuler::labels{
    QStringLiteral("-1y"), QStringLiteral("-1m"), QStringLiteral("-1d"), QStringLiteral("-1h"), QStringLiteral("0"),
    QStringLiteral("+1h"), QStringLiteral("+1d"), QStringLiteral("+1m"), QStringLiteral("+1y")};

qint64 system_epoch_us() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

namespace {

constexpr qint64 kDayMs = 86400LL * 1000;

qint64 floor_div(qint64 a, qint64 b) {
    qint64 q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

// Local wall-clock time (milliseconds, read as if it were UTC) to an epoch instant.
// A wall time the clocks skip at a daylight-saving jump has no instant of its own;
// it is read with the offset that keeps it away from the window end (`before_end`
// tells on which side it lies), so an anchor never collapses onto the end.
qint64 wall_to_epoch_ms(qint64 wall_ms, bool before_end) {
    const QDateTime wall = QDateTime::fromMSecsSinceEpoch(wall_ms, Qt::UTC);
    const QDateTime local(wall.date(), wall.time(), Qt::LocalTime);
    if (local.isValid())
        return local.toMSecsSinceEpoch();
    const qint64 probe = before_end ? wall_ms + kDayMs : wall_ms - kDayMs;
    return wall_ms - QDateTime::fromMSecsSinceEpoch(probe, Qt::LocalTime).offsetFromUtc() * 1000LL;
}

// Piecewise-linear interpolation with the ends held flat outside the knots;
// a knot interval of zero length maps onto its upper value.
template <typename XS, typename FS> double interp(double x, const XS &xp, const FS &fp) {
    const std::size_t n = xp.size();
    if (x <= xp[0])
        return fp[0];
    if (x >= xp[n - 1])
        return fp[n - 1];
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (x <= xp[i + 1]) {
            const double span = double(xp[i + 1]) - double(xp[i]);
            if (span <= 0.0)
                return fp[i + 1];
            return double(fp[i]) + (x - double(xp[i])) * (double(fp[i + 1]) - double(fp[i])) / span;
        }
    }
    return fp[n - 1];
}

} // namespace

EpochRuler::EpochRuler(Qt::Orientation orientation, QWidget *parent)
    : EpochRuler(EpochClock(system_epoch_us), orientation, parent) {}

EpochRuler::EpochRuler(EpochClock clock, Qt::Orientation orientation, QWidget *parent)
    : QSlider(orientation, parent), clock_(std::move(clock)) {
    splitValue = 500.0;
    current_window_end_time = clock_();
    setMinimum(0);
    setMaximum(1000);
    setValue(500);
    setMinimumHeight(60);
}

std::array<double, EpochRuler::kAnchors> EpochRuler::anchor_offsets() const {
    // Offsets are added on the local wall clock: a day is a calendar day, so an
    // anchor across a daylight-saving change is an hour nearer or farther in real time.
    const qint64 end_ms = floor_div(current_window_end_time, 1000);
    const qint64 sub_ms_us = current_window_end_time - end_ms * 1000;
    const qint64 end_wall_ms = end_ms + QDateTime::fromMSecsSinceEpoch(end_ms, Qt::LocalTime).offsetFromUtc() * 1000LL;
    std::array<double, kAnchors> out{};
    for (int i = 0; i < kAnchors; ++i) {
        const qint64 d = delta_time[std::size_t(i)];
        const qint64 at_ms = d == 0 ? end_ms : wall_to_epoch_ms(end_wall_ms + d * 1000, d < 0);
        out[std::size_t(i)] = double((at_ms * 1000 + sub_ms_us) - current_window_end_time) / 1e6;
    }
    return out;
}

double EpochRuler::time2slider() const {
    const double now = double(clock_() - current_window_end_time) / 1e6;
    return interp(now, anchor_offsets(), slide_pos);
}

qint64 EpochRuler::slider2time(int new_slider_value) const {
    const double rel = interp(double(new_slider_value), slide_pos, anchor_offsets());
    return current_window_end_time + std::llround(rel * 1e6);
}

void EpochRuler::setValueToNow() {
    current_window_end_time = clock_();
    ends_now_ = true;
    splitValue = 500.0;
    Q_EMIT changed_endtime_signal(-1);
    setValue(500);
    update();
}

void EpochRuler::moveTimeValue(double timestamp) {
    current_window_end_time = std::llround(timestamp * 1e6);
    ends_now_ = false;
    splitValue = time2slider();
    setValue(500);
    update();
}

void EpochRuler::mousePressEvent(QMouseEvent *event) {
    if (ends_now_)
        current_window_end_time = clock_();
    if (event->button() != Qt::LeftButton)
        return;
    // Jump to the pressed position over the whole widget width, so QSlider's own
    // handling finds the handle under the pointer and starts a drag from there.
    const double pos = minimum() + double(maximum() - minimum()) * event->pos().x() / width();
    setValue(static_cast<int>(pos));

    // The style lays the handle out on a groove narrower than the widget, so near
    // the ends the pointer can miss it by a pixel; QSlider would then page-step
    // (or jump by its own mapping) away from the value just set. Hand it the press
    // on the handle instead.
    QStyleOptionSlider opt;
    initStyleOption(&opt);
    const QRect handle = style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, this);
    if (handle.contains(event->pos())) {
        QSlider::mousePressEvent(event);
        return;
    }
    const QPoint on_handle = handle.center();
    QMouseEvent moved(event->type(), on_handle, mapTo(window(), on_handle), mapToGlobal(on_handle), event->button(),
                      event->buttons(), event->modifiers());
    QSlider::mousePressEvent(&moved);
    event->setAccepted(moved.isAccepted());
}

void EpochRuler::mouseReleaseEvent(QMouseEvent *event) {
    QSlider::mouseReleaseEvent(event);
    if (value() > splitValue) {
        current_window_end_time = clock_();
        ends_now_ = true;
        splitValue = 500.0;
        Q_EMIT changed_endtime_signal(-1);
    } else {
        current_window_end_time = slider2time(value());
        ends_now_ = false;
        splitValue = time2slider();
        // Whole seconds, the fraction dropped.
        Q_EMIT changed_endtime_signal(current_window_end_time / 1000000);
    }
    setValue(500);
    // The split may have moved while the value stayed at 500 (a click on the centre).
    update();
}

void EpochRuler::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    const QRect r = rect();
    const QRect grooveRect(r.left(), r.height() / 2 - 10, r.width(), 8);
    const int splitPos = static_cast<int>(grooveRect.width() * splitValue / 1000.0);
    const QColor blue(QStringLiteral("#1296DB"));
    painter.fillRect(QRect(grooveRect.left(), grooveRect.top(), splitPos, 8), QBrush(blue));
    painter.fillRect(QRect(grooveRect.left() + splitPos, grooveRect.top(), grooveRect.width() - splitPos, 8),
                     QBrush(QColor(QStringLiteral("gray"))));

    const int handlePos = static_cast<int>(double(value()) / maximum() * grooveRect.width());
    const QRect handleRect(grooveRect.left() + handlePos - 5, grooveRect.top() - 4, 8, grooveRect.height() + 10);
    painter.fillRect(handleRect, QBrush(blue));

    for (int i = 0; i < kAnchors; ++i) {
        const int tick_x =
            grooveRect.left() + static_cast<int>(double(slide_pos[std::size_t(i)]) / maximum() * grooveRect.width());
        const int below = grooveRect.top() + 8;
        painter.drawLine(tick_x, below, tick_x, below + 5);
        const QString &label = labels[std::size_t(i)];
        const QRect text_rect = painter.boundingRect(tick_x - 5, below + 12, 20, 10, Qt::AlignBottom, label);
        painter.drawText(text_rect, Qt::AlignBottom, label);
    }
}

int epochRuler_main(int argc, char **argv) {
    QApplication app(argc, argv);
    EpochRuler ruler;
    ruler.resize(1000, ruler.minimumHeight()); // wide enough for the nine labels to stand apart
    ruler.show();
    return exec_app(app);
}
