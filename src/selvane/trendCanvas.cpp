/*
 * Shows the table's rows as curves over one shared time array, with a cursor line, a time label
 * above it, value labels for the selected row and a floating window of cursor values. New data
 * runs through a guarded redraw that refills the curves, then the time ticks, cursor and labels,
 * and ends in a single replot; a depth counter silences the replots asked for in between. Pointer
 * moves shift the cursor line at once and leave the texts and the hover emphasis to one posted
 * call. Row settings and samples are read from two global objects, so the widget keeps no copy of
 * its own settings.
 */
#include "trendCanvas.h"

#include "journal_setup.h"
#include "modal_runner.h"
#include "peekPanel.h"
#include "seriesQuery.h"
#include "tickShim.h"

#include <QAction>
#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <system_error>

namespace {

// Six labels bound five equal steps: y_label_texts divides by 5 and the constructor puts the items
// at 0, 20 and so on up to 100, so all three change together.
constexpr int kValueLabelCount = 6;
// While the cursor is dragged through the curves the curve under the pointer
// changes every few moves, and each change redraws every curve: the emphasis
// waits until the pointer has rested this long.
constexpr int kHoverRestMs = 16;

QString dark_style_sheet() {
    // Read once, on the first call, and kept for the process, an empty result included. The
    // resources must therefore be registered before that first call, as apply_theme does.
    static const QString text = [] {
        QFile file(QStringLiteral(":/qdarkstyle/dark/darkstyle.qss"));
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
            module_logger("trendCanvas")->warn("dark style sheet resource is missing");
            return QString();
        }
        return QString::fromUtf8(file.readAll());
    }();
    return text;
}

QPen cosmetic_pen(const QColor &color, double width, Qt::PenStyle style = Qt::SolidLine) {
    QPen pen(color, width, style);
    // A cosmetic pen keeps its width in pixels whatever transformation the painter has.
    pen.setCosmetic(true);
    return pen;
}

// What a buffered layer's replot does short of repainting the whole widget:
// the cursor line needs only the columns it leaves and enters repainted.
struct LayerBuffer : QCPLayer {
    using QCPLayer::drawToPaintBuffer;
    using QCPLayer::mPaintBuffer;
};

// Marks a stretch of work that ends in one full replot, so that the steps inside
// do not each redraw a layer.
struct Batch {
    // The depth is a counter so that batches can nest, and the destructor lowers it when an
    // exception leaves the scope too. The closing replot has to come after the scope, as
    // replot_all does nothing while the depth is above zero.
    explicit Batch(int &depth) : depth_(depth) { ++depth_; }
    ~Batch() { --depth_; }
    Batch(const Batch &) = delete;
    Batch &operator=(const Batch &) = delete;
    int &depth_;
};

bool valid_row(int row) {
    return row >= 0 && row < MAXLINE;
}

// Does no range check of its own: callers pass a loop index below MAXLINE or a row that valid_row
// has accepted.
const TableDatum &row_record(int row) {
    return table_data_global.tableData[static_cast<std::size_t>(row)];
}

double now_seconds() {
    return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
}

} // namespace

// The dark style sheet lives in resources compiled into this library.
static void init_dark_style_resources() {
    // Q_INIT_RESOURCE declares a function in the enclosing scope, so it must be used outside any
    // namespace.
    Q_INIT_RESOURCE(darkstyle);
    Q_INIT_RESOURCE(selvane_darkstyle);
}

// ---------------------------------------------------------------- pure helpers

std::vector<double> x_tick_positions(double first, double last) {
    std::vector<double> pos(7);
    const double step = (last - first) / 6.0;
    for (int k = 0; k < 6; ++k)
        pos[static_cast<std::size_t>(k)] = first + k * step;
    // Set directly, not as first + 6 * step, so that rounding cannot move the last tick off the
    // end of the range. From 1000 to 1600 the ticks are 1000, 1100 and so on to 1600.
    pos[6] = last;
    return pos;
}

QString x_tick_text(double pos) {
    // A tick between two seconds shows the earlier one: from 1000 to 1010 the second tick lies at
    // 1001.67 and reads as 1001.
    return qlocal_time_text(static_cast<qint64>(std::trunc(pos)), "%H:%M:%S\n%Y-%m-%d");
}

std::vector<QString> y_label_texts(double lower, double upper) {
    // The decimals follow the size of the span, so limits given in reverse order work as well.
    // Limits 0 and 0.5 give 0.00, 0.10 up to 0.50; a span of exactly 10 gets no decimals, as the
    // tests are strict.
    const double span = std::fabs(upper - lower);
    int decimals = 0;
    if (span < 0.01)
        decimals = 4;
    else if (span < 0.1)
        decimals = 3;
    else if (span < 1)
        decimals = 2;
    else if (span < 10)
        decimals = 1;
    const double step = (upper - lower) / 5.0;
    std::vector<QString> out;
    for (int i = 0; i < kValueLabelCount; ++i) {
        const double v = i == kValueLabelCount - 1 ? upper : lower + i * step;
        out.push_back(QString::fromStdString(fixed_text(v, decimals)));
    }
    return out;
}

