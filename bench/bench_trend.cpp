// Trend graph speed and memory, measured on the viewer tab itself (the graph
// above the signal table, the graph's cursor values feeding the floating window
// and the table), offscreen, with 16 noisy curves and width-2 pens, beside a
// plain peer: the same work written the way a Qt programmer first writes it.
//
// - the peer: the same 16 curves, pens and samples as QCPGraphs in a plain
//   QCustomPlot; the cursor line and the time label (a QCPItemText) on a
//   buffered layer of their own, only that layer replotted per move; a hover
//   change (the plot's own plottableAt) sets the hovered graph's pen two pixels
//   wider and replots the curves' layer; the 16 cursor values written into a
//   QStandardItemModel shown by a QTableView below the plot; a floating window
//   of 16 rich-text QLabels over the plot. As in the program, the line follows
//   every move, the texts (time label, table, floating window) follow at the
//   next pass of the event loop, by a call posted once for the moves of that
//   pass, and while the cursor is dragged the hover emphasis waits until the
//   pointer rests for 16 ms.
// - drag step: one mouse-move step of a cursor drag through the curves, one
//   pixel to the right each step while the pointer sweeps up and down across
//   them, until the window is painted (the event, then the queued paint run by
//   processEvents on the shown window): the hover search, the cursor line and
//   the paint; and the cursor values, floating window, table and time label
//   that follow it in the same pass. The steps follow each other without rest,
//   so the hover emphasis (its new pens, the curves redrawn and the floating
//   window's highlight) comes only at the end of each turn, untimed for both,
//   as what the rest still owes.
//   Program and peer are dragged in turns, 20 steps each, 15 turns: median and
//   90th percentile of 300 steps each, and how many of them changed the hover.
// - full redraw: a cache that has nothing in common with the one shown, to the
//   painted window (the program's update_plot; the peer's new graph data and replot).
// Times are the GUI thread's CPU time (wall time beside them): a loaded machine
// leaves them as they are.
// - RSS: how much a separate run grows when the graph shows a cache of 43,211
//   and of 604,801 samples of 16 tags, against the cache's size, after the
//   redraw and at its peak (VmHWM, reset when the viewer is shown); for the
//   program and for the peer.
//
//   build/bench/bench_trend            all sizes and the RSS runs
//   build/bench/bench_trend 1201 3601  only those sizes, without the RSS runs
//   QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 2800x1200x24" build/bench/bench_trend --screen 3601 [drags [above]]
//                                      the real pointer dragged through the curves or (above) over
//                                      them, one drag at a time: how far the line on screen trails the
//                                      pointer, the time from the last move until the line, the time
//                                      label, a floating window value and a Cursor Value cell on screen
//                                      show it, and how many of the hand's moves went out late
#include "bench_goal.h"
#include "bench_rss.h"
#include "bench_viewer.h"
#include "benchdb.h"
#include "screen_hand.h"
#include "sharedState.h"

#include "peekPanel.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QMouseEvent>
#include <QProcess>
#include <QStandardItemModel>
#include <QTableView>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// The GUI thread's CPU time in ms: on a loaded machine it stays what the work
// costs, where wall time grows with every other process.
double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Each run's wall and GUI-thread CPU time in ms, each sorted.
struct Runs {
    std::vector<double> wall, cpu;
    void add(const Runs &more) {
        wall.insert(wall.end(), more.wall.begin(), more.wall.end());
        cpu.insert(cpu.end(), more.cpu.begin(), more.cpu.end());
        std::sort(wall.begin(), wall.end());
        std::sort(cpu.begin(), cpu.end());
    }
    double median_wall() const { return wall[wall.size() / 2]; }
    double median_cpu() const { return cpu[cpu.size() / 2]; }
};

Runs timed_runs(int runs, const std::function<void()> &step) {
    Runs out;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        const double cpu0 = thread_cpu_ms();
        t.start();
        step();
        out.wall.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
        out.cpu.push_back(thread_cpu_ms() - cpu0);
    }
    std::sort(out.wall.begin(), out.wall.end());
    std::sort(out.cpu.begin(), out.cpu.end());
    return out;
}

// The value below which 90 % of the sorted times lie.
double p90(const std::vector<double> &sorted) {
    return sorted[(sorted.size() * 9 + 9) / 10 - 1];
}

// 16 random walks with noise, kept inside 5..95 of a 0..100 display range, with one gap each.
GraphData noisy_cache(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 1.5f);
    GraphData cache;
    std::vector<qint64> times(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        times[static_cast<std::size_t>(i)] = 1700000000 + i;
    cache.time_array = std::move(times);
    cache.data_array = FloatMatrix::filled(static_cast<std::size_t>(n), MAXLINE, 0.0f);
    float *values = cache.data_array.data.data();
    for (int c = 0; c < MAXLINE; ++c) {
        cache.address[c] = c;
        float level = 10.0f + 5.0f * static_cast<float>(c);
        for (int i = 0; i < n; ++i) {
            level = std::clamp(level + noise(rng) * 0.3f, 8.0f, 92.0f);
            float v = std::clamp(level + noise(rng), 5.0f, 95.0f);
            if (i > n / 3 + c && i < n / 3 + c + n / 50)
                v = NAN;
            values[static_cast<std::size_t>(i) * MAXLINE + static_cast<std::size_t>(c)] = v;
        }
    }
    return cache;
}

