// The trend graph driven like the viewer tab drives it: the shared records are
// filled, the slots are called and the widget's state and pixels are checked.
#include "modal_runner.h"
#include "peekPanel.h"
#include "pixels.h"
#include "sharedState.h"
#include "signalGrid.h"
#include "trendCanvas.h"

#include <QApplication>
#include <QBackingStore>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QtTest>

#include <cmath>
#include <fstream>
#include <iterator>

namespace {

// A cache of `n` one-second samples from t0 for the given tag ids, value(tag column, i).
template <typename F> void fill_cache(qint64 t0, int n, const std::vector<int> &tags, F value) {
    GraphData cache;
    for (int i = 0; i < n; ++i)
        cache.time_array.push_back(t0 + i);
    cache.data_array = FloatMatrix::filled(static_cast<std::size_t>(n), tags.size(), 0.0f);
    cache.data_array.ndim = 2;
    for (std::size_t c = 0; c < tags.size(); ++c) {
        cache.address[tags[c]] = static_cast<int>(c);
        for (int i = 0; i < n; ++i)
            cache.data_array.at(static_cast<std::size_t>(i), c) = value(static_cast<int>(c), i);
    }
    graph_data_global = cache;
}

TableDatum &row(int r) {
    return table_data_global.tableData[static_cast<std::size_t>(r)];
}

void set_tag(int r, int id, const QString &name) {
    row(r).DBID = id;
    row(r).TagName = name;
}

std::vector<double> curve_values(const GraphWidget &g, int r) {
    const CurveSamples &samples = g.pdi_list[static_cast<std::size_t>(r)]->samples();
    std::vector<double> out;
    for (std::size_t i = 0; i < samples.size(); ++i)
        out.push_back(samples.y(i));
    return out;
}

void send_move(QWidget *w, QPointF pos, Qt::MouseButtons buttons = Qt::NoButton) {
    QMouseEvent ev(QEvent::MouseMove, pos, w->mapToGlobal(pos.toPoint()), Qt::NoButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &ev);
}

void send_press(QWidget *w, QPointF pos, Qt::MouseButton button) {
    QMouseEvent ev(QEvent::MouseButtonPress, pos, w->mapToGlobal(pos.toPoint()), button, button, Qt::NoModifier);
    QApplication::sendEvent(w, &ev);
}

bool send_wheel(QWidget *w, QPoint pos, int delta) {
    QWheelEvent ev(QPointF(pos), QPointF(w->mapToGlobal(pos)), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                   Qt::NoScrollPhase, false);
    QApplication::sendEvent(w, &ev);
    return ev.isAccepted();
}

// Answers the next menu with the entry of that text, triggering it as a real menu would.
MenuHook choose(const QString &text) {
    return [text](QMenu *menu, const QPoint &, QAction *) -> QAction * {
        QList<QAction *> all = menu->actions();
        for (int i = 0; i < all.size(); ++i) {
            if (all[i]->menu())
                all += all[i]->menu()->actions();
            if (all[i]->text() == text) {
                all[i]->trigger();
                return all[i];
            }
        }
        return nullptr;
    };
}

// The colour at the top right corner, above the plot area and away from any label.
QColor backdrop(GraphWidget &g) {
    return g.toPixmap(400, 300).toImage().pixelColor(396, 4);
}

// A live window of `length` seconds ending at `end` over tags 10, 11 and 12,
// read as the feed reads it: the newest five samples are provisional and read
// otherwise (or as gaps) until they settle, and no samples exist in [gap_from, gap_to).
void fill_live_window(qint64 end, int length, qint64 gap_from, qint64 gap_to) {
    const qint64 first = end - length;
    fill_cache(first, length + 1, {10, 11, 12}, [&](int c, int i) {
        const qint64 t = first + i;
        if (t > end - 5)
            return c == 1 ? NAN : 95.0f - c;
        if (t >= gap_from && t < gap_to)
            return NAN;
        return float(50 + 35 * std::sin(t * 0.21 + c) * std::cos(t * 0.013));
    });
}

// A graph shown offscreen at a fixed size, its rows 0..2 showing tags 10..12.
struct ShownGraph {
    GraphWidget g;
    bool exposed = false;
    explicit ShownGraph(QSize size) {
        g.resize(size);
        g.show();
        exposed = QTest::qWaitForWindowExposed(&g);
    }
    QImage picture(double cursor) {
        g.set_cursor_position(cursor);
        QApplication::processEvents();
        return g.grab().toImage();
    }
};

// Sizes the graph so that its plot area is `width` pixels wide. A window of
// `length` seconds then moves by whole pixels every length / width seconds:
// only such moves keep each sample's column and so continue a trace.
void set_plot_width(GraphWidget &g, int width) {
    g.replot();
    g.resize(g.width() - g.axisRect()->width() + width, g.height());
    g.replot();
}

// What the window shows of `w`: its pixels in the window's backing store as the
// last paint left them, partial repaints included.
QImage on_screen(QWidget &w) {
    QBackingStore *store = w.window()->backingStore();
    auto *image = store ? dynamic_cast<QImage *>(store->paintDevice()) : nullptr;
    if (!image)
        return {};
    QImage part = image->copy(device_rect(*image, QRect(w.mapTo(w.window(), QPoint(0, 0)), w.size())));
    part.setDevicePixelRatio(image->devicePixelRatio());
    return part.convertToFormat(QImage::Format_RGB32);
}

// The colour of the widget pixel (x, y): at a device pixel ratio above 1,
// that of every image pixel it covers, or an invalid colour where they differ.
QColor pixel_at(const QImage &image, int x, int y) {
    const QRect r = device_rect(image, QRect(x, y, 1, 1));
    if (r.isEmpty())
        return {};
    const QRgb first = image.pixel(r.topLeft());
    for (int py = r.top(); py <= r.bottom(); ++py)
        for (int px = r.left(); px <= r.right(); ++px)
            if (image.pixel(px, py) != first)
                return {};
    return QColor(first);
}

// The image pixels of `region` (in widget pixels) in which two pictures differ.
int pixels_differing(const QImage &a, const QImage &b, const QRegion &region) {
    int differ = 0;
    for (const QRect &part : region) {
        const QRect r = device_rect(a, part);
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                differ += a.pixel(x, y) != b.pixel(x, y);
    }
    return differ;
}

// The same widget painted afresh, whole.
QImage repainted(QWidget &w) {
    return w.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// The image pixel columns at image row y, within [from, to], drawn in `colour`.
std::vector<int> columns_in(const QImage &image, int y, int from, int to, const QColor &colour) {
    std::vector<int> out;
    for (int x = std::max(0, from); x <= std::min(image.width() - 1, to); ++x)
        if (image.pixelColor(x, y) == colour)
            out.push_back(x);
    return out;
}

// The value row `r` sent with the last cursor values, NaN when none came.
double last_value(const QSignalSpy &spy, int r) {
    if (spy.isEmpty() || spy.last().isEmpty())
        return NAN;
    const auto values = spy.last().at(0).value<QVector<double>>();
    return r < values.size() ? values[r] : NAN;
}

// Runs of pixel columns, each > 0 for so many columns drawn and < 0 for so
// many left blank, from the first drawn column to the last.
std::vector<int> column_runs(const std::vector<bool> &drawn) {
    std::vector<int> runs;
    for (const bool on : drawn) {
        if (runs.empty() && !on)
            continue;
        if (!runs.empty() && (runs.back() > 0) == on)
            runs.back() += on ? 1 : -1;
        else
            runs.push_back(on ? 1 : -1);
    }
    if (!runs.empty() && runs.back() < 0)
        runs.pop_back();
    return runs;
}

// The image columns in [from, to] holding a pixel of `colour` between image rows top and bottom.
std::vector<bool> columns_drawn(const QImage &image, int from, int to, int top, int bottom, const QColor &colour) {
    std::vector<bool> drawn;
    for (int x = from; x <= to; ++x) {
        bool on = false;
        for (int y = std::max(0, top); y <= std::min(image.height() - 1, bottom) && !on; ++y)
            on = image.pixelColor(x, y) == colour;
        drawn.push_back(on);
    }
    return drawn;
}

// The runs of one period of the dashes Qt strokes a straight line with `pen`,
// at a device pixel ratio: one run for a solid pen.
std::vector<int> straight_line_period(const QPen &pen, double ratio) {
    QImage image(int(400 * ratio), int(20 * ratio), QImage::Format_RGB32);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setPen(pen);
    painter.drawLine(QPointF(10, 10), QPointF(390, 10));
    painter.end();
    const std::vector<int> runs =
        column_runs(columns_drawn(image, 0, image.width() - 1, 0, image.height() - 1, pen.color()));
    const int entries = std::max(1, int(pen.dashPattern().size()));
    return std::vector<int>(runs.begin(), runs.begin() + std::min(int(runs.size()), entries));
}

// Whether `runs` repeat `period` (entered anywhere in it), their first and
// last runs, cut off where the reading started and ended, aside.
bool follows_period(const std::vector<int> &runs, const std::vector<int> &period) {
    if (period.size() <= 1)
        return runs.size() == 1; // solid: no gap at all
    if (runs.size() < 2 + 2 * period.size())
        return false;
    const std::size_t n = period.size();
    for (std::size_t k = 0; k < n; ++k) {
        bool all = true;
        for (std::size_t i = 1; i + 1 < runs.size() && all; ++i)
            all = runs[i] == period[(k + i) % n];
        if (all)
            return true;
    }
    return false;
}

QString runs_text(const std::vector<int> &runs) {
    QStringList parts;
    for (std::size_t i = 0; i < std::min<std::size_t>(runs.size(), 24); ++i)
        parts << QString::number(runs[i]);
    return parts.join(' ');
}

// The image columns in [from, to] holding a pixel of `colour` between image
// rows top and bottom, read a row at a time.
std::vector<bool> colour_columns(const QImage &image, int from, int to, int top, int bottom, const QColor &colour) {
    std::vector<bool> drawn(static_cast<std::size_t>(std::max(0, to - from + 1)), false);
    const QRgb want = colour.rgb();
    for (int y = std::max(0, top); y <= std::min(image.height() - 1, bottom); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = std::max(0, from); x <= std::min(image.width() - 1, to); ++x)
            if (line[x] == want)
                drawn[static_cast<std::size_t>(x - from)] = true;
    }
    return drawn;
}

// The image columns in [from, to] that a straight horizontal line of `pen`
// draws when it starts at widget x `start`, painted at `ratio` as a widget is.
std::vector<bool> straight_line_columns(const QPen &pen, double ratio, int width, double start, int from, int to) {
    QImage image(width, int(std::ceil(40 * ratio)), QImage::Format_RGB32);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setPen(pen);
    painter.drawLine(QPointF(start, 20), QPointF(width / ratio + 20, 20));
    painter.end();
    return colour_columns(image, from, to, 0, image.height() - 1, pen.color());
}

void set_live_rows(Qt::PenStyle style, int width) {
    for (int r = 0; r < 3; ++r) {
        set_tag(r, 10 + r, QString("live %1").arg(r));
        row(r).LineStyle = style;
        row(r).LineWidth = width;
    }
}

} // namespace