int scroll_step_for_unit(const QString &sample_unit) {
    // Units compare without regard to case, and anything unrecognised, an empty unit included,
    // steps by one second.
    const QString unit = sample_unit.toLower();
    if (unit == QLatin1String("min"))
        return 60;
    if (unit == QLatin1String("hour"))
        return 3600;
    if (unit == QLatin1String("day"))
        return 86400;
    return 1;
}

// ---------------------------------------------------------------- screen CSV

ScreenCsv collect_screen_csv(const TableData &table, const GraphData &cache) {
    ScreenCsv out;
    out.times = cache.time_array;
    for (const TableDatum &rec : table.tableData) {
        if (rec.DBID < 0)
            continue;
        // A vector of its own, so filling the gaps below leaves the cache as it is.
        std::vector<float> column = cache.get_data(rec.DBID);
        if (column.empty())
            column.assign(out.times.size(), 0.0f); // not cached yet: the leading-gap value throughout
        else
            nan_forward_fill_1d_inplace(column, 0.0);
        // Columns are keyed by tag name. When two rows share a name, the later row's samples
        // replace the earlier ones, but the column stays where the first row put it.
        auto same =
            std::find_if(out.columns.begin(), out.columns.end(), [&](const auto &c) { return c.first == rec.TagName; });
        if (same != out.columns.end())
            same->second = std::move(column);
        else
            out.columns.emplace_back(rec.TagName, std::move(column));
    }
    return out;
}

void write_screen_csv(const std::string &path, const ScreenCsv &data) {
    CsvWriter writer(path);
    std::string line;
    CsvWriter::append_field(line, "Timestamp", true);
    for (const auto &column : data.columns)
        CsvWriter::append_field(line, column.first.toStdString(), false);
    writer.write_line(line);

    // The shortest column sets the number of rows: 100 times and a column of 98 samples give 98
    // rows, so no column is read past its end.
    std::size_t rows = data.times.size();
    for (const auto &column : data.columns)
        rows = std::min(rows, column.second.size());
    for (std::size_t i = 0; i < rows; ++i) {
        line.clear();
        CsvWriter::append_field(line, local_time_text(data.times[i]), true);
        for (const auto &column : data.columns)
            CsvWriter::append_field(line, number_text(column.second[i]), false);
        writer.write_line(line);
    }
    writer.close();
}

QString screen_csv_default_name(qint64 now) {
    // The time is written with underscores, since Windows does not allow a colon in a file name.
    return QStringLiteral("screen_export_") + qlocal_time_text(now, "%Y_%m_%d_%H_%M_%S") + QStringLiteral(".csv");
}

// ---------------------------------------------------------------- GraphWidget