void set_rows(Qt::PenStyle style) {
    table_data_global = TableData();
    for (int r = 0; r < MAXLINE; ++r) {
        TableDatum &d = table_data_global.tableData[static_cast<std::size_t>(r)];
        d.DBID = r;
        d.TagName = QStringLiteral("T%1").arg(r);
        d.Description = QStringLiteral("noisy signal %1").arg(r);
        d.LineStyle = style;
        d.LineWidth = 2;
    }
}

void send_mouse(QWidget *w, QEvent::Type type, QPointF pos, Qt::MouseButton button, Qt::MouseButtons buttons) {
    QMouseEvent ev(type, pos, w->mapToGlobal(pos.toPoint()), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &ev);
}

// The peer: a plain QCustomPlot doing what the graph does, as first written.
class PlainPeer : public QCustomPlot {
public:
    explicit PlainPeer(QWidget *parent) : QCustomPlot(parent) {
        addLayer(QStringLiteral("cursor"), layer(QStringLiteral("overlay")), QCustomPlot::limAbove);
        cursor_layer = layer(QStringLiteral("cursor"));
        cursor_layer->setMode(QCPLayer::lmBuffered);
        axisRect()->setAutoMargins(QCP::msLeft | QCP::msRight | QCP::msBottom);
        axisRect()->setMargins(QMargins(0, 20, 0, 0));
        yAxis->setRange(0, 100);
        setSelectionTolerance(9);
        for (int r = 0; r < MAXLINE; ++r) {
            const TableDatum &d = table_data_global.tableData[static_cast<std::size_t>(r)];
            QCPGraph *g = addGraph();
            g->setPen(QPen(QColor(d.Color), d.LineWidth, d.LineStyle));
            g->setAntialiased(false); // the program's pixels
        }
        line = new QCPItemStraightLine(this);
        line->setLayer(cursor_layer);
        line->setPen(QPen(Qt::red, 2));
        time_label = new QCPItemText(this);
        time_label->setLayer(cursor_layer);
        time_label->setClipToAxisRect(false);
        time_label->position->setTypeX(QCPItemPosition::ptPlotCoords);
        time_label->position->setTypeY(QCPItemPosition::ptAbsolute);
        time_label->setPositionAlignment(Qt::AlignHCenter | Qt::AlignTop);

        floating = new QWidget(this);
        floating->setStyleSheet(FloatingDataWindow::style_sheet_text(12));
        auto *lines = new QVBoxLayout(floating);
        for (int r = 0; r < MAXLINE; ++r) {
            value_lines.push_back(new QLabel(floating));
            lines->addWidget(value_lines.back());
        }
        floating->move(60, 20);
        hover_rest.setSingleShot(true);
        QObject::connect(&hover_rest, &QTimer::timeout, [this] { set_hovered(pending_hover); });
    }

    // The graphs' data from the cache, on the display scale, and a replot.
    void show_cache(const GraphData &cache) {
        times = cache.time_array;
        for (int r = 0; r < MAXLINE; ++r) {
            const TableDatum &d = table_data_global.tableData[static_cast<std::size_t>(r)];
            const CurveSamples samples(cache, d.DBID, d.LowerLimit, d.UpperLimit);
            QVector<QCPGraphData> data(static_cast<int>(samples.size()));
            for (std::size_t i = 0; i < samples.size(); ++i)
                data[static_cast<int>(i)] = QCPGraphData(samples.x(i), samples.y(i));
            graph(r)->data()->set(data, true);
        }
        if (!times.empty())
            xAxis->setRange(static_cast<double>(times.front()), static_cast<double>(times.back()));
        replot();
    }

    // The line follows every move; the texts at the next pass of the event
    // loop, as the program's do: a posted call, unless one waits already.
    void move_cursor(double x) {
        line->point1->setCoords(x, 0);
        line->point2->setCoords(x, 1);
        cursor_layer->replot();
        cursor_x = x;
        if (!texts_posted) {
            texts_posted = true;
            QMetaObject::invokeMethod(
                this, [this] { show_texts(); }, Qt::QueuedConnection);
        }
    }

    // What the pass and the pointer's rest would still do.
    void flush() {
        if (texts_posted)
            show_texts();
        if (hover_rest.isActive()) {
            hover_rest.stop();
            set_hovered(pending_hover);
        }
    }

    void show_texts() {
        texts_posted = false;
        const double x = cursor_x;
        time_label->position->setCoords(x, 1);
        time_label->setText(qlocal_time_text(static_cast<qint64>(std::trunc(x))));
        cursor_layer->replot();
        for (int r = 0; r < MAXLINE; ++r) {
            const TableDatum &d = table_data_global.tableData[static_cast<std::size_t>(r)];
            const auto it = graph(r)->data()->findBegin(x, false);
            const double v = it != graph(r)->data()->constEnd() ? it->value : kNaN;
            const QString text = std::isnan(v) ? QStringLiteral("-") : QString::number(v, 'f', 2);
            table->setData(table->index(r, 1), text);
            value_lines[static_cast<std::size_t>(r)]->setText(
                QStringLiteral("<span style=\"color:%1;\">&#9632;</span> %2: <b>%3</b>")
                    .arg(d.Color, d.TagName.toHtmlEscaped(), text));
        }
        floating->adjustSize();
    }

    void set_hovered(QCPAbstractPlottable *hovered) {
        if (hovered == hovered_graph)
            return;
        for (QCPAbstractPlottable *g : {hovered_graph, hovered})
            if (g) {
                QPen pen = g->pen();
                pen.setWidth(g == hovered ? 4 : 2);
                g->setPen(pen);
            }
        hovered_graph = hovered;
        ++hover_changes;
        layer(QStringLiteral("main"))->replot();
    }

