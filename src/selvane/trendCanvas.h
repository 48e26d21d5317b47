// The trend graph: up to 16 curves over one time axis, each signal's display
// range mapped onto a fixed 0..100 scale, with a draggable cursor, cursor
// values, hover emphasis, light and dark themes, a context menu and the export
// of the samples on screen to CSV.
#pragma once

#include "sharedState.h"
#include "tickShim.h"
#include "trendCanvas_trace.h"

#include <QPointer>
#include <QString>
#include <QVector>
#include <QWindow>

#include <string>
#include <utility>
#include <vector>

class FloatingDataWindow;
class QAction;
class QLabel;
class QMenu;
class QTimer;

// ---------------------------------------------------------------- pure helpers

// The seven time tick positions from `first` to `last`; the last is exact.
std::vector<double> x_tick_positions(double first, double last);
// "%H:%M:%S\n%Y-%m-%d" of a tick, fraction of a second dropped.
QString x_tick_text(double pos);
// The six value-label texts of a display range, bottom to top.
std::vector<QString> y_label_texts(double lower, double upper);
// Seconds per wheel notch for a cache sample unit ("sec", "min", "hour", "day").
int scroll_step_for_unit(const QString &sample_unit);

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
    // Runs what pointer moves left for the next pass of the event loop, if
    // anything: what is read or grabbed next shows the cursor's own time and
    // values and the curve under the pointer emphasised.
    void flush_pointer_update();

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
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    // Moves the line; false when it stood there already.
    bool move_cursor_line(double x);
    // Redraws the cursor's layer and repaints the columns the line left and entered.
    void repaint_cursor_line();
    // The widget's pixels the cursor line may cover where it stands now.
    QRect cursor_column() const;
    // A move of the pointer (drag or wheel): the line follows at once, the
    // texts that follow the cursor, which cost text layout, once the moves
    // queued with it are handled.
    void follow_pointer(double x);
    // Posts a call of pointer_frame, unless one waits already.
    void request_pointer_frame();
    // The texts of the cursor where it stands, and the emphasis of the curve
    // under the pointer unless a drag has not rested yet.
    void pointer_frame();
    void set_row_data(int row);
    // Pen and visibility of one curve, without a redraw.
    void set_row_pen(int row);
    // The same, and the plot picture redrawn.
    void apply_row_pen(int row);
    // Redraws the plot picture, or nothing while a redraw that ends in one is under way.
    void replot_all();
    // Where the cursor may stand: the cached time span, or the visible range
    // while the cache is empty.
    QCPRange cursor_bounds() const;
    // Moves the time label above the cursor line, keeping its text.
    void place_label();
    // The paint buffers at the pixel ratio of the screen the graph is on.
    void follow_pixel_ratio();

    QCPLayer *label_layer_ = nullptr;
    QCPLayer *cursor_layer_ = nullptr; // buffered: the cursor line alone
    int batch_ = 0;                    // > 0 while a redraw that ends in a full replot runs
    bool dragging_cursor_ = false;
    QRect drawn_cursor_column_;         // cursor_column() where the line was last drawn
    bool pointer_frame_posted_ = false; // a call of pointer_frame waits in the event queue
    QTimer *hover_rest_ = nullptr;      // single shot: the pointer rested since a drag move found another curve
    bool cursor_texts_pending_ = false; // the line moved, cursor_moved has not run since
    int pending_hovered_row_ = -1;      // the row found under the pointer by the last move
    QPointer<QWindow> watched_window_;  // whose moves between screens the buffers follow
};

int trendCanvas_main(int argc, char **argv);