GraphWidget::GraphWidget(QWidget *parent) : QCustomPlot(parent) {
    // Comes first because it deletes the axes the base class built; the layers, ticks, curves and
    // items below all attach to the new ones.
    tickShim::install_edge_axes(this);
    addLayer(QStringLiteral("valueLabels"), layer(QStringLiteral("axes")), QCustomPlot::limAbove);
    label_layer_ = layer(QStringLiteral("valueLabels"));
    // Two paint buffers: the plot with its curves, and the cursor line on a
    // buffered layer of its own, so that a cursor move redraws only that layer.
    // The overlay layer holds nothing here and shares the plot's buffer.
    layer(QStringLiteral("overlay"))->setMode(QCPLayer::lmLogical);
    addLayer(QStringLiteral("cursor"), layer(QStringLiteral("overlay")), QCustomPlot::limAbove);
    cursor_layer_ = layer(QStringLiteral("cursor"));
    cursor_layer_->setMode(QCPLayer::lmBuffered);

    // Restarted by drag moves that find another curve under the pointer. When it runs out it posts
    // a pointer frame, which then finds the timer idle and applies the emphasis.
    hover_rest_ = new QTimer(this);
    hover_rest_->setSingleShot(true);
    hover_rest_->setTimerType(Qt::PreciseTimer);
    connect(hover_rest_, &QTimer::timeout, this, &GraphWidget::request_pointer_frame);

    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, &GraphWidget::show_context_menu);
    setMouseTracking(true);

    for (int i = 0; i < kValueLabelCount; ++i) {
        const int h = 20 * i;
        auto *item = new QCPItemText(this);
        item->setLayer(label_layer_);
        item->setText(QString());
        item->setColor(Qt::black);
        item->setBrush(QColor(255, 255, 255, 0));
        item->setPen(Qt::NoPen);
        // The label at 0 stands above its position and the others hang below theirs, so the lowest
        // and the highest both stay inside the plot.
        item->setPositionAlignment(h == 0 ? (Qt::AlignLeft | Qt::AlignBottom) : (Qt::AlignLeft | Qt::AlignTop));
        item->position->setType(QCPItemPosition::ptPlotCoords);
        item->position->setCoords(0, h);
        item->setSelectable(false);
        y_axis_text_items.push_back(item);
    }

    setInteractions(QCP::Interactions());

    // Axis rect: 20 px above for the time label, two text lines below for the ticks.
    QCPAxisRect *rect = axisRect();
    xAxis->setTickLabelFont(QFont());
    const int line_height = QFontMetrics(xAxis->tickLabelFont()).height();
    // Only left and right are computed by the layout. Were the bottom automatic too, the margin
    // set on the next line would be overwritten.
    rect->setAutoMargins(QCP::msLeft | QCP::msRight);
    rect->setMargins(QMargins(0, 20, 0, 2 * line_height + 8));
    xAxis->setSubTicks(false);
    yAxis->setSubTicks(false);
    xAxis->setTicker(QSharedPointer<QCPAxisTicker>(new tickShim::EdgeTextTicker));

    set_x_ticks();

    // One curve for each table row, stored at the row's index; the update methods index pdi_list
    // by row and rely on this.
    for (int r = 0; r < MAXLINE; ++r) {
        auto *curve = new TrendCurve(xAxis, yAxis);
        curve->setSelectable(QCP::stNone);
        curve->setAntialiased(false);
        pdi_list.push_back(curve);
    }
    for (int r = 0; r < MAXLINE; ++r)
        set_row_pen(r);

    v_line = new QCPItemStraightLine(this);
    v_line->setLayer(cursor_layer_);
    v_line->setPen(cosmetic_pen(QColor(QStringLiteral("#ff0000")), 2));
    v_line->setAntialiased(false); // two whole pixel columns
    v_line->setSelectable(false);
    // Five seconds back lies inside the range that set_x_ticks picks for an empty cache, which
    // ends one second before now.
    const double start = std::trunc(now_seconds() - 5);
    // Two points with the same key make the line vertical, so both have to move together.
    v_line->point1->setCoords(start, 0);
    v_line->point2->setCoords(start, 1);
    // Where a full replot left the line: what its next move repaints.
    connect(this, &QCustomPlot::afterReplot, this, [this] { drawn_cursor_column_ = cursor_column(); });

    label = new QLabel(this);
    label->setAlignment(Qt::AlignCenter);
    label->adjustSize();
    update_label();

    auto ticker = QSharedPointer<tickShim::EdgeTextTicker>(new tickShim::EdgeTextTicker);
    for (int v = 0; v <= 100; v += 20)
        ticker->addTick(v, QString::fromStdString(fixed_text(v, 0)));
    yAxis->setTicker(ticker);
    // The axis runs from 0 to 100 whatever the data. CurveSamples receives each row's limits, and
    // the value labels translate the heights back for the selected row: with limits 0 and 50, the
    // label at height 20 reads 10.
    yAxis->setRange(0, 100);
    yAxis->setTickLabels(false);

    _drawing = false;
    _pending = false;
    time_step_sec = 1;

    cursor_window = new FloatingDataWindow(QStringLiteral("Cursor Value"), QStringLiteral("cursor"), this);
    cursor_window->move(60, 20);
    cursor_window->hide();
    connect(this, &GraphWidget::cursorValueChangedSignal, cursor_window, &FloatingDataWindow::update_values);
    connect(this, &GraphWidget::hoverRowChangedSignal, cursor_window, &FloatingDataWindow::set_highlight_row);

    // The menu has to exist before the first theme is set, because apply_theme updates the check
    // marks of its actions.
    setup_context_menu();
    set_light_mode();
}

void GraphWidget::setup_context_menu() {
    context_menu = new QMenu(this);
    zoom_in_action = context_menu->addAction(QStringLiteral("Zoom In"));
    zoom_out_action = context_menu->addAction(QStringLiteral("Zoom Out"));
    context_menu->addSeparator();
    export_current_action = context_menu->addAction(QStringLiteral("Export Screen Data to CSV"));
    context_menu->addSeparator();
    add_to_exportor_action = context_menu->addAction(QStringLiteral("Add Screen Visible Tags To Exportor"));
    context_menu->addSeparator();
    export_screenshot_action = context_menu->addAction(QStringLiteral("Save Setting and Screenshot"));
    load_setting_action = context_menu->addAction(QStringLiteral("Load Setting"));
    context_menu->addSeparator();
    QMenu *theme = context_menu->addMenu(QStringLiteral("Theme"));
    light_action = theme->addAction(QStringLiteral("Light Mode"));
    light_action->setCheckable(true);
    dark_action = theme->addAction(QStringLiteral("Dark Mode"));
    dark_action->setCheckable(true);
    light_action->setChecked(true);
    // Only the theme actions are connected; the others are recognised by show_context_menu when
    // the menu returns the chosen one.
    connect(light_action, &QAction::triggered, this, &GraphWidget::set_light_mode);
    connect(dark_action, &QAction::triggered, this, &GraphWidget::set_dark_mode);
}