    QStandardItemModel *table = nullptr;
    QCPLayer *cursor_layer = nullptr;
    QCPItemStraightLine *line = nullptr;
    QCPItemText *time_label = nullptr;
    QWidget *floating = nullptr;
    std::vector<QLabel *> value_lines;
    SharedArray<qint64> times;
    QCPAbstractPlottable *hovered_graph = nullptr;
    int hover_changes = 0;
    double cursor_x = 0;
    bool texts_posted = false;
    QTimer hover_rest;
    QCPAbstractPlottable *pending_hover = nullptr;

protected:
    void mouseMoveEvent(QMouseEvent *event) override {
        QCPAbstractPlottable *under = plottableAt(event->localPos());
        if (event->buttons() & Qt::LeftButton) {
            move_cursor(xAxis->pixelToCoord(event->localPos().x()));
            // As in the program: while dragging, the emphasis waits for the pointer to rest.
            pending_hover = under;
            if (under != hovered_graph)
                hover_rest.start(16);
        } else {
            set_hovered(under);
        }
        QCustomPlot::mouseMoveEvent(event);
    }
};

// The peer's window: the plot above the table, sized as the viewer tab.
struct PeerWindow {
    QWidget window;
    PlainPeer *plot = new PlainPeer(&window);
    QTableView *view = new QTableView(&window);
    QStandardItemModel model{MAXLINE, 2};
    PeerWindow() {
        plot->table = &model;
        for (int r = 0; r < MAXLINE; ++r)
            model.setData(model.index(r, 0), table_data_global.tableData[static_cast<std::size_t>(r)].TagName);
        view->setModel(&model);
        auto *layout = new QVBoxLayout(&window);
        layout->addWidget(plot, kGraphHeight);
        layout->addWidget(view, 400);
        window.resize(kGraphWidth + 4, kGraphHeight + 520);
        window.show();
        QApplication::processEvents();
    }
};

struct Row {
    int points;
    const char *pens;
    Runs ours, peer, ours_redraw, peer_redraw;
    Runs ours_cursor, peer_cursor; // the steps that left the hovered curve as it was
    int ours_hovers, peer_hovers, steps;
};

// Times `runs` drag steps into `all`, and those that kept the hover into `cursor_only`.
void time_steps(int runs, const std::function<void()> &step, const std::function<int()> &hovers, Runs &all,
                Runs &cursor_only) {
    for (int i = 0; i < runs; ++i) {
        const int before = hovers();
        const Runs one = timed_runs(1, step);
        all.add(one);
        if (hovers() == before)
            cursor_only.add(one);
    }
}

Row run(int points, Qt::PenStyle style, const char *pens) {
    const GraphData a = noisy_cache(points, 42);
    const GraphData b = noisy_cache(points, 43);
    set_rows(style);
    BenchViewer viewer;
    GraphWidget &graph = *viewer.graph;
    PeerWindow peer_window;
    PlainPeer &peer = *peer_window.plot;
    graph_data_global = a;
    graph.on_graph_data_ready();
    peer.show_cache(a);
    QApplication::processEvents();

    int hover_changes = 0;
    bool counting = false;
    QObject::connect(&graph, &GraphWidget::hoverRowChangedSignal, &graph, [&](int) { hover_changes += counting; });
    // Drag the cursor rightwards through the curves, a pixel a step, while the
    // pointer sweeps up and down between values 15 and 85 (as a hand does), so
    // that the curve under it keeps changing.
    struct Drag {
        QCustomPlot *plot;
        double x;
        int step = 0;
        QPointF at() const {
            const double phase = std::fmod(step / 100.0, 1.0); // up for 50 steps, down for 50
            const double value = 15.0 + 70.0 * (phase < 0.5 ? 2 * phase : 2 - 2 * phase);
            return QPointF(x, plot->yAxis->coordToPixel(value));
        }
        void next() {
            x += 1;
            ++step;
            send_mouse(plot, QEvent::MouseMove, at(), Qt::NoButton, Qt::LeftButton);
            QApplication::processEvents();
        }
    };
    const auto start = [](QCustomPlot *plot) { return plot->axisRect()->left() + plot->axisRect()->width() * 0.2; };
    Drag ours{&graph, start(&graph)}, theirs{&peer, start(&peer)};
    for (Drag *d : {&ours, &theirs})
        send_mouse(d->plot, QEvent::MouseButtonPress, d->at(), Qt::LeftButton, Qt::LeftButton);
    QApplication::processEvents();
    counting = true;
    peer.hover_changes = 0;

    int turn = 0;
    const auto redraw_ours = [&] {
        graph_data_global = ++turn % 2 ? b : a;
        graph.on_graph_data_ready();
        QApplication::processEvents();
    };
    const auto redraw_peer = [&] {
        peer.show_cache(++turn % 2 ? b : a);
        QApplication::processEvents();
    };
    // Program and peer take turns, so that both share what the machine gives at
    // the time. The redraws come in pairs, which leave the cache as it was.
    const int turns = 15, steps = 300;
    Row row{points, pens, {}, {}, {}, {}, {}, {}, 0, 0, steps};
    for (int t = 0; t < turns; ++t) {
        // A turn's last texts and emphasis, still waiting for their pass or
        // rest, are brought up untimed, so that neither is charged with the other's.
        time_steps(
            steps / turns, [&] { ours.next(); }, [&] { return hover_changes; }, row.ours, row.ours_cursor);
        graph.flush_pointer_update();
        time_steps(
            steps / turns, [&] { theirs.next(); }, [&] { return peer.hover_changes; }, row.peer, row.peer_cursor);
        peer.flush();
        if (t % 5 == 0) {
            counting = false;
            row.ours_redraw.add(timed_runs(2, redraw_ours));
            row.peer_redraw.add(timed_runs(2, redraw_peer));
            counting = true;
        }
    }
    row.ours_hovers = hover_changes;
    row.peer_hovers = peer.hover_changes;
    for (Drag *d : {&ours, &theirs})
        send_mouse(d->plot, QEvent::MouseButtonRelease, d->at(), Qt::LeftButton, Qt::NoButton);
    return row;
}

