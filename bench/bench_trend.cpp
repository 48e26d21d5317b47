// Trend graph speed and memory, measured on the viewer tab itself (the graph
// above the signal table, the graph's cursor values feeding the floating window
// and the table), offscreen, with 16 noisy curves and width-2 pens:
//
// - full redraw: median time from a cache that has nothing in common with the
//   one shown to the painted window (update_plot, the replot, the 16 cursor
//   values in the floating window and the table, and the repaint).
// - drag step: one mouse-move step of a cursor drag through the curves, one
//   pixel to the right each step while the pointer sweeps up and down across
//   them, to the painted window: the hover search and, where the curve under
//   the pointer changes, its emphasis and the floating window's highlight; the
//   cursor values, floating window, table, time label and the repaint of what
//   changed. Median and 90th percentile of 300 steps, and how many of them
//   changed the hover. The drag comes in 15 stretches of 20 steps, each after
//   two of the redraws (on a second viewer), so that both see the machine at
//   the same speed.
// Times are wall times, with the GUI thread's CPU time beside them; the goal
// lines take the CPU times, which a loaded machine leaves as they are.
// - stock: the same 16 curves, data and pens in a plain QCustomPlot, replotted
//   and repainted, with its default antialiasing and with antialiasing off (as
//   ours draws). 301 and 1,201 samples are fewer than the plot's pixel columns:
//   there a dashed pen draws dashes; at 43,211 it is as solid.
// - RSS: how much a separate run of this program grows when the graph shows a
//   cache of 43,211 and of 604,801 samples of 16 tags, against the cache's size,
//   after the redraw and at its peak (VmHWM, reset when the viewer is shown).
//
//   build/bench/bench_trend            all sizes and the RSS runs
//   build/bench/bench_trend 1201 3601  only those sizes, without the RSS runs
#include "bench_goal.h"
#include "bench_rss.h"
#include "bench_viewer.h"
#include "sharedState.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QProcess>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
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