namespace {
void apply_axis_colour(QCustomPlot *plot, const QColor &colour) {
    const QPen pen = cosmetic_pen(colour, 1);
    QColor grid = colour;
    grid.setAlphaF(0.3);
    for (QCPAxis *axis : {plot->yAxis, plot->xAxis, plot->yAxis2, plot->xAxis2}) {
        axis->setBasePen(pen);
        axis->setTickPen(pen);
        axis->setSubTickPen(pen);
        axis->setTickLabelColor(colour);
        axis->grid()->setPen(cosmetic_pen(grid, 1));
    }
}
} // namespace

void GraphWidget::set_light_mode(bool) {
    apply_theme(false);
}

void GraphWidget::set_dark_mode(bool) {
    apply_theme(true);
}

// The dark theme styles the whole application; the light one is Qt's own look.
void GraphWidget::apply_theme(bool dark) {
    // Registration comes before dark_style_sheet, whose first result is kept.
    if (dark)
        init_dark_style_resources();
    qApp->setStyleSheet(dark ? dark_style_sheet() : QString());
    const QColor background(dark ? QStringLiteral("#19232d") : QStringLiteral("#eaeaea"));
    setBackground(QBrush(background));
    label->setStyleSheet(dark ? QStringLiteral("background: transparent; color: white; border: transparent;")
                              : QStringLiteral("background: transparent; color: black; border: transparent;"));
    apply_axis_colour(this, dark ? Qt::white : Qt::black);
    // Clicking a checkable action toggles it, so both marks are set from the theme in force;
    // picking the current theme again leaves its mark on. setChecked does not emit triggered, so
    // this does not call back into apply_theme.
    light_action->setChecked(!dark);
    dark_action->setChecked(dark);
    replot_all();
}

void GraphWidget::show_context_menu(const QPoint &pos) {
    QAction *chosen = exec_menu(context_menu, mapToGlobal(pos));
    if (!chosen)
        return;
    // The time sent with a zoom is the whole second after the cursor's, so 1000.4 gives 1001. The
    // first argument is 1 for zooming in and -1 for out.
    const qint64 t = static_cast<qint64>(std::trunc(cursor_position())) + 1;
    if (chosen == zoom_in_action)
        Q_EMIT zoom_in_signal(1, t);
    else if (chosen == zoom_out_action)
        Q_EMIT zoom_in_signal(-1, t);
    else if (chosen == export_current_action)
        export_data();
    else if (chosen == add_to_exportor_action)
        Q_EMIT add_to_exportor_signal();
    else if (chosen == export_screenshot_action)
        Q_EMIT save_screenshot_signal();
    else if (chosen == load_setting_action)
        Q_EMIT load_setting_signal();
}

// ---------------------------------------------------------------- redraws

void GraphWidget::replot_all() {
    // The plot is drawn into its buffers at once and only the repaint of the widget is queued.
    // Inside a Batch nothing happens, so the code that opened it calls this again afterwards.
    if (batch_ == 0)
        replot(QCustomPlot::rpQueuedRefresh);
}

void GraphWidget::on_graph_data_ready() {
    // However many requests arrive during a redraw, they leave one flag, and update_plot answers
    // it with one more run.
    if (_drawing) {
        _pending = true;
        return;
    }
    _drawing = true;
    update_plot();
}

void GraphWidget::set_row_data(int row) {
    const TableDatum &rec = row_record(row);
    TrendCurve *curve = pdi_list[static_cast<std::size_t>(row)];
    CurveSamples samples(graph_data_global, rec.DBID, rec.LowerLimit, rec.UpperLimit);
    // A row without samples loses its old curve, and its pen is left alone. Otherwise the pen and
    // visibility are applied again; the replot that asks for stays silent because both callers
    // hold a Batch.
    if (samples.empty()) {
        curve->clear_samples();
        return;
    }
    curve->set_samples(std::move(samples));
    apply_row_pen(row);
}

void GraphWidget::update_plot() {
    try {
        const GraphData &cache = graph_data_global;
        if (!cache.time_array.empty()) {
            {
                const Batch batch(batch_);
                for (int r = 0; r < MAXLINE; ++r)
                    set_row_data(r);
                // The range has to be set before the steps below: the time label is placed through
                // the axis's pixel mapping, and the value labels take their x from its lower end.
                set_x_ticks();
                update_cursor_value();
                // update_cursor_value reports only when clamping moves the cursor. New samples can
                // change the values under a cursor that stays put, so they are read again here.
                cursor_moved();
                update_scroll_step_from_unit();
                update_y_label();
            }
            replot_all();
        }
    } catch (const std::exception &e) {
        module_logger("trendCanvas")->error("redraw failed: {}", e.what());
    }
    // However the redraw ended, release the busy flag and re-post one waiting request.
    _drawing = false;
    // Posted rather than called, so a steady stream of requests neither nests redraws nor keeps
    // the event loop from other events.
    if (_pending) {
        _pending = false;
        QTimer::singleShot(0, this, &GraphWidget::on_graph_data_ready);
    }
}