// One run for the memory goal: RSS before and after the graph (or the peer) shows a cache.
int run_rss(int points, bool peer) {
    set_rows(Qt::SolidLine);
    std::optional<BenchViewer> viewer;
    std::optional<PeerWindow> peer_window;
    if (peer)
        peer_window.emplace();
    else
        viewer.emplace();
    for (int i = 0; i < 3; ++i)
        QApplication::processEvents();
    const long empty = rss_kb();
    reset_peak_rss();
    long most = empty;
    for (unsigned seed : {42u, 43u}) { // the second replaces the first, as a new window does
        graph_data_global = noisy_cache(points, seed);
        if (peer)
            peer_window->plot->show_cache(graph_data_global);
        else
            viewer->graph->on_graph_data_ready();
        QApplication::processEvents();
        most = std::max(most, rss_kb());
    }
    std::printf("%ld %ld %ld\n", empty, most, peak_rss_kb());
    return 0;
}

// The real window on a real X display, dragged by the real pointer: a thread
// beside the GUI thread moves the X server's pointer as a hand at a 125 Hz
// mouse does, 3 px every 8 ms, while the GUI thread runs its event loop, so
// the moves arrive as input does, queued and compressed while the program is
// busy. Before every second move the thread reads one screen row across the
// plot below the curves and finds the cursor line in it: how many moves it is
// behind the last one sent. It counts the moves that went out late, half a
// step (4 ms) or more after their time on the 125 Hz clock, as a hand starved
// of the processor sends them: a late hand leaves the program more time.
// After the last move it reads that row and the texts that follow the cursor,
// as a user reads them: the band above the plot where the time label stands,
// one value line of the floating window and the same row's Cursor Value cell
// in the table. It reads them again and again until the line stands at the
// last move's column and each text shows what it showed when the cursor was
// set at the last move's time beforehand: the drag has settled, or is missed
// after a second. One drag runs at a time, program and peer in turn, each
// once the screen of the one before has stopped changing.
constexpr int kScreenMoves = 150;
constexpr double kMoveStepMs = 8;
constexpr double kLateMs = kMoveStepMs / 2;
constexpr double kSettleLimitMs = 1000;

// A text that follows the cursor: where it stands on screen, and its pixels
// with the cursor set at the drag's last move, under each emphasis of a curve
// that the drag may end with.
struct ScreenText {
    const char *name;
    QRect rect;
    std::vector<std::vector<std::uint32_t>> at_end;

    bool shows_end(const std::vector<std::uint32_t> &pixels) const {
        return std::find(at_end.begin(), at_end.end(), pixels) != at_end.end();
    }
};

struct ScreenDrag {
    std::vector<QPoint> moves; // screen positions, the press at the first
    int strip_y = 0, strip_left = 0, strip_width = 0;
    QRect band; // above the plot, around the last move: where the time label ends
    std::vector<ScreenText> texts;
    bool readable = true; // the line and every text show the drag's two ends apart
};

struct DragSeen {
    std::vector<double> trail; // moves the line on screen is behind the last move sent, per sample
    bool settled = false;
    double settle_ms = kSettleLimitMs;    // from the last move to the line and every text showing it
    std::vector<const char *> unfollowed; // of a missed drag: what did not show the last move at the end
    int late_moves = 0;                   // moves sent kLateMs or more after their time
    double worst_late_ms = 0;
    double gui_cpu_ms = 0; // the GUI thread's CPU time over the drag
};

// One window of the screen run: its plot, how the bench sets its cursor (the
// line and every text brought up to it at once), and where its texts stand.
struct ScreenWindow {
    QCustomPlot *plot;
    std::function<void(double)> set_cursor;
    // The row whose curve a pointer at this plot position emphasises, or -1.
    std::function<int(QPointF)> row_under;
    // The floating window's value line of a row, and the table's Cursor Value
    // cell of a row, in screen pixels; empty when not wholly shown.
    std::function<QRect(int)> value_line, value_cell;
};

QRect on_screen(const QWidget *w, const QRect &r) {
    return QRect(w->mapToGlobal(r.topLeft()), r.size());
}

QRect label_on_screen(const QLabel *label) {
    return label->isVisible() ? on_screen(label, label->rect()) : QRect();
}

QRect cell_on_screen(const QAbstractItemView *view, const QModelIndex &index) {
    const QRect cell = view->visualRect(index);
    return view->viewport()->rect().contains(cell) ? on_screen(view->viewport(), cell) : QRect();
}

double ms_since(const QElapsedTimer &clock) {
    return static_cast<double>(clock.nsecsElapsed()) / 1e6;
}

void sleep_until(const QElapsedTimer &clock, double ms) {
    const double wait = ms - ms_since(clock);
    if (wait > 0)
        QThread::usleep(static_cast<unsigned long>(wait * 1000));
}