class TestTrendCanvas : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() {
        table_data_global = TableData();
        graph_data_global = GraphData();
        qApp->setStyleSheet(QString());
    }

    void construction_defaults() {
        qApp->setStyleSheet(QStringLiteral("QWidget { color: red; }"));
        row(3).Show = false;
        const double before = std::trunc(QDateTime::currentMSecsSinceEpoch() / 1000.0 - 5);
        GraphWidget g;
        const double after = std::trunc(QDateTime::currentMSecsSinceEpoch() / 1000.0 - 5);
        QVERIFY(qApp->styleSheet().isEmpty());
        QCOMPARE(g.pdi_list.size(), std::size_t(MAXLINE));
        for (int r = 0; r < MAXLINE; ++r) {
            const QPen pen = g.pdi_list[static_cast<std::size_t>(r)]->pen();
            QCOMPARE(pen.color(), QColor(LINE_COLORS[static_cast<std::size_t>(r % 10)]));
            QCOMPARE(pen.style(), Qt::SolidLine);
            QCOMPARE(pen.width(), 2);
            QVERIFY(g.pdi_list[static_cast<std::size_t>(r)]->samples().empty());
            QCOMPARE(g.pdi_list[static_cast<std::size_t>(r)]->visible(), r != 3);
        }
        QVERIFY(g.cursor_position() >= before && g.cursor_position() <= after);
        QVERIFY(g.cursor_window->isHidden());
        for (QCPItemText *item : g.y_axis_text_items)
            QVERIFY(item->text().isEmpty());
        QCOMPARE(g.yAxis->range().lower, 0.0);
        QCOMPARE(g.yAxis->range().upper, 100.0);
        QCOMPARE(g.axisRect()->margins().bottom(), 2 * QFontMetrics(g.xAxis->tickLabelFont()).height() + 8);
        QCOMPARE(g.axisRect()->margins().top(), 20);
        QCOMPARE(backdrop(g), QColor("#eaeaea"));
        QVERIFY(g.light_action->isChecked());
        QVERIFY(!g.dark_action->isChecked());
        QCOMPARE(g.label->y(), 1);
    }

    // Limits as the table sends them, including the degenerate ones.
    void curves_follow_the_display_range() {
        set_tag(0, 10, "a"); // 0..100
        set_tag(1, 11, "b");
        row(1).LowerLimit = 10;
        row(1).UpperLimit = 20;
        set_tag(2, 12, "c");
        row(2).LowerLimit = 20; // reversed
        row(2).UpperLimit = 10;
        set_tag(3, 13, "d");
        row(3).UpperLimit = std::numeric_limits<double>::infinity();
        set_tag(4, 14, "hidden");
        row(4).Show = false;
        set_tag(5, 99, "not cached");
        const std::vector<std::vector<float>> cols{{50, 0, 100, -0.1f, 100.5f},
                                                   {15, 12.5f, 20, 10, NAN},
                                                   {5, 10, 15, 25, 12},
                                                   {1, 2, 3, 4, 5},
                                                   {1, 2, 3, 4, 5}};
        fill_cache(1000, 5, {10, 11, 12, 13, 14},
                   [&](int c, int i) { return cols[static_cast<std::size_t>(c)][static_cast<std::size_t>(i)]; });
        GraphWidget g;
        g.on_graph_data_ready();
        auto same = [](std::vector<double> got, std::vector<double> want) {
            if (got.size() != want.size())
                return false;
            for (std::size_t i = 0; i < got.size(); ++i)
                if (!(got[i] == want[i] || (std::isnan(got[i]) && std::isnan(want[i]))))
                    return false;
            return true;
        };
        QVERIFY(same(curve_values(g, 0), {50, 0, 100, -1, 101}));
        QVERIFY(same(curve_values(g, 1), {50, 25, 100, 0, NAN}));
        QVERIFY(same(curve_values(g, 2), {-1, -1, 101, 101, 101}));
        // An infinite limit has no scale: the whole row is a gap, not a line of NaN-by-accident points.
        QVERIFY(same(curve_values(g, 3), {NAN, NAN, NAN, NAN, NAN}));
        QVERIFY(same(curve_values(g, 4), {1, 2, 3, 4, 5}));
        QVERIFY(!g.pdi_list[4]->visible());
        QVERIFY(curve_values(g, 5).empty());
        QVERIFY(curve_values(g, 6).empty());

        row(4).Show = true;
        g.update_single_line_style(4);
        QVERIFY(g.pdi_list[4]->visible());
        QVERIFY(same(curve_values(g, 4), {1, 2, 3, 4, 5}));

        row(1).UpperLimit = 15;
        g.update_single_plot(1);
        QVERIFY(same(curve_values(g, 1), {100, 50, 101, 0, NAN}));

        g.on_selected_row_changed(1);
        g.clear_plot();
        for (int r = 0; r < MAXLINE; ++r)
            QVERIFY(curve_values(g, r).empty());
        QCOMPARE(g.selected_row, -1);
        QVERIFY(g.y_axis_text_items[5]->text().isEmpty());
        g.on_graph_data_ready();
        QVERIFY(same(curve_values(g, 0), {50, 0, 100, -1, 101}));
    }

    // A live window moving on: the picture is the one a graph drawing the final cache afresh shows,
    // for solid and dashed pens, dense and sparse curves, with a gap crossing
    // the right edge and a row hidden while the window moved.
    void live_extensions_draw_what_a_full_redraw_draws() {
        struct Case {
            const char *name;
            Qt::PenStyle style;
            int width, length, plot_width;
        };
        for (const Case &c :
             {Case{"solid dense", Qt::SolidLine, 2, 1800, 600}, Case{"dashed dense", Qt::DashLine, 2, 1800, 600},
              Case{"dashed sparse", Qt::DashLine, 2, 90, 540}, Case{"dotted thin", Qt::DotLine, 1, 400, 400}}) {
            table_data_global = TableData();
            set_live_rows(c.style, c.width);
            const qint64 end0 = 1700000000;
            const qint64 gap_from = end0 + 12, gap_to = end0 + 12 + c.length / 10;
            fill_live_window(end0, c.length, gap_from, gap_to);
            ShownGraph live(QSize(640, 360));
            QVERIFY(live.exposed);
            live.g.on_graph_data_ready();
            set_plot_width(live.g, c.plot_width);
            QCOMPARE(live.g.axisRect()->width(), c.plot_width);
            qint64 end = end0;
            for (int step = 0; step < 25; ++step) {
                end += (1 + step % 3) * std::max(1, c.length / c.plot_width); // whole pixels
                fill_live_window(end, c.length, gap_from, gap_to);
                if (step == 5) { // hidden for a while: its trace continues across the steps it missed
                    row(2).Show = false;
                    live.g.update_single_line_style(2);
                } else if (step == 15) {
                    row(2).Show = true;
                    live.g.update_single_line_style(2);
                }
                live.g.on_graph_data_ready();
            }
            ShownGraph fresh(live.g.size());
            fresh.g.on_graph_data_ready();
            const double cursor = double(end - c.length / 2);
            QVERIFY2(live.picture(cursor) == fresh.picture(cursor), c.name);
        }
    }

    // A change of limits, size or pen: the pictures still match a graph drawn afresh.
    void limits_size_and_pens_redraw_in_full() {
        set_live_rows(Qt::SolidLine, 2);
        const qint64 end0 = 1700000000;
        fill_live_window(end0, 600, 0, 0);
        ShownGraph live(QSize(600, 340));
        QVERIFY(live.exposed);
        live.g.on_graph_data_ready();
        set_plot_width(live.g, 600); // a pixel a second
        fill_live_window(end0 + 2, 600, 0, 0);
        live.g.on_graph_data_ready();

        row(1).UpperLimit = 80; // as the table announces a limit edit
        live.g.update_single_plot(1);
        live.g.resize(live.g.width(), 360); // taller, the plot as wide: still a pixel a second
        QApplication::processEvents();
        row(0).LineStyle = Qt::DashDotLine;
        row(0).LineWidth = 3;
        row(1).Color = "#000000";
        live.g.update_single_line_style(0);
        live.g.update_single_line_style(1);
        fill_live_window(end0 + 3, 600, 0, 0);
        live.g.on_graph_data_ready();

        ShownGraph fresh(live.g.size());
        fresh.g.on_graph_data_ready();
        QVERIFY(live.picture(end0 - 300) == fresh.picture(end0 - 300));
    }

    // A drag through the curves: after each change of the hovered curve the
    // window shows, pixel for pixel, what a whole repaint of the graph shows and
    // what a graph drawn afresh with that curve hovered shows, through the
    // floating window, with the graph placed inside its window, for dense and
    // sparse curves and every pen style and width, a redraw while a curve is
    // hovered included. The hovered curve is the curve drawn two pixels wider,
    // in its place among the others.
    void hover_changes_show_what_a_full_redraw_shows() {
        const Qt::PenStyle styles[] = {Qt::SolidLine, Qt::DashLine, Qt::DotLine, Qt::SolidLine, Qt::DashDotLine};
        const int widths[] = {2, 2, 1, 3, 2};
        for (int n : {3000, 150}) {
            table_data_global = TableData();
            for (int r = 0; r < 5; ++r) {
                set_tag(r, 10 + r, QString("wave %1").arg(r));
                row(r).LineStyle = styles[r];
                row(r).LineWidth = widths[r];
            }
            fill_cache(1700000000, n, {10, 11, 12, 13, 14},
                       [&](int c, int i) { return float(50 + 35 * std::sin(i * 6.0 / n + c * 1.3)); });
            struct Shown {
                QWidget window;
                GraphWidget *g = new GraphWidget(&window);
                Shown() {
                    window.resize(730, 420);
                    g->setGeometry(13, 7, 700, 400);
                    window.show();
                }
            };
            Shown live;
            QVERIFY(QTest::qWaitForWindowExposed(&live.window));
            GraphWidget &g = *live.g;
            g.on_graph_data_ready();
            QApplication::processEvents();
            QVERIFY(g.cursor_window->isVisible());
            const QImage plain = on_screen(g);
            QCOMPARE(plain, repainted(g));

            QSignalSpy hovers(&g, &GraphWidget::hoverRowChangedSignal);
            const QRect area = g.axisRect()->rect();
            QPointF at;
            bool redrawn = false;
            for (int step = 0; step < 240; ++step) {
                const double phase = (step % 60) / 60.0;
                const double value = 10 + 80 * (phase < 0.5 ? 2 * phase : 2 - 2 * phase);
                at = QPointF(area.left() + 20 + 2.5 * step, g.yAxis->coordToPixel(value));
                const int before = g.hovered_row;
                send_move(&g, at);
                g.flush_pointer_update(); // what the move's frame does
                QApplication::processEvents();
                if (step >= 100 && !redrawn && g.hovered_row >= 0) {
                    redrawn = true;
                    g.on_graph_data_ready(); // a redraw while a curve is hovered
                }
                QApplication::processEvents();
                if (g.hovered_row == before)
                    continue;
                const QImage shown = on_screen(g);
                QVERIFY2(shown == repainted(g), qPrintable(QString("n %1 step %2").arg(n).arg(step)));
                if (g.hovered_row >= 0) { // the emphasis is there: more of the curve's colour than without it
                    const QColor colour(row(g.hovered_row).Color);
                    QVERIFY(pixels_near(shown, area, colour, 0) > pixels_near(plain, area, colour, 0));
                }
            }
            QVERIFY2(hovers.size() >= 10, qPrintable(QString::number(hovers.size())));
            QVERIFY(redrawn);
            // The last hovered curve is drawn as a graph drawn afresh with it hovered draws it.
            while (g.hovered_row < 0 && at.x() < area.right()) {
                at = QPointF(at.x() + 1, g.yAxis->coordToPixel(50));
                send_move(&g, at);
                g.flush_pointer_update();
            }
            QApplication::processEvents();
            QVERIFY(g.hovered_row >= 0);
            Shown fresh;
            QVERIFY(QTest::qWaitForWindowExposed(&fresh.window));
            fresh.g->on_graph_data_ready();
            send_move(fresh.g, at);
            fresh.g->flush_pointer_update();
            QApplication::processEvents();
            QCOMPARE(fresh.g->hovered_row, g.hovered_row);
            QVERIFY(on_screen(*fresh.g) == on_screen(g));
            // The hovered curve, in its place among the others, is the curve drawn
            // two pixels wider: the plot is the plot of a graph with that wider
            // pen, the floating window's highlight and the time label aside.
            for (const int r : {0, 3}) {
                g.set_hovered_row(r);
                QApplication::processEvents();
                const QImage hovered = on_screen(g);
                row(r).LineWidth += 2;
                Shown wide;
                QVERIFY(QTest::qWaitForWindowExposed(&wide.window));
                wide.g->on_graph_data_ready();
                wide.g->set_cursor_position(g.cursor_position());
                QApplication::processEvents();
                const QImage reference = on_screen(*wide.g);
                row(r).LineWidth -= 2;
                const QRegion compared = QRegion(area) - g.cursor_window->geometry() - g.label->geometry();
                const int differ = pixels_differing(reference, hovered, compared);
                QVERIFY2(differ == 0, qPrintable(QString("n %1 row %2 differ %3").arg(n).arg(r).arg(differ)));
            }
            // Leaving the graph takes the emphasis away: the picture of no hover again.
            QEvent leave(QEvent::Leave);
            QApplication::sendEvent(&g, &leave);
            QApplication::processEvents();
            QVERIFY(on_screen(g) == plain);
        }
    }

    // Every sample lands on the pixel column nearest to where the axis puts it,
    // in dense and sparse curves, at plot widths that put the samples at many
    // fractions of a pixel, for thin and wide pens, in full redraws and while a
    // live window moves on by fractions of a pixel.
    void samples_land_on_the_columns_the_axis_gives_them() {
        const QColor colour("#0000ff");
        for (int n : {4000, 97}) {
            for (int plot_width : {517, 600, 733}) {
                for (int width : {1, 3}) {
                    table_data_global = TableData();
                    set_tag(0, 10, "spikes");
                    row(0).Color = colour.name();
                    row(0).LineWidth = width;
                    const std::vector<int> spikes{n / 7, 2 * n / 7 + 1, 3 * n / 7 + 2, 4 * n / 7, 5 * n / 7 + 3};
                    const auto value = [&](qint64 first, int i) {
                        const qint64 t = first + i;
                        for (int s : spikes)
                            if (t == 1700000000 + s)
                                return 90.0f;
                        return 10.0f;
                    };
                    fill_cache(1700000000, n, {10}, [&](int, int i) { return value(1700000000, i); });
                    ShownGraph shown(QSize(800, 300));
                    QVERIFY(shown.exposed);
                    GraphWidget &g = shown.g;
                    g.on_graph_data_ready();
                    set_plot_width(g, plot_width);
                    // Two windows traced afresh, then the second moved on as a
                    // live window does, by one or two samples at a time (a
                    // fraction of a pixel, samples added on the right and
                    // dropped on the left).
                    const qint64 base = 1700000000;
                    for (qint64 first : {base, base - 3, base - 2, base - 1, base + 1, base + 2, base + 4}) {
                        if (first != base) {
                            fill_cache(first, n, {10}, [&](int, int i) { return value(first, i); });
                            g.on_graph_data_ready();
                        }
                        g.set_cursor_position(g.xAxis->range().lower);
                        // In screen pixels, where the pens' widths count.
                        const QImage image = repainted(g);
                        const double ratio = image.devicePixelRatio();
                        const int top = int(std::floor(ratio * g.yAxis->coordToPixel(90) - width / 2.0 + 0.5));
                        for (int s : spikes) {
                            const double px = ratio * g.xAxis->coordToPixel(double(1700000000 + s));
                            const std::vector<int> cols = columns_in(image, top, int(px) - 6, int(px) + 6, colour);
                            const QString where = QString("n %1 plot %2 pen %3 first %6 spike %4 at %5")
                                                      .arg(n)
                                                      .arg(plot_width)
                                                      .arg(width)
                                                      .arg(s)
                                                      .arg(px)
                                                      .arg(first - base);
                            QVERIFY2(!cols.empty(), qPrintable(where));
                            // The middle of the peak's top pixels within half a pixel of the axis's place.
                            const double drawn = (cols.front() + cols.back() + 1) / 2.0;
                            QVERIFY2(std::fabs(drawn - px) <= 0.5 + 1e-6,
                                     qPrintable(where + QString(" drawn %1").arg(drawn)));
                        }
                    }
                }
            }
        }
    }

    // Dense curves keep their line style. At a 1 h and a 12 h window of
    // one-second samples on a graph of the first screen's size, each curve of
    // a slowly varying signal is drawn, column by column along the time axis,
    // in the dashes Qt strokes a straight line of its pen with: Dash and Dot
    // with their gaps, Solid with none, for a thin and a 2-pixel pen and for
    // the wider pen of the hovered curve.
    void dense_curves_keep_their_line_style() {
        const Qt::PenStyle styles[] = {Qt::SolidLine, Qt::DashLine, Qt::DotLine, Qt::DashDotLine, Qt::DashDotDotLine};
        const double levels[] = {12, 30, 48, 66, 84};
        const QString out = qEnvironmentVariable("SELVANE_ARTIFACTS");
        for (const int length : {3600, 43200}) {
            for (const int width : {1, 2}) {
                table_data_global = TableData();
                for (int r = 0; r < 5; ++r) {
                    set_tag(r, 10 + r, QString("style %1").arg(r));
                    row(r).LineStyle = styles[r];
                    row(r).LineWidth = width;
                }
                fill_cache(1700000000, length + 1, {10, 11, 12, 13, 14}, [&](int c, int i) {
                    return float(levels[c] + 3 * std::sin(i * 6.283 / length)); // a few pixels up and down
                });
                ShownGraph shown(QSize(1300, 465));
                QVERIFY(shown.exposed);
                GraphWidget &g = shown.g;
                g.on_graph_data_ready();
                g.set_cursor_position(g.xAxis->range().lower);
                QApplication::processEvents();
                const QRect area = g.axisRect()->rect();
                QVERIFY(area.width() > 1200);
                // Along the plot, right of the cursor and the floating window beside it.
                const int from = std::max(g.cursor_window->geometry().right(), area.left()) + 4;
                for (const int hovered : {-1, 0, 1, 2, 3, 4}) {
                    g.set_hovered_row(hovered);
                    const QImage image = repainted(g);
                    const double ratio = image.devicePixelRatio();
                    for (int r = 0; r < 5; ++r) {
                        if (hovered >= 0 && r != hovered)
                            continue;
                        const QPen pen = g.pdi_list[static_cast<std::size_t>(r)]->pen();
                        QCOMPARE(pen.widthF(), double(hovered == r ? width + 2 : width));
                        const int top = int(ratio * g.yAxis->coordToPixel(levels[r] + 6));
                        const int bottom = int(ratio * g.yAxis->coordToPixel(levels[r] - 6));
                        const std::vector<int> runs = column_runs(columns_drawn(
                            image, int(ratio * from), int(ratio * (area.right() - 4)), top, bottom, pen.color()));
                        const std::vector<int> period = straight_line_period(pen, ratio);
                        QVERIFY2(follows_period(runs, period),
                                 qPrintable(QString("%1 s, pen %2, row %3, hovered %4: drawn %5; straight line %6")
                                                .arg(length)
                                                .arg(pen.widthF())
                                                .arg(r)
                                                .arg(hovered)
                                                .arg(runs_text(runs), runs_text(period))));
                    }
                    if (!out.isEmpty() && width == 2 && hovered < 1)
                        image.save(QDir(out).filePath(QString("dense_styles_%1_%2.png").arg(length).arg(hovered)));
                }
            }
        }
    }

    // A curve keeps its line style at every density, drawn in column spans,
    // polylines or both: with the samples per device pixel column swept from
    // 0.5 to 4 in fine steps, pens 1 to 3 pixels wide and the wider pen of a
    // hovered curve. A level curve draws exactly the columns of a straight line
    // of its pen that starts at the plot's left edge; a wavy one has gaps at
    // most two periods of its pen apart, and Solid has none.
    void line_styles_hold_at_every_density() {
        const Qt::PenStyle styles[] = {Qt::SolidLine, Qt::DashLine, Qt::DotLine, Qt::DashDotLine, Qt::DashDotDotLine};
        ShownGraph shown(QSize(900, 560));
        QVERIFY(shown.exposed);
        GraphWidget &g = shown.g;
        const double ratio = g.devicePixelRatioF();
        // Rows 0-4 level, rows 5-9 wavy, each pair of a style 9 units apart.
        const auto level = [](int r) { return 6.0 + 9.0 * r; };
        const std::vector<int> tags = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
        int step = 0;
        for (int hundredths = 50; hundredths <= 400; hundredths += 5) {
            for (const int width : {1, 2, 3}) {
                ++step;
                table_data_global = TableData();
                for (int r = 0; r < 10; ++r) {
                    set_tag(r, tags[static_cast<std::size_t>(r)], QString("style %1").arg(r));
                    row(r).LineStyle = styles[r % 5];
                    row(r).LineWidth = width;
                }
                g.replot();
                const QRect area = g.axisRect()->rect();
                const int n = int(std::lround(hundredths / 100.0 * area.width() * ratio)) + 1;
                fill_cache(1700000000, n, tags,
                           [&](int c, int i) { return float(level(c) + (c < 5 ? 0.0 : std::sin(i * 6.283 / 211))); });
                g.on_graph_data_ready();
                g.set_cursor_position(g.xAxis->range().lower);
                // Every curve hovered in turn at some of the densities, its pen two pixels wider.
                g.set_hovered_row(step % 13 < 10 ? step % 13 : -1);
                const QImage image = repainted(g);
                QCOMPARE(image.devicePixelRatio(), ratio);
                QCOMPARE(g.axisRect()->rect(), area);
                // Along the plot, right of the cursor and the floating window beside it.
                const int from = int(ratio * (std::max(g.cursor_window->geometry().right(), area.left()) + 4));
                const int to = int(ratio * (area.right() - 8));
                QVERIFY(to - from > 400 * ratio);
                for (int r = 0; r < 10; ++r) {
                    const QPen pen = g.pdi_list[static_cast<std::size_t>(r)]->pen();
                    const int top = int(ratio * g.yAxis->coordToPixel(level(r) + 3.5));
                    const int bottom = int(ratio * g.yAxis->coordToPixel(level(r) - 3.5));
                    const std::vector<bool> drawn = colour_columns(image, from, to, top, bottom, pen.color());
                    const std::vector<int> runs = column_runs(drawn);
                    const QString where = QString("%1 samples a column, pen %2 style %3, row %4: drawn %5")
                                              .arg(hundredths / 100.0)
                                              .arg(pen.widthF())
                                              .arg(int(pen.style()))
                                              .arg(r)
                                              .arg(runs_text(runs));
                    if (r < 5) {
                        const std::vector<bool> line =
                            straight_line_columns(pen, ratio, image.width(), area.left(), from, to);
                        const auto differ = std::mismatch(drawn.begin(), drawn.end(), line.begin()).first;
                        QVERIFY2(differ == drawn.end(),
                                 qPrintable(where + QString("; straight line %1; first differs at column %2")
                                                        .arg(runs_text(column_runs(line)))
                                                        .arg(from + int(differ - drawn.begin()))));
                        continue;
                    }
                    QVERIFY2(!runs.empty(), qPrintable(where));
                    if (pen.style() == Qt::SolidLine) {
                        QVERIFY2(runs.size() == 1, qPrintable(where));
                        continue;
                    }
                    double period = 0;
                    for (const qreal length : pen.dashPattern())
                        period += length * std::max(1.0, pen.widthF());
                    QVERIFY2(*std::max_element(runs.begin(), runs.end()) <= 2 * period,
                             qPrintable(where + QString("; period %1").arg(period)));
                }
            }
        }
    }

    // Values that are infinite, or beyond the float range when they came in, lie
    // outside any display range: the curve runs along the plot's edge, clipped
    // there, and every other curve stays in sight.
    void infinite_values_are_clipped_at_the_edge() {
        const QColor other("#0000ff");
        set_tag(0, 10, "other");
        row(0).Color = other.name();
        volatile double huge = 1e300; // as a reading beyond the float range arrives
        const float beyond = static_cast<float>(huge);
        const float inf = std::numeric_limits<float>::infinity();
        const QColor colours[] = {QColor("#c00000"), QColor("#00c000"), QColor("#c000c0"), QColor("#00c0c0")};
        const auto value = [&](int c, int i) {
            switch (c) {
            case 0:
                return float(30 + 20 * std::sin(i * 0.01));
            case 1:
                return inf;
            case 2:
                return -inf;
            case 3:
                return i % 2 ? beyond : 60.0f; // alternating with values in range
            default:
                return i % 50 < 25 ? -beyond : 5.0f;
            }
        };
        fill_cache(1700000000, 3000, {10}, [&](int c, int i) { return value(c, i); });
        ShownGraph alone(QSize(700, 360));
        QVERIFY(alone.exposed);
        alone.g.on_graph_data_ready();
        alone.g.set_cursor_position(alone.g.xAxis->range().lower);
        const QRect area = alone.g.axisRect()->rect();
        const QImage picture_alone = repainted(alone.g);
        const QRect lines_alone = alone.g.cursor_window->geometry();
        const int seen_alone =
            pixels_near(picture_alone, area, other, 0) - pixels_near(picture_alone, area & lines_alone, other, 0);
        QVERIFY(seen_alone > 1000);

        for (int r = 1; r <= 4; ++r) {
            set_tag(r, 10 + r, QString("beyond %1").arg(r));
            row(r).Color = colours[r - 1].name();
        }
        fill_cache(1700000000, 3000, {10, 11, 12, 13, 14}, [&](int c, int i) { return value(c, i); });
        ShownGraph shown(QSize(700, 360));
        QVERIFY(shown.exposed);
        GraphWidget &g = shown.g;
        g.on_graph_data_ready();
        g.set_cursor_position(g.xAxis->range().lower);
        QCOMPARE(g.axisRect()->rect(), area);
        // Rows 1..4 come after row 0 and cover it where they cross it: the rows
        // that stay out of range must not cover it at all.
        const QImage image = repainted(g);
        // Pixels of a colour in a part of the plot, leaving out the floating
        // window, whose lines start with a square of each row's colour.
        const QRect lines = g.cursor_window->geometry();
        const auto seen = [&](const QRect &part, const QColor &colour) {
            return pixels_near(image, part, colour, 0) - pixels_near(image, part & lines, colour, 0);
        };
        const int edge = row(1).LineWidth + 1;
        const QRect inside = area.adjusted(0, edge, 0, -edge);
        for (int r : {1, 2}) // wholly beyond the edge: nothing of them inside it
            QCOMPARE(seen(inside, colours[r - 1]), 0);
        // The alternating rows fill from their in-range values to the edge, not across the plot.
        const QRect below_60 = QRect(area.left(), int(g.yAxis->coordToPixel(60)) + edge, area.width(),
                                     area.bottom() - int(g.yAxis->coordToPixel(60)) - edge);
        QCOMPARE(seen(below_60, colours[2]), 0);
        const QRect above_5 =
            QRect(area.left(), area.top(), area.width(), int(g.yAxis->coordToPixel(5)) - edge - area.top());
        QCOMPARE(seen(above_5, colours[3]), 0);
        QCOMPARE(seen(area, other), seen_alone);
    }

    // A height-only change of size (a splitter dragged): the picture is the one
    // a graph of that size draws afresh.
    void height_only_resize_draws_afresh() {
        set_live_rows(Qt::SolidLine, 2);
        fill_live_window(1700000000, 1800, 0, 0);
        ShownGraph live(QSize(640, 400));
        QVERIFY(live.exposed);
        live.g.on_graph_data_ready();
        QApplication::processEvents();
        live.g.resize(640, 300);
        QApplication::processEvents();
        ShownGraph fresh(QSize(640, 300));
        fresh.g.on_graph_data_ready();
        QVERIFY(live.picture(1700000000 - 900) == fresh.picture(1700000000 - 900));
    }

    void empty_cache_changes_nothing() {
        GraphWidget g;
        const QCPRange before = g.xAxis->range();
        set_tag(0, 10, "a");
        g.on_selected_row_changed(0);
        g.on_graph_data_ready();
        g.update_single_plot(0);
        QCOMPARE(g.xAxis->range(), before);
        QVERIFY(!g._drawing);
        fill_cache(1000, 3, {10}, [](int, int i) { return float(i); });
        g.on_graph_data_ready();
        QCOMPARE(curve_values(g, 0).size(), std::size_t(3));
    }

    // Requests during a redraw collapse into one follow-up, posted after queued events.
    void requests_during_a_redraw_are_coalesced() {
        set_tag(0, 10, "a");
        fill_cache(1000, 10, {10}, [](int, int i) { return float(i); });
        GraphWidget g;
        g.set_cursor_position(1005);
        int redraws = 0;
        bool reentered = false;
        connect(&g, &GraphWidget::cursorValueChangedSignal, &g, [&] {
            ++redraws;
            if (!reentered) {
                reentered = true;
                g.on_graph_data_ready();
                g.on_graph_data_ready();
            }
        });
        g.on_graph_data_ready();
        QCOMPARE(redraws, 1);
        QVERIFY(!g._drawing);
        QTRY_COMPARE(redraws, 2);
        QCoreApplication::processEvents(); // a third, had one been queued
        QCOMPARE(redraws, 2);
    }

    void ticks_and_range_follow_the_cache() {
        const qint64 t0 = 1700000000;
        set_tag(0, 10, "a");
        fill_cache(t0, 601, {10}, [](int, int i) { return float(i % 100); });
        GraphWidget g;
        g.resize(900, 400);
        g.on_graph_data_ready();
        QCOMPARE(g.xAxis->range().lower, double(t0));
        QCOMPARE(g.xAxis->range().upper, double(t0 + 600));
        const auto ticker = g.xAxis->ticker().dynamicCast<QCPAxisTickerText>();
        QList<double> want;
        for (int k = 0; k <= 6; ++k)
            want << double(t0 + 100 * k);
        QCOMPARE(ticker->ticks().keys(), want);
        QCOMPARE(ticker->ticks().first(), x_tick_text(double(t0)));

        // Both edge labels are drawn, slid inside the axis, while the tick marks stay on the ends.
        g.replot();
        auto *axis = static_cast<tickShim::EdgeLabelAxis *>(g.xAxis);
        QCOMPARE(axis->tickVector().size(), 7);
        const QVector<QRectF> &rects = axis->drawn_label_rects();
        QCOMPARE(rects.size(), 7);
        const QRect area = g.axisRect()->rect();
        QCOMPARE(rects.first().left(), double(area.left()));
        QCOMPARE(rects.last().right(), double(area.left() + area.width()));
        QCOMPARE(g.xAxis->coordToPixel(axis->tickVector().first()), double(area.left()));

        // One cached sample: the range is widened around it instead of being refused.
        fill_cache(t0, 1, {10}, [](int, int) { return 5.0f; });
        g.on_graph_data_ready();
        QVERIFY(g.xAxis->range().lower < double(t0));
        QVERIFY(g.xAxis->range().upper > double(t0));
    }

    void empty_cache_uses_the_last_thousand_seconds() {
        const double now = std::trunc(QDateTime::currentMSecsSinceEpoch() / 1000.0);
        GraphWidget g;
        const QCPRange r = g.xAxis->range();
        QVERIFY(std::fabs(r.upper - (now - 1)) <= 1);
        QCOMPARE(r.upper - r.lower, 999.0);
        QCOMPARE(g.xAxis->ticker().dynamicCast<QCPAxisTickerText>()->ticks().size(), 7);
    }

    void value_labels_show_the_selected_range() {
        set_tag(2, 10, "a");
        row(2).LowerLimit = -0.5;
        row(2).UpperLimit = 0.5;
        fill_cache(1000, 10, {10}, [](int, int i) { return float(i); });
        GraphWidget g;
        g.on_graph_data_ready();
        g.on_selected_row_changed(2);
        const QStringList want{"-0.5", "-0.3", "-0.1", "0.1", "0.3", "0.5"};
        for (int i = 0; i < 6; ++i) {
            QCPItemText *item = g.y_axis_text_items[static_cast<std::size_t>(i)];
            QCOMPARE(item->text(), want[i]);
            QCOMPARE(item->color(), QColor(row(2).Color));
            QCOMPARE(item->font().family(), QString("Arial"));
            QVERIFY(item->font().bold());
            QCOMPARE(item->position->coords(), QPointF(1000, 20 * i));
        }
        QCOMPARE(g.y_axis_text_items[0]->positionAlignment(), Qt::AlignLeft | Qt::AlignBottom);
        QCOMPARE(g.y_axis_text_items[1]->positionAlignment(), Qt::AlignLeft | Qt::AlignTop);
        g.on_selected_row_changed(5); // an empty slot
        QVERIFY(g.y_axis_text_items[0]->text().isEmpty());
    }

    void cursor_values_and_time_label() {
        set_tag(0, 10, "a");
        set_tag(1, 11, "b");
        set_tag(2, 10, "same tag");
        set_tag(3, 77, "not cached");
        row(1).Show = false;
        fill_cache(100, 3, {10, 11}, [](int c, int i) { return c == 0 ? float(i) : (i == 1 ? NAN : 7.0f); });
        ShownGraph shown(QSize(800, 400));
        QVERIFY(shown.exposed);
        GraphWidget &g = shown.g;
        g.on_graph_data_ready();
        QSignalSpy spy(&g, &GraphWidget::cursorValueChangedSignal);

        g.set_cursor_position(100.5); // between two samples: the later one
        QCOMPARE(spy.size(), 1);
        const auto values = spy.takeFirst().at(0).value<QVector<double>>();
        QCOMPARE(values.size(), MAXLINE);
        QCOMPARE(values[0], 1.0);
        QVERIFY(std::isnan(values[1])); // a NaN sample, reported although hidden
        QCOMPARE(values[2], 1.0);
        QVERIFY(std::isnan(values[3]));
        QVERIFY(std::isnan(values[4]));
        QCOMPARE(g.label->text(), qlocal_time_text(100));
        // The floating window got the list before anyone else and shows the shown rows.
        QVERIFY(g.cursor_window->isVisible());
        QCOMPARE(*g.cursor_window->last_cursor_values(), values);

        g.set_cursor_position(102);
        QCOMPARE(spy.size(), 1);
        QCOMPARE(last_value(spy, 0), 2.0);
        spy.clear();
        g.set_cursor_position(102.5); // past the last sample: nothing sent, label kept
        QCOMPARE(spy.size(), 0);
        QCOMPARE(g.label->text(), qlocal_time_text(102));

        // A redraw pulls the cursor back into the range.
        g.on_graph_data_ready();
        QCOMPARE(g.cursor_position(), 102.0);

        // The label rides above the cursor, kept inside the widget at both edges.
        g.set_cursor_position(100);
        QCOMPARE(g.label->x(), int(g.xAxis->coordToPixel(100)));
        g.set_cursor_position(101);
        QCOMPARE(g.label->x(), int(std::trunc(g.xAxis->coordToPixel(101) - g.label->width() / 2.0)));
        g.set_cursor_position(102);
        QCOMPARE(g.label->x(), int(std::trunc(g.xAxis->coordToPixel(102) - g.label->width())));
        QCOMPARE(g.label->y(), 1);
    }

    // A drag leaves the cursor between two whole seconds: the label drops the
    // fraction and the values are those of the later sample, both as the graph's
    // rules say; on a whole second the two agree. So a label one second behind
    // the values after a drag is the cursor standing inside that second.
    void drag_between_samples_labels_the_earlier_second() {
        set_tag(0, 10, "a");
        fill_cache(1000, 601, {10}, [](int, int i) { return float(i); }); // the value counts the seconds
        ShownGraph shown(QSize(800, 400));
        QVERIFY(shown.exposed);
        GraphWidget &g = shown.g;
        g.on_graph_data_ready();
        QSignalSpy spy(&g, &GraphWidget::cursorValueChangedSignal);
        const double y = g.yAxis->coordToPixel(99);
        send_press(&g, QPointF(g.xAxis->coordToPixel(1200.2), y), Qt::LeftButton);
        send_move(&g, QPointF(g.xAxis->coordToPixel(1300.4), y), Qt::LeftButton);
        const double x = g.cursor_position();
        QVERIFY(x > 1300 && x < 1301);
        QTRY_COMPARE(g.label->text(), qlocal_time_text(1300));
        QCOMPARE(last_value(spy, 0), 301.0);
        g.set_cursor_position(1301);
        QCOMPARE(g.label->text(), qlocal_time_text(1301));
        QCOMPARE(last_value(spy, 0), 301.0);
    }

    // A drag's moves may come faster than their texts are laid out. The line
    // follows each; once the moves stop, the time label, the floating window's
    // lines and what a screen reader reads of them, and the table's Cursor
    // Value cells all show where the cursor stands, however many moves came
    // with no event processed in between. A single move, a wheel notch and a
    // move made by the program show there as well.
    void texts_follow_the_last_of_a_burst_of_moves() {
        set_tag(0, 10, "a");
        set_tag(1, 11, "b");
        row(1).Description = "second";
        row(0).UpperLimit = 1000; // 3 decimals in the table
        row(1).UpperLimit = 5000; // 2 decimals
        fill_cache(1000, 601, {10, 11}, [](int c, int i) { return float(c * 1000 + i) + 0.25f; });
        graph_data_global.sample_unit = "sec";
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        auto *g = new GraphWidget(&window);
        auto *table = new dataSignalGrid(&window);
        layout->addWidget(g, 3);
        layout->addWidget(table, 2);
        // As the viewer wires them: the table after the floating window.
        connect(g, &GraphWidget::cursorValueChangedSignal, table, &dataSignalGrid::update_cursor_value);
        table->update_table();
        window.resize(900, 700);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        g->on_graph_data_ready();

        // What is wrong with the texts for the cursor where it stands: the
        // label shows its second, the values are those of the sample at or after it.
        const auto wrong_texts = [&] {
            const double x = g->cursor_position();
            const int i = int(std::ceil(x)) - 1000;
            QStringList wrong;
            if (g->label->text() != qlocal_time_text(qint64(std::trunc(x))))
                wrong << "label " + g->label->text();
            for (int r : {0, 1}) {
                const double v = r * 1000 + i + 0.25;
                const QLabel *line = g->cursor_window->value_labels[static_cast<std::size_t>(r)];
                if (!line->text().contains(">" + FloatingDataWindow::value_text(v) + "</span>"))
                    wrong << "line " + line->text();
                if (line->accessibleName() != FloatingDataWindow::plain_line(r ? "second" : "a", v))
                    wrong << "name " + line->accessibleName();
                const QString cell = table->item(r, table->col("Cursor"))->text();
                if (cell != span_value_text(v, row(r).UpperLimit, row(r).LowerLimit))
                    wrong << "cell " + cell;
            }
            return wrong.join("; ");
        };
        const double y = g->yAxis->coordToPixel(99); // above the curves
        const auto px = [&](double t) { return QPointF(g->xAxis->coordToPixel(t), y); };

        send_press(g, px(1100), Qt::LeftButton);
        QTRY_COMPARE(wrong_texts(), QString());
        for (int t = 1150; t <= 1500; t += 50)
            send_move(g, px(t), Qt::LeftButton);
        QCOMPARE(g->cursor_position(), g->xAxis->pixelToCoord(px(1500).x()));
        QTRY_COMPARE(wrong_texts(), QString());
        QVERIFY(std::fabs(g->cursor_position() - 1500) < 1);

        send_move(g, px(1550), Qt::LeftButton);
        QTRY_COMPARE(wrong_texts(), QString());
        QVERIFY(std::fabs(g->cursor_position() - 1550) < 1);

        QVERIFY(send_wheel(g, px(1550).toPoint(), 120));
        QTRY_COMPARE(wrong_texts(), QString());

        // Set by the program while a move waits for its frame: shown at once,
        // and the waiting texts do not take it back.
        send_move(g, px(1400), Qt::LeftButton);
        g->set_cursor_position(1234);
        QCOMPARE(wrong_texts(), QString());
        QApplication::processEvents();
        g->flush_pointer_update();
        QCOMPARE(g->cursor_position(), 1234.0);
        QCOMPARE(wrong_texts(), QString());
    }

    // Before any data the label stands above the cursor line as soon as the
    // graph has its size, and follows it on every change of size; with data too.
    void time_label_follows_the_cursor_line_from_the_start() {
        GraphWidget g;
        for (const QSize size : {QSize(800, 400), QSize(500, 300), QSize(700, 350), QSize(900, 350)}) {
            if (size.width() == 700) { // from here on with data, the cursor inside it
                set_tag(0, 10, "a");
                fill_cache(1000, 601, {10}, [](int, int i) { return float(i % 50); });
                g.on_graph_data_ready();
                g.set_cursor_position(1250);
            }
            g.resize(size);
            g.show();
            QVERIFY(QTest::qWaitForWindowExposed(&g));
            QApplication::processEvents();
            const double px = g.xAxis->coordToPixel(g.cursor_position());
            // Its left edge is truncated to a whole pixel.
            QVERIFY2(g.label->x() <= px && px < g.label->x() + g.label->width() + 1, qPrintable(QString::number(px)));
            QCOMPARE(g.label->y(), 1);
        }
    }

    // The time label keeps the size its text asks for, whatever times, fonts
    // and widths of text come one after another.
    void time_label_fits_each_time() {
        set_tag(0, 10, "a");
        fill_cache(1700000000, 4000, {10}, [](int, int i) { return float(i % 50); });
        ShownGraph shown(QSize(800, 400));
        QVERIFY(shown.exposed);
        GraphWidget &g = shown.g;
        g.on_graph_data_ready();
        const auto fits = [&](const QString &when) {
            QVERIFY2(g.label->size() == g.label->sizeHint(), qPrintable(when + " " + g.label->text() +
                                                                        QStringLiteral(" %1x%2 hint %3x%4")
                                                                            .arg(g.label->width())
                                                                            .arg(g.label->height())
                                                                            .arg(g.label->sizeHint().width())
                                                                            .arg(g.label->sizeHint().height())));
        };
        for (int t = 0; t < 4000; t += 37) {
            g.set_cursor_position(1700000000 + t);
            fits("time");
        }
        g.label->setStyleSheet(QStringLiteral("font-size: 23px; font-family: serif;"));
        g.set_cursor_position(1700000001);
        fits("larger font");
        g.label->setStyleSheet(QStringLiteral("font-size: 9px;"));
        g.set_cursor_position(1700000002);
        fits("smaller font");
        g.label->setStyleSheet(QStringLiteral("padding: 5px;"));
        g.set_cursor_position(1700000003);
        fits("padding");
        g.apply_theme(true);
        g.set_cursor_position(1700000004);
        fits("dark theme");
        g.apply_theme(false);
    }

    // One cached sample: the cursor stands on it and its values are sent.
    void one_sample_cache_sends_its_values() {
        set_tag(0, 10, "a");
        fill_cache(5000, 1, {10}, [](int, int) { return 7.5f; });
        GraphWidget g;
        g.resize(600, 300);
        QSignalSpy spy(&g, &GraphWidget::cursorValueChangedSignal);
        g.on_graph_data_ready();
        QCOMPARE(g.cursor_position(), 5000.0);
        QVERIFY(!spy.isEmpty());
        QCOMPARE(last_value(spy, 0), 7.5);
        QCOMPARE(g.label->text(), qlocal_time_text(5000));
        QVERIFY(send_wheel(&g, QPoint(300, 100), 120));
        QCOMPARE(g.cursor_position(), 5000.0);
        g.set_cursor_position(4000);
        spy.clear();
        g.on_graph_data_ready();
        QCOMPARE(g.cursor_position(), 5000.0);
        QVERIFY(!spy.isEmpty());
    }

    // Showing, hiding or recolouring a row in the table reaches the floating
    // window at once, not at the next cursor move.
    void floating_window_follows_row_styles() {
        set_tag(0, 10, "a");
        set_tag(1, 11, "b");
        fill_cache(1000, 10, {10, 11}, [](int c, int i) { return float(c * 100 + i); });
        QWidget parent;
        auto *g = new GraphWidget(&parent);
        parent.resize(600, 300);
        g->resize(600, 300);
        parent.show();
        QVERIFY(QTest::qWaitForWindowExposed(&parent));
        g->on_graph_data_ready();
        g->set_cursor_position(1005);
        QVERIFY(!g->cursor_window->value_labels[1]->isHidden());
        row(1).Show = false;
        g->update_single_line_style(1);
        QVERIFY(g->cursor_window->value_labels[1]->isHidden());
        QVERIFY(g->cursor_window->value_labels[0]->text().contains(">5.00</span>"));
        row(0).Color = "#123456";
        g->update_single_line_style(0);
        QVERIFY(g->cursor_window->value_labels[0]->text().contains("#123456"));
    }

    void clicks_drags_and_wheel_move_the_cursor() {
        set_tag(0, 10, "a");
        fill_cache(1000, 601, {10}, [](int, int i) { return float(i % 50); });
        GraphWidget g;
        g.resize(800, 400);
        g.on_graph_data_ready();
        const QCPRange range = g.xAxis->range();
        const double y = g.yAxis->coordToPixel(99); // above the curves, so no hover emphasis
        const double x = g.xAxis->coordToPixel(1300);

        send_press(&g, QPointF(x, y), Qt::RightButton);
        QCOMPARE(g.cursor_position(), 1600.0); // the redraw pulled the (later) cursor onto the last sample
        send_press(&g, QPointF(x, y), Qt::LeftButton);
        QCOMPARE(g.cursor_position(), g.xAxis->pixelToCoord(x));
        const double x2 = g.xAxis->coordToPixel(1400);
        send_move(&g, QPointF(x2, y), Qt::LeftButton);
        QCOMPARE(g.cursor_position(), g.xAxis->pixelToCoord(x2));
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(x2, y), g.mapToGlobal(QPoint(int(x2), int(y))),
                            Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(&g, &release);
        send_move(&g, QPointF(x, y));
        QCOMPARE(g.cursor_position(), g.xAxis->pixelToCoord(x2));

        struct Step {
            const char *unit;
            int delta;
            double moved;
        };
        for (const Step &s : {Step{"sec", 120, 1}, Step{"MIN", 120, 60}, Step{"hour", -120, -3600},
                              Step{"day", 120, 86400}, Step{"weeks", 120, 1}, Step{"sec", 60, 0.5}}) {
            graph_data_global.sample_unit = s.unit;
            g.on_graph_data_ready();
            g.set_cursor_position(1300);
            QVERIFY(send_wheel(&g, QPoint(int(x), int(y)), s.delta));
            const double want = std::clamp(1300 + s.moved, range.lower, range.upper);
            QCOMPARE(g.cursor_position(), want);
        }
        // Outside the widget the wheel is not ours.
        QWheelEvent outside(QPointF(-5, -5), QPointF(), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                            Qt::NoScrollPhase, false);
        const double before = g.cursor_position();
        g.custom_wheel_event(&outside);
        QVERIFY(!outside.isAccepted());
        QCOMPARE(g.cursor_position(), before);
    }

    void hover_emphasises_the_nearest_curve() {
        set_tag(0, 10, "low");
        set_tag(5, 11, "high");
        row(5).LineWidth = 1;
        fill_cache(1000, 101, {10, 11}, [](int c, int) { return c == 0 ? 20.0f : 80.0f; });
        GraphWidget g;
        g.resize(800, 400);
        g.on_graph_data_ready();
        g.replot();
        QSignalSpy spy(&g, &GraphWidget::hoverRowChangedSignal);
        const double x = g.xAxis->coordToPixel(1050);

        // The emphasis follows a move within a frame.
        send_move(&g, QPointF(x, g.yAxis->coordToPixel(80) + 3));
        QTRY_COMPARE(g.hovered_row, 5);
        QCOMPARE(g.pdi_list[5]->pen().width(), 3);
        QCOMPARE(g.cursor_window->highlight_row, 5);
        const auto move_to = [&](double value) {
            send_move(&g, QPointF(x, g.yAxis->coordToPixel(value)));
            g.flush_pointer_update(); // what the move's frame does
        };
        move_to(80 - 4.0 / g.axisRect()->height() * 100);
        QCOMPARE(spy.size(), 1); // same row: nothing re-sent
        move_to(20);
        QCOMPARE(g.hovered_row, 0);
        QCOMPARE(g.pdi_list[5]->pen().width(), 1);
        QCOMPARE(g.pdi_list[0]->pen().width(), 4);
        move_to(50);
        QCOMPARE(g.hovered_row, -1);
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(&g, &leave);
        QCOMPARE(spy.size(), 3); // leaving while nothing is hovered sends nothing

        // Moves across curves faster than frames: only where the pointer is
        // when its frame comes counts, here away from every curve.
        send_move(&g, QPointF(x, g.yAxis->coordToPixel(80)));
        send_move(&g, QPointF(x, g.yAxis->coordToPixel(20)));
        send_move(&g, QPointF(x, g.yAxis->coordToPixel(50)));
        g.flush_pointer_update();
        QCOMPARE(g.hovered_row, -1);
        QCOMPARE(spy.size(), 3);

        // While the cursor is dragged the emphasis follows once the pointer
        // rests, and at the latest when the button is let go.
        send_press(&g, QPointF(x, g.yAxis->coordToPixel(50)), Qt::LeftButton);
        send_move(&g, QPointF(x + 5, g.yAxis->coordToPixel(80)), Qt::LeftButton);
        QTRY_COMPARE(g.hovered_row, 5);
        send_move(&g, QPointF(x + 10, g.yAxis->coordToPixel(20)), Qt::LeftButton);
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(x + 10, g.yAxis->coordToPixel(20)), QPointF(),
                            Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(&g, &release);
        QTRY_COMPARE(g.hovered_row, 0);
        row(0).Show = false;
        g.update_single_line_style(0);
        QCOMPARE(g._find_hovered_row(QPointF(x, g.yAxis->coordToPixel(20))), -1);
    }

    // A cursor move repaints only the columns the line leaves and enters: after
    // drags, wheel notches, moves by the program and a redraw that changes the
    // time range under it, the window shows what a whole repaint shows, the
    // line where the cursor stands and nowhere else.
    void cursor_moves_leave_no_trace() {
        set_tag(0, 10, "a");
        fill_cache(1000, 601, {10}, [](int, int i) { return float(50 + 30 * std::sin(i * 0.05)); });
        graph_data_global.sample_unit = "sec";
        QWidget window;
        auto *g = new GraphWidget(&window);
        g->setGeometry(11, 5, 800, 400);
        window.resize(830, 420);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        g->on_graph_data_ready();
        QApplication::processEvents();
        const double y = g->yAxis->coordToPixel(99);
        const auto px = [&](double t) { return QPointF(g->xAxis->coordToPixel(t), y); };
        const auto check = [&](const char *what) {
            QApplication::processEvents();
            const QImage shown = on_screen(*g);
            QVERIFY2(shown == repainted(*g), what);
            // The line's red columns, on a row below the curves, stand at the cursor alone.
            const QColor red("#ff0000");
            const int row = int(g->yAxis->coordToPixel(2) * shown.devicePixelRatio());
            const std::vector<int> cols = columns_in(shown, row, 0, shown.width() - 1, red);
            QVERIFY2(!cols.empty(), what);
            const double at = g->xAxis->coordToPixel(g->cursor_position()) * shown.devicePixelRatio();
            QVERIFY2(std::fabs(cols.front() - at) <= 3 && std::fabs(cols.back() - at) <= 3, what);
        };
        send_press(g, px(1100), Qt::LeftButton);
        check("press");
        for (int t = 1120; t <= 1400; t += 40) {
            send_move(g, px(t), Qt::LeftButton);
            check("drag");
        }
        send_move(g, px(1200), Qt::LeftButton);
        send_move(g, px(1350), Qt::LeftButton);
        check("two moves in one pass");
        QVERIFY(send_wheel(g, px(1350).toPoint(), 120 * 20));
        check("wheel");
        g->set_cursor_position(1500);
        check("program");
        fill_cache(1200, 601, {10}, [](int, int i) { return float(50 + 30 * std::cos(i * 0.05)); });
        g->on_graph_data_ready(); // a later range: the line stands elsewhere
        check("redraw");
        g->set_cursor_position(1700);
        check("after the redraw");
    }

    // What a move leaves to do (the cursor's texts, the emphasis) is done at
    // the next pass of the event loop, however soon after the last one: not
    // after a wall-clock interval. A release of the button and a leave of the
    // graph while it waits neither lose it nor bring back a stale emphasis;
    // while the cursor is dragged the emphasis waits for the pointer to rest.
    void pointer_work_follows_at_the_next_pass() {
        set_tag(0, 10, "low");
        set_tag(5, 11, "high");
        fill_cache(1000, 601, {10, 11}, [](int c, int i) { return (c == 0 ? 20.0f : 80.0f) + float(i) / 1024; });
        graph_data_global.sample_unit = "sec";
        GraphWidget g;
        g.resize(800, 400);
        g.show();
        QVERIFY(QTest::qWaitForWindowExposed(&g));
        g.on_graph_data_ready();
        QSignalSpy values(&g, &GraphWidget::cursorValueChangedSignal);
        QSignalSpy hovers(&g, &GraphWidget::hoverRowChangedSignal);
        const auto at = [&](double t, double value) {
            return QPointF(g.xAxis->coordToPixel(t), g.yAxis->coordToPixel(value));
        };
        // The texts show the cursor where it stands: its second, and row 0's sample at or after it.
        const auto texts_wrong = [&] {
            const double x = g.cursor_position();
            QStringList wrong;
            if (g.label->text() != qlocal_time_text(qint64(std::trunc(x))))
                wrong << "label " + g.label->text();
            const double want = 20 + (std::ceil(x) - 1000) / 1024;
            if (values.isEmpty() || last_value(values, 0) != want)
                wrong << "value " + QString::number(values.isEmpty() ? -1 : last_value(values, 0));
            return wrong.join("; ");
        };
        const auto release = [&](QPointF pos) {
            QMouseEvent ev(QEvent::MouseButtonRelease, pos, g.mapToGlobal(pos.toPoint()), Qt::LeftButton, Qt::NoButton,
                           Qt::NoModifier);
            QApplication::sendEvent(&g, &ev);
        };

        // Moves in quick succession, each followed by one pass of the event loop.
        send_press(&g, at(1100, 50), Qt::LeftButton);
        QCOMPARE(texts_wrong(), QString());
        for (double t : {1150.0, 1160.0, 1170.0, 1180.0}) {
            send_move(&g, at(t, 50), Qt::LeftButton);
            QApplication::processEvents();
            QCOMPARE(texts_wrong(), QString());
        }

        // Dragged onto curve 5: the texts follow at the next pass, the emphasis
        // once the pointer has rested.
        QElapsedTimer since_move;
        since_move.start();
        send_move(&g, at(1200, 80), Qt::LeftButton);
        QApplication::processEvents();
        QCOMPARE(texts_wrong(), QString());
        if (since_move.elapsed() < 10) // the rest is not over yet
            QCOMPARE(g.hovered_row, -1);
        QTRY_COMPARE_WITH_TIMEOUT(g.hovered_row, 5, 2000);

        // Dragged onto curve 0, texts shown, and let go there before the rest
        // is over: the emphasis follows without a further move.
        send_move(&g, at(1250, 20), Qt::LeftButton);
        QApplication::processEvents();
        release(at(1250, 20));
        QTRY_COMPARE_WITH_TIMEOUT(g.hovered_row, 0, 2000);
        QCOMPARE(texts_wrong(), QString());

        // Let go while the texts still wait: they follow.
        send_press(&g, at(1300, 50), Qt::LeftButton);
        send_move(&g, at(1320, 50), Qt::LeftButton);
        release(at(1320, 50));
        QTRY_COMPARE_WITH_TIMEOUT(texts_wrong(), QString(), 2000);
        QTRY_COMPARE_WITH_TIMEOUT(g.hovered_row, -1, 2000);

        // Without a button, onto curve 5 and out of the graph before the pass:
        // the emphasis stays off, and is never announced.
        const int announced = hovers.size();
        send_move(&g, at(1320, 80));
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(&g, &leave);
        QApplication::processEvents();
        QCOMPARE(g.hovered_row, -1);
        QCOMPARE(hovers.size(), announced);

        // A wheel notch over curve 5, and out of the graph before the pass:
        // the texts follow, the emphasis goes.
        send_move(&g, at(1320, 80));
        QApplication::processEvents();
        QCOMPARE(g.hovered_row, 5);
        QVERIFY(send_wheel(&g, at(1320, 80).toPoint(), 120));
        QApplication::sendEvent(&g, &leave);
        QApplication::processEvents();
        QCOMPARE(texts_wrong(), QString());
        QCOMPARE(g.hovered_row, -1);
    }

    // The radius is inclusive and ties go to the higher row, judged by the
    // widget from a mouse move: one pixel per display unit makes the distances exact.
    void hover_radius_and_ties_through_the_widget() {
        set_tag(3, 10, "alone");
        set_tag(6, 11, "twin a");
        set_tag(9, 11, "twin b");
        fill_cache(1000, 101, {10, 11}, [](int c, int) { return c == 0 ? 50.0f : 20.0f; });
        ShownGraph shown(QSize(800, 400));
        QVERIFY(shown.exposed);
        GraphWidget &g = shown.g;
        g.resize(800, g.height() - g.axisRect()->height() + 100);
        g.on_graph_data_ready();
        QCOMPARE(g.axisRect()->height(), 100);
        const double left = g.axisRect()->left(); // the first sample's time exactly
        const double at50 = g.yAxis->coordToPixel(50);
        const auto hovered_at = [&](QPointF at) {
            send_move(&g, at);
            g.flush_pointer_update(); // what the move's frame does
            return g.hovered_row;
        };
        QCOMPARE(hovered_at(QPointF(left, at50 + 9.0)), 3);
        QCOMPARE(hovered_at(QPointF(left, at50 + 9.01)), -1);
        QCOMPARE(hovered_at(QPointF(left, g.yAxis->coordToPixel(20) - 5)), 9);
    }

    void menu_order_and_separators() {
        GraphWidget g;
        QStringList entries;
        for (QAction *a : g.context_menu->actions())
            entries << (a->isSeparator() ? QString("---") : a->text());
        QCOMPARE(entries, (QStringList{"Zoom In", "Zoom Out", "---", "Export Screen Data to CSV", "---",
                                       "Add Screen Visible Tags To Exportor", "---", "Save Setting and Screenshot",
                                       "Load Setting", "---", "Theme"}));
        const QList<QAction *> all = g.context_menu->actions();
        QVERIFY(all.last()->menu());
        const QList<QAction *> theme = all.last()->menu()->actions();
        QCOMPARE(theme, (QList<QAction *>{g.light_action, g.dark_action}));
        QCOMPARE(g.light_action->text(), QString("Light Mode"));
        QCOMPARE(g.dark_action->text(), QString("Dark Mode"));
        QVERIFY(g.light_action->isCheckable() && g.dark_action->isCheckable());
        QCOMPARE(all.at(0), g.zoom_in_action);
        QCOMPARE(all.at(1), g.zoom_out_action);
        QCOMPARE(all.at(3), g.export_current_action);
        QCOMPARE(all.at(5), g.add_to_exportor_action);
        QCOMPARE(all.at(7), g.export_screenshot_action);
        QCOMPARE(all.at(8), g.load_setting_action);
    }

    void menu_actions() {
        GraphWidget g;
        g.set_cursor_position(1000.9);
        QSignalSpy zoom(&g, &GraphWidget::zoom_in_signal);
        QSignalSpy shot(&g, &GraphWidget::save_screenshot_signal);
        QSignalSpy load(&g, &GraphWidget::load_setting_signal);
        QSignalSpy add(&g, &GraphWidget::add_to_exportor_signal);
        struct Case {
            const char *entry;
            QSignalSpy *spy;
        };
        for (const Case &c :
             {Case{"Zoom In", &zoom}, Case{"Zoom Out", &zoom}, Case{"Save Setting and Screenshot", &shot},
              Case{"Load Setting", &load}, Case{"Add Screen Visible Tags To Exportor", &add}}) {
            ScopedMenuHook hook(choose(c.entry));
            g.show_context_menu(QPoint(10, 10));
            QCOMPARE(c.spy->size() > 0, true);
        }
        QCOMPARE(zoom.size(), 2);
        QCOMPARE(zoom.at(0), (QList<QVariant>{1, qint64(1001)}));
        QCOMPARE(zoom.at(1), (QList<QVariant>{-1, qint64(1001)}));
        {
            ScopedMenuHook dismiss([](QMenu *, const QPoint &, QAction *) -> QAction * { return nullptr; });
            g.show_context_menu(QPoint(10, 10));
        }
        QCOMPARE(zoom.size() + shot.size() + load.size() + add.size(), 5);

        // Themes: dark, dark again, then light.
        for (int i = 0; i < 2; ++i) {
            ScopedMenuHook hook(choose("Dark Mode"));
            g.show_context_menu(QPoint(10, 10));
            QVERIFY(g.dark_action->isChecked());
            QVERIFY(!g.light_action->isChecked());
        }
        QVERIFY(qApp->styleSheet().contains("#19232D", Qt::CaseInsensitive));
        QCOMPARE(backdrop(g), QColor("#19232d"));
        QCOMPARE(g.xAxis->basePen().color(), QColor(Qt::white));
        QCOMPARE(g.yAxis->tickLabelColor(), QColor(Qt::white));
        QVERIFY(g.label->styleSheet().contains("color: white;"));
        const QColor curve = g.pdi_list[0]->pen().color();
        {
            ScopedMenuHook hook(choose("Light Mode"));
            g.show_context_menu(QPoint(10, 10));
        }
        QVERIFY(qApp->styleSheet().isEmpty());
        QCOMPARE(backdrop(g), QColor("#eaeaea"));
        QCOMPARE(g.xAxis->basePen().color(), QColor(Qt::black));
        QVERIFY(g.label->styleSheet().contains("color: black;"));
        QVERIFY(g.light_action->isChecked() && !g.dark_action->isChecked());
        QCOMPARE(g.pdi_list[0]->pen().color(), curve);
        QCOMPARE(zoom.size() + shot.size() + load.size() + add.size(), 5);
    }

    void export_through_the_menu() {
        QTemporaryDir dir;
        const QString path = dir.filePath("screen.csv");
        int dialogs = 0;
        ScopedDialogHook answer([&](QDialog *d) {
            ++dialogs;
            if (auto *fd = qobject_cast<QFileDialog *>(d)) {
                if (fd->windowTitle() == "Save Screen Data to CSV") {
                    fd->selectFile(path);
                    return int(QDialog::Accepted);
                }
            }
            return int(QDialog::Rejected);
        });
        GraphWidget g;
        {
            ScopedMenuHook hook(choose("Export Screen Data to CSV"));
            g.show_context_menu(QPoint(10, 10)); // no tag, no data: no dialog
        }
        QCOMPARE(dialogs, 0);
        set_tag(0, 10, "A");
        fill_cache(1700000000, 2, {10}, [](int, int i) { return i == 0 ? NAN : 23.4f; });
        {
            ScopedMenuHook hook(choose("Export Screen Data to CSV"));
            g.show_context_menu(QPoint(10, 10));
        }
        QCOMPARE(dialogs, 1);
        std::ifstream in(path.toStdString(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string want = "\xEF\xBB\xBFTimestamp,A\r\n" + local_time_text(1700000000) + ",0.0\r\n" +
                                 local_time_text(1700000001) + ",23.4\r\n";
        QCOMPARE(bytes, want);

        // A file that cannot be written is reported, not dropped silently.
        const QString bad = dir.filePath("missing/dir/screen.csv");
        int errors = 0;
        ScopedDialogHook answer2([&](QDialog *d) {
            if (auto *fd = qobject_cast<QFileDialog *>(d)) {
                fd->selectFile(bad);
                return int(QDialog::Accepted);
            }
            if (auto *box = qobject_cast<QMessageBox *>(d))
                errors += box->windowTitle() == "Export Error";
            return int(QMessageBox::Ok);
        });
        ScopedMenuHook hook(choose("Export Screen Data to CSV"));
        g.show_context_menu(QPoint(10, 10));
        QCOMPARE(errors, 1);
    }

    // Light and dark pictures of a full graph hold what a person must see: the
    // theme's background, every curve's colour in the plot, the red cursor line
    // down the plot at its time, the selected row's value labels in its colour,
    // the time label, the tick labels below the plot and the floating window
    // with a line per shown row. Saved for a look when SELVANE_ARTIFACTS names a folder.
    void screenshots() {
        const std::vector<int> tags{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        for (int r = 0; r < MAXLINE; ++r) {
            set_tag(r, tags[static_cast<std::size_t>(r)], QString("TAG_%1").arg(r));
            row(r).Description = QString("Signal <%1> & co").arg(r);
            row(r).LineStyle = LINE_STYLES[static_cast<std::size_t>(r % 5)];
        }
        fill_cache(1700000000, 301, tags, [](int c, int i) {
            if (c == 3 && i > 150 && i < 180)
                return NAN;
            return float(50 + 30 * std::sin(i / 30.0 + c) + 1.5 * std::sin(i * 0.7 * (c + 1)) + c * 2 - 15);
        });
        ShownGraph shown(QSize(1300, 600));
        QVERIFY(shown.exposed);
        GraphWidget &g = shown.g;
        g.on_graph_data_ready();
        g.on_selected_row_changed(2);
        g.set_cursor_position(1700000150);
        QVERIFY(g.cursor_window->isVisible());
        const QString out = qEnvironmentVariable("SELVANE_ARTIFACTS");
        const QRect area = g.axisRect()->rect();
        const QRect lines = g.cursor_window->geometry();
        const int cursor_x = int(std::floor(g.xAxis->coordToPixel(1700000150)));
        for (const bool dark : {false, true}) {
            g.apply_theme(dark);
            QCoreApplication::processEvents();
            const QImage shot = repainted(g);
            const QColor background(dark ? "#19232d" : "#eaeaea");
            const QString theme = dark ? "dark" : "light";
            QCOMPARE(pixel_at(shot, g.width() - 3, 5), background);
            QVERIFY2(share_near(shot, area, background, 0) > 0.5, qPrintable(theme));
            // Each curve colour in the plot, outside the floating window.
            for (const char *name : LINE_COLORS) {
                const QColor colour(name);
                const int in_plot = pixels_near(shot, area, colour, 0) - pixels_near(shot, area & lines, colour, 0);
                QVERIFY2(in_plot > 200, qPrintable(theme + " " + name + " " + QString::number(in_plot)));
                QVERIFY2(pixels_near(shot, lines, colour, 0) > 0, qPrintable(theme + " window line " + name));
            }
            // The cursor line runs down the plot beside the floating window.
            const QRect cursor(cursor_x - 2, area.top(), 5, area.height());
            QVERIFY2(pixels_near(shot, cursor, QColor("#ff0000"), 0) > area.height(), qPrintable(theme));
            // Two screen pixels wide (a cosmetic pen), on the pixel the axis gives
            // its time, from the top to the bottom edge (the plot's layers are
            // clipped a row up).
            const double ratio = shot.devicePixelRatio();
            const double cursor_px = ratio * g.xAxis->coordToPixel(g.cursor_position());
            const int cursor_left = int(std::floor(cursor_px - 0.5));
            for (const int y : {area.top(), area.center().y(), area.bottom() - 1})
                for (int x = cursor_left - 3; x <= cursor_left + 4; ++x) {
                    const bool red = shot.pixelColor(x, int(y * ratio)) == QColor("#ff0000");
                    QVERIFY2(red == (x == cursor_left || x == cursor_left + 1),
                             qPrintable(QStringLiteral("%1 x %2 y %3").arg(theme).arg(x).arg(y)));
                }
            // The selected row's value labels, in its colour, at the plot's left
            // edge: gone when no row is selected.
            const QRect labels(area.left(), area.top(), 60, area.height());
            g.on_selected_row_changed(-1);
            const QImage unlabelled = repainted(g);
            g.on_selected_row_changed(2);
            const QColor label_colour(row(2).Color);
            QVERIFY2(pixels_near(shot, labels, label_colour, 40) - pixels_near(unlabelled, labels, label_colour, 40) >
                         100,
                     qPrintable(theme));
            // Text in the theme's colour: the time label above the plot and the tick labels below it.
            const QColor text = dark ? Qt::white : Qt::black;
            const QRect below(area.left(), area.bottom() + 2, area.width(), g.height() - area.bottom() - 2);
            QVERIFY2(pixels_near(shot, g.label->geometry(), text, 80) > 20, qPrintable(theme));
            QVERIFY2(pixels_near(shot, below, text, 80) > 200, qPrintable(theme));
            if (!out.isEmpty())
                shot.save(QDir(out).filePath(QString("trend_%1.png").arg(theme)));
        }
        g.set_light_mode();
    }
};

QTEST_MAIN(TestTrendCanvas)
#include "tst_trendCanvas.moc"
