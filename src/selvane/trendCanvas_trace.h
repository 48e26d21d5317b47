// The trace of the trend graph's curves: a curve's samples read from the
// cache on the display scale, their reduction to what pixel columns can show,
// and the plottable that draws them.
#pragma once

#include "sharedState.h"
#include "tickShim.h"

#include <QPen>
#include <QPolygonF>
#include <QVector>

#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

// ---------------------------------------------------------------- display scale

// Display-scale value of a sample v for the display range [L, U]: NaN stays a
// gap, values above U sit at 101 and below L at -1, just outside the view.
double scale_to_display(double v, double L, double U);
// The same with slope = 100 / (U - L) worked out once for a whole curve.
inline double scale_with_slope(double v, double L, double U, double slope) {
    if (std::isnan(v))
        return kNaN;
    if (v > U)
        return 101.0;
    if (v < L)
        return -1.0;
    if (v >= U)
        return 100.0;
    if (v == L)
        return 0.0;
    return slope * (v - L);
}

// One column of the cache without copying it: `data[i * stride]` is sample i,
// or `data` is null when the cache holds no column for the tag (get_data's rule).
struct ColumnView {
    const float *data = nullptr;
    std::size_t stride = 1;
    std::size_t size = 0;
    float at(std::size_t i) const { return data[i * stride]; }
    bool empty() const { return data == nullptr || size == 0; }
};
ColumnView cached_column(const GraphData &cache, int tag_id);

// ---------------------------------------------------------------- curve samples

// The samples one curve draws: the cache's own time array and one column of its
// value matrix, shared with the cache rather than copied, each value mapped onto
// the display scale as it is read. Limits that are not finite have no scale:
// every sample then reads as a gap.
class CurveSamples {
public:
    CurveSamples() = default;
    // The column of `tag_id` in `cache`; empty when the cache holds none.
    CurveSamples(const GraphData &cache, int tag_id, double lower, double upper);

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    qint64 time(std::size_t i) const { return times_[i]; }
    double x(std::size_t i) const { return static_cast<double>(times_[i]); }
    double y(std::size_t i) const {
        return scaled_ ? scale_with_slope(static_cast<double>(values_[i * stride_]), lower_, upper_, slope_) : kNaN;
    }
    // Index of the first sample at or after time x (the leftmost insertion point).
    std::size_t lower_bound(double x) const;
    // The cache's time array, shared with it.
    const SharedArray<qint64> &time_array() const { return time_array_; }

private:
    SharedArray<qint64> time_array_; // keeps the cache's blocks alive
    FloatMatrix data_array_;
    const qint64 *times_ = nullptr;
    const float *values_ = nullptr; // first sample of the column
    std::size_t stride_ = 1;
    std::size_t size_ = 0;
    double lower_ = 0.0;
    double upper_ = 100.0;
    double slope_ = 1.0;
    bool scaled_ = true;
};

// Pixel distance from (mx, my) to the nearest of the (at most nine) samples
// around mx, with sx/sy pixels per data unit; NaN when the curve has no finite
// sample there or mx lies outside its time span.
double nearest_sample_distance(const CurveSamples &samples, double mx, double my, double sx, double sy);

// ---------------------------------------------------------------- pixel trace

// The pixel mapping of a trace: time t lies at pixel x = x0 + t * px_per_sec,
// in column floor(x); display value v at pixel row y0 + (v - value0) * ky.
struct TraceGeometry {
    double px_per_sec = 0.0;
    double y0 = 0.0, value0 = 0.0, ky = 0.0;
    double x0 = 0.0;
    bool operator==(const TraceGeometry &o) const {
        return px_per_sec == o.px_per_sec && y0 == o.y0 && value0 == o.value0 && ky == o.ky && x0 == o.x0;
    }
    bool operator!=(const TraceGeometry &o) const { return !(*this == o); }
};

// What one curve draws, reduced to what its pixels can show. Where several
// samples share a pixel column the curve becomes a vertical span from their
// minimum to their maximum (joined to the neighbouring column); where samples
// lie two or more columns apart it stays a polyline drawn with the pen's style.
// NaN samples break both, so a gap stays a gap.
struct PixelTrace {
    struct Span {
        long long column;
        double top, bottom;
        bool operator==(const Span &o) const { return column == o.column && top == o.top && bottom == o.bottom; }
    };
    std::vector<Span> spans;
    std::vector<QPolygonF> polylines; // in the geometry's pixels
    bool operator==(const PixelTrace &o) const { return spans == o.spans && polylines == o.polylines; }
};

PixelTrace trace_pixel_columns(const CurveSamples &samples, const TraceGeometry &geometry);

// A dashed pen's pattern along the time axis, one period of it column by
// column, as Qt strokes a straight horizontal line with the pen (its pattern,
// dash offset, width and caps), in device pixels.
class DashPeriod {
public:
    explicit DashPeriod(const QPen &pen);
    bool solid() const { return drawn_.empty(); }
    // Whether the straight line that starts at device x `origin` draws column x
    // (always, for a solid pen).
    bool covers(long long x, double origin) const;
    // The dash offset, in pen widths, with which a line that starts at device
    // x continues the pattern of the straight line that starts at `origin`.
    double offset_at(double x, double origin) const;

private:
    std::vector<char> drawn_; // whole periods from where the line starts, a column each
    double unit_ = 1.0;       // device pixels per pattern unit: the pen's width
    double period_ = 0.0;     // pattern units
    double offset_ = 0.0;     // the pen's own dash offset
};

// ---------------------------------------------------------------- the curve

// One curve: it holds the cache's arrays (see CurveSamples) and draws them per
// pixel column (see PixelTrace). The trace is kept while the samples and the
// view stay, so a replot for a new pen only paints.
class TrendCurve : public QCPAbstractPlottable {
    Q_OBJECT
public:
    TrendCurve(QCPAxis *keyAxis, QCPAxis *valueAxis);

    void set_samples(CurveSamples samples);
    void clear_samples();
    const CurveSamples &samples() const { return samples_; }

    double selectTest(const QPointF &pos, bool onlySelectable, QVariant *details = nullptr) const override;
    QCPRange getKeyRange(bool &foundRange, QCP::SignDomain inSignDomain = QCP::sdBoth) const override;
    QCPRange getValueRange(bool &foundRange, QCP::SignDomain inSignDomain = QCP::sdBoth,
                           const QCPRange &inKeyRange = QCPRange()) const override;

protected:
    void draw(QCPPainter *painter) override;
    void drawLegendIcon(QCPPainter *painter, const QRectF &rect) const override;

private:
    // The geometry of the axes as they stand; false for axes the graph never sets.
    bool view_geometry(TraceGeometry &geometry) const;

    CurveSamples samples_;
    PixelTrace trace_;
    bool traced_ = false;
    TraceGeometry traced_geometry_;
    QPen dashed_pen_; // the pen `dashes_` was made for
    DashPeriod dashes_{QPen()};
};