// The cursor line's column in a screen row: the middle of its red run, or NaN.
double red_line_at(const std::vector<std::uint32_t> &row, int left) {
    int first = -1, last = -1;
    for (std::size_t i = 0; i < row.size(); ++i) {
        const std::uint32_t p = row[i];
        if ((p >> 16 & 0xff) >= 200 && (p >> 8 & 0xff) <= 80 && (p & 0xff) <= 80) {
            if (first < 0)
                first = static_cast<int>(i);
            last = static_cast<int>(i);
        }
    }
    // Two pixel columns, left of and at the pointer's column.
    return first < 0 ? NAN : left + (first + last) / 2.0 + 0.5;
}

double line_on_screen(ScreenHand &screen, const ScreenDrag &drag) {
    return red_line_at(screen.grab(drag.strip_left, drag.strip_y, drag.strip_width, 1), drag.strip_left);
}

std::vector<std::uint32_t> grab_rect(ScreenHand &screen, const QRect &r) {
    return screen.grab(r.x(), r.y(), r.width(), r.height());
}

// What of the line and the texts does not show the drag's last move on screen
// now: all of it, or only the first found, which spares the reads that follow.
std::vector<const char *> not_at_end(ScreenHand &screen, const ScreenDrag &drag, bool first_only) {
    std::vector<const char *> out;
    if (!(std::fabs(line_on_screen(screen, drag) - drag.moves.back().x()) <= 1.5))
        out.push_back("line");
    for (const ScreenText &text : drag.texts) {
        if (first_only && !out.empty())
            break;
        if (!text.shows_end(grab_rect(screen, text.rect)))
            out.push_back(text.name);
    }
    return out;
}

void drive(ScreenHand &pointer, const ScreenDrag &drag, DragSeen &seen) {
    const std::vector<QPoint> &moves = drag.moves;
    pointer.move(moves[0].x(), moves[0].y());
    QThread::msleep(50);
    pointer.left_button(true);
    QThread::msleep(150);
    QElapsedTimer clock;
    clock.start();
    for (std::size_t i = 1; i < moves.size(); ++i) {
        const double due = kMoveStepMs * static_cast<double>(i);
        sleep_until(clock, due);
        if (i % 2 == 0) {
            const double shown = line_on_screen(pointer, drag);
            std::size_t behind = i; // not on screen at all: behind the press
            for (std::size_t j = i; j-- > 0;)
                if (std::fabs(moves[j].x() - shown) <= 1.5) {
                    behind = i - 1 - j;
                    break;
                }
            seen.trail.push_back(static_cast<double>(behind));
        }
        const double late = ms_since(clock) - due;
        seen.late_moves += late >= kLateMs;
        seen.worst_late_ms = std::max(seen.worst_late_ms, late);
        pointer.move(moves[i].x(), moves[i].y());
    }
    const double t0 = ms_since(clock);
    for (;;) {
        const bool there = drag.readable && not_at_end(pointer, drag, true).empty();
        const double now = ms_since(clock) - t0;
        if (there && now <= kSettleLimitMs) {
            seen.settled = true;
            seen.settle_ms = now;
            break;
        }
        if (now > kSettleLimitMs) {
            seen.unfollowed = not_at_end(pointer, drag, false);
            break;
        }
        QThread::usleep(500);
    }
    pointer.left_button(false);
}

ScreenDrag plan_drag(QCustomPlot *plot, double from, int direction, bool above) {
    ScreenDrag drag;
    const QPoint origin = plot->mapToGlobal(QPoint(0, 0));
    for (int step = 0; step < kScreenMoves; ++step) {
        const double phase = std::fmod(step / 100.0, 1.0); // up for 50 moves, down for 50
        const double value = above ? 99.0 : 15.0 + 70.0 * (phase < 0.5 ? 2 * phase : 2 - 2 * phase);
        drag.moves.emplace_back(origin.x() + static_cast<int>(from) + 3 * direction * step,
                                origin.y() + static_cast<int>(plot->yAxis->coordToPixel(value)));
    }
    const QCPAxisRect *area = plot->axisRect();
    drag.strip_y = origin.y() + static_cast<int>(plot->yAxis->coordToPixel(1.0)); // below the curves
    drag.strip_left = origin.x() + area->left();
    drag.strip_width = area->width();
    drag.band = QRect(drag.moves.back().x() - 160, origin.y(), 320, area->top());
    return drag;
}

// The cached value of a row at a cursor time, as the cursor values look it up.
double cursor_value(int row, double x) {
    const SharedArray<qint64> &times = graph_data_global.time_array;
    const auto it = std::lower_bound(times.begin(), times.end(), x,
                                     [](qint64 t, double key) { return static_cast<double>(t) < key; });
    const ColumnView column = cached_column(graph_data_global, table_data_global.tableData[row].DBID);
    const auto i = static_cast<std::size_t>(it - times.begin());
    return i < column.size ? static_cast<double>(column.at(i)) : kNaN;
}