void GraphWidget::update_single_plot(int row) {
    if (!valid_row(row)) {
        module_logger("trendCanvas")->warn("update_single_plot: no row {}", row);
        return;
    }
    const GraphData &cache = graph_data_global;
    if (cache.time_array.empty())
        return;
    {
        // The same steps as update_plot for one row, without the time ticks and the scroll step,
        // which stay as they were.
        const Batch batch(batch_);
        set_row_data(row);
        update_cursor_value();
        cursor_moved();
        update_y_label();
    }
    replot_all();
}

// Changes the curve without redrawing, so that set_hovered_row can choose a cheaper redraw than
// the one apply_row_pen asks for.
void GraphWidget::set_row_pen(int row) {
    const TableDatum &rec = row_record(row);
    TrendCurve *curve = pdi_list[static_cast<std::size_t>(row)];
    QPen pen = cosmetic_pen(QColor(rec.Color), _line_width_for_row(row), rec.LineStyle);
    // A wide pen's peak reaches as far above a sample as a column's span does.
    pen.setJoinStyle(Qt::RoundJoin);
    curve->setPen(pen);
    curve->setVisible(rec.Show);
}

void GraphWidget::apply_row_pen(int row) {
    set_row_pen(row);
    replot_all();
}

void GraphWidget::update_single_line_style(int row) {
    if (!valid_row(row)) {
        module_logger("trendCanvas")->warn("update_single_line_style: no row {}", row);
        return;
    }
    apply_row_pen(row);
    // The floating window lists the shown rows in their colours: a row hidden,
    // shown or recoloured in the table shows there at once, not at the next move.
    cursor_window->update_values(cursor_window->last_cursor_values());
}

void GraphWidget::clear_plot() {
    {
        const Batch batch(batch_);
        // Cleared before update_y_label, which blanks the value labels when no row is selected.
        selected_row = -1;
        set_hovered_row(-1);
        for (TrendCurve *curve : pdi_list)
            curve->clear_samples();
        update_cursor_value();
        update_y_label();
    }
    replot_all();
}

void GraphWidget::on_selected_row_changed(int row) {
    // -1 is accepted and means that no row is selected; the labels are then blanked.
    if (row != -1 && !valid_row(row)) {
        module_logger("trendCanvas")->warn("on_selected_row_changed: no row {}", row);
        return;
    }
    selected_row = row;
    update_y_label();
}

// ---------------------------------------------------------------- ticks and value labels

void GraphWidget::set_x_ticks() {
    double first = 0;
    double last = 0;
    const SharedArray<qint64> &times = graph_data_global.time_array;
    if (times.empty()) {
        const double now = std::trunc(now_seconds());
        first = now - 1000;
        last = now - 1;
    } else {
        first = static_cast<double>(times.front());
        last = static_cast<double>(times.back());
    }
    const std::vector<double> pos = x_tick_positions(first, last);
    auto ticker = xAxis->ticker().dynamicCast<QCPAxisTickerText>();
    // The map merges equal positions: a single sample at 1000 yields seven equal ticks, which
    // become one, shown in a range of 999 to 1001.
    QMap<double, QString> ticks;
    for (double p : pos)
        ticks.insert(p, x_tick_text(p));
    ticker->setTicks(ticks);
    // The toolkit ignores a zero-width range: a single sample is shown a second either side.
    if (last > first)
        xAxis->setRange(first, last);
    else
        xAxis->setRange(first - 1, last + 1);
}

void GraphWidget::update_y_label() {
    if (selected_row < 0 || row_record(selected_row).DBID < 0) {
        for (QCPItemText *item : y_axis_text_items)
            item->setText(QString());
        replot_all();
        return;
    }
    const double x_min = xAxis->range().lower;
    const TableDatum &rec = row_record(selected_row);
    const std::vector<QString> texts = y_label_texts(rec.LowerLimit, rec.UpperLimit);
    QFont font(QStringLiteral("Arial"), 12);
    font.setBold(true);
    for (int i = 0; i < kValueLabelCount; ++i) {
        QCPItemText *item = y_axis_text_items[static_cast<std::size_t>(i)];
        item->setText(texts[static_cast<std::size_t>(i)]);
        item->setColor(QColor(rec.Color));
        item->setFont(font);
        // Only x changes, to the left edge of the visible range; the height was fixed by the
        // constructor.
        item->position->setCoords(x_min, item->position->coords().y());
    }
    replot_all();
}

// ---------------------------------------------------------------- cursor

double GraphWidget::cursor_position() const {
    // The line item is the only place where the cursor's time is stored.
    return v_line->point1->key();
}

void GraphWidget::set_cursor_position(double x) {
    // Brings the values and the time label up to date before returning, unlike follow_pointer,
    // which leaves them to a posted call.
    if (move_cursor_line(x))
        cursor_moved();
}

bool GraphWidget::move_cursor_line(double x) {
    if (x == cursor_position())
        return false;
    v_line->point1->setCoords(x, 0);
    v_line->point2->setCoords(x, 1);
    if (batch_ == 0) // a batch ends in a full replot anyway
        repaint_cursor_line();
    return true;
}

