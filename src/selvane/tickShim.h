// Axis tick layout that keeps the ticks lying on an axis's ends and slides the
// labels of edge ticks inward instead of dropping them.
//
// The plotting toolkit trims ticks by exact comparison and skips a tick label
// that reaches past the widget, so the first and last labels of a time axis
// whose range is exactly the data span go missing. The two rules below are kept
// as pure functions; `EdgeLabelAxis` applies them to a QCustomPlot axis and
// `install_edge_axes` gives a plot four such axes.
#pragma once

// The toolkit's header uses Qt's lower-case keywords, which this project turns off.
#ifdef QT_NO_KEYWORDS
#define signals Q_SIGNALS
#define slots Q_SLOTS
#define emit Q_EMIT
#define foreach Q_FOREACH
#include <qcustomplot.h>
#undef signals
#undef slots
#undef emit
#undef foreach
#else
#include <qcustomplot.h>
#endif

#include <optional>

namespace tickShim {

// How far, in pixels, a tick may lie outside the axis and still be drawn: the
// toolkit's pixel arithmetic puts a tick sitting on an end a hair outside.
inline constexpr double kTickTolerance = 1e-9;

// True when a tick at pixel `pos` is drawn on an axis spanning [lower, upper].
bool tick_in_range(double pos, double lower, double upper);

// Where a label of `width` that the toolkit placed at `left` is drawn between
// `bounds_left` and `bounds_right`: its new left edge, slid inward so it fits
// where it can, or nullopt when the label lies wholly outside and is skipped.
std::optional<double> place_label(double left, double width, double bounds_left, double bounds_right);

// Installs the layout for the process; done once when the module loads, before
// any graph builds its axes. Logs the installation once.
void _apply();
bool patched();

// A text ticker that hands the axis every tick near the visible range and
// leaves the in-range decision to the axis, which makes it in pixels.
class EdgeTextTicker : public QCPAxisTickerText {
public:
    void generate(const QCPRange &range, const QLocale &locale, QChar formatChar, int precision, QVector<double> &ticks,
                  QVector<double> *subTicks, QVector<QString> *tickLabels) override;
};

// An axis whose ticks, grid lines and labels follow the two rules above.
class EdgeLabelAxis : public QCPAxis {
    Q_OBJECT
public:
    EdgeLabelAxis(QCPAxisRect *parent, AxisType type);

    // Drops the ticks that lie outside the axis in pixels; run before the grid
    // and the axis draw, so both show the same ticks.
    void keep_ticks_in_range();
    // Label rectangles of the last draw, in widget pixels, in tick order.
    const QVector<QRectF> &drawn_label_rects() const;

protected:
    void draw(QCPPainter *painter) override;
};

// Replaces the four axes of `plot`'s main axis rect by EdgeLabelAxis ones, with
// the toolkit's default layers, visibility and grids.
void install_edge_axes(QCustomPlot *plot);

} // namespace tickShim