// The row whose floating window line and Cursor Value cell the drag reads:
// shown in both, with values at the two ends that read differently (a gap's
// "-" against a number counts), and not
// under the pointer at either end, so that the emphasis of the curve under a
// resting pointer, which follows the rest and not the cursor, leaves its line
// alone. -1 when no row is such.
int row_to_read(const ScreenWindow &window, const ScreenDrag &drag) {
    const QPoint origin = window.plot->mapToGlobal(QPoint(0, 0));
    const QPoint first = drag.moves.front() - origin, last = drag.moves.back() - origin;
    const double x_first = window.plot->xAxis->pixelToCoord(first.x());
    const double x_last = window.plot->xAxis->pixelToCoord(last.x());
    for (int r = 0; r < MAXLINE; ++r) {
        if (FloatingDataWindow::value_text(cursor_value(r, x_first)) !=
                FloatingDataWindow::value_text(cursor_value(r, x_last)) &&
            window.row_under(first) != r && window.row_under(last) != r && !window.value_line(r).isEmpty() &&
            !window.value_cell(r).isEmpty())
            return r;
    }
    return -1;
}

// Runs the event loop until the rectangles of the screen have stayed the same
// for 60 ms (and at least 100 ms have passed), or 5 s are over: false then. On
// two busy cores the grabs of the plot and the peer's replot for a new
// emphasis are slow enough that 2 s left some of the peer's drags unread.
bool wait_until_still(ScreenHand &screen, const std::vector<QRect> &rects, const std::function<bool()> &ready = {}) {
    QElapsedTimer clock;
    clock.start();
    std::vector<std::uint32_t> last;
    QElapsedTimer still;
    while (ms_since(clock) < 5000) {
        QElapsedTimer slice;
        slice.start();
        while (slice.elapsed() < 10) {
            QApplication::processEvents();
            QThread::usleep(1000);
        }
        std::vector<std::uint32_t> now;
        for (const QRect &r : rects) {
            const std::vector<std::uint32_t> part = grab_rect(screen, r);
            now.insert(now.end(), part.begin(), part.end());
        }
        if (now != last || (ready && !ready())) {
            last = std::move(now);
            still.start();
        } else if (still.elapsed() >= 60 && clock.elapsed() >= 100) {
            return true;
        }
    }
    return false;
}

