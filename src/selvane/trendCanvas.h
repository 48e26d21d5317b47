// The trend graph: up to 16 curves over one time axis, each signal's display
// range mapped onto a fixed 0..100 scale, with a draggable cursor, cursor
// values, hover emphasis, light and dark themes, a context menu and the export
// of the samples on screen to CSV.
#pragma once

#include "sharedState.h"
#include "tickShim.h"

#include <QString>
#include <QVector>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

class FloatingDataWindow;
class PlotPaintBuffer;
class QAction;
class QLabel;
class QMenu;

// ---------------------------------------------------------------- pure helpers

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

// The seven time tick positions from `first` to `last`; the last is exact.
std::vector<double> x_tick_positions(double first, double last);
// "%H:%M:%S\n%Y-%m-%d" of a tick, fraction of a second dropped.
QString x_tick_text(double pos);
// The six value-label texts of a display range, bottom to top.
std::vector<QString> y_label_texts(double lower, double upper);
// Seconds per wheel notch for a cache sample unit ("sec", "min", "hour", "day").
int scroll_step_for_unit(const QString &sample_unit);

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
    double y(std::size_t i) const {
        return scaled_ ? scale_with_slope(static_cast<double>(stored(i)), lower_, upper_, slope_) : kNaN;
    }
    // Index of the first sample at or after time x (the leftmost insertion point).
    std::size_t lower_bound(double x) const;

    std::size_t column() const { return column_; }
    double lower() const { return lower_; }
    double upper() const { return upper_; }
    // The first time and the first value of the shared blocks, which name them.
    const qint64 *time_block() const { return times_; }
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

// The pixel mapping of a trace. Columns are counted from the epoch (a sample at
// time t lies in column floor(t * px_per_sec)), not from the view's left edge,
// so a view that slides keeps the content of every column it still shows; the
// curve is put onto the view by a whole number of pixels when it is drawn.
struct TraceGeometry {
    double px_per_sec = 0.0;
    double y0 = 0.0, value0 = 0.0, ky = 0.0; // pixel row of display value v: y0 + (v - value0) * ky
    bool operator==(const TraceGeometry &o) const {
        return px_per_sec == o.px_per_sec && y0 == o.y0 && value0 == o.value0 && ky == o.ky;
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

// ---------------------------------------------------------------- screen CSV

// The samples on screen: the cached times and one gap-filled column per tag name.
struct ScreenCsv {
    std::vector<qint64> times;
    std::vector<std::pair<QString, std::vector<float>>> columns;
};
// Rows holding a tag give columns in row order; rows with the same name share
// the first one's place and the last one's data. A tag the cache lacks gives a
// column of 0.0, so every cached sample is still written.
ScreenCsv collect_screen_csv(const TableData &table, const GraphData &cache);
// Writes the file (BOM, CRLF, minimal quoting, float32 shortest text); throws
// std::system_error when the file cannot be created or written.
void write_screen_csv(const std::string &path, const ScreenCsv &data);
// "screen_export_%Y_%m_%d_%H_%M_%S.csv" for the local time of `now`.
QString screen_csv_default_name(qint64 now);

// ---------------------------------------------------------------- the graph

// One curve: it holds the cache's arrays (see CurveSamples) and draws them per
// pixel column (see PixelTrace). The trace is kept between draws and, when the
// samples only moved on, continued instead of made again.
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

    double selectTest(const QPointF &pos, bool onlySelectable, QVariant *details = nullptr) const override;
    QCPRange getKeyRange(bool &foundRange, QCP::SignDomain inSignDomain = QCP::sdBoth) const override;
    QCPRange getValueRange(bool &foundRange, QCP::SignDomain inSignDomain = QCP::sdBoth,
                           const QCPRange &inKeyRange = QCPRange()) const override;

protected:
    void draw(QCPPainter *painter) override;
    void drawLegendIcon(QCPPainter *painter, const QRectF &rect) const override;

private:
    void update_trace(const TraceGeometry &geometry);

    CurveSamples samples_;
    PixelTrace trace_;
    PixelTrace scratch_;
    bool traced_ = false;
    TraceGeometry traced_geometry_;
    std::size_t traced_size_ = 0;
    SampleShift since_traced_; // from the traced samples to samples_
    int full_traces_ = 0;
    int continued_traces_ = 0;
    QVector<QRect> rects_;
};

class GraphWidget : public QCustomPlot {
    Q_OBJECT
public:
    explicit GraphWidget(QWidget *parent = nullptr);

    void setup_context_menu();
    void set_light_mode(bool checked = false);
    void set_dark_mode(bool checked = false);
    void apply_theme(bool dark);
    void update_label();
    void set_x_ticks();
    void set_hovered_row(int row);
    int _find_hovered_row(const QPointF &pos) const;
    void custom_wheel_event(QWheelEvent *event);
    void update_cursor_value();
    void update_scroll_step_from_unit();
    void update_plot();
    int _line_width_for_row(int row) const;
    void export_data();
    void update_y_label();

    // The cursor line's time; setting a new one moves the line and runs cursor_moved.
    double cursor_position() const;
    void set_cursor_position(double x);

    int selected_row = -1;
    int hovered_row = -1;
    int hover_pixel_radius = 9;
    std::vector<QCPItemText *> y_axis_text_items; // value labels at heights 0, 20, ..., 100
    std::vector<TrendCurve *> pdi_list;           // one curve per row
    QCPItemStraightLine *v_line = nullptr;        // the cursor
    QLabel *label = nullptr;                      // the cursor time above the plot
    bool _drawing = false;
    bool _pending = false;
    int time_step_sec = 1;
    FloatingDataWindow *cursor_window = nullptr;
    QMenu *context_menu = nullptr;
    QAction *zoom_in_action = nullptr;
    QAction *zoom_out_action = nullptr;
    QAction *export_current_action = nullptr;
    QAction *add_to_exportor_action = nullptr;
    QAction *export_screenshot_action = nullptr;
    QAction *load_setting_action = nullptr;
    QAction *light_action = nullptr;
    QAction *dark_action = nullptr;

Q_SIGNALS:
    void cursorValueChangedSignal(const QVector<double> &values);
    void zoom_in_signal(int direction, qint64 time);
    void save_screenshot_signal();
    void load_setting_signal();
    void add_to_exportor_signal();
    void hoverRowChangedSignal(int row);

public Q_SLOTS:
    void on_graph_data_ready();
    void clear_plot();
    void show_context_menu(const QPoint &pos);
    void on_selected_row_changed(int row);
    void update_single_plot(int row);
    void update_single_line_style(int row);
    void cursor_moved();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void set_row_data(int row, const SampleShift &shift);
    // Pen and visibility of one curve, without telling the floating window.
    void apply_row_pen(int row);
    // Redraws the plot picture, or nothing while a redraw that ends in one is under way.
    void replot_all();
    // Where the cursor may stand: the cached time span, or the visible range
    // while the cache is empty.
    QCPRange cursor_bounds() const;
    // The pixels the cursor line covers when it stands at time x.
    QRect cursor_rect(double x) const;
    // Moves the time label above the cursor line, keeping its text.
    void place_label();

    PlotPaintBuffer *plot_buffer_ = nullptr; // the one picture of every plot layer
    QCPLayer *label_layer_ = nullptr;
    int batch_ = 0; // > 0 while a redraw that ends in a full replot runs
    bool dragging_cursor_ = false;
    // The cache arrays the curves were last given, to tell what a new cache kept.
    SharedArray<qint64> shown_times_;
    FloatMatrix shown_values_;
};

int trendCanvas_main(int argc, char **argv);
