// The trace of the trend graph's curves: a curve's samples read from the
// cache on the display scale, their reduction to what pixel columns can show,
// and the plottable that draws them.
#pragma once

#include "sharedState.h"
#include "tickShim.h"

#include <QImage>
#include <QPolygonF>
#include <QRegion>
#include <QVector>

#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

// ---------------------------------------------------------------- display scale

// Display-scale value of a sample v for the display range [L, U]: NaN stays a
// gap, values above U sit at 101 and below L at -1, just outside the view.
double scale_to_display(double v, double L, double U);
// The same with slope = 100 / (U - L) worked out once for a whole column.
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
    float stored(std::size_t i) const { return values_[i * stride_]; }
    double y(std::size_t i) const { return display(stored(i)); }
    // The display-scale value of a stored value, as y() reads it.
    double display(float v) const {
        return scaled_ ? scale_with_slope(static_cast<double>(v), lower_, upper_, slope_) : kNaN;
    }
    // False when the limits give no scale and every sample reads as a gap.
    bool scaled() const { return scaled_; }
    // Index of the first sample at or after time x (the leftmost insertion point).
    std::size_t lower_bound(double x) const;

    std::size_t column() const { return column_; }
    double lower() const { return lower_; }
    double upper() const { return upper_; }
    // The first time and the first value of the shared blocks, which name them.
    const qint64 *time_block() const { return times_; }
    const SharedArray<qint64> &time_array() const { return time_array_; }
    const FloatMatrix &value_matrix() const { return data_array_; }
    const float *value_block() const { return values_ ? values_ - column_ : nullptr; }

private:
    SharedArray<qint64> time_array_; // keeps the cache's blocks alive
    FloatMatrix data_array_;
    const qint64 *times_ = nullptr;
    const float *values_ = nullptr; // first sample of the column
    std::size_t stride_ = 1;
    std::size_t size_ = 0;
    std::size_t column_ = 0;
    double lower_ = 0.0;
    double upper_ = 100.0;
    double slope_ = 1.0;
    bool scaled_ = true;
};

// How newer samples continue older ones: new[j] holds the time and the stored
// value of old[k + j] for every j below `same`. Unknown when the two cannot be
// compared (another matrix shape, another column). `from_*` name the blocks of
// the older samples.
struct SampleShift {
    bool known = false;
    std::size_t k = 0;
    std::size_t same = 0;
    const qint64 *from_times = nullptr;
    const float *from_values = nullptr;

    // This shift (old to mid) followed by `next` (mid to new): old to new.
    SampleShift then(const SampleShift &next) const;
};
// Compares two states of the cache row by row, every column at once.
SampleShift match_cache_rows(const SharedArray<qint64> &old_times, const FloatMatrix &old_values,
                             const SharedArray<qint64> &new_times, const FloatMatrix &new_values);

// Pixel distance from (mx, my) to the nearest of the (at most nine) samples
// around mx, with sx/sy pixels per data unit; NaN when the curve has no finite
// sample there or mx lies outside its time span.
double nearest_sample_distance(const CurveSamples &samples, double mx, double my, double sx, double sy);

// ---------------------------------------------------------------- pixel trace

// The pixel mapping of a trace. Columns are counted from the epoch, not from
// the view's left edge: a sample at time t lies in column
// floor(t * px_per_sec + phase), where phase is the fraction of a pixel by which
// the view puts time 0 past a whole pixel. The curve is put onto the view by the
// whole pixels when it is drawn, so every sample lands in the pixel column that
// holds the place the axis gives it, and a view that slides by whole pixels
// keeps the content of every column it still shows; a slide by a fraction of a
// pixel changes the phase and so every column (see TrendCurve).
struct TraceGeometry {
    double px_per_sec = 0.0;
    double y0 = 0.0, value0 = 0.0, ky = 0.0; // pixel row of display value v: y0 + (v - value0) * ky
    double phase = 0.0;                      // 0 <= phase < 1
    bool operator==(const TraceGeometry &o) const {
        return px_per_sec == o.px_per_sec && y0 == o.y0 && value0 == o.value0 && ky == o.ky && phase == o.phase;
    }
    bool operator!=(const TraceGeometry &o) const { return !(*this == o); }
};

// What one curve draws, reduced to what its pixels can show. Where several
// samples share a pixel column the curve becomes a vertical span from their
// minimum to their maximum (joined to the neighbouring column); where samples
// lie two or more columns apart it stays a polyline drawn with the pen's style.
// NaN samples break both, so a gap stays a gap. Each piece records the time of
// the sample that closed it (kTraceEnd for those the last sample leaves open):
// that is what lets a trace be continued when the window moves on.
struct PixelTrace {
    struct Span {
        long long column;
        double top, bottom;
        bool operator==(const Span &o) const { return column == o.column && top == o.top && bottom == o.bottom; }
    };
    std::vector<Span> spans;
    std::vector<qint64> span_closed;
    std::vector<QPolygonF> polylines; // x in epoch pixel columns, y in pixels
    std::vector<qint64> polyline_closed;

    void clear();
    bool operator==(const PixelTrace &o) const {
        return spans == o.spans && span_closed == o.span_closed && polylines == o.polylines &&
               polyline_closed == o.polyline_closed;
    }
};
inline constexpr qint64 kTraceEnd = std::numeric_limits<qint64>::max();

// The trace of all samples.
void trace_pixel_columns(const CurveSamples &samples, const TraceGeometry &geometry, PixelTrace &out);
// The same trace built from `before`, the trace of older samples with the same
// geometry that `shift` relates to `samples`: the pieces that only involve
// samples both hold are kept, the rest is traced again. False when the samples
// give no place to join at (the caller then traces them all).
bool retrace_shifted(const CurveSamples &samples, const TraceGeometry &geometry, const PixelTrace &before,
                     const SampleShift &shift, PixelTrace &out);