// One drag of a window's plot. Beforehand the bench sets the cursor at the
// last move, where the texts read once the screen shows it are what the drag
// must end on, and then back at the first move, where the drag starts from.
// The floating window lets the curves behind it show through, and a resting
// pointer emphasises the curve under it: the texts are read with the pointer
// resting at the first move, whose curve the drag starts emphasised, and at
// the last, whose curve the rest after the drag emphasises.
DragSeen screen_drag(ScreenHand &pointer, const ScreenWindow &window, double from, int direction, bool above) {
    QCustomPlot *plot = window.plot;
    ScreenDrag drag = plan_drag(plot, from, direction, above);
    DragSeen seen;
    const QPoint origin = plot->mapToGlobal(QPoint(0, 0));
    const int row = row_to_read(window, drag);
    // The plot, with the floating window and the time label over it, and the
    // cell read in the table: a grab of the whole window takes a tenth of a
    // second on an idle machine.
    std::vector<QRect> watched{on_screen(plot, plot->rect())};
    if (row >= 0)
        watched.push_back(window.value_cell(row));
    const auto show_cursor_at = [&](const QPoint &move) {
        window.set_cursor(plot->xAxis->pixelToCoord(move.x() - origin.x()));
        return wait_until_still(pointer, watched,
                                [&] { return std::fabs(line_on_screen(pointer, drag) - move.x()) <= 1.5; });
    };
    bool shown = show_cursor_at(drag.moves.back());
    drag.texts = {{"time label", drag.band, {}},
                  {"floating window value", row < 0 ? QRect() : window.value_line(row), {}},
                  {"Cursor Value cell", row < 0 ? QRect() : window.value_cell(row), {}}};
    bool rested = true;
    for (const QPoint &at : {drag.moves.front(), drag.moves.back()}) {
        pointer.move(at.x(), at.y());
        rested = wait_until_still(pointer, watched) && rested;
        for (ScreenText &text : drag.texts)
            text.at_end.push_back(grab_rect(pointer, text.rect));
    }
    shown = show_cursor_at(drag.moves.front()) && shown;
    std::string unread = row < 0 ? " no row shown in the floating window and table reads differently at the ends;" : "";
    if (!shown)
        unread += " the line did not follow the cursor set by the program;";
    if (!rested)
        unread += " the screen kept changing under a resting pointer;";
    for (const ScreenText &text : drag.texts)
        if (text.rect.isEmpty() || text.shows_end(grab_rect(pointer, text.rect)))
            unread += std::string(" the ") + text.name + " did not follow the cursor set by the program;";
    if (!unread.empty()) {
        // No read can tell the drag's end: a drag whose screen never shows it.
        std::printf("  the drag's end cannot be read:%s drag counted as missed\n", unread.c_str());
        drag.readable = false;
    }
    QEventLoop loop;
    const double cpu0 = thread_cpu_ms();
    std::thread hand([&] {
        drive(pointer, drag, seen);
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    hand.join();
    seen.gui_cpu_ms = thread_cpu_ms() - cpu0;
    // The release's work (the emphasis, the last texts) is over before the next drag.
    wait_until_still(pointer, watched);
    return seen;
}

int run_screen(int points, int drags, bool above) {
    ScreenHand pointer;
    if (!pointer.error().empty()) {
        std::fprintf(stderr, "bench_trend --screen: %s\n", pointer.error().c_str());
        return 1;
    }
    set_rows(Qt::SolidLine);
    graph_data_global = noisy_cache(points, 42);
    BenchViewer viewer;
    PeerWindow peer_window;
    viewer.tab.move(0, 0);
    peer_window.window.move(kGraphWidth + 40, 0);
    GraphWidget &graph = *viewer.graph;
    PlainPeer &peer = *peer_window.plot;
    graph.on_graph_data_ready();
    peer.show_cache(graph_data_global);
    for (int i = 0; i < 50; ++i) {
        QApplication::processEvents();
        QThread::usleep(10000);
    }
    const dataSignalGrid *table = viewer.tab.table_widget;
    const ScreenWindow ours_window{
        &graph, [&](double x) { graph.set_cursor_position(x); },
        [&](QPointF at) { return graph._find_hovered_row(at); },
        [&](int r) { return label_on_screen(graph.cursor_window->value_labels[static_cast<std::size_t>(r)]); },
        [&](int r) { return cell_on_screen(table, table->model()->index(r, table->col("Cursor"))); }};
    const ScreenWindow peer_screen{
        &peer,
        [&](double x) {
            peer.move_cursor(x);
            peer.flush();
        },
        [&](QPointF at) {
            QCPAbstractPlottable *under = peer.plottableAt(at);
            for (int r = 0; r < peer.graphCount(); ++r)
                if (peer.graph(r) == under)
                    return r;
            return -1;
        },
        [&](int r) { return label_on_screen(peer.value_lines[static_cast<std::size_t>(r)]); },
        [&](int r) { return cell_on_screen(peer_window.view, peer_window.model.index(r, 1)); }};
    const std::string load_before = benchdb::load_average();
    std::vector<DragSeen> ours, theirs;
    for (int d = 0; d < drags; ++d) {
        // Alternately rightwards and back, ending on a different second each time.
        for (const ScreenWindow *window : {&ours_window, &peer_screen}) {
            const QCPAxisRect *area = window->plot->axisRect();
            const double from = area->left() + area->width() * (d % 2 ? 0.7 : 0.3) + d;
            (window == &ours_window ? ours : theirs)
                .push_back(screen_drag(pointer, *window, from, d % 2 ? -1 : 1, above));
        }
    }
    const std::string load_after = benchdb::load_average();

    const auto all_trail = [](const std::vector<DragSeen> &runs) {
        std::vector<double> samples;
        for (const DragSeen &s : runs)
            samples.insert(samples.end(), s.trail.begin(), s.trail.end());
        return samples;
    };
    const auto settles = [](const std::vector<DragSeen> &runs) {
        std::vector<double> v;
        for (const DragSeen &s : runs)
            v.push_back(s.settled ? s.settle_ms : kSettleLimitMs);
        return v;
    };
    const auto summary = [&](const std::vector<DragSeen> &runs) {
        const std::vector<double> samples = all_trail(runs);
        const std::vector<double> settled = settles(runs);
        const auto missed = std::count_if(runs.begin(), runs.end(), [](const DragSeen &s) { return !s.settled; });
        std::string text = "line behind the last move p90 " + fixed_text(benchdb::percentile(samples, 0.9), 1) +
                           " moves (median " + fixed_text(benchdb::median(samples), 1) + ", max " +
                           fixed_text(*std::max_element(samples.begin(), samples.end()), 0) +
                           "); last move to line, label, floating window value and Cursor Value cell median " +
                           fixed_text(benchdb::median(settled), 1) + " ms, worst " +
                           fixed_text(*std::max_element(settled.begin(), settled.end()), 1) + " ms, " +
                           std::to_string(missed) + " of " + std::to_string(runs.size()) + " drags never within " +
                           fixed_text(kSettleLimitMs, 0) + " ms";
        // Of the missed drags, how many ended with each part not showing the last move.
        std::string parts;
        for (const std::string_view part : {"line", "time label", "floating window value", "Cursor Value cell"}) {
            const auto n = std::count_if(runs.begin(), runs.end(), [&](const DragSeen &s) {
                return std::find(s.unfollowed.begin(), s.unfollowed.end(), part) != s.unfollowed.end();
            });
            if (n > 0)
                parts += (parts.empty() ? "" : ", ") + std::string(part) + " " + std::to_string(n);
        }
        if (!parts.empty())
            text += " (not showing it at the end: " + parts + ")";
        std::vector<double> cpu;
        int late = 0;
        double worst_late = 0;
        for (const DragSeen &s : runs) {
            cpu.push_back(s.gui_cpu_ms / kScreenMoves);
            late += s.late_moves;
            worst_late = std::max(worst_late, s.worst_late_ms);
        }
        const auto sent_behind = std::count_if(samples.begin(), samples.end(), [](double b) { return b > 0; });
        text += "; GUI CPU per move " + fixed_text(benchdb::median(cpu), 2) +
                " ms\n        hand: " + std::to_string(late) + " of " +
                std::to_string(runs.size() * (kScreenMoves - 1)) + " moves late (sent " + fixed_text(kLateMs, 0) +
                " ms or more after their time on the " + fixed_text(kMoveStepMs, 0) + " ms clock; worst " +
                fixed_text(worst_late, 1) + " ms late); " + std::to_string(sent_behind) + " of the " +
                std::to_string(samples.size()) +
                " moves read before they went out were sent before the line showed the move before";
        return text;
    };
    std::printf("real pointer, %d moves of 3 px at 125 Hz, %d points, %d drags each %s, one at a time; load %s, "
                "after %s\n",
                kScreenMoves, points, drags, above ? "above the curves" : "through the curves", load_before.c_str(),
                load_after.c_str());
    std::printf("  ours: %s\n  peer: %s\n", summary(ours).c_str(), summary(theirs).c_str());
    const std::vector<double> ours_settle = settles(ours);
    print_goal("drag_screen_trail_p90_moves", benchdb::percentile(all_trail(ours), 0.9), 1, "moves", "<=", 2);
    print_goal("drag_screen_settle_ms", benchdb::median(ours_settle), 1, "ms", "<=", 50);
    // A drag that never settled reads the limit of a second, and so fails.
    print_goal("drag_screen_settle_worst_ms", *std::max_element(ours_settle.begin(), ours_settle.end()), 1, "ms",
               "<=", 120);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    use_offscreen_platform();
    QApplication app(argc, argv);
    if (argc == 4 && std::string(argv[1]) == "--rss")
        return run_rss(static_cast<int>(parse_int(argv[2]).value_or(0)), std::string(argv[3]) == "peer");
    if (argc >= 3 && std::string(argv[1]) == "--screen")
        return run_screen(static_cast<int>(parse_int(argv[2]).value_or(0)),
                          argc > 3 ? static_cast<int>(parse_int(argv[3]).value_or(10)) : 10,
                          argc > 4 && std::string(argv[4]) == "above");

    std::printf("trend graph %dx%d in the viewer tab, 16 noisy curves, pen width 2; GUI-thread CPU ms "
                "(wall ms in brackets)\n",
                kGraphWidth, kGraphHeight);
    std::printf("%8s %7s %22s %22s %10s %12s %12s %9s\n", "points", "pens", "drag step: ours", "peer", "ours/peer",
                "ours p90", "peer p90", "hovers");
    // Sizes named on the command line are measured alone, without the RSS runs.
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i)
        if (const std::optional<long long> n = parse_int(argv[i]); n && *n > 1)
            sizes.push_back(static_cast<int>(*n));
    const bool all = sizes.empty();
    if (all)
        sizes = {301, 1201, 3601, 43211};
    std::vector<Row> rows;
    const auto cell = [](const Runs &r) {
        return fixed_text(r.median_cpu(), 3) + " (" + fixed_text(r.median_wall(), 3) + ")";
    };
    for (int points : sizes) {
        for (auto [style, name] : {std::pair{Qt::SolidLine, "solid"}, std::pair{Qt::DashLine, "dashed"}}) {
            const Row r = run(points, style, name);
            rows.push_back(r);
            const std::string hovers = std::to_string(r.ours_hovers) + "/" + std::to_string(r.peer_hovers);
            std::printf("%8d %7s %22s %22s %9sx %12s %12s %9s   cursor-only steps: ours %s, peer %s;"
                        " full redraw: ours %s, peer %s\n",
                        r.points, r.pens, cell(r.ours).c_str(), cell(r.peer).c_str(),
                        fixed_text(r.ours.median_cpu() / r.peer.median_cpu(), 2).c_str(),
                        fixed_text(p90(r.ours.cpu), 3).c_str(), fixed_text(p90(r.peer.cpu), 3).c_str(), hovers.c_str(),
                        cell(r.ours_cursor).c_str(), cell(r.peer_cursor).c_str(), cell(r.ours_redraw).c_str(),
                        cell(r.peer_redraw).c_str());
            std::fflush(stdout);
        }
    }

    if (all)
        std::printf("\nRSS growth over the empty window (separate runs)\n");
    std::vector<std::pair<int, double>> growth;
    for (int points : all ? std::vector<int>{43211, 604801} : std::vector<int>{}) {
        for (const char *who : {"ours", "peer"}) {
            QProcess child;
            child.start(QCoreApplication::applicationFilePath(), {"--rss", QString::number(points), who});
            child.waitForFinished(-1);
            const QStringList kb = QString::fromUtf8(child.readAllStandardOutput()).trimmed().split(' ');
            const auto kb_at = [&](int i) { return parse_double(kb.value(i)).value_or(-1); };
            const double cache_mb = points * (sizeof(qint64) + MAXLINE * sizeof(float)) / 1e6;
            const double grown_mb = kb.size() == 3 ? (kb_at(1) - kb_at(0)) * 1024 / 1e6 : -1;
            std::printf("%8d points, %s: cache %s MB, RSS %s MB -> +%s MB after the redraw, peak +%s MB (%sx the "
                        "cache)\n",
                        points, who, fixed_text(cache_mb, 1).c_str(), fixed_text(kb_at(0) * 1024 / 1e6, 1).c_str(),
                        fixed_text(grown_mb, 1).c_str(), fixed_text((kb_at(2) - kb_at(0)) * 1024 / 1e6, 1).c_str(),
                        fixed_text((kb_at(2) - kb_at(0)) * 1024 / 1e6 / cache_mb, 2).c_str());
            if (std::string(who) == "ours")
                growth.emplace_back(points, grown_mb / cache_mb);
        }
    }

    std::printf("\n");
    // Each size's worse pen: the program's median GUI-thread CPU per drag step
    // against the peer's, both measured in the same turns.
    for (int points : {1201, 3601, 43211}) {
        if (std::find(sizes.begin(), sizes.end(), points) == sizes.end())
            continue;
        double ratio = 0;
        for (const Row &r : rows)
            if (r.points == points)
                ratio = std::max(ratio, r.ours.median_cpu() / r.peer.median_cpu());
        print_goal("drag_" + std::to_string(points) + "_cpu_of_plain_peer", ratio, 2, "x", "<=", 1.2);
    }
    for (const auto &[points, ratio] : growth)
        print_goal("rss_growth_" + std::to_string(points) + "_of_cache", ratio, 2, "x", "<=", 2);
    return 0;
}
