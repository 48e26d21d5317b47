// Trend graph drawing speed: the median time of a full redraw (update_plot and
// the repaint) and of one cursor drag step, for 16 noisy curves at 301, 3,601
// and 43,211 samples with solid and dashed width-2 pens, beside the time plain
// QCustomPlot takes to replot the same 16 graphs with the same pens.
//
//   build/bench/bench_trend            (offscreen, 1300 x 600)
#include "sharedState.h"
#include "trendCanvas.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMouseEvent>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

namespace {

constexpr int kWidth = 1300;
constexpr int kHeight = 600;

double median_ms(int runs, const std::function<void()> &step) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        step();
        times.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// 16 random walks with noise, kept inside 5..95 of a 0..100 display range, with one gap each.
void fill_noisy_cache(int n) {
    std::mt19937 rng(42);
    std::normal_distribution<float> noise(0.0f, 1.5f);
    GraphData cache;
    const qint64 t0 = 1700000000;
    for (int i = 0; i < n; ++i)
        cache.time_array.push_back(t0 + i);
    cache.data_array = FloatMatrix::filled(static_cast<std::size_t>(n), MAXLINE, 0.0f);
    cache.data_array.ndim = 2;
    for (int c = 0; c < MAXLINE; ++c) {
        cache.address[c] = c;
        float level = 10.0f + 5.0f * static_cast<float>(c);
        for (int i = 0; i < n; ++i) {
            level = std::clamp(level + noise(rng) * 0.3f, 8.0f, 92.0f);
            float v = std::clamp(level + noise(rng), 5.0f, 95.0f);
            if (i > n / 3 + c && i < n / 3 + c + n / 50)
                v = NAN;
            cache.data_array.at(static_cast<std::size_t>(i), static_cast<std::size_t>(c)) = v;
        }
    }
    graph_data_global = cache;
}

void set_rows(Qt::PenStyle style) {
    table_data_global = TableData();
    for (int r = 0; r < MAXLINE; ++r) {
        TableDatum &d = table_data_global.tableData[static_cast<std::size_t>(r)];
        d.DBID = r;
        d.TagName = QStringLiteral("T%1").arg(r);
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
    double redraw, drag, stock;
};

Row run(int points, Qt::PenStyle style, const char *pens) {
    fill_noisy_cache(points);
    set_rows(style);

    GraphWidget graph;
    graph.resize(kWidth, kHeight);
    graph.show();
    QApplication::processEvents();
    graph.on_graph_data_ready();
    graph.repaint();

    const int runs = points > 10000 ? 9 : 21;
    const double redraw = median_ms(runs, [&] {
        graph.on_graph_data_ready();
        graph.repaint();
    });

    // Drag the cursor along the top of the plot, away from the curves, one pixel a step.
    const double y = graph.yAxis->coordToPixel(99.0);
    double x = graph.xAxis->coordToPixel(graph.xAxis->range().center());
    send_mouse(&graph, QEvent::MouseButtonPress, QPointF(x, y), Qt::LeftButton, Qt::LeftButton);
    int dir = 1;
    const double drag = median_ms(60, [&] {
        x += dir;
        dir = -dir;
        send_mouse(&graph, QEvent::MouseMove, QPointF(x, y), Qt::NoButton, Qt::LeftButton);
        graph.repaint();
    });
    send_mouse(&graph, QEvent::MouseButtonRelease, QPointF(x, y), Qt::LeftButton, Qt::NoButton);

    // The same 16 curves, pens and data in a plain QCustomPlot.
    QCustomPlot stock;
    stock.resize(kWidth, kHeight);
    stock.show();
    QApplication::processEvents();
    for (int r = 0; r < MAXLINE; ++r) {
        QCPGraph *g = stock.addGraph();
        const TrendCurve *ours = graph.pdi_list[static_cast<std::size_t>(r)];
        g->setPen(QPen(ours->pen().color(), 2, style));
        g->setData(ours->data());
    }
    stock.xAxis->setRange(graph.xAxis->range());
    stock.yAxis->setRange(0, 100);
    stock.replot();
    const double stock_ms = median_ms(points > 10000 ? 5 : 15, [&] { stock.replot(QCustomPlot::rpImmediateRefresh); });
    return Row{points, pens, redraw, drag, stock_ms};
}

} // namespace

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    std::printf("trend graph, %s x %s, 16 noisy curves, pen width 2 (median ms)\n", fixed_text(kWidth, 0).c_str(),
                fixed_text(kHeight, 0).c_str());
    std::printf("%8s %7s %12s %10s %12s %14s %12s\n", "points", "pens", "update_plot", "drag step", "stock replot",
                "stock/update", "drag/update");
    for (int points : {301, 3601, 43211}) {
        for (auto [style, name] : {std::pair{Qt::SolidLine, "solid"}, std::pair{Qt::DashLine, "dashed"}}) {
            const Row r = run(points, style, name);
            std::printf("%8s %7s %12s %10s %12s %13sx %12s\n", fixed_text(r.points, 0).c_str(), r.pens,
                        fixed_text(r.redraw, 2).c_str(), fixed_text(r.drag, 2).c_str(), fixed_text(r.stock, 2).c_str(),
                        fixed_text(r.stock / r.redraw, 1).c_str(), fixed_text(r.drag / r.redraw, 3).c_str());
            std::fflush(stdout);
        }
    }
    return 0;
}