double median_ms(int runs, const std::function<void()> &step) {
    return timed_runs(runs, step).median_wall();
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

struct Row {
    int points;
    const char *pens;
    double redraw, drag, drag_p90, stock_aa, stock_plain;
    int hover_changes, drag_steps;
    double redraw_cpu, drag_cpu, drag_cpu_p90; // GUI-thread CPU time
};

Row run(int points, Qt::PenStyle style, const char *pens) {
    const GraphData a = noisy_cache(points, 42);
    const GraphData b = noisy_cache(points, 43);
    set_rows(style);
    // The redraws are timed on a viewer of their own: a redraw puts new curves
    // in the graph, which a drag through the same graph would then meet as new.
    BenchViewer viewer, yardstick;
    GraphWidget &graph = *viewer.graph;
    graph_data_global = a;
    graph.on_graph_data_ready();
    yardstick.graph->on_graph_data_ready();
    QApplication::processEvents();

    int turn = 0;
    const auto redraw_step = [&] {
        graph_data_global = ++turn % 2 ? b : a;
        yardstick.graph->on_graph_data_ready();
        QApplication::processEvents();
    };

    // Drag the cursor rightwards through the curves, a pixel a step, while the
    // pointer sweeps up and down between values 15 and 85 (as a hand does), so
    // that the curve under it keeps changing.
    int hover_changes = 0;
    bool counting = false;
    QObject::connect(&graph, &GraphWidget::hoverRowChangedSignal, &graph, [&](int) { hover_changes += counting; });
    const auto sweep_y = [&](int step) {
        const double phase = std::fmod(step / 100.0, 1.0); // up for 50 steps, down for 50
        const double value = 15.0 + 70.0 * (phase < 0.5 ? 2 * phase : 2 - 2 * phase);
        return graph.yAxis->coordToPixel(value);
    };
    double x = graph.axisRect()->left() + graph.axisRect()->width() * 0.2;
    int step = 0;
    const auto drag_step = [&] {
        x += 1;
        ++step;
        send_mouse(&graph, QEvent::MouseMove, QPointF(x, sweep_y(step)), Qt::NoButton, Qt::LeftButton);
        QApplication::processEvents();
    };

    // The redraws and the drag take turns, a few redraws and then a stretch of
    // the drag, so that both share what the machine gives at the time: its
    // speed drifts over a run, and a share of two times taken apart would
    // carry the drift. An even number of redraws leaves the cache the dragged
    // graph shows as it was.
    const int blocks = 15;
    const int redraws_per_block = 2;
    const int steps = 300;
    Runs redraw, drag;
    for (int block = 0; block < blocks; ++block) {
        redraw.add(timed_runs(redraws_per_block, redraw_step));
        if (block == 0) {
            send_mouse(&graph, QEvent::MouseButtonPress, QPointF(x, sweep_y(step)), Qt::LeftButton, Qt::LeftButton);
            QApplication::processEvents();
            counting = true;
        }
        drag.add(timed_runs(steps / blocks, drag_step));
    }
    send_mouse(&graph, QEvent::MouseButtonRelease, QPointF(x, sweep_y(step)), Qt::LeftButton, Qt::NoButton);

    // The same 16 curves, pens and data in a plain QCustomPlot.
    QCustomPlot stock;
    stock.resize(graph.size());
    stock.show();
    QApplication::processEvents();
    for (int r = 0; r < MAXLINE; ++r) {
        QCPGraph *g = stock.addGraph();
        const TrendCurve *ours = graph.pdi_list[static_cast<std::size_t>(r)];
        g->setPen(QPen(ours->pen().color(), 2, style));
        const CurveSamples &samples = ours->samples();
        QVector<QCPGraphData> data(static_cast<int>(samples.size()));
        for (std::size_t i = 0; i < samples.size(); ++i)
            data[static_cast<int>(i)] = QCPGraphData(samples.x(i), samples.y(i));
        g->data()->set(data, true);
    }
    stock.xAxis->setRange(graph.xAxis->range());
    stock.yAxis->setRange(0, 100);
    stock.replot();
    const int stock_runs = points > 10000 ? 5 : 15;
    const double stock_aa = median_ms(stock_runs, [&] { stock.replot(QCustomPlot::rpImmediateRefresh); });
    stock.setNotAntialiasedElements(QCP::aeAll);
    const double stock_plain = median_ms(stock_runs, [&] { stock.replot(QCustomPlot::rpImmediateRefresh); });
    return Row{points,        pens,  redraw.median_wall(), drag.median_wall(), p90(drag.wall), stock_aa, stock_plain,
               hover_changes, steps, redraw.median_cpu(),  drag.median_cpu(),  p90(drag.cpu)};
}

// One run for the memory goal: RSS before and after the graph shows a cache.
int run_rss(int points) {
    set_rows(Qt::SolidLine);
    BenchViewer viewer;
    for (int i = 0; i < 3; ++i)
        QApplication::processEvents();
    const long empty = rss_kb();
    reset_peak_rss();
    long most = empty;
    for (unsigned seed : {42u, 43u}) { // the second replaces the first, as a new window does
        graph_data_global = noisy_cache(points, seed);
        viewer.graph->on_graph_data_ready();
        QApplication::processEvents();
        most = std::max(most, rss_kb());
    }
    std::printf("%ld %ld %ld\n", empty, most, peak_rss_kb());
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    use_offscreen_platform();
    QApplication app(argc, argv);
    if (argc == 3 && std::string(argv[1]) == "--rss")
        return run_rss(static_cast<int>(parse_int(argv[2]).value_or(0)));

    std::printf("trend graph %dx%d in the viewer tab, 16 noisy curves, pen width 2 (median ms)\n", kGraphWidth,
                kGraphHeight);
    std::printf("%8s %7s %12s %10s %9s %11s %11s %12s %12s %12s   %s\n", "points", "pens", "full redraw", "drag step",
                "drag p90", "hover chg", "stock AA", "stock no-AA", "no-AA/ours", "drag/redraw",
                "GUI CPU: redraw, drag, p90");
    // Sizes named on the command line are measured alone, without the RSS runs.
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i)
        if (const std::optional<long long> n = parse_int(argv[i]); n && *n > 1)
            sizes.push_back(static_cast<int>(*n));
    const bool all = sizes.empty();
    if (all)
        sizes = {301, 1201, 3601, 43211};
    std::vector<Row> rows;
    for (int points : sizes) {
        for (auto [style, name] : {std::pair{Qt::SolidLine, "solid"}, std::pair{Qt::DashLine, "dashed"}}) {
            const Row r = run(points, style, name);
            rows.push_back(r);
            const std::string changes = std::to_string(r.hover_changes) + "/" + std::to_string(r.drag_steps);
            std::printf("%8d %7s %12s %10s %9s %11s %11s %11s %11sx %12s   %s, %s, %s\n", r.points, r.pens,
                        fixed_text(r.redraw, 2).c_str(), fixed_text(r.drag, 3).c_str(),
                        fixed_text(r.drag_p90, 3).c_str(), changes.c_str(), fixed_text(r.stock_aa, 2).c_str(),
                        fixed_text(r.stock_plain, 2).c_str(), fixed_text(r.stock_plain / r.redraw, 1).c_str(),
                        fixed_text(r.drag / r.redraw, 3).c_str(), fixed_text(r.redraw_cpu, 2).c_str(),
                        fixed_text(r.drag_cpu, 3).c_str(), fixed_text(r.drag_cpu_p90, 3).c_str());
            std::fflush(stdout);
        }
    }

    if (all)
        std::printf("\nRSS growth over the empty viewer (separate runs)\n");
    std::vector<std::pair<int, double>> growth;
    for (int points : all ? std::vector<int>{43211, 604801} : std::vector<int>{}) {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {"--rss", QString::number(points)});
        child.waitForFinished(-1);
        const QStringList kb = QString::fromUtf8(child.readAllStandardOutput()).trimmed().split(' ');
        const auto kb_at = [&](int i) { return parse_double(kb.value(i)).value_or(-1); };
        const double cache_mb = points * (sizeof(qint64) + MAXLINE * sizeof(float)) / 1e6;
        const double grown_mb = kb.size() == 3 ? (kb_at(1) - kb_at(0)) * 1024 / 1e6 : -1;
        std::printf("%8d points: cache %s MB, RSS %s MB -> +%s MB after the redraw, peak +%s MB (%sx the cache)\n",
                    points, fixed_text(cache_mb, 1).c_str(), fixed_text(kb_at(0) * 1024 / 1e6, 1).c_str(),
                    fixed_text(grown_mb, 1).c_str(), fixed_text((kb_at(2) - kb_at(0)) * 1024 / 1e6, 1).c_str(),
                    fixed_text((kb_at(2) - kb_at(0)) * 1024 / 1e6 / cache_mb, 2).c_str());
        growth.emplace_back(points, grown_mb / cache_mb);
    }

    std::printf("\n");
    // Each size's worse pen: the drag step as a share of the same graph's full
    // redraw, both in GUI-thread CPU time (wall-time shares are in the table).
    for (int points : {1201, 3601, 43211}) {
        if (std::find(sizes.begin(), sizes.end(), points) == sizes.end())
            continue;
        double median = 0, slow = 0;
        for (const Row &r : rows)
            if (r.points == points) {
                median = std::max(median, r.drag_cpu / r.redraw_cpu);
                slow = std::max(slow, r.drag_cpu_p90 / r.redraw_cpu);
            }
        const std::string name = "drag_hover_" + std::to_string(points);
        print_goal(name + "_median_of_full_redraw", median, 3, "x", "<", 0.1);
        print_goal(name + "_p90_of_full_redraw", slow, 3, "x", "<", 0.2);
    }
    for (const auto &[points, ratio] : growth)
        print_goal("rss_growth_" + std::to_string(points) + "_of_cache", ratio, 2, "x", "<=", 2);
    return 0;
}