void GraphWidget::repaint_cursor_line() {
    // LayerBuffer makes the protected members nameable, and a pointer formed through it is still a
    // pointer to a QCPLayer member, so it applies to the layer without a cast. The layer holds its
    // buffer weakly, hence the null test below.
    const QSharedPointer<QCPAbstractPaintBuffer> buffer = (cursor_layer_->*(&LayerBuffer::mPaintBuffer)).toStrongRef();
    if (!buffer || hasInvalidatedPaintBuffers()) {
        cursor_layer_->replot(); // replots everything, as the buffers must be set up again
        return;
    }
    buffer->clear(Qt::transparent);
    (cursor_layer_->*(&LayerBuffer::drawToPaintBuffer))();
    buffer->setInvalidated(false);
    const QRect column = cursor_column();
    // Both the columns the line left and the ones it enters need repainting, or the old line would
    // stay on the screen. The rest of the widget is untouched.
    update(drawn_cursor_column_);
    update(column);
    drawn_cursor_column_ = column;
}

QRect GraphWidget::cursor_column() const {
    // The line's pixel columns with a margin for its width and rounding; it is
    // clipped to the plot area.
    const QRect area = axisRect()->rect();
    const double px = xAxis->coordToPixel(cursor_position());
    // Without a usable pixel position the whole widget is given, so that no trace of the line is
    // missed.
    if (!std::isfinite(px))
        return rect();
    // The clamp keeps the conversion to int defined for a cursor far outside the view. A line at
    // pixel 200 covers columns 196 to 204.
    const int left = static_cast<int>(std::floor(std::clamp(px, -1e6, 1e6))) - 4;
    return QRect(left, area.top() - 4, 9, area.height() + 8) & rect();
}

void GraphWidget::follow_pointer(double x) {
    // The line is repainted at once, while reading the values waits for the posted frame, so
    // several moves in a row cost one lookup.
    if (!move_cursor_line(x))
        return;
    cursor_texts_pending_ = true;
    request_pointer_frame();
}

void GraphWidget::request_pointer_frame() {
    // Once the input queued so far is handled: the event loop hands the moves
    // over together, compressed, so a busy program does this work once for
    // many. A posted call runs before the paint, whose request is posted at a
    // lower priority, so the texts reach the screen with the line they follow.
    if (pointer_frame_posted_)
        return;
    pointer_frame_posted_ = true;
    QMetaObject::invokeMethod(this, &GraphWidget::pointer_frame, Qt::QueuedConnection);
}

void GraphWidget::pointer_frame() {
    // Cleared before the work, so that a request made during it posts a new frame instead of being
    // dropped.
    pointer_frame_posted_ = false;
    // The texts first: they are what the eye follows; the emphasis redraws every curve.
    if (cursor_texts_pending_)
        cursor_moved();
    if (pending_hovered_row_ != hovered_row && !hover_rest_->isActive())
        set_hovered_row(pending_hovered_row_);
}

void GraphWidget::flush_pointer_update() {
    // With the timer stopped, pointer_frame applies the emphasis too. A frame already in the queue
    // still arrives, and does nothing unless the pointer has moved again.
    hover_rest_->stop();
    pointer_frame();
}

QCPRange GraphWidget::cursor_bounds() const {
    const SharedArray<qint64> &times = graph_data_global.time_array;
    // With no samples the cursor is kept inside the visible range instead.
    if (times.empty())
        return xAxis->range();
    return QCPRange(static_cast<double>(times.front()), static_cast<double>(times.back()));
}

void GraphWidget::resizeEvent(QResizeEvent *event) {
    QCustomPlot::resizeEvent(event);
    // The label rides above the cursor line, which only now has its place.
    place_label();
}

void GraphWidget::showEvent(QShowEvent *event) {
    QCustomPlot::showEvent(event);
    QWindow *shown_in = window()->windowHandle();
    // The native window is there once the widget is shown, so screen changes are watched from
    // here. Showing it again in the same window connects nothing new, and a move to another window
    // drops the old connection.
    if (shown_in && shown_in != watched_window_) {
        if (watched_window_)
            disconnect(watched_window_, &QWindow::screenChanged, this, nullptr);
        watched_window_ = shown_in;
        connect(shown_in, &QWindow::screenChanged, this, &GraphWidget::follow_pixel_ratio);
    }
    follow_pixel_ratio();
}

void GraphWidget::follow_pixel_ratio() {
    // A screen with the same scale needs no new buffers; otherwise they are resized and the plot
    // drawn again at the new ratio.
    if (qFuzzyCompare(bufferDevicePixelRatio(), devicePixelRatioF()))
        return;
    setBufferDevicePixelRatio(devicePixelRatioF());
    replot_all();
}