// Fills whole-pixel rectangles of an opaque colour straight into the pixels of
// the 32-bit image that `painter` draws on, within its clip and `within` (in
// the painter's coordinates) when that is set; false where that
// does not apply (then nothing is drawn and the caller paints them itself).
bool fill_rects_in_place(QPainter *painter, const QVector<QRect> &rects, const QColor &colour,
                         const QRect &within = QRect());

// The pixels of `rects` (ordered left to right by both side edges) as
// rectangles that cover each pixel once: per pixel column the union of the
// rectangles over it, and runs of columns with the same single run of pixels
// joined into one. A pen wider than a pixel draws each column's span that wide,
// so its rectangles overlap their neighbours, and a fill of them writes most
// pixels again and again. Rectangles out of order are given back as they are.
QVector<QRect> column_cover(const QVector<QRect> &rects);

// ---------------------------------------------------------------- the curve

// One curve: it holds the cache's arrays (see CurveSamples) and draws them per
// pixel column (see PixelTrace), always with the view's own phase. The trace is
// kept between draws and, when the samples only moved on and the view kept its
// phase, continued instead of made again.
class TrendCurve : public QCPAbstractPlottable {
    Q_OBJECT
public:
    TrendCurve(QCPAxis *keyAxis, QCPAxis *valueAxis);

    // New samples; `shift` says how they continue the present ones.
    void set_samples(CurveSamples samples, const SampleShift &shift);
    void clear_samples();
    const CurveSamples &samples() const { return samples_; }

    // The trace of the last draw, and how many draws traced all samples or
    // continued an older trace.
    const PixelTrace &trace() const { return trace_; }
    int full_traces() const { return full_traces_; }
    int continued_traces() const { return continued_traces_; }

    // The width the curve has in the plot picture, when it differs from its
    // pen's: the hovered curve lies there at its own width and the pen's wider
    // one is drawn over the picture by draw_emphasis. Negative: the pen's width.
    void set_plain_width(double width);
    // Draws the curve as its last draw did, with its pen, over a picture that
    // holds it at its plain width; dashes take the plain width's lengths, so
    // they cover the plain ones.
    void draw_emphasis(QCPPainter *painter);
    // The pixels draw_emphasis can touch; empty when the curve was not drawn.
    QRect emphasis_rect() const;
    // The part of emphasis_rect near the curve's pixels, in bands of columns.
    QRegion emphasis_region() const;
    // Lets go of the emphasis picture, which is otherwise kept until the next
    // draw for when the curve is hovered again.
    void release_emphasis();
    qint64 emphasis_bytes() const { return emphasis_image_.sizeInBytes(); }

    double selectTest(const QPointF &pos, bool onlySelectable, QVariant *details = nullptr) const override;
    QCPRange getKeyRange(bool &foundRange, QCP::SignDomain inSignDomain = QCP::sdBoth) const override;
    QCPRange getValueRange(bool &foundRange, QCP::SignDomain inSignDomain = QCP::sdBoth,
                           const QCPRange &inKeyRange = QCPRange()) const override;

protected:
    void draw(QCPPainter *painter) override;
    void drawLegendIcon(QCPPainter *painter, const QRectF &rect) const override;

private:
    // The geometry of the axes as they stand and the pixel where the view puts
    // time 0; false for axes the graph never sets.
    bool view_geometry(TraceGeometry &geometry, double &origin) const;
    void update_trace(const TraceGeometry &geometry);
    // Paints the trace as the last draw placed it.
    void paint_trace(QCPPainter *painter, const QPen &pen, double dash_unit);
    // The column spans, within `within` (in the painter's coordinates) when it is set.
    void paint_spans(QCPPainter *painter, const QPen &pen, const QRect &within = QRect());
    void paint_polylines(QCPPainter *painter, const QPen &pen, double dash_unit);
    // The view pixels a trace covers before the pen's width is added.
    static QRect trace_extent(const PixelTrace &trace, double shift);

    CurveSamples samples_;
    PixelTrace trace_;
    PixelTrace scratch_;
    bool traced_ = false;
    TraceGeometry traced_geometry_;
    std::size_t traced_size_ = 0;
    SampleShift since_traced_; // from the traced samples to samples_
    int full_traces_ = 0;
    int continued_traces_ = 0;
    QVector<QRect> rects_; // the spans' rectangles for a pen of rects_width_ at rects_shift_
    double rects_width_ = -1.0, rects_shift_ = 0.0;
    bool rects_cover_ = false; // rects_ cover each pixel once (see column_cover)
    double plain_width_ = -1.0;
    bool drawn_ = false; // the last draw painted the present samples' trace
    double drawn_shift_ = 0.0;
    QRect drawn_extent_;
    // The trace's top and bottom per block of kBlock view columns; empty until asked for after a draw.
    const std::vector<std::pair<double, double>> &emphasis_blocks() const;
    static constexpr int kBlock = 8;
    mutable std::vector<std::pair<double, double>> emphasis_blocks_;
    // The emphasis of a trace with lines, drawn at emphasis_at_; null when it must be drawn again.
    QImage emphasis_image_;
    QRect emphasis_at_;
    QRegion emphasis_bands_; // the part of emphasis_at_ the picture holds and shows
    double emphasis_ratio_ = 1.0;
    QPen emphasis_pen_; // the pens the emphasis picture was drawn with
    double emphasis_plain_ = -1.0;
};