void GraphWidget::cursor_moved() {
    // Whoever runs it, the texts are brought up to the cursor as it stands.
    cursor_texts_pending_ = false;
    const double x = cursor_position();
    const SharedArray<qint64> &times = graph_data_global.time_array;
    if (times.empty() || x < static_cast<double>(times.front()) || x > static_cast<double>(times.back()))
        return;
    // Needs ascending times. It finds the first sample at or after the cursor: with times 100, 101
    // and 102, a cursor at 100.4 reads the values of 101. The range check above guarantees that
    // there is one.
    const auto it = std::lower_bound(times.begin(), times.end(), x,
                                     [](qint64 t, double key) { return static_cast<double>(t) < key; });
    const auto i = static_cast<std::size_t>(it - times.begin());
    // A row with no cached column, or one too short to reach this sample, is reported as NaN; the
    // list has MAXLINE entries whatever is shown.
    QVector<double> values(MAXLINE, kNaN);
    for (int r = 0; r < MAXLINE; ++r) {
        const ColumnView column = cached_column(graph_data_global, row_record(r).DBID);
        if (!column.empty() && i < column.size)
            values[r] = static_cast<double>(column.at(i));
    }
    Q_EMIT cursorValueChangedSignal(values);
    update_label();
}

void GraphWidget::update_cursor_value() {
    const QCPRange bounds = cursor_bounds();
    // With samples from 1000 to 1600, a cursor left at 900 by earlier data moves to 1000, and one
    // already inside stays where it is.
    set_cursor_position(std::clamp(cursor_position(), bounds.lower, bounds.upper));
}

void GraphWidget::update_label() {
    place_label();
    const double x = cursor_position();
    if (x >= 0) {
        label->setText(qlocal_time_text(static_cast<qint64>(std::trunc(x))));
        label->adjustSize();
    }
}

void GraphWidget::place_label() {
    const double px = xAxis->coordToPixel(cursor_position());
    const double W = width();
    const double w = label->width();
    // Centred on the line, but beside it near the edges. In a widget 1000 wide with a label of
    // 120, a line at 500 puts the label at 440, one at 30 puts it at 30, and one at 980 puts it at
    // 860.
    double left = px - w / 2;
    if (px < w / 2)
        left = px;
    else if (px > W - w / 2)
        left = px - w;
    if (std::isfinite(left))
        label->move(static_cast<int>(std::trunc(std::clamp(left, -1e6, 1e6))), 1);
}

void GraphWidget::mousePressEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton) {
        dragging_cursor_ = true;
        // A click updates the values at once; the drag that may follow goes through
        // follow_pointer.
        set_cursor_position(xAxis->pixelToCoord(event->localPos().x()));
    }
    QCustomPlot::mousePressEvent(event);
}

void GraphWidget::mouseReleaseEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton && dragging_cursor_) {
        dragging_cursor_ = false;
        hover_rest_->stop(); // the drag is over: the emphasis follows at once
        if (pending_hovered_row_ != hovered_row)
            request_pointer_frame();
    }
    QCustomPlot::mouseReleaseEvent(event);
}

void GraphWidget::custom_wheel_event(QWheelEvent *event) {
    // An ignored wheel event is passed on to the parent widget.
    if (!rect().contains(event->position().toPoint())) {
        event->ignore();
        return;
    }
    const QPoint delta = event->angleDelta();
    // One notch of a wheel is 120 units, and finer devices send fractions of it. With a step of 60
    // seconds, 120 moves the cursor by a minute and 30 by 15 seconds. Horizontal scrolling counts
    // only when there is no vertical part.
    const double steps = (delta.y() != 0 ? delta.y() : delta.x()) / 120.0;
    const double x = cursor_position() + steps * time_step_sec;
    const QCPRange bounds = cursor_bounds();
    follow_pointer(std::clamp(x, bounds.lower, bounds.upper));
    event->accept();
}

void GraphWidget::wheelEvent(QWheelEvent *event) {
    // The base class handler is not called, so the wheel moves the cursor and does not zoom the
    // axes.
    custom_wheel_event(event);
}

void GraphWidget::update_scroll_step_from_unit() {
    time_step_sec = scroll_step_for_unit(graph_data_global.sample_unit);
}

// ---------------------------------------------------------------- hover

void GraphWidget::mouseMoveEvent(QMouseEvent *event) {
    // Only noted here. pointer_frame compares it with the row in force and redraws when they
    // differ.
    pending_hovered_row_ = _find_hovered_row(event->localPos());
    if (dragging_cursor_ && (event->buttons() & Qt::LeftButton)) {
        follow_pointer(xAxis->pixelToCoord(event->localPos().x()));
        // A hand dragging the cursor crosses curves at every few moves, and
        // each change of emphasis redraws every curve: while the cursor is
        // dragged, the emphasis follows once the pointer rests.
        if (pending_hovered_row_ != hovered_row)
            hover_rest_->start(kHoverRestMs);
    } else if (pending_hovered_row_ != hovered_row) {
        request_pointer_frame();
    }
    QCustomPlot::mouseMoveEvent(event);
}

void GraphWidget::leaveEvent(QEvent *event) {
    // Applied at once, with no wait for a frame; this also discards a row that a last move had
    // noted.
    set_hovered_row(-1);
    QCustomPlot::leaveEvent(event);
}

int GraphWidget::_find_hovered_row(const QPointF &pos) const {
    if (pdi_list.empty())
        return -1;
    const QCPAxisRect *area = axisRect();
    const double width = area->width();
    const double height = area->height();
    const QCPRange xr = xAxis->range();
    const QCPRange yr = yAxis->range();
    if (width <= 0 || height <= 0 || xr.upper <= xr.lower || yr.upper <= yr.lower)
        return -1;
    const double mx = xAxis->pixelToCoord(pos.x());
    const double my = yAxis->pixelToCoord(pos.y());
    // Pixels per unit of each axis, so that distances in time and in value can be compared on the
    // screen: 600 pixels over 300 seconds give 2, and a sample 5 seconds away is 10 pixels off.
    // The check above keeps the divisors positive.
    const double sx = width / (xr.upper - xr.lower);
    const double sy = height / (yr.upper - yr.lower);
    int best_row = -1;
    // Starting from the radius means that a curve farther away than that cannot win, and -1 is
    // returned when none is near enough.
    double best = hover_pixel_radius;
    for (std::size_t r = 0; r < pdi_list.size(); ++r) {
        const TrendCurve *curve = pdi_list[r];
        if (!curve->visible())
            continue;
        const double d = nearest_sample_distance(curve->samples(), mx, my, sx, sy);
        // Equal distances go to the later row.
        if (!std::isnan(d) && d <= best) {
            best = d;
            best_row = static_cast<int>(r);
        }
    }
    return best_row;
}

void GraphWidget::set_hovered_row(int row) {
    pending_hovered_row_ = row; // a move's older finding gives way
    if (row == hovered_row)
        return;
    const int old = hovered_row;
    // Set before the pens are rebuilt, because _line_width_for_row compares against it: the old
    // row then gets its normal width and the new one the wider line.
    hovered_row = row;
    // The hovered curve is drawn wider where it lies in the stacking order.
    const int n = static_cast<int>(pdi_list.size());
    for (const int r : {old, row})
        if (r >= 0 && r < n)
            set_row_pen(r);
    // Inside a batch the closing replot draws the new widths.
    if (batch_ == 0)
        layer(QStringLiteral("main"))->replot(); // the curves' layer
    Q_EMIT hoverRowChangedSignal(row);
}

int GraphWidget::_line_width_for_row(int row) const {
    const int width = row_record(row).LineWidth;
    // A width of 1 becomes 3 and 0 becomes 2; the floor of 2 takes effect only for a negative
    // width.
    return row == hovered_row ? std::max(width + 2, 2) : width;
}

// ---------------------------------------------------------------- export

void GraphWidget::export_data() {
    // Collected before the dialog opens, since new data may reach the cache while the user chooses
    // a file.
    const ScreenCsv data = collect_screen_csv(table_data_global, graph_data_global);
    if (data.times.empty() || data.columns.empty())
        return;
    QFileDialog dialog(this, QStringLiteral("Save Screen Data to CSV"),
                       screen_csv_default_name(static_cast<qint64>(std::time(nullptr))),
                       QStringLiteral("CSV file (*.csv);;All files (*)"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    if (exec_dialog(&dialog) != QDialog::Accepted)
        return;
    // value(0) gives an empty path for an empty selection, where indexing would fail.
    const QString path = dialog.selectedFiles().value(0);
    if (path.isEmpty())
        return;
    try {
        write_screen_csv(path.toStdString(), data);
    } catch (const std::exception &e) {
        module_logger("trendCanvas")->error("screen CSV export to {} failed: {}", path.toStdString(), e.what());
        QString text = QStringLiteral("The screen data could not be written to %1:\n%2")
                           .arg(path, QString::fromLocal8Bit(e.what()));
        if (const auto *write_error = dynamic_cast<const CsvWriteError *>(&e)) {
            // The file holds the header and then the rows in order, each line whole.
            const std::size_t lines = write_error->lines_in_file;
            CsvFileLeft left;
            left.exists = write_error->file_left;
            left.header = lines > 0;
            // The line count includes the header: 5 lines are the header and 4 rows, so the last
            // row written is times[3]. With the header alone there is no last time to report.
            if (lines > 1 && lines - 1 <= data.times.size())
                left.last_second = data.times[lines - 2];
            text += QStringLiteral("\n") + csv_file_left_text(path, left, QStringLiteral(" is incomplete"));
        }
        message_box(this, QMessageBox::Critical, QStringLiteral("Export Error"), text);
    }
}

// ---------------------------------------------------------------- stand-alone run

int trendCanvas_main(int argc, char **argv) {
    // Both attributes have to be set before the QApplication is constructed to take effect.
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QApplication app(argc, argv);
    // Declared after the application, so it is destroyed before it, as Qt requires of widgets.
    GraphWidget graph;
    graph.resize(1000, 500); // the plot's own size hint is a thumbnail
    graph.show();
    return exec_app(app);
}
